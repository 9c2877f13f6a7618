// A program started in a folder of the test's, its output into files there,
// and stopped by a signal: the forwarding tests' agents and collectors.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/WholeFiles.h"

namespace testing_support {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  // Starts `program` with `args` in `folder`, standard output and error into
  // `logName` there, with the variables of `env` set ("NAME=value").
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::filesystem::path& folder, const std::string& logName,
             const std::vector<std::string>& env = {}) {
    Kill();
    const std::string log = (folder / logName).string();
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      for (const std::string& variable : env) putenv(const_cast<char*>(variable.c_str()));
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    return true;
  }

  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // Sends `signal` and waits for the end; its exit code, or -1 when it ended
  // by a signal or not within `limit` (it is then killed).
  int Stop(int signal = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (m_pid <= 0) return -1;
    kill(m_pid, signal);
    int status = 0;
    const bool ended =
        testfiles::WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
    if (!ended) {
      Kill();
      return -1;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace testing_support
