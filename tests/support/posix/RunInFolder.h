// Runs a program in a folder and waits for it to end, as a user would:
// the tests and benches of who acted and of copies use real processes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

struct Ran {
  pid_t pid = -1;  // -1: it could not be started
  bool succeeded = false;
};

// Starts it and returns at once; -1 when it could not be started.
inline pid_t StartInFolder(const std::vector<std::string>& argv,
                           const std::filesystem::path& folder) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline Ran RunInFolder(const std::vector<std::string>& argv, const std::filesystem::path& folder) {
  Ran ran;
  ran.pid = StartInFolder(argv, folder);
  int status = 0;
  if (ran.pid > 0 && waitpid(ran.pid, &status, 0) == ran.pid)
    ran.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ran;
}

}  // namespace testing_support
