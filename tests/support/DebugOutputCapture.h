// Collects what the process writes to the debugger output while it lives:
// standard error on POSIX, the debug-print exceptions on Windows.
#pragma once

#include <string>

namespace testing_support {

class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // What was written so far; ends the capture.
  std::string Finish();

 private:
  bool m_active = true;
};

}  // namespace testing_support
