#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "host/sinks/JsonLinesSink.h"
#include "platform/TextEncoding.h"
#include "tests/support/WholeFiles.h"

namespace {

using Json = nlohmann::json;
using testfiles::WaitFor;

StoredReport Sample() {
  StoredReport s{"2026-12-22T10:00:00.123Z", "policy.win.monitor.fileoperation", {}, {}};
  PolicyReport& r = s.report;
  r.category = "HARDWARE";
  r.description = "Monitor the File Operation";
  r.policyContent = "<p/>";
  r.rank = "3";
  r.typeCode = 101;
  r.commParams = {"v", "acct", "aid", "oid", "Org", "User", "uid", "ldap", "b"};
  r.items.emplace_back("checktime", "2026-12-22 10:00:00");
  r.items.emplace_back("FilePath", "/data/a.txt");
  r.items.emplace_back("OperationName", "A");
  return s;
}

TEST(JsonLines, EveryFieldUnderItsName) {
  const Json line = Json::parse(ReportToJsonLine(Sample()));
  EXPECT_EQ(line["receivedAt"], "2026-12-22T10:00:00.123Z");
  EXPECT_EQ(line["policyId"], "policy.win.monitor.fileoperation");
  EXPECT_EQ(line["category"], "HARDWARE");
  EXPECT_EQ(line["description"], "Monitor the File Operation");
  EXPECT_EQ(line["policyContent"], "<p/>");
  EXPECT_EQ(line["rank"], "3");
  for (const char* empty : {"auxText1", "auxText2", "auxText3", "auxText4", "auxText5"})
    EXPECT_EQ(line[empty], "") << empty;
  EXPECT_EQ(line["auxNumber1"], 1);
  EXPECT_EQ(line["typeCode"], 101);
  EXPECT_EQ(line["auxNumber2"], 0);
  const Json expected = {{"paramVersion", "v"}, {"account", "acct"},  {"accountId", "aid"},
                         {"orgId", "oid"},      {"orgName", "Org"},   {"userName", "User"},
                         {"userId", "uid"},     {"authType", "ldap"}, {"bsid", "b"}};
  EXPECT_EQ(line["commParams"], expected);
  ASSERT_EQ(line["items"].size(), 3u);
  EXPECT_EQ(line["items"][1], (Json{{"name", "FilePath"}, {"value", "/data/a.txt"}}));
  EXPECT_FALSE(line.contains("renamedFrom")) << "a report without marks carries none";
  EXPECT_FALSE(line.contains("renamedTo"));
}

// Most reports of a policy share everything but their items, and lines are
// made one after another on a thread: a field that changes from one report
// to the next shows in the next line, and so does its change back.
TEST(JsonLines, AFieldChangedFromTheLastReportShowsInTheLine) {
  struct Case {
    const char* field;  // where it is in the line
    void (*change)(StoredReport&);
    Json value;
  };
  const Case cases[] = {
      {"/policyId", [](StoredReport& s) { s.policyId = "other"; }, "other"},
      {"/category", [](StoredReport& s) { s.report.category = "X"; }, "X"},
      {"/description", [](StoredReport& s) { s.report.description = "D"; }, "D"},
      {"/policyContent", [](StoredReport& s) { s.report.policyContent = ""; }, ""},
      {"/auxText1", [](StoredReport& s) { s.report.auxText1 = "1"; }, "1"},
      {"/rank", [](StoredReport& s) { s.report.rank = "30"; }, "30"},
      {"/auxText2", [](StoredReport& s) { s.report.auxText2 = "2"; }, "2"},
      {"/auxText3", [](StoredReport& s) { s.report.auxText3 = "3"; }, "3"},
      {"/auxText4", [](StoredReport& s) { s.report.auxText4 = "4"; }, "4"},
      {"/auxNumber1", [](StoredReport& s) { s.report.auxNumber1 = 7; }, 7},
      {"/typeCode", [](StoredReport& s) { s.report.typeCode = 102; }, 102},
      {"/auxNumber2", [](StoredReport& s) { s.report.auxNumber2 = -1; }, -1},
      {"/auxText5", [](StoredReport& s) { s.report.auxText5 = "5"; }, "5"},
      {"/commParams/paramVersion",
       [](StoredReport& s) { s.report.commParams.paramVersion = "changed"; }, "changed"},
      {"/commParams/account", [](StoredReport& s) { s.report.commParams.account = "changed"; },
       "changed"},
      {"/commParams/accountId", [](StoredReport& s) { s.report.commParams.accountId = "changed"; },
       "changed"},
      {"/commParams/orgId", [](StoredReport& s) { s.report.commParams.orgId = "changed"; },
       "changed"},
      {"/commParams/orgName", [](StoredReport& s) { s.report.commParams.orgName = "changed"; },
       "changed"},
      {"/commParams/userName", [](StoredReport& s) { s.report.commParams.userName = "changed"; },
       "changed"},
      {"/commParams/userId", [](StoredReport& s) { s.report.commParams.userId = "changed"; },
       "changed"},
      {"/commParams/authType", [](StoredReport& s) { s.report.commParams.authType = "changed"; },
       "changed"},
      {"/commParams/bsid", [](StoredReport& s) { s.report.commParams.bsid = "changed"; },
       "changed"},
  };
  const std::string same = ReportToJsonLine(Sample());
  for (const Case& c : cases) {
    StoredReport changed = Sample();
    c.change(changed);
    EXPECT_EQ(Json::parse(ReportToJsonLine(changed))[Json::json_pointer(c.field)], c.value)
        << c.field;
    EXPECT_EQ(ReportToJsonLine(Sample()), same) << "after " << c.field;
  }
}

// What the component knew of the event: a rename's other path, an
// operation found at start with the time since when it may have happened,
// a content hash, who did it.
TEST(JsonLines, TheMarksOfTheEventAreFieldsOfTheLine) {
  struct Case {
    EventMarks marks;
    Json expected;  // the marks' fields of the line
  };
  const Case cases[] = {
      {{"", "/data/b.txt"}, {{"renamedTo", "/data/b.txt"}}},
      {{"/data/a.txt", ""}, {{"renamedFrom", "/data/a.txt"}}},
      {{"/data/\xff\n", ""}, {{"renamedFrom", {{"base64", "L2RhdGEv/wo="}}}}},
      {{"", "", "start", "2026-12-21T18:00:00.000Z"},
       {{"detected", "start"}, {"since", "2026-12-21T18:00:00.000Z"}}},
      {{"", "", "", "", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
       {{"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}},
      {{"", "", "", "", "", "changing"}, {{"hashNote", "changing"}}},
      {{.actor = Actor{42, 1, 1000, "alice", "/usr/bin/cp", "cp a \"b\""}},
       {{"actor",
         {{"pid", 42},
          {"ppid", 1},
          {"uid", 1000},
          {"user", "alice"},
          {"exe", "/usr/bin/cp"},
          {"cmdline", "cp a \"b\""}}}}},
      {{.copiedFrom = "/data/a.txt"}, {{"copiedFrom", "/data/a.txt"}}},
      // What is not known of it is left out; a uid beyond int32 stays whole.
      {{.actor = Actor{42, std::nullopt, 4000000000u, "", "", "x\xff"}},
       {{"actor", {{"pid", 42}, {"uid", 4000000000u}, {"cmdline", {{"base64", "eP8="}}}}}}},
  };
  for (const Case& c : cases) {
    StoredReport s = Sample();
    s.marks = c.marks;
    const std::string text = ReportToJsonLine(s);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    Json marks = Json::object();
    for (const char* name : {"renamedFrom", "renamedTo", "detected", "since", "sha256", "hashNote",
                             "actor", "copiedFrom"})
      if (Json line = Json::parse(text); line.contains(name)) marks[name] = line[name];
    EXPECT_EQ(marks, c.expected) << text;
  }
}

TEST(JsonLines, ControlCharactersCannotForgeALine) {
  StoredReport s = Sample();
  s.report.items.front().value = "a\nb\r\x01\"}";
  const std::string line = ReportToJsonLine(s);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x01'), std::string::npos);
  EXPECT_EQ(Json::parse(line)["items"][0]["value"], "a\nb\r\x01\"}");
}

TEST(JsonLines, BytesThatAreNotUtf8AreKeptAsBase64) {
  struct Case {
    std::string bytes, base64;
  };
  for (const Case& c : {Case{"\xFF", "/w=="}, Case{"a\xC3", "YcM="}, Case{"\xED\xA0\x80", "7aCA"},
                        Case{"\xC0\xAF.txt", "wK8udHh0"}}) {
    StoredReport s = Sample();
    s.report.items.back().value = c.bytes;
    const Json line = Json::parse(ReportToJsonLine(s));
    EXPECT_EQ(line["items"][2]["value"], (Json{{"base64", c.base64}}));
  }
  StoredReport valid = Sample();
  valid.report.items.back().value = "\xE6\x96\x87\xF0\x9F\x98\x80";  // 文 and an emoji
  EXPECT_EQ(Json::parse(ReportToJsonLine(valid))["items"][2]["value"],
            valid.report.items.back().value);
}

std::string FromBase64(const std::string& text) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(kDigits.find(c));
    if ((count += 6) >= 8) bytes += static_cast<char>((bits >> (count -= 8)) & 0xFF);
  }
  return bytes;
}

// Texts are copied eight bytes at a time where nothing needs escaping: a
// byte that does, at any place in such a run, is still seen. Random texts,
// mostly plain, with every kind of byte that matters; each must read back
// as itself, as a string or as the base64 of its bytes.
TEST(JsonLines, EveryTextReadsBackAsItsBytesWhereverItsSpecialBytesAre) {
  const std::string special[] = {std::string(1, '\0'),
                                 "\x01",
                                 "\x1f",
                                 "\"",
                                 "\\",
                                 "\x7f",
                                 "\n",
                                 "\xc3\xa9",
                                 "\xe2\x80\xae",
                                 "\xf0\x9f\x98\x80",
                                 "\xc3",
                                 "\xff",
                                 "\xed\xa0\x80",
                                 "\xc0\xaf",
                                 " ",
                                 "~"};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = random() % 40;
    while (text.size() < length)
      text += random() % 4 == 0 ? special[random() % std::size(special)]
                                : std::string(1, static_cast<char>('a' + random() % 26));
    StoredReport s = Sample();
    s.report.items.back().value = text;
    const std::string line = ReportToJsonLine(s);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    const Json value = Json::parse(line)["items"][2]["value"];
    if (platform::IsValidUtf8(text)) {
      ASSERT_EQ(value, text) << line;
    } else {
      ASSERT_TRUE(value.is_object()) << line;
      ASSERT_EQ(FromBase64(value["base64"]), text) << line;
    }
  }
}

TEST(JsonLines, TheSinkAppendsOneLinePerReport) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("fomon-jsonl-" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".jsonl");
  std::filesystem::remove(path);
  {
    std::string error;
    auto sink = JsonLinesSink::Open(path.string(), &error);
    ASSERT_NE(sink, nullptr) << error;
    sink->Write({Sample(), Sample()});
    sink->Write({Sample()});
  }
  {
    auto again = JsonLinesSink::Open(path.string(), nullptr);
    again->Write({Sample()});
  }
  int lines = 0;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(Json::accept(line)) << line;
  }
  EXPECT_EQ(lines, 4);
  std::filesystem::remove(path);
  EXPECT_EQ(JsonLinesSink::Open("/nonexistent-folder/x.jsonl", nullptr), nullptr);
}

