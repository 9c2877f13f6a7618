// Forwarding to a local rsyslog, with the store on disk: how many reports a
// second the forwarder delivers from a backlog, and how long a report takes
// from its arrival at the agent to its arrival at the collector when they
// come at a steady rate (p50, p99). Also counts what a collector restart in
// the middle of a backlog costs: losses (must be none) and repeats.
//   forward_bench [--reports N] [--rate R] [--seconds S] [--dir DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/forward/ForwardFormats.h"
#include "host/forward/ReportForwarder.h"
#include "host/sinks/SqliteSink.h"
#include "platform/LocalTime.h"
#include "tests/support/posix/Rsyslog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Rsyslog;

// Read from the system clock, because the result is compared with the time stamps rsyslog writes;
// durations within the bench use the steady Clock instead.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A report of the module's shape, received now.
StoredReport Report(int n) {
  // Only the arrival time and the number in FilePath differ from one report to the next, so the
  // reports are nearly equal in size.
  StoredReport stored;
  stored.receivedAt = platform::FormatUtcMillis(NowMillis());
  stored.policyId = "policy.win.monitor.fileoperation";
  stored.report.category = "HARDWARE";
  stored.report.description = "Monitor the File Operation";
  stored.report.rank = "1";
  stored.report.auxNumber1 = 1;
  stored.report.typeCode = 101;
  stored.report.items = {{"checktime", "2026-12-23 10:00:00"},
                         {"FilePath", "/home/alice/projects/report-" + std::to_string(n) + ".txt"},
                         {"OperationName", "E"}};
  return stored;
}

// Every field but the protocol has a flag; main sets the protocol before each run.
struct Options {
  int reports = 200000;
  int rate = 20000;
  int seconds = 10;
  std::string dir = "/tmp";
  ForwardProtocol protocol = ForwardProtocol::kRelp;
};

ForwardTarget TargetOf(const Rsyslog& collector, ForwardProtocol protocol) {
  ForwardTarget target;
  target.host = "127.0.0.1";
  target.port = std::to_string(collector.Port());
  target.protocol = protocol;
  return target;
}

// Gives null after printing the reason, so callers must check the result before they start waiting
// for arrivals. The forwarder's own log lines are dropped to keep the printed table readable.
std::unique_ptr<ReportForwarder> StartForwarder(const std::string& store,
                                                const ForwardTarget& target) {
  std::string error;
  SinkOptions quiet;
  quiet.log = [](const std::string&) {};
  auto forwarder = ReportForwarder::Start(store, target, quiet, &error);
  if (!forwarder) std::fprintf(stderr, "forwarder: %s\n", error.c_str());
  return forwarder;
}

