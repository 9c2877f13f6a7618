// The Debian package as a fleet runs it: installed with apt on a minimal
// Debian 12 booted with systemd in a container (systemd-nspawn, as root).
// The service starts and is ready, reports a file made in /etc with the
// process that made it, is restarted after a kill -9 and reports what was
// done while it was down, reloads on a system without procps, stops, and
// purging leaves nothing of it.
//
// The minimal tree (debootstrap --variant=minbase, from this machine's own
// Debian source) is made once and kept in /var/cache/fomon-tests; each run
// boots a fresh copy of it. A copy, not an overlay: fanotify cannot mark an
// overlay file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/AgentOutputs.h"
#include "tests/support/Sanitized.h"
#include "tests/support/WholeFiles.h"
#include "tests/support/posix/NotifySocket.h"
#include "tests/support/posix/Shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testfiles::Occurrences;
using testfiles::ReadFile;
using testfiles::WaitFor;
using testing_support::JsonLines;
using testing_support::Shell;

const fs::path kCacheFolder = "/var/cache/fomon-tests";
const fs::path kCachedTree = kCacheFolder / "bookworm-minbase";
// What apt downloads in the container, kept for the next run.
const fs::path kArchives = kCacheFolder / "archives";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `text` as one word for the shell.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool Holds(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The machine's own Debian source for bookworm: the first "deb" entry for
// the suite itself, in sources.list or sources.list.d (one-line or deb822).
std::string BookwormMirror() {
  std::vector<fs::path> files{"/etc/apt/sources.list"};
  std::error_code failed;
  for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d", failed))
    if (entry.path().extension() == ".list" || entry.path().extension() == ".sources")
      files.push_back(entry.path());
  std::sort(files.begin() + 1, files.end());
  for (const fs::path& file : files) {
    std::istringstream in(ReadFile(file));
    if (file.extension() == ".sources") {
      // Stanzas of "Field: value" lines, apart by blank lines.
      std::vector<std::string> types, uris, suites;
      for (std::string line;;) {
        const bool more = static_cast<bool>(std::getline(in, line));
        if (!more || Words(line).empty()) {
          if (Holds(types, "deb") && Holds(suites, "bookworm") && !uris.empty()) return uris[0];
          types.clear(), uris.clear(), suites.clear();
          if (!more) break;
          continue;
        }
        const size_t colon = line.find(':');
        if (line[0] == '#' || colon == std::string::npos) continue;
        const std::string field = line.substr(0, colon);
        const std::vector<std::string> values = Words(line.substr(colon + 1));
        if (field == "Types") types = values;
        if (field == "URIs") uris = values;
        if (field == "Suites") suites = values;
      }
    } else {
      for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words = Words(line.substr(0, line.find('#')));
        if (words.empty() || words[0] != "deb") continue;
        words.erase(words.begin());
        if (!words.empty() && words[0][0] == '[')  // options
          while (!words.empty() && words.erase(words.begin())->back() != ']') {
          }
        if (words.size() >= 2 && words[1] == "bookworm") return words[0];
      }
    }
  }
  return "";
}

