// The forwarder against a real rsyslog started by the test, on a loopback
// port: reports stored by the agent's SQLite sink arrive, each as one
// message that parses as the documented JSON, over each protocol.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/forward/ForwardQueue.h"
#include "host/forward/ReportForwarder.h"
#include "host/sinks/SqliteSink.h"
#include "tests/support/SaidLines.h"
#include "tests/support/WholeFiles.h"
#include "tests/support/posix/Rsyslog.h"
#include "tests/support/posix/Shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testfiles::WaitFor;
using testing_support::Rsyslog;

// Runs the forwarder from a SQLite store to an rsyslog process and compares what arrived with what
// was stored. Reports go in through the fixture's sink, the forwarder sends them to the collector,
// and Arrivals turns the received messages back into a count per report id. The saved cursor is
// read through a separate ForwardQueue on the same store. Tests destroy the forwarder before they
// judge the arrivals, so that the messages no longer change under them. The last test needs no
// collector: there the start itself must fail.
StoredReport Numbered(int n) {
  StoredReport stored;
  stored.receivedAt = "2026-12-22T10:00:00.123Z";
  stored.policyId = "policy.win.monitor.fileoperation";
  stored.report.rank = "1";
  // Every few reports a file name that is not UTF-8, and an actor.
  const std::string name = n % 7 == 0 ? "bytes\xff" : "file";
  // The variations overlap on purpose of coverage: report 35 has both a name that is not UTF-8 and
  // an actor, and report 15 is a delete with an actor.
  stored.report.items = {{"checktime", "2026-12-22 11:00:00"},
                         {"FilePath", "/srv/" + name + std::to_string(n)},
                         {"OperationName", n % 3 == 0 ? "D" : "A"}};
  if (n % 5 == 0) stored.marks.actor = Actor{100 + n, 1, 1000u, "alice", "/usr/bin/touch", "touch"};
  return stored;
}

using Log = testing_support::SaidLines;

// How often each report id arrived, from the messages' bodies; ids of
// messages that do not parse or lack the id count under -1.
std::map<int64_t, int> Arrivals(const std::vector<std::string>& messages, ForwardFormat format) {
  std::map<int64_t, int> seen;
  for (const std::string& message : messages) {
    // With exceptions off, a message that is not JSON gives a discarded value, which is no object,
    // so its id stays -1.
    const Json body = Json::parse(message, nullptr, false);
    int64_t id = -1;
    if (format == ForwardFormat::kFomon && body.is_object() && body["reportId"].is_number())
      id = body["reportId"].get<int64_t>();
    if (format == ForwardFormat::kOcsf && body.is_object() && body["class_uid"] == 1001)
      id = body["metadata"]["sequence"].get<int64_t>();
    ++seen[id];
  }
  return seen;
}

class ReportForwarderTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Rsyslog::Installed())
      GTEST_SKIP() << "rsyslogd is not installed (scripts/deps.sh forward)";
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/fomon-forward-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_store = (m_dir / "reports.db").string();
    std::string error;
    m_sink = SqliteSink::Open(m_store, &error);
    ASSERT_NE(m_sink, nullptr) << error;
  }
  void TearDown() override {
    // The sink is closed before its database file is deleted.
    m_sink.reset();
    // TearDown also runs after a skip in SetUp, when no directory was made and m_dir is still
    // empty.
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  void Store(int from, int through) {
    std::vector<StoredReport> reports;
    for (int n = from; n <= through; ++n) reports.push_back(Numbered(n));
    // The sink stays open for the whole test, so reports can be added while a forwarder is reading
    // the same store.
    m_sink->Write(reports);
    m_sink->Flush();
  }

  ForwardTarget Target(const Rsyslog& collector, ForwardProtocol protocol,
                       ForwardFormat format = ForwardFormat::kFomon) {
    // TLS is left as ForwardTarget has it by default; a test that wants it sets the fields
    // afterwards.
    ForwardTarget target;
    target.host = "127.0.0.1";
    target.port = std::to_string(collector.Port());
    target.protocol = protocol;
    target.format = format;
    return target;
  }

  std::unique_ptr<ReportForwarder> Start(const ForwardTarget& target, Log& log,
                                         ReportForwarder::Timing timing = {}) {
    std::string error;
    auto forwarder = ReportForwarder::Start(m_store, target, log.Options(), &error, timing);
    EXPECT_NE(forwarder, nullptr) << error;
    return forwarder;
  }

  int64_t SavedCursor(const ForwardTarget& target) {
    std::string error;
    auto queue = ForwardQueue::Open(m_store, target.Destination(), &error);
    EXPECT_NE(queue, nullptr) << error;
    // -1 cannot be mistaken for a cursor of 0, which means that nothing was confirmed yet.
    return queue ? queue->Cursor() : -1;
  }

  // A CA, and a certificate it signed for 127.0.0.1 and localhost; certtool
  // is GnuTLS's.
  Rsyslog::Tls MakeCertificates(const std::string& name) {
    const fs::path folder = m_dir / name;
    fs::create_directories(folder);
    testfiles::WriteFile(folder / "ca.tmpl", "cn = \"Test CA " + name +
                                                 "\"\nca\ncert_signing_key\nexpiration_days = 2\n");
    testfiles::WriteFile(folder / "client.tmpl",
                         "cn = \"agent\"\ntls_www_client\nsigning_key\nexpiration_days = 1\n");
    testfiles::WriteFile(
        folder / "server.tmpl",
        "cn = \"localhost\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
        "tls_www_server\nencryption_key\nsigning_key\nexpiration_days = 1\n");
    const std::string f = folder.string();
    // The order matters: the CA's key signs its own certificate first, and both are then needed to
    // sign the server's and the client's. Each call makes a new CA key, so certificates from two
    // calls do not verify against each other's CA.
    const std::string script =
        "cd " + f +
        " && certtool --generate-privkey --outfile ca-key.pem"
        " && certtool --generate-self-signed --load-privkey ca-key.pem --template ca.tmpl"
        " --outfile ca.pem"
        " && certtool --generate-privkey --outfile key.pem"
        " && certtool --generate-certificate --load-privkey key.pem --load-ca-certificate ca.pem"
        " --load-ca-privkey ca-key.pem --template server.tmpl --outfile cert.pem"
        " && certtool --generate-privkey --outfile client-key.pem"
        " && certtool --generate-certificate --load-privkey client-key.pem"
        " --load-ca-certificate ca.pem --load-ca-privkey ca-key.pem --template client.tmpl"
        " --outfile client.pem";
    std::string output;
    // Joined with &&, the steps stop at the first failure, and its status is what the check sees.
    EXPECT_EQ(testing_support::Shell("(" + script + ")", output), 0) << output;
    return {f + "/ca.pem", f + "/cert.pem", f + "/key.pem", f + "/client.pem",
            f + "/client-key.pem"};
  }

  fs::path m_dir;
  std::string m_store;
  std::unique_ptr<SqliteSink> m_sink;
};

