// The least emulation of the Windows services that keeps the module's probes
// meaningful on a POSIX system: there is no Windows release to report, the
// computer names come from the host name, the ANSI code page is UTF-8 and
// debugger output goes where FOMON_DEBUG_OUTPUT says, by default nowhere.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/SystemApi.h"

namespace platform {
namespace {

std::string HostName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

// The resolver's canonical name for the host, when it gives one that is fully
// qualified; the plain host name otherwise.
std::string FullyQualifiedHostName() {
  std::string name = HostName();
  if (name.empty() || name.find('.') != std::string::npos) return name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0 && result) {
    if (result->ai_canonname && std::strchr(result->ai_canonname, '.')) name = result->ai_canonname;
    freeaddrinfo(result);
  }
  return name;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead >> 5) == 0x6 || (lead >> 4) == 0xE || (lead >> 3) == 0x1E) {
      length = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
      cp = lead & (0x3F >> (length - 1));
      bool valid = i + length <= text.size();
      for (size_t k = 1; valid && k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        valid = (next >> 6) == 0x2;
        cp = (cp << 6) | (next & 0x3F);
      }
      static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (!valid || cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
        length = 1;
      }
    }
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, as Windows does.
std::string Utf16ToUtf8(const WCHAR* wide, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    char32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Copies a name into a caller's buffer with the Windows size protocol: on
// success *size is the length without the terminator; when the buffer is too
// small the call fails and *size is the capacity needed.
template <typename Char, typename Text>
BOOL CopyName(const Text& name, Char* buffer, DWORD* size) {
  if (!size) return FALSE;
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    return FALSE;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
  buffer[name.size()] = 0;
  *size = needed - 1;
  return TRUE;
}

bool WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// The stand-in for a debugger: the file FOMON_DEBUG_OUTPUT names, appended
// to, or standard error for "stderr". Unset, the text goes nowhere, as on
// Windows without a debugger attached. Read at every call, as a debugger can
// attach at any time. A file it cannot write is told on standard error, with
// the text.
void WriteDebugOutput(const char* text) {
  const char* target = std::getenv("FOMON_DEBUG_OUTPUT");
  if (!target || !*target) return;
  const size_t length = std::strlen(text);
  if (std::strcmp(target, "stderr") == 0) {
    WriteAll(STDERR_FILENO, text, length);
    return;
  }
  const int fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && WriteAll(fd, text, length);
  const int error = errno;
  if (fd >= 0) close(fd);
  if (written) return;
  const std::string failure = std::string("FOMON_DEBUG_OUTPUT: cannot ") +
                              (fd < 0 ? "open " : "write to ") + target + ": " +
                              std::strerror(error) + "\n";
  WriteAll(STDERR_FILENO, failure.data(), failure.size());
  WriteAll(STDERR_FILENO, text, length);
}

class PosixSystemApi final : public ISystemApi {
 public:
  BOOL GetVersionExA(OSVERSIONINFOA*) override { return FALSE; }

  BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, WCHAR* buffer, DWORD* size) override {
    if (format != ComputerNamePhysicalDnsFullyQualified && format != ComputerNameDnsFullyQualified)
      return FALSE;
    return CopyName(Utf8ToUtf16(FullyQualifiedHostName()), buffer, size);
  }

  BOOL GetComputerNameA(CHAR* buffer, DWORD* size) override {
    std::string name = HostName();
    name = name.substr(0, name.find('.'));
    if (name.empty()) return FALSE;
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return CopyName(name, buffer, size);
  }

  int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount,
                          CHAR* narrow, int narrowSize, const CHAR*, BOOL* usedDefault) override {
    if ((codePage != CP_ACP && codePage != CP_UTF8) || flags != 0 || !wide || wideCount == 0 ||
        narrowSize < 0)
      return 0;
    size_t count = 0;
    if (wideCount < 0) {
      while (wide[count] != 0) ++count;
      ++count;  // the terminator is converted too
    } else {
      count = static_cast<size_t>(wideCount);
    }
    const std::string converted = Utf16ToUtf8(wide, count);
    if (usedDefault) *usedDefault = FALSE;
    if (narrowSize == 0) return static_cast<int>(converted.size());
    if (!narrow || converted.size() > static_cast<size_t>(narrowSize)) return 0;
    std::memcpy(narrow, converted.data(), converted.size());
    return static_cast<int>(converted.size());
  }

  void OutputDebugStringA(const CHAR* text) override {
    if (text) WriteDebugOutput(text);
  }

  // The ANSI code page is UTF-8: no sequence of it is a double-byte character
  // (and no byte of a multi-byte sequence is an ASCII letter).
  BOOL IsDBCSLeadByte(BYTE) override { return FALSE; }
};

}  // namespace

ISystemApi& NativeSystemApi() {
  static PosixSystemApi api;
  return api;
}

}  // namespace platform