// Polls every 2 ms, so a measured end can lie about that much after the real one. The deadline is
// looked at only after a count that fell short: a count reached late still succeeds.
bool WaitForCount(Rsyslog& collector, size_t count, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (collector.Count() < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Stores `count` reports at once.
void StoreBacklog(const std::string& path, int count) {
  std::string error;
  auto sink = SqliteSink::Open(path, &error);
  // Written in batches of 5000 with the rest at the end: 12000 reports go as 5000, 5000 and 2000.
  std::vector<StoredReport> batch;
  for (int n = 1; n <= count; ++n) {
    batch.push_back(Report(n));
    if (batch.size() == 5000 || n == count) {
      sink->Write(batch);
      batch.clear();
    }
  }
  // Everything must be in the store before the caller starts its clock, or the writing would be
  // measured as forwarding.
  sink->Flush();
}

// Counts how often each reportId arrived. A line that isn't a JSON object with a whole number as
// its id goes under -1, so a caller that counts distinct reports has to leave that key out.
std::map<int64_t, int> Arrivals(const std::vector<std::string>& lines, size_t bodyAt) {
  std::map<int64_t, int> seen;
  for (const std::string& line : lines) {
    // The start is capped at the line's length because substr throws beyond it; the last argument
    // makes parse return a discarded value instead of throwing, and is_object then turns that
    // away.
    const auto body =
        nlohmann::json::parse(line.substr(std::min(bodyAt, line.size())), nullptr, false);
    if (body.is_object() && body["reportId"].is_number_integer())
      ++seen[body["reportId"].get<int64_t>()];
    else
      ++seen[-1];
  }
  return seen;
}

const char* Name(ForwardProtocol protocol) {
  return protocol == ForwardProtocol::kRelp ? "RELP" : "syslog/TCP";
}

// From a backlog of stored reports, with no restart and with one.
void Throughput(const Options& o, bool restart) {
  // The name is the same for every run of this process, so what an earlier run left must go first,
  // or its reports would be forwarded too.
  const fs::path dir = fs::path(o.dir) / ("fomon-forward-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string store = (dir / "reports.db").string();
  StoreBacklog(store, o.reports);
  Rsyslog collector(dir / "collector", o.protocol == ForwardProtocol::kRelp ? "relp" : "tcp",
                    nullptr, {.queued = true});
  if (!collector.Start()) {
    std::fprintf(stderr, "rsyslog did not start: %s\n", collector.Log().c_str());
    return;
  }
  // Started before the forwarder, so opening the store and connecting count towards the rate.
  const auto start = Clock::now();
  auto forwarder = StartForwarder(store, TargetOf(collector, o.protocol));
  if (!forwarder) return;
  if (restart) {
    // Half the backlog, 100000 of the default 200000, so that the stop falls while reports are
    // still streaming. The wait and the 500 ms pause are part of the measured time, which lowers
    // the rate in the restart row.
    WaitForCount(collector, static_cast<size_t>(o.reports) / 2, 120s);
    collector.Stop();
    std::this_thread::sleep_for(500ms);
    collector.Start();
  }
  const bool all = WaitForCount(collector, static_cast<size_t>(o.reports), 300s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The time is taken before this, so shutting the forwarder down costs the rate nothing; and it
  // is gone before the lines are read and the collector stops.
  forwarder.reset();
  const auto lines = collector.Messages();
  // This collector isn't asked for stamps, so the body starts at column 0.
  const auto arrivals = Arrivals(lines, 0);
  // Takes the -1 key out if it is there. With 4 reports sent and the ids 1, 2, 2, 3 received,
  // distinct is 3: one lost and one repeat.
  const size_t distinct = arrivals.size() - arrivals.count(-1);
  std::printf("%-10s %-8s %9d %10.0f %9zu %8zu %s\n", Name(o.protocol),
              restart ? "restart" : "none", o.reports, o.reports / seconds,
              static_cast<size_t>(o.reports) - distinct, lines.size() - distinct,
              all ? "" : "(not all arrived in time)");
  collector.Stop();
  fs::remove_all(dir);
}

// The peer: rsyslog's own RELP output, from a relay that the forwarder feeds
// over syslog/TCP (which outpaces it) to the same collector.
void RelayThroughput(const Options& o) {
  const fs::path dir = fs::path(o.dir) / ("fomon-forward-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string store = (dir / "reports.db").string();
  StoreBacklog(store, o.reports);
  Rsyslog collector(dir / "collector", "relp", nullptr, {.queued = true});
  // Takes the collector's port before either process has started, so a port has to be settled when
  // the object is made.
  Rsyslog relay(dir / "relay", "tcp", nullptr, {.relayTo = collector.Port()});
  if (!collector.Start() || !relay.Start()) {
    std::fprintf(stderr, "rsyslog did not start: %s %s\n", collector.Log().c_str(),
                 relay.Log().c_str());
    return;
  }
  const auto start = Clock::now();
  auto forwarder = StartForwarder(store, TargetOf(relay, ForwardProtocol::kSyslogTcp));
  if (!forwarder) return;
  // Counted at the collector, not at the relay, so the time covers both hops; the slower one,
  // RELP, sets the rate.
  const bool all = WaitForCount(collector, static_cast<size_t>(o.reports), 300s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  forwarder.reset();
  std::printf("%-10s %-8s %9d %10.0f %9s %8s %s\n", "rsyslog omrelp (peer)", "none", o.reports,
              o.reports / seconds, "-", "-", all ? "" : "(not all arrived in time)");
  // The sender stops before its receiver.
  relay.Stop();
  collector.Stop();
  fs::remove_all(dir);
}

// Microseconds since 1970 of rsyslog's "2026-12-23T19:20:49.123456+00:00".
bool ArrivalMicros(const std::string& stamp, int64_t* out) {
  int64_t millis = 0;
  // The same form as the stored times up to the seconds; then the fraction.
  if (stamp.size() < 27 || stamp[19] != '.') return false;
  // Characters 0 to 18 are the date and time, 19 the point, 20 to 25 the microseconds, and the
  // offset starts at 26. The fraction is replaced by zeros here and added back below in full
  // precision.
  const std::string asStored = stamp.substr(0, 19) + ".000Z";
  if (!ReceivedAtMilliseconds(asStored, &millis)) return false;
  const int64_t fraction = std::stoll(stamp.substr(20, 6));
  // rsyslog writes local time with its offset; the bench runs in UTC or
  // reads the offset.
  const std::string offset = stamp.substr(26);
  // Seconds that local time is ahead of UTC: "+02:00" gives (2 * 60 + 0) * 60 = 7200, "-05:30"
  // gives -19800. It is subtracted to get UTC. An offset in another form, such as "Z", leaves 0.
  int64_t shift = 0;
  if (offset.size() == 6 && (offset[0] == '+' || offset[0] == '-'))
    shift = (std::stoll(offset.substr(1, 2)) * 60 + std::stoll(offset.substr(4, 2))) * 60 *
            (offset[0] == '+' ? 1 : -1);
  *out = millis * 1000 + fraction - shift * 1000000;
  return true;
}

// Reports arriving at a steady rate, forwarded as they are stored.
void Latency(const Options& o, int rate) {
  const fs::path dir = fs::path(o.dir) / ("fomon-forward-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string store = (dir / "reports.db").string();
  std::string error;
  auto sink = SqliteSink::Open(store, &error);
  Rsyslog collector(dir / "collector", o.protocol == ForwardProtocol::kRelp ? "relp" : "tcp",
                    nullptr, {.stamped = true, .queued = true});
  if (!sink || !collector.Start()) {
    std::fprintf(stderr, "cannot start: %s %s\n", error.c_str(), collector.Log().c_str());
    return;
  }
  // Started on a store that is still empty, so no backlog delays the first reports.
  auto forwarder = StartForwarder(store, TargetOf(collector, o.protocol));
  if (!forwarder) return;
  const int total = rate * o.seconds;
  const auto start = Clock::now();
  std::vector<StoredReport> batch(1);
  // In steps of 1 ms, as the event thread hands reports over.
  const int perStep = std::max(1, rate / 1000);
  int sent = 0;
  for (int step = 0; sent < total; ++step) {
    // Each step has a due time counted from the start, so a slow write doesn't push back the later
    // ones; overdue steps run without sleeping until the rate is caught up. At 20000 a second
    // perStep is 20 and steps are 1000 microseconds apart; at 500 it is 1 and they are 2000 apart.
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds(step * 1000000LL * perStep / rate));
    std::vector<StoredReport> reports;
    // Each report takes its arrival time as it is made, right before the write, so the latency
    // includes the time in the sink. The second condition cuts the last step short at the total.
    for (int i = 0; i < perStep && sent < total; ++i) reports.push_back(Report(++sent));
    sink->Write(reports);
  }
  sink->Flush();
  const bool all = WaitForCount(collector, static_cast<size_t>(total), 120s);
  forwarder.reset();
  std::vector<double> latencies;
  for (const std::string& line : collector.Messages()) {
    // If there is no space, npos + 1 wraps to 0 and the whole line is parsed, which does no harm:
    // the check below drops that line.
    const size_t space = line.find(' ');
    int64_t arrived = 0;
    const auto body = nlohmann::json::parse(line.substr(space + 1), nullptr, false);
    int64_t received = 0;
    if (space == std::string::npos || !ArrivalMicros(line.substr(0, space), &arrived) ||
        !body.is_object() || !ReceivedAtMilliseconds(body["receivedAt"], &received))
      continue;
    // Microseconds to milliseconds. NowMillis cuts off the fraction of a millisecond, so a latency
    // can read up to 1 ms too high.
    latencies.push_back(static_cast<double>(arrived - received * 1000) / 1000.0);
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    // The value at the rounded-down rank, with no interpolation: for 200000 latencies, p99 is at
    // index 197999.
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  std::printf("%-10s %9d %9d %9.1f %9.1f %9.1f %s\n", Name(o.protocol), rate, total, at(0.5),
              at(0.99), latencies.empty() ? 0.0 : latencies.back(),
              all ? "" : "(not all arrived in time)");
  collector.Stop();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--reports")
      o.reports = std::atoi(argv[i + 1]);
    else if (flag == "--rate")
      o.rate = std::atoi(argv[i + 1]);
    else if (flag == "--seconds")
      o.seconds = std::atoi(argv[i + 1]);
    else if (flag == "--dir")
      o.dir = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  // Checked before any store is written. The exit code is 1 here and 2 for an unknown flag.
  if (!Rsyslog::Installed()) {
    std::fprintf(stderr, "rsyslogd is not installed (scripts/deps.sh forward)\n");
    return 1;
  }
  std::printf("Throughput from a stored backlog (store in %s):\n", o.dir.c_str());
  std::printf("%-10s %-8s %9s %10s %9s %8s\n", "protocol", "collector", "reports", "reports/s",
              "lost", "repeats");
  for (ForwardProtocol protocol : {ForwardProtocol::kRelp, ForwardProtocol::kSyslogTcp}) {
    o.protocol = protocol;
    Throughput(o, false);
    Throughput(o, true);
  }
  RelayThroughput(o);
  std::printf("\nLatency, report stored to report at the collector, in ms:\n");
  std::printf("%-10s %9s %9s %9s %9s %9s\n", "protocol", "rate/s", "reports", "p50", "p99", "max");
  for (ForwardProtocol protocol : {ForwardProtocol::kRelp, ForwardProtocol::kSyslogTcp}) {
    o.protocol = protocol;
    // --rate changes only the middle one of the three rates.
    for (int rate : {1000, o.rate, 50000}) Latency(o, rate);
  }
  return 0;
}