TEST_F(ReportForwarderTest, EveryStoredReportArrivesOnceOverEachProtocolAndFormat) {
  struct Case {
    const char* label;
    const char* input;
    ForwardProtocol protocol;
    ForwardFormat format;
    bool tls;
  };
  const Case cases[] = {
      {"RELP, the agent's format", "relp", ForwardProtocol::kRelp, ForwardFormat::kFomon, false},
      {"RELP, OCSF", "relp", ForwardProtocol::kRelp, ForwardFormat::kOcsf, false},
      {"RELP with TLS", "relp", ForwardProtocol::kRelp, ForwardFormat::kFomon, true},
      {"syslog over TCP", "tcp", ForwardProtocol::kSyslogTcp, ForwardFormat::kFomon, false},
      {"syslog over TLS, OCSF", "tcp", ForwardProtocol::kSyslogTcp, ForwardFormat::kOcsf, true},
  };
  constexpr int kReports = 500;
  // Stored once for all cases. Each case still expects all 500, so a cursor saved for one
  // collector must not hold back the next.
  Store(1, kReports);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A number per case keeps each collector's files and certificates in folders of their own.
    const std::string name = "collector" + std::to_string(n++);
    const Rsyslog::Tls tls = c.tls ? MakeCertificates(name + "-certs") : Rsyslog::Tls{};
    Rsyslog collector(m_dir / name, c.input, c.tls ? &tls : nullptr);
    ASSERT_TRUE(collector.Start()) << collector.Log();
    ForwardTarget target = Target(collector, c.protocol, c.format);
    target.tls.enabled = c.tls;
    target.tls.caFile = tls.ca;
    // The RELP case with TLS also presents a client certificate and checks the peer's name; the
    // syslog case sets only the CA.
    if (c.protocol == ForwardProtocol::kRelp) {
      target.tls.certFile = tls.clientCert;
      target.tls.keyFile = tls.clientKey;
      target.tls.peerName = "localhost";
    }
    Log log;
    {
      auto forwarder = Start(target, log);
      ASSERT_NE(forwarder, nullptr);
      // Waits for at least 500 rather than exactly 500, so that repeats do not hang the wait but
      // show up in the counts below.
      EXPECT_TRUE(WaitFor([&] { return collector.Count() >= kReports; }, 60s))
          << collector.Count() << " arrived\n"
          << log.Text() << collector.Log();
    }  // an orderly stop: the collector confirms the last ones as it closes
    const auto arrivals = Arrivals(collector.Messages(), c.format);
    // 500 different keys, none of them -1 and each seen once, together rule out lost, repeated and
    // unreadable messages.
    EXPECT_EQ(arrivals.size(), static_cast<size_t>(kReports)) << log.Text();
    EXPECT_EQ(arrivals.count(-1), 0u) << "every message parses and names its report";
    for (const auto& [id, times] : arrivals) EXPECT_EQ(times, 1) << "report " << id;
    // Ids start at 1 in this fresh store, so the last report's id equals the number stored.
    EXPECT_EQ(SavedCursor(target), kReports) << log.Text();
    collector.Stop();
  }
}

