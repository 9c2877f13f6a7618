// Collects what the process writes to the debugger output while it lives,
// where the platform layer sends it: on POSIX the file FOMON_DEBUG_OUTPUT
// names (a program that links this sets it to a file of its own before
// main), on Windows the debug-print exceptions.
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
