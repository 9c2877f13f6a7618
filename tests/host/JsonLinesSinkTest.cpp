#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/sinks/JsonLinesSink.h"

namespace {

using Json = nlohmann::json;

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

TEST(JsonLines, ARenameNamesItsOtherPath) {
  struct Case {
    EventMarks marks;
    Json expected;  // the marks' fields of the line
  };
  const Case cases[] = {
      {{"", "/data/b.txt"}, {{"renamedTo", "/data/b.txt"}}},
      {{"/data/a.txt", ""}, {{"renamedFrom", "/data/a.txt"}}},
      {{"/data/\xff\n", ""}, {{"renamedFrom", {{"base64", "L2RhdGEv/wo="}}}}},
  };
  for (const Case& c : cases) {
    StoredReport s = Sample();
    s.marks = c.marks;
    const std::string text = ReportToJsonLine(s);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    Json marks = Json::object();
    for (const char* name : {"renamedFrom", "renamedTo"})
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

}  // namespace
