// A command run through the shell, as a user types it: the tests of what an
// installation holds run cmake, dpkg and the installed agent so.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace testing_support {

// Runs `command`, its standard output and error into `output`; its exit
// code, -1 when it could not run or ended by a signal.
inline int Shell(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