TEST_F(ReportForwarderTest, WhatWaitsWhileTheCollectorIsDownIsSaidAndSentOnceItIsBack) {
  // Constructed but not started: the port is already known for the target, while nothing answers
  // on it yet.
  Rsyslog collector(m_dir / "collector", "relp");
  Store(1, 100);
  // Short times let the forwarder fail, retry and report the stall within the test's waits.
  ReportForwarder::Timing quick;
  quick.firstRetry = 20ms;
  quick.mostRetry = 100ms;
  quick.stallAfter = 300ms;
  Log log;
  auto forwarder = Start(Target(collector, ForwardProtocol::kRelp), log, quick);
  ASSERT_NE(forwarder, nullptr);
  // Stalled: how many wait, and since when.
  ASSERT_TRUE(WaitFor([&] { return log.Has("delivery stalled"); }, 20s)) << log.Text();
  // Nothing was delivered, so all 100 wait; Numbered gives every report the same time, which makes
  // the text predictable.
  EXPECT_TRUE(log.Has("100 report(s) waiting, the oldest received at 2026-12-22T10:00:00.123Z"))
      << log.Text();
  EXPECT_TRUE(log.Has("cannot open a RELP session")) << log.Text();
  ASSERT_TRUE(collector.Start()) << collector.Log();
  // These are added while the forwarder runs, so it must send the backlog and also notice new
  // reports.
  Store(101, 150);
  EXPECT_TRUE(WaitFor([&] { return collector.Count() >= 150; }, 30s)) << log.Text();
  EXPECT_TRUE(log.Has("delivering again")) << log.Text();
  forwarder.reset();
  // Counts different ids only: a report sent twice around the outage would not fail this.
  EXPECT_EQ(Arrivals(collector.Messages(), ForwardFormat::kFomon).size(), 150u);
}

TEST_F(ReportForwarderTest, AStopAndAStartSendEachReportOnce) {
  Rsyslog collector(m_dir / "collector", "relp");
  ASSERT_TRUE(collector.Start()) << collector.Log();
  // Both runs use this same target, so the second finds the cursor the first one saved.
  const ForwardTarget target = Target(collector, ForwardProtocol::kRelp);
  Log log;
  Store(1, 300);
  {
    auto forwarder = Start(target, log);
    ASSERT_TRUE(WaitFor([&] { return collector.Count() >= 300; }, 30s)) << log.Text();
  }
  EXPECT_EQ(SavedCursor(target), 300);
  Store(301, 400);  // while no forwarder runs
  {
    auto forwarder = Start(target, log);
    // The collector counts across both runs: 300 from the first and 100 from the second.
    ASSERT_TRUE(WaitFor([&] { return collector.Count() >= 400; }, 30s)) << log.Text();
  }
  const auto arrivals = Arrivals(collector.Messages(), ForwardFormat::kFomon);
  EXPECT_EQ(arrivals.size(), 400u);
  // A second run that began again from report 1 would show up here as ids seen twice.
  for (const auto& [id, times] : arrivals) EXPECT_EQ(times, 1) << "report " << id;
}

TEST_F(ReportForwarderTest, ACollectorWhoseCertificateTheCaDidNotSignGetsNothing) {
  const Rsyslog::Tls served = MakeCertificates("served");
  const Rsyslog::Tls other = MakeCertificates("other");
  Rsyslog collector(m_dir / "collector", "tcp", &served);
  ASSERT_TRUE(collector.Start()) << collector.Log();
  Store(1, 10);
  ForwardTarget target = Target(collector, ForwardProtocol::kSyslogTcp);
  target.tls.enabled = true;
  // The collector presents a certificate signed by the "served" CA, while the forwarder is given
  // only the "other" one to verify it with.
  target.tls.caFile = other.ca;
  Log log;
  auto forwarder = Start(target, log);
  ASSERT_TRUE(WaitFor([&] { return log.Has("certificate is refused"); }, 20s)) << log.Text();
  forwarder.reset();
  EXPECT_EQ(collector.Count(), 0u);
  // The cursor has not moved, so the ten reports still wait for a collector that can be verified.
  EXPECT_EQ(SavedCursor(target), 0);
}

}  // namespace

namespace {

// Uses no fixture, so it runs even where rsyslogd is not installed and has to make and remove its
// own directory.
TEST(ReportForwarderStart, ATlsFileItCannotReadFailsTheStart) {
  char pattern[] = "/tmp/fomon-forward-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string store = (dir / "reports.db").string();
  std::string error;
  // Creates the store and closes it again at once, so that the start fails over the missing CA
  // file and not over a missing store.
  ASSERT_NE(SqliteSink::Open(store, &error), nullptr) << error;
  ForwardTarget target;
  target.host = "127.0.0.1";
  // No collector listens for this test; the expected failure comes from reading a local file.
  target.port = "1";
  target.tls.enabled = true;
  target.tls.caFile = (dir / "missing-ca.pem").string();
  EXPECT_EQ(ReportForwarder::Start(store, target, {}, &error), nullptr);
  // The message must name both the path and the system's reason, so that a mistyped setting can be
  // found from it.
  EXPECT_NE(error.find("cannot read " + target.tls.caFile + ": No such file or directory"),
            std::string::npos)
      << error;
  fs::remove_all(dir);
}

}  // namespace