// A fresh path in the temporary folder, removed with what was made beside it.
class JsonLinesFile : public testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("fomon-jsonl-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    path = folder / "reports.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::unique_ptr<JsonLinesSink> Open() {
    std::string error;
    auto sink = JsonLinesSink::Open(path.string(), &error, options);
    EXPECT_NE(sink, nullptr) << error;
    return sink;
  }

  std::filesystem::path folder, path;
  SinkOptions options;
};

std::vector<Json> LinesOf(const std::filesystem::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Reports numbered from `first` in auxNumber2, so order can be checked.
std::vector<StoredReport> Numbered(int first, int count) {
  std::vector<StoredReport> reports(static_cast<size_t>(count), Sample());
  for (int i = 0; i < count; ++i) reports[static_cast<size_t>(i)].report.auxNumber2 = first + i;
  return reports;
}

// Lines wait for a batch only so long: a lone report reaches the file with
// no more reports after it and no flush.
TEST_F(JsonLinesFile, ALoneLineIsWrittenWithoutMoreReportsOrAFlush) {
  auto sink = Open();
  sink->Write({Sample()});
  EXPECT_TRUE(WaitFor([&] { return LinesOf(path).size() == 1; }));
  sink->Write(Numbered(7, 1));
  EXPECT_TRUE(WaitFor([&] { return LinesOf(path).size() == 2; }));
}

// Whatever was queued when Flush is called or the sink goes is in the file
// then, whole and in the order it was written, from every thread.
TEST_F(JsonLinesFile, EverythingWrittenBeforeAFlushOrTheEndIsInTheFileInOrder) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "flushed");
    std::filesystem::remove(path);
    auto sink = Open();
    int next = 0;
    for (int size : {1, 3, 100, 1, 1000, 7, 1}) {
      sink->Write(Numbered(next, size));
      next += size;
    }
    std::thread other([&] { sink->Write(Numbered(-1, 1)); });
    other.join();
    if (destroy) {
      sink.reset();
    } else {
      sink->Flush();
    }
    const std::vector<Json> lines = LinesOf(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(next + 1));
    for (int i = 0; i < next; ++i) ASSERT_EQ(lines[static_cast<size_t>(i)]["auxNumber2"], i);
    EXPECT_EQ(lines.back()["auxNumber2"], -1);
  }
}

