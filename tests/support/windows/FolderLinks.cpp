#include "tests/support/FolderLinks.h"

#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

std::string Failed(const fs::path& link, const char* step) {
  return "cannot make the link " + link.string() + ": " + step + " failed with error " +
         std::to_string(GetLastError());
}

// Wine's own exports, present only under Wine.
template <class Function>
Function WineExport(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

// Under Wine: the Unix system's name of `path`; empty when there is none.
std::string UnixName(const fs::path& path) {
  using Function = char*(CDECL*)(const wchar_t*);
  const auto unixName = WineExport<Function>("wine_get_unix_file_name");
  char* name = unixName ? unixName(path.c_str()) : nullptr;
  const std::string text = name ? name : "";
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

// Under Wine: a program of the Unix system (`ln`, `rm`) with `arguments`,
// started as Wine starts one. Wine's process handle for it says nothing of
// its end: the caller waits for what it does. Empty, or why it cannot run.
std::string RunUnix(const char* program, const std::vector<std::string>& arguments) {
  using DosName = wchar_t*(CDECL*)(const char*);
  const auto dosName = WineExport<DosName>("wine_get_dos_file_name");
  wchar_t* dos = dosName ? dosName(program) : nullptr;
  if (!dos) return std::string("cannot find ") + program;
  const std::wstring path = dos;
  HeapFree(GetProcessHeap(), 0, dos);
  std::string command = program;
  for (const std::string& argument : arguments) command += " \"" + argument + "\"";
  std::wstring wide(command.begin(), command.end());  // the paths of a test are ASCII
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path.c_str(), wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return std::string("cannot start ") + program + ": error " + std::to_string(GetLastError());
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return "";
}

bool Exists(const fs::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WaitUntil(bool exists, const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Exists(path) != exists) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A junction: an empty folder whose reparse point names the target.
std::string Junction(const fs::path& target, const fs::path& link) {
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  // The mount-point reparse data: tag, length, reserved, then the names'
  // offsets and lengths, then both names, each ended by a null.
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<char> data(16 + names);
  const auto put16 = [&](size_t at, size_t value) {
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(data.data() + at, &v, sizeof v);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, sizeof tag);
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  if (!CreateDirectoryW(link.c_str(), nullptr)) return Failed(link, "CreateDirectoryW");
  const HANDLE handle =
      CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const std::string why = Failed(link, "CreateFileW");
    RemoveDirectoryW(link.c_str());
    return why;
  }
  DWORD returned = 0;
  const bool made =
      DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                      nullptr, 0, &returned, nullptr) != 0;
  const std::string why = made ? "" : Failed(link, "FSCTL_SET_REPARSE_POINT");
  CloseHandle(handle);
  if (!made) RemoveDirectoryW(link.c_str());
  return why;
}

}  // namespace

bool UnderWine() { return WineExport<void*>("wine_get_unix_file_name") != nullptr; }

std::string MakeFolderLink(const fs::path& target, const fs::path& link) {
  if (!UnderWine()) return Junction(target, link);
  // Wine makes neither links nor junctions, and shows the Unix system's
  // links as links.
  const std::string from = UnixName(target), to = UnixName(link);
  const std::string why =
      from.empty() || to.empty() ? "no Unix name for it" : RunUnix("/bin/ln", {"-s", from, to});
  if (!why.empty()) return "cannot make the link " + link.string() + ": " + why;
  if (!WaitUntil(true, link)) return "cannot make the link " + link.string() + ": ln made none";
  return "";
}

void RemoveFolderLink(const fs::path& link) {
  if (!UnderWine()) {
    RemoveDirectoryW(link.c_str());  // a junction goes, what it leads to stays
    return;
  }
  if (const std::string name = UnixName(link); !name.empty() && RunUnix("/bin/rm", {name}).empty())
    WaitUntil(false, link);
}

std::string MapDrive(const fs::path& target, std::string& drive) {
  const DWORD used = GetLogicalDrives();
  char letter = 'P';
  while (letter <= 'Y' && (used & (1u << (letter - 'A')))) ++letter;
  if (letter > 'Y') return "no drive letter is free";
  drive = std::string(1, letter) + ":";
  const fs::path root = drive + "\\";
  if (!UnderWine()) {
    if (!DefineDosDeviceW(0, fs::path(drive).c_str(), target.c_str()))
      return "cannot map " + drive + ": DefineDosDeviceW failed with error " +
             std::to_string(GetLastError());
  } else {
    // Wine's drives are the links in its prefix's dosdevices folder, where
    // C: is; DefineDosDevice there says it made one and makes none.
    std::string devices = UnixName("C:\\");
    const size_t cut = devices.rfind("/c:");
    if (cut == std::string::npos) return "cannot map " + drive + ": no Unix name for C:";
    devices.resize(cut);
    std::string lower = drive;
    lower[0] = static_cast<char>(letter - 'A' + 'a');
    const std::string why = RunUnix("/bin/ln", {"-s", UnixName(target), devices + "/" + lower});
    if (!why.empty()) return "cannot map " + drive + ": " + why;
  }
  if (!WaitUntil(true, root)) return "cannot map " + drive + ": it is not there";
  return "";
}

void UnmapDrive(const std::string& drive, const fs::path& target) {
  if (!UnderWine()) {
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, fs::path(drive).c_str(),
                     target.c_str());
    return;
  }
  std::string devices = UnixName("C:\\");
  const size_t cut = devices.rfind("/c:");
  if (cut == std::string::npos) return;
  devices.resize(cut);
  std::string lower = drive;
  lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  if (RunUnix("/bin/rm", {devices + "/" + lower}).empty()) WaitUntil(false, drive + "\\");
}

}  // namespace testing_support
