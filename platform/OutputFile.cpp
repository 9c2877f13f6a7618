/*
 * Appends text to a file and, when a write fails partway, tries to cut the file back to the last
 * whole line and reports how many of the caller's bytes stayed. If the cut fails, `m_torn` makes
 * the next append begin with a newline. Reopening goes through the same path as opening, while
 * standard output wraps a descriptor it does not own.
 */
#include "platform/OutputFile.h"

#include <cerrno>

namespace platform {

OutputFile::Appended OutputFile::AppendLines(std::string_view lines) {
  std::string joined;
  std::string_view text = lines;
  if (m_torn) {
    joined = "\n" + std::string(lines);
    text = joined;
  }
  // 1 when a newline was put in front, else 0; subtracted below so that `kept` counts only the
  // caller's bytes.
  const size_t extra = text.size() - lines.size();
  // Taken before the first write, since the cut-back position is counted from here.
  const long long start = NativeSize(*m_native);
  Appended result;
  size_t written = 0;
  while (written < text.size()) {
    int error = 0;
    const long long count =
        NativeWrite(*m_native, text.data() + written, text.size() - written, &error);
    if (count < 0) {
      result.error = error;
      break;
    }
    written += static_cast<size_t>(count);
  }
  if (written == text.size()) {
    m_torn = false;
    result.kept = lines.size();
    return result;
  }
  // Keep the whole lines; a line half written is cut off again (a pipe or a
  // terminal cannot be cut back: the next text starts a new line instead).
  const size_t lineEnd = text.rfind('\n', written == 0 ? std::string_view::npos : written - 1);
  // When "ab\ncd\n" stops after 4 bytes, the newline at offset 2 gives 3: the file is cut to
  // `start` + 3 and `kept` is 3.
  const size_t whole = lineEnd == std::string_view::npos || written == 0 ? 0 : lineEnd + 1;
  if (whole < written) {
    m_torn = !(start >= 0 && NativeTruncate(*m_native, start + static_cast<long long>(whole)));
  } else {
    m_torn = false;
  }
  result.kept = whole > extra ? whole - extra : 0;
  result.closed = result.error == EPIPE;
  return result;
}

OutputFile::OutputFile() = default;

std::unique_ptr<OutputFile> OutputFile::Open(const std::string& path, const OutputAccess& access,
                                             std::string* error, std::string* warning) {
  const int fd = NativeOpen(path, access, error, warning);
  if (fd < 0) return nullptr;
  std::unique_ptr<OutputFile> file(new OutputFile());
  file->m_native = std::make_unique<Native>(Native{fd, true});
  file->m_path = path;
  file->m_access = access;
  return file;
}

std::unique_ptr<OutputFile> OutputFile::StandardOutput() {
  std::unique_ptr<OutputFile> file(new OutputFile());
  file->m_native = std::make_unique<Native>(Native{1, false});
  file->m_path = "standard output";
  file->m_standardOutput = true;
  return file;
}

bool OutputFile::Reopen(std::string* error, std::string* warning) {
  if (m_standardOutput) return true;
  // Opened before the old file is let go, so a failure leaves `m_native` as it was.
  std::unique_ptr<OutputFile> fresh = Open(m_path, m_access, error, warning);
  if (!fresh) return false;
  m_native.swap(fresh->m_native);  // the old file closes with `fresh`
  m_torn = false;
  return true;
}

}  // namespace platform
