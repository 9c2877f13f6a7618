// The agent as `cmake --install` lays it out (into a staging folder, as a
// package build does): each file where Debian expects it, and the installed
// agent runs from there, finding its module and accepting its configuration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/WholeFiles.h"
#include "tests/support/posix/Shell.h"

namespace {

namespace fs = std::filesystem;

using testfiles::ReadFile;
using testing_support::Shell;

// `text` with each `from` in it made `to` (which may hold `from`).
std::string ReplacedAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string replaced;
  size_t at = 0;
  for (size_t next; (next = text.find(from, at)) != std::string::npos; at = next + from.size())
    replaced += text.substr(at, next - at) + to;
  return replaced + text.substr(at);
}

class Install : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fomon-install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    staging = pattern;
    std::string output;
    ASSERT_EQ(Shell("DESTDIR=" + staging.string() + " " FOMON_CMAKE " --install " FOMON_BUILD_DIR,
                    output),
              0)
        << output;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  // Where an absolute installed path is in the staging folder.
  fs::path Staged(const std::string& path) const {
    return staging / fs::path(path).relative_path();
  }

  fs::path staging;
  const std::string prefix = FOMON_PREFIX, bin = FOMON_BINDIR, etc = FOMON_SYSCONFDIR;
};

TEST_F(Install, EachFileIsWhereDebianExpectsIt) {
  for (const std::string& path :
       {bin + "/fomon", prefix + "/lib/fomon/MonitorFileOperation.so", etc + "/fomon/fomon.json",
        prefix + "/lib/systemd/system/fomon.service", etc + "/logrotate.d/fomon",
        prefix + "/share/doc/fomon/README.md", prefix + "/share/doc/fomon/docs/configuration.md"})
    EXPECT_TRUE(fs::is_regular_file(Staged(path))) << path;
  EXPECT_NE(fs::status(Staged(bin + "/fomon")).permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

// Not beside the program, the module is found in lib/fomon; the installed
// configuration is valid as shipped.
TEST_F(Install, TheInstalledAgentFindsItsModuleAndAcceptsItsConfiguration) {
  const std::string fomon = Staged(bin + "/fomon").string();
  std::string output;
  ASSERT_EQ(Shell(fomon + " describe", output), 0) << output;
  EXPECT_NE(output.find("module " + Staged(prefix + "/lib/fomon/MonitorFileOperation.so").string()),
            std::string::npos)
      << output;
  EXPECT_EQ(Shell(fomon + " check " + Staged(etc + "/fomon/fomon.json").string(), output), 0)
      << output;
  EXPECT_NE(output.find(" /etc/.* "), std::string::npos) << output;  // its one rule
}

// The unit names the installed agent and its configuration, and systemd
// finds nothing wrong with it (checked with the staged paths, which exist).
TEST_F(Install, TheServiceUnitIsValid) {
  const std::string unit = ReadFile(Staged(prefix + "/lib/systemd/system/fomon.service"));
  const std::string run = bin + "/fomon run --config " + etc + "/fomon/fomon.json";
  ASSERT_NE(unit.find("ExecStart=" + run + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStartPre=" + bin + "/fomon check " + etc + "/fomon/fomon.json\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  std::string output;
  if (Shell("command -v systemd-analyze", output) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (Debian's systemd package has it)";
  const fs::path copy = staging / "fomon.service";
  std::ofstream(copy) << ReplacedAll(unit, bin + "/fomon ", Staged(bin + "/fomon").string() + " ");
  EXPECT_EQ(Shell("systemd-analyze verify " + copy.string(), output), 0) << output;
  EXPECT_EQ(output, "") << "systemd-analyze has something to say";
}

// The rotation snippet is valid, and rotates both files (checked with the
// staged paths).
TEST_F(Install, TheLogRotationRotatesTheLogAndTheReports) {
  std::string output;
  if (Shell("command -v logrotate", output) != 0)
    GTEST_SKIP() << "logrotate is not installed (scripts/deps.sh package installs it)";
  const fs::path logs = Staged("/var/log/fomon");
  fs::create_directories(logs);
  for (const char* name : {"fomon.log", "reports.jsonl"}) std::ofstream(logs / name) << "x\n";
  const fs::path copy = staging / "logrotate.conf";
  std::ofstream(copy) << ReplacedAll(ReadFile(Staged(etc + "/logrotate.d/fomon")),
                                     "/var/log/fomon/", logs.string() + "/");
  ASSERT_EQ(Shell("logrotate --force --state " + (staging / "state").string() + " " + copy.string(),
                  output),
            0)
      << output;
  for (const char* name : {"fomon.log", "reports.jsonl"})
    EXPECT_TRUE(fs::exists(logs / (std::string(name) + ".1"))) << name << ": " << output;
}

}  // namespace
