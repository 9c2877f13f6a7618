// The Debian package, built by CPack from this build, installed on this
// machine (as root): the installed agent runs with the installed
// configuration and reports a change in /etc; a changed configuration
// survives a reinstall; purging leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/WholeFiles.h"
#include "tests/support/posix/Shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testfiles::ReadFile;
using testing_support::Shell;

// dpkg, waiting while another program (an upgrade running meanwhile) holds
// its lock, as apt does.
int Dpkg(const std::string& arguments, std::string& output) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    const int code = Shell("dpkg " + arguments, output);
    if (output.find("lock was locked by another process") == std::string::npos ||
        std::chrono::steady_clock::now() > deadline)
      return code;
    std::this_thread::sleep_for(500ms);
  }
}

using testfiles::WaitFor;

class Package : public testing::Test {
 protected:
  void SetUp() override {
    std::string output;
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (Shell("command -v dpkg", output) != 0) GTEST_SKIP() << "dpkg is not installed";
    char pattern[] = "/tmp/fomon-package-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    ASSERT_EQ(
        Shell("cpack --config " FOMON_BUILD_DIR "/CPackConfig.cmake -B " + folder.string(), output),
        0)
        << output;
    package = folder / ("fomon_" FOMON_VERSION "_amd64.deb");
    ASSERT_TRUE(fs::exists(package)) << output;
  }
  void TearDown() override {
    if (agent > 0) {
      kill(agent, SIGKILL);
      waitpid(agent, nullptr, 0);
    }
    std::string ignored;
    if (installed) Dpkg("--purge fomon", ignored);
    std::error_code gone;
    fs::remove_all(folder, gone);
  }

  fs::path folder, package;
  bool installed = false;
  pid_t agent = -1;
};

// Debian's checker finds nothing to say of it.
TEST_F(Package, LintianIsClean) {
  std::string output;
  if (Shell("command -v lintian", output) != 0)
    GTEST_SKIP() << "lintian is not installed (scripts/deps.sh package installs it)";
  ASSERT_EQ(Shell("lintian --tag-display-limit 0 " + package.string(), output), 0) << output;
  // Said of every run as root, and of nothing in the package.
  const std::string root = "running with root privileges is not recommended!\n";
  if (const size_t at = output.find(root); at != std::string::npos) output.erase(at, root.size());
  EXPECT_EQ(output, "");
}

TEST_F(Package, InstallsRunsKeepsItsConfigurationAndPurgesToNothing) {
  std::string output;
  if (Shell("dpkg -s fomon", output) == 0)
    GTEST_SKIP() << "a fomon package is installed already: it is not replaced by a test";
  ASSERT_EQ(Dpkg("-i " + package.string(), output), 0) << output;
  installed = true;
  ASSERT_EQ(Shell("/usr/bin/fomon check /etc/fomon/fomon.json", output), 0) << output;
  EXPECT_TRUE(fs::is_directory("/var/lib/fomon"));
  EXPECT_TRUE(fs::is_directory("/var/log/fomon"));

  // The installed agent with the installed configuration, which watches /etc.
  agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    execl("/usr/bin/fomon", "fomon", "run", "--config", "/etc/fomon/fomon.json", nullptr);
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([] {
    return ReadFile("/var/log/fomon/fomon.log").find("running ") != std::string::npos;
  })) << ReadFile("/var/log/fomon/fomon.log");
  const fs::path made = "/etc/fomon-package-test-" + std::to_string(getpid());
  std::ofstream(made) << "x";
  const bool reported = WaitFor([&] {
    return ReadFile("/var/log/fomon/reports.jsonl").find(made.string()) != std::string::npos;
  });
  fs::remove(made);
  EXPECT_TRUE(reported) << ReadFile("/var/log/fomon/fomon.log");
  ASSERT_EQ(kill(agent, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  agent = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists("/var/lib/fomon/reports.db"));

  // A configuration changed on the machine is kept by a reinstall.
  const std::string changed = ReadFile("/etc/fomon/fomon.json") + "\n";
  std::ofstream("/etc/fomon/fomon.json") << changed;
  ASSERT_EQ(Dpkg("-i --force-confold " + package.string(), output), 0) << output;
  EXPECT_EQ(ReadFile("/etc/fomon/fomon.json"), changed);

  ASSERT_EQ(Dpkg("--purge fomon", output), 0) << output;
  installed = false;
  for (const char* path : {"/usr/bin/fomon", "/usr/lib/fomon", "/etc/fomon",
                           "/etc/logrotate.d/fomon", "/usr/lib/systemd/system/fomon.service",
                           "/usr/share/doc/fomon", "/var/lib/fomon", "/var/log/fomon"})
    EXPECT_FALSE(fs::exists(path)) << path << " is left";
}

}  // namespace
