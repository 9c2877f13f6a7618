/*
 * Checks the host's services from the policy's side: what they answer when asked, and what becomes
 * of the log lines and reports handed to them. Log tests write into a temporary file and read the
 * text back; report tests pass a list to SubmitReports and look at what a RecordingSink was given.
 * The last two tests depend on time and on scope: a stamp is compared with the clock read around
 * it, and a report's marks come from the MarkedDelivery alive on the submitting thread.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "host/HostServices.h"
#include "platform/LocalTime.h"
#include "platform/TextEncoding.h"

namespace {

// Keeps its own copy of each batch in order of arrival, so a test can look at reports after the
// submitted list is gone. It has no lock, so two threads must not submit to it at once.
class RecordingSink final : public IReportSink {
 public:
  std::vector<StoredReport> written;
  void Write(const std::vector<StoredReport>& reports) override {
    written.insert(written.end(), reports.begin(), reports.end());
  }
  void Flush() override {}
};

// Returns the text that `write` logged. The rewind also pushes buffered output to the file before
// it is read back, and fclose deletes it. The log is still in scope at that point, so nothing may
// be logged after the close.
std::string LogOf(const std::function<void(HostLog&)>& write) {
  std::FILE* file = std::tmpfile();
  HostLog log(file);
  write(log);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

TEST(HostServices, LogLinesEscapeWhatCouldForgeALine) {
  const std::string line =
      LogOf([](HostLog& log) { log.Write(1, "tag\nfake", "text\r\n2026 level=1 [x] y\\"); });
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find(" level=1 [tag\\x0afake] text\\x0d\\x0a2026 level=1 [x] y\\\\\n"),
            std::string::npos)
      << line;
  // Nor act on a terminal that shows the log.
  const std::string shown = LogOf([](HostLog& log) {
    log.Write(1, "t",
              "\x1B[2J\xC2\x9B"
              "2J\xFF\xE2\x80\xAEtxt.exe");
  });
  EXPECT_NE(shown.find("[t] \\x1b[2J\\u009b2J\\xff\\u202etxt.exe\n"), std::string::npos) << shown;
}

TEST(HostServices, WriteLogNeverReadsTheTextAsAFormat) {
  const std::string line = LogOf([](HostLog& log) {
    HostServices services(log, "", 0, {});
    // Read as a format, %n would store through an argument that was never passed, so the text has
    // to come out unchanged.
    services.WriteLog(1, "t", "%s%n%d");
  });
  EXPECT_NE(line.find("[t] %s%n%d"), std::string::npos) << line;
}

TEST(HostServices, AnswersWhatThePolicyAsks) {
  std::FILE* sink = std::tmpfile();
  HostLog log(sink);
  HostServices services(log, "<content/>", 0, {});
  std::string content = "old";
  EXPECT_EQ(services.GetPolicyContent("policy.win.monitor.fileoperation", &content), 0);
  EXPECT_EQ(content, "<content/>");
  EXPECT_EQ(services.GetComponent("IAFileMon"), nullptr);
  int component = 0;
  // Only the address matters here: the pointer is compared and never dereferenced, so an int can
  // stand in for a component. The lookup is null until this call, and the name must match in case.
  services.SetComponent(reinterpret_cast<IFileMonComponent*>(&component));
  EXPECT_EQ(services.GetComponent("IAFileMon"), &component);
  EXPECT_EQ(services.GetComponent("iafilemon"), nullptr);
  EXPECT_EQ(services.GetComponent(nullptr), nullptr);
  const uint32_t now = static_cast<uint32_t>(services.GetHostTime());
  EXPECT_GT(now, 1700000000u);
  std::fclose(sink);
}

TEST(HostServices, SubmittedReportsReachEverySinkAsCopies) {
  std::FILE* file = std::tmpfile();
  HostLog log(file);
  RecordingSink first, second;
  HostServices services(log, "", 1, {&first, &second});
  std::list<PolicyReport> reports(1);
  reports.front().description = "\xBC\xE0\xCA\xD3\xCE\xC4\xBC\xFE\xB2\xD9\xD7\xF7";  // GBK
  reports.front().items.emplace_back("FilePath", "/a\xFF");
  services.SubmitReports("policy.win.monitor.fileoperation", &reports);
  // Emptying the list before the checks shows that the sinks hold copies and not references into
  // the caller's reports.
  reports.clear();
  ASSERT_EQ(first.written.size(), 1u);
  ASSERT_EQ(second.written.size(), 1u);
  const StoredReport& stored = first.written.front();
  EXPECT_EQ(stored.policyId, "policy.win.monitor.fileoperation");
  // The same six characters as the GBK bytes above: 12 bytes there, 18 in UTF-8.
  EXPECT_EQ(stored.report.description,
            "\xE7\x9B\x91\xE8\xA7\x86\xE6\x96\x87\xE4\xBB\xB6\xE6\x93\x8D\xE4\xBD\x9C");
  // From the ANSI code page; bytes that do not convert (any on Linux, where
  // that page is UTF-8) are kept as they are.
  EXPECT_EQ(stored.report.items.front().value, platform::AnsiToUtf8("/a\xFF").value_or("/a\xFF"));
  EXPECT_EQ(stored.receivedAt.size(), 24u);
  EXPECT_EQ(stored.receivedAt.back(), 'Z');
  std::fclose(file);
}

// The date and time of day are formatted once a second: every stamp still
// names the second it was taken in, across the change of a second.
TEST(HostServices, ReceiveTimesFollowTheClockAcrossSeconds) {
  using namespace std::chrono;
  const auto secondNow = [] {
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  };
  // The limit uses the steady clock, so a change of the system time cannot stretch or cut short
  // the wait.
  const auto deadline = steady_clock::now() + seconds(5);
  int64_t first = secondNow(), last = first;
  // Ends once a stamp from a later second than the first has passed its checks. `last` moves only
  // after those checks, so a skipped round does not count.
  while (last == first) {
    ASSERT_LT(steady_clock::now(), deadline);
    const int64_t before = secondNow();
    const std::string stamp = UtcTimestampNow();
    if (secondNow() != before) continue;  // taken as the second changed
    std::tm utc{};
    ASSERT_TRUE(platform::ToUtcTime(before, &utc));
    char expected[32];
    // Up to and including the dot this is 20 characters; three digits of milliseconds and the Z
    // make the 24.
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.", &utc);
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    ASSERT_EQ(stamp.substr(0, 20), expected);
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[20])) &&
                std::isdigit(static_cast<unsigned char>(stamp[21])) &&
                std::isdigit(static_cast<unsigned char>(stamp[22])))
        << stamp;
    ASSERT_EQ(stamp.back(), 'Z');
    last = before;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// The policy submits its report within the component's delivery, on the
// same thread: the report carries that event's marks, and only that one.
TEST(HostServices, ReportsCarryTheMarksOfTheEventBeingDelivered) {
  HostLog log(nullptr);
  RecordingSink sink;
  HostServices services(log, "", 0, {&sink});
  const auto submit = [&] {
    std::list<PolicyReport> reports(1);
    services.SubmitReports("policy.win.monitor.fileoperation", &reports);
  };
  submit();
  {
    const EventMarks marks{.renamedTo = "/new.txt"};
    // The marks apply from here to the end of the scope. A nested delivery replaces them, and its
    // end brings these back, which the submit after the inner block checks.
    MarkedDelivery delivery(marks);
    submit();
    {
      const EventMarks inner{"/old.txt", ""};
      MarkedDelivery nested(inner);
      submit();
    }
    submit();
    // Joined at once, so the sink is used by one thread at a time and this report is reliably the
    // fifth.
    std::thread([&] { submit(); }).join();  // another thread delivers nothing
  }
  submit();
  ASSERT_EQ(sink.written.size(), 6u);
  const EventMarks none, renamedTo{"", "/new.txt"}, renamedFrom{"/old.txt", ""};
  const std::vector<EventMarks> expected{none, renamedTo, renamedFrom, renamedTo, none, none};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sink.written[i].marks, expected[i]) << i;
}

}  // namespace