class Service : public testing::Test {
 protected:
  void SetUp() override {
#ifdef FOMON_SANITIZED
    GTEST_SKIP() << "the package would hold the sanitized build, which is not what ships: the "
                    "linux-debug run boots the package";
#endif
    std::string output;
    if (geteuid() != 0) GTEST_SKIP() << "booting a container and installing into it needs root";
    if (Shell("command -v systemd-nspawn && command -v nsenter", output) != 0)
      GTEST_SKIP() << "systemd-nspawn is not installed (scripts/deps.sh service installs it)";
    MakeCachedTree();
    if (IsSkipped() || HasFailure()) return;
    std::error_code failed;
    fs::create_directories(kCacheFolder, failed);
    std::string pattern = (kCacheFolder / "run-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    tree = folder / "tree";
    const auto began = Clock::now();
    ASSERT_EQ(Shell("cp -a --reflink=auto " + kCachedTree.string() + " " + tree.string(), output),
              0)
        << output;
    std::printf("the tree copied in %.1f s\n", SecondsSince(began));

    ASSERT_EQ(
        Shell("cpack --config " FOMON_BUILD_DIR "/CPackConfig.cmake -B " + folder.string(), output),
        0)
        << output;
    package = "fomon_" FOMON_VERSION "_amd64.deb";
    ASSERT_TRUE(fs::exists(folder / package)) << output;
    fs::copy_file(folder / package, tree / "root" / package);
    Boot();
  }

  void TearDown() override {
    if (container > 0) {
      // nspawn shuts a booted system down in order on SIGTERM.
      kill(container, SIGTERM);
      int status = 0;
      if (!WaitFor([&] { return waitpid(container, &status, WNOHANG) == container; }, 60s)) {
        kill(container, SIGKILL);
        waitpid(container, nullptr, 0);
      }
    }
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }

  // The cached minimal Debian with systemd, made on the first run; the
  // test is skipped where it cannot be made (no debootstrap, no source, no
  // network).
  void MakeCachedTree() {
    if (fs::exists(kCachedTree)) return;
    std::string output;
    if (Shell("command -v debootstrap", output) != 0)
      GTEST_SKIP() << "debootstrap is not installed (scripts/deps.sh service installs it)";
    const std::string mirror = BookwormMirror();
    if (mirror.empty())
      GTEST_SKIP() << "no Debian bookworm source in /etc/apt to make a minimal system from";
    // Made aside and renamed, so a run that stops halfway leaves no tree.
    std::error_code failed;
    fs::create_directories(kCacheFolder, failed);
    std::string pattern = (kCacheFolder / "making-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot make a folder in " << kCacheFolder;
    const fs::path making = fs::path(pattern) / "tree";
    const auto began = Clock::now();
    // systemd to boot, and dbus, which a booted Debian expects; the package
    // lists kept and the downloaded archives not, so each run installs from
    // the same lists and the copies stay small.
    const int code =
        Shell("debootstrap --variant=minbase --include=systemd,dbus bookworm " + making.string() +
                  " " + mirror + " && chroot " + making.string() +
                  " apt-get update -qq && chroot " + making.string() + " apt-get clean",
              output);
    if (code != 0) {
      fs::remove_all(pattern, failed);
      GTEST_SKIP() << "debootstrap could not make a minimal system from " << mirror
                   << " (no network?): "
                   << output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
    }
    std::printf("debootstrap made %s in %.1f s\n", kCachedTree.c_str(), SecondsSince(began));
    fs::rename(making, kCachedTree, failed);  // another run's tree may be there first
    fs::remove_all(pattern, failed);
  }

  // Boots the copy; skips when this machine cannot boot a container.
  void Boot() {
    // systemd-nspawn's notifications, as a service manager would read them:
    // the container's leader and, with --notify-ready, READY=1 once it has
    // booted.
    testing_support::NotifySocket notify((folder / "notify").string());
    ASSERT_TRUE(notify.Bound());
    std::error_code failed;
    fs::create_directories(kArchives, failed);
    const std::string archives = "--bind=" + kArchives.string() + ":/var/cache/apt/archives";
    const auto began = Clock::now();
    container = fork();
    ASSERT_GE(container, 0);
    if (container == 0) {
      const int out = open((folder / "boot.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      const int none = open("/dev/null", O_RDONLY);
      dup2(none, 0);
      setenv("NOTIFY_SOCKET", (folder / "notify").c_str(), 1);
      // No machine registration (machined need not run here), and the
      // cgroup it was started in; all capabilities and fanotify's calls,
      // which nspawn withholds by default, for the agent inside.
      execlp("systemd-nspawn", "systemd-nspawn", "--boot", "--register=no", "--keep-unit",
             "--notify-ready=yes", "--console=read-only", "--capability=all",
             "--system-call-filter=fanotify_init fanotify_mark", archives.c_str(), "-D",
             tree.c_str(), nullptr);
      _exit(127);
    }
    bool ready = false;
    const auto deadline = Clock::now() + 120s;
    while (!ready && Clock::now() < deadline) {
      if (waitpid(container, nullptr, WNOHANG) == container) {
        container = -1;
        GTEST_SKIP() << "systemd-nspawn cannot boot a container here:\n"
                     << ReadFile(folder / "boot.log");
      }
      const std::string told = notify.Next(200ms);
      if (const size_t at = told.find("X_NSPAWN_LEADER_PID="); at != std::string::npos)
        leader = std::stoi(told.substr(at + 20));
      ready = told.find("READY=1") != std::string::npos;
    }
    if (!ready || leader <= 0)
      GTEST_SKIP() << "the container did not boot within 120 s:\n" << ReadFile(folder / "boot.log");
    std::printf("the container booted in %.1f s\n", SecondsSince(began));
  }

  // A command run in the container by its root, through its shell. With no
  // machine registered there is no machinectl shell or systemd-run
  // --machine: nsenter enters every namespace of the container's init, and
  // its root, so the command sees the container's files, processes and
  // systemd (over its private socket) as one started there would. Only its
  // cgroup stays the test's, which nothing here reads.
  int Run(const std::string& command, std::string& output) {
    return Shell("nsenter --target " + std::to_string(leader) +
                     " --all --root --wd env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8"
                     " DEBIAN_FRONTEND=noninteractive sh -c " +
                     Quoted(command),
                 output);
  }
  std::string Run(const std::string& command) {
    std::string output;
    Run(command, output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
  std::string Property(const std::string& name) {
    return Run("systemctl show --property=" + name + " --value fomon");
  }
  std::string Journal() {
    return "\njournal:\n" + Run("journalctl -u fomon --no-pager | tail -40");
  }

  // The report of `path` that `holds` accepts, from the JSON Lines file the
  // installed configuration names; null when there is none.
  std::optional<nlohmann::json> ReportOf(const std::string& path,
                                         const std::function<bool(const nlohmann::json&)>& holds) {
    for (const nlohmann::json& line : JsonLines(tree / jsonLines.relative_path()))
      if (line["items"][1]["value"] == path && holds(line)) return line;
    return std::nullopt;
  }

  fs::path folder, tree;
  std::string package;
  pid_t container = -1;
  int leader = -1;
  fs::path jsonLines, log;
};

TEST_F(Service, RunsUnderSystemdAsAFleetRunsIt) {
  std::string output;
  auto step = Clock::now();
  // A minimal system has no procps, so no /bin/kill for a reload.
  EXPECT_FALSE(fs::exists(tree / "usr/bin/kill"));

  // The cached lists may name versions the mirror no longer has: on a
  // failure they are read again, once.
  const std::string install = "apt-get install -y -q /root/" + package;
  ASSERT_EQ(Run(install + " || (apt-get update -q && " + install + ")", output), 0) << output;
  std::printf("installed with apt in %.1f s\n", SecondsSince(step));
  // The package started it; a Type=notify unit is active once it said READY.
  EXPECT_EQ(Property("ActiveState"), "active") << Journal();
  EXPECT_EQ(Property("SubState"), "running");
  EXPECT_EQ(Property("UnitFileState"), "enabled");
  const std::string firstPid = Property("MainPID");
  const nlohmann::json config =
      nlohmann::json::parse(ReadFile(tree / "etc/fomon/fomon.json"), nullptr, false);
  ASSERT_TRUE(config.contains("outputs") && config["outputs"].contains("jsonLines"));
  jsonLines = config["outputs"]["jsonLines"].get<std::string>();
  log = config["log"].get<std::string>();

  // A file made in /etc, by a shell that lives until it is reported: the
  // report names it, its program read from /proc (CAP_SYS_PTRACE).
  const std::string made = "/etc/fomon-service-test";
  step = Clock::now();
  const std::string shell =
      Run("echo x > " + made + "; echo $$; timeout 30 sh -c 'until grep -qF " + made + " " +
          jsonLines.string() + "; do sleep 0.1; done'");
  std::optional<nlohmann::json> report =
      ReportOf(made, [](const nlohmann::json& line) { return line["items"][2]["value"] == "A"; });
  ASSERT_TRUE(report) << "not reported: " << ReadFile(tree / log.relative_path()) << Journal();
  std::printf("a file made in /etc reported in %.1f s\n", SecondsSince(step));
  ASSERT_TRUE(report->contains("actor")) << report->dump();
  const nlohmann::json& actor = (*report)["actor"];
  EXPECT_EQ(std::to_string(actor.value("pid", 0)), shell) << report->dump();
  EXPECT_EQ(actor.value("exe", ""), "/usr/bin/dash") << report->dump();
  EXPECT_EQ(actor.value("user", ""), "root") << report->dump();
  EXPECT_NE(actor.value("cmdline", "").find(made), std::string::npos) << report->dump();
  // The store has it too, read by the installed agent.
  EXPECT_NE(Run("fomon reports --db " + config["outputs"]["sqlite"].get<std::string>() +
                " --path " + made)
                .find(made),
            std::string::npos);

  // Killed outright: systemd starts it again (Restart=on-failure, after
  // 5 s), and what was done while it was down is reported at that start.
  step = Clock::now();
  ASSERT_EQ(Run("kill -9 " + firstPid, output), 0) << output;
  ASSERT_TRUE(WaitFor([&] { return Property("SubState") == "auto-restart"; }))
      << Property("SubState") << Journal();
  const std::string whileDown = "/etc/fomon-service-test-while-down";
  ASSERT_EQ(Run("echo x > " + whileDown, output), 0) << output;
  ASSERT_TRUE(WaitFor([&] { return Property("ActiveState") == "active"; }, 60s)) << Journal();
  EXPECT_NE(Property("MainPID"), firstPid);
  EXPECT_EQ(Property("NRestarts"), "1");
  std::printf("restarted after a kill -9 in %.1f s\n", SecondsSince(step));
  EXPECT_TRUE(WaitFor([&] {
    return ReportOf(
               whileDown,
               [](const nlohmann::json& line) { return line.value("detected", "") == "start"; })
        .has_value();
  })) << ReadFile(tree / jsonLines.relative_path())
      << Journal();

  // A reload reopens the log and the JSON Lines file, with the shell's kill.
  const std::string logText = ReadFile(tree / log.relative_path());
  const size_t reopened = Occurrences(logText, "reopened on SIGHUP");
  const std::string pid = Property("MainPID");
  ASSERT_EQ(Run("systemctl reload fomon", output), 0) << output << Journal();
  EXPECT_TRUE(WaitFor([&] {
    return Occurrences(ReadFile(tree / log.relative_path()), "reopened on SIGHUP") >= reopened + 2;
  })) << ReadFile(tree / log.relative_path());
  EXPECT_EQ(Property("MainPID"), pid);
  EXPECT_EQ(Property("ActiveState"), "active");

  // A stop is in order: the agent says it stops, and the unit ends well.
  ASSERT_EQ(Run("systemctl stop fomon", output), 0) << output;
  EXPECT_EQ(Property("ActiveState"), "inactive");
  EXPECT_EQ(Property("Result"), "success") << Journal();
  EXPECT_NE(ReadFile(tree / log.relative_path()).find("[fomon] stopping"), std::string::npos);

  ASSERT_EQ(Run("apt-get purge -y -q fomon", output), 0) << output;
  for (const char* path : {"usr/bin/fomon", "usr/lib/fomon", "etc/fomon", "etc/logrotate.d/fomon",
                           "lib/systemd/system/fomon.service",
                           "etc/systemd/system/multi-user.target.wants/fomon.service",
                           "etc/systemd/system/fomon.service", "usr/share/doc/fomon",
                           "var/lib/fomon", "var/log/fomon"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / path))) << "/" << path << " is left";
}

}  // namespace