// logrotate moves the file away and then asks for a reopen: what was
// written before the reopen is in the moved file, what follows in the new.
TEST_F(JsonLinesFile, AReopenWritesWhatWasQueuedToTheFileThatWasOpen) {
#if defined(_WIN32)
  GTEST_SKIP() << "an open output cannot be moved on Windows, and is never reopened";
#endif
  std::vector<std::string> said;
  options.log = [&](const std::string& text) { said.push_back(text); };
  auto sink = Open();
  sink->Write(Numbered(0, 3));
  std::filesystem::rename(path, folder / "reports.jsonl.1");
  sink->Reopen("on request");
  sink->Write(Numbered(3, 1));
  sink->Flush();
  EXPECT_EQ(LinesOf(folder / "reports.jsonl.1").size(), 3u);
  const std::vector<Json> now = LinesOf(path);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["auxNumber2"], 3);
  EXPECT_EQ(said, std::vector<std::string>{"JSON Lines output " + path.string() +
                                           ": reopened on request"});
}

// Batches that meet a full disk: each is counted whole in what is lost, and
// the loss is said once, with its total at the end.
TEST(JsonLinesSink, AFullDiskCountsEveryLostReport) {
#if defined(_WIN32)
  GTEST_SKIP() << "no /dev/full; the agent's full-disk test covers the writing";
#endif
  std::vector<std::string> said;
  SinkOptions options;
  options.log = [&](const std::string& text) { said.push_back(text); };
  std::string error;
  auto sink = JsonLinesSink::Open("/dev/full", &error, options);
  ASSERT_NE(sink, nullptr) << error;
  for (int size : {2, 3, 1}) sink->Write(Numbered(0, size));
  sink->Flush();
  sink->Write(Numbered(0, 4));
  sink.reset();
  std::string lines;
  for (const std::string& text : said) lines += text + "\n";
  EXPECT_NE(lines.find("JSON Lines output /dev/full: cannot write (No space left on device); "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("JSON Lines output /dev/full: stopping while writes fail; 10 report(s) "
                       "could not be written and are lost"),
            std::string::npos)
      << lines;
}

}  // namespace
