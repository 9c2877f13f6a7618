// The files the agent writes its reports and its log to. They say which
// files were touched, so they are created readable by the agent's user alone
// (or by one group too), never through a symbolic link someone planted at the
// path, and written a whole line at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Who besides the agent's own user may read its outputs.
struct OutputAccess {
  // This group may read them too: created 0640 with it; none: 0600.
  std::optional<uint32_t> groupId;
};

// `name` as the group of OutputAccess; false with `error` set when there is
// no such group (or the system has none).
bool ResolveOutputGroup(const std::string& name, OutputAccess* access, std::string* error);

// The text the system gives for an error number.
std::string ErrorText(int error);

class OutputFile {
 public:
  // Opens `path` for appending. A missing file is created with the access's
  // mode whatever the umask; an existing one keeps its mode, and `warning`
  // (when not null) is set when that mode lets more users read it. A
  // symbolic link at the path is refused, never followed. Null with `error`
  // set when the file cannot be opened.
  static std::unique_ptr<OutputFile> Open(const std::string& path, const OutputAccess& access,
                                          std::string* error, std::string* warning);
  // The process's standard output; it is never closed, reopened or cut back.
  static std::unique_ptr<OutputFile> StandardOutput();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  struct Appended {
    size_t kept = 0;      // bytes of the text now in the file: whole lines
    int error = 0;        // why the rest is not; 0 when everything is
    bool closed = false;  // the reader of a pipe went away: nothing more can be written
  };
  // Appends `lines`, each ending in '\n'. What does not fit whole is cut off
  // again, so the file always ends with a whole line.
  Appended AppendLines(std::string_view lines);

  // False once `Path()` no longer names this file: moved away, deleted or
  // replaced (always true for standard output, and on Windows, where an open
  // output cannot be moved).
  bool StillAtPath() const;

  // Opens the path again in place of this file (after logrotate moved it
  // away); on failure keeps the open file and sets `error`.
  bool Reopen(std::string* error, std::string* warning);

  const std::string& Path() const { return m_path; }
  bool IsStandardOutput() const { return m_standardOutput; }

 private:
  OutputFile();
  // The open file as the C runtime numbers it, on every system; the calls
  // on it are per system.
  struct Native {
    int fd = -1;
    bool owned = false;  // standard output is never closed
  };
  // The descriptor of `path` opened for appending as Open says, or -1 with
  // `error` set.
  static int NativeOpen(const std::string& path, const OutputAccess& access, std::string* error,
                        std::string* warning);
  // Bytes written, or -1 with `error` set.
  static long long NativeWrite(Native& native, const char* data, size_t size, int* error);
  // The size of a regular file; -1 for anything that cannot be cut back.
  static long long NativeSize(Native& native);
  static bool NativeTruncate(Native& native, long long size);

  std::unique_ptr<Native> m_native;
  std::string m_path;
  OutputAccess m_access;
  bool m_standardOutput = false;
  // A line was cut short and could not be cut off: the next text starts on a
  // line of its own.
  bool m_torn = false;
};

}  // namespace platform
