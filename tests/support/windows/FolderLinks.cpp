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

// Under Wine: a program of the Unix system (`ln`, `rm`) with `options` and
// `paths`, started as Wine starts one. Wine's process handle for it says nothing of its end: the
// caller waits for what it does. Empty, or why it cannot be run.
std::string RunUnix(const char* program, const char* options, const std::vector<fs::path>& paths) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  using DosName = wchar_t*(CDECL*)(const char*);
  const auto unixName = WineExport<UnixName>("wine_get_unix_file_name");
  const auto dosName = WineExport<DosName>("wine_get_dos_file_name");
  if (!unixName || !dosName) return "not under Wine";
  wchar_t* dos = dosName(program);
  if (!dos) return std::string("cannot find ") + program;
  const std::wstring path = dos;
  HeapFree(GetProcessHeap(), 0, dos);
  std::string command = std::string(program) + options;
  for (const fs::path& each : paths) {
    char* name = unixName(each.c_str());
    if (!name) return "cannot name " + each.string() + " for the Unix system";
    command += std::string(" \"") + name + "\"";
    HeapFree(GetProcessHeap(), 0, name);
  }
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

bool UnderWine() { return WineExport<void*>("wine_get_unix_file_name") != nullptr; }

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

std::string MakeFolderLink(const fs::path& target, const fs::path& link) {
  if (!UnderWine()) return Junction(target, link);
  // Wine makes neither links nor junctions, and shows the Unix system's
  // links as links.
  const std::string why = RunUnix("/bin/ln", " -s", {target, link});
  if (!why.empty()) return "cannot make the link " + link.string() + ": " + why;
  if (!WaitUntil(true, link)) return "cannot make the link " + link.string() + ": ln made none";
  return "";
}

void RemoveFolderLink(const fs::path& link) {
  if (!UnderWine()) {
    RemoveDirectoryW(link.c_str());  // a junction goes, what it leads to stays
    return;
  }
  if (RunUnix("/bin/rm", "", {link}).empty()) WaitUntil(false, link);
}

}  // namespace testing_support
