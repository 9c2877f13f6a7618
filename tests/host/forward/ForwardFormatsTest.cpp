// What a collector receives for a report: the agent's own object with the
// store id, or OCSF File System Activity, inside an RFC 5424 message.
#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "host/forward/ForwardFormats.h"

namespace {

using Json = nlohmann::json;

// The expected strings below repeat these values literally, such as host-1, 1.3.0 and 4321 in the
// syslog header, so a change here means changing those expectations too.
const ForwardOrigin kOrigin{"host-1", "0123456789abcdef0123456789abcdef", "1.3.0", 4321};

// The order of the items matters: FilePath must stay second, because the tests reach it by
// position, through std::next on the items and through items[1] in the JSON.
StoredReport Report(const std::string& operation, const std::string& path) {
  StoredReport stored;
  stored.receivedAt = "2026-12-22T10:00:00.123Z";
  stored.policyId = "policy.win.monitor.fileoperation";
  stored.report.rank = "3";
  stored.report.items = {
      {"checktime", "2026-12-22 11:00:00"}, {"FilePath", path}, {"OperationName", operation}};
  return stored;
}

// EXPECT_TRUE rather than ASSERT_TRUE, since fatal assertions need a function returning void.
// Parsing with exceptions off then gives a discarded value for a bad body, after the failure has
// already printed that body.
Json Ocsf(const StoredReport& stored, int64_t id = 7) {
  const std::string body = ForwardedBody(stored, id, kOrigin, ForwardFormat::kOcsf);
  EXPECT_TRUE(Json::accept(body)) << body;
  return Json::parse(body, nullptr, false);
}

TEST(ForwardFormatsTest, EachOperationIsItsOcsfActivityWithItsFiles) {
  struct Case {
    const char* label;
    StoredReport report;
    int activity;
    const char* name;
    const char* file;        // file.path
    const char* fileResult;  // file_result.path; null: none
  };
  // One rename can be reported from either end: the old path with renamedTo, or the new path with
  // renamedFrom. Both must give the same pair, file as the old path and file_result as the new
  // one.
  StoredReport renamedAway = Report("R", "/srv/old.txt");
  renamedAway.marks.renamedTo = "/srv/new.txt";
  StoredReport renamedHere = Report("R", "/srv/new.txt");
  renamedHere.marks.renamedFrom = "/srv/old.txt";
  // A copy is reported under the path of the new file, so the source comes from the mark and
  // becomes file, while the reported path moves to file_result. Without the mark, the reported
  // path stays in file and there is no file_result.
  StoredReport copy = Report("C", "/srv/b/copy.txt");
  copy.marks.copiedFrom = "/srv/a/source.txt";
  const Case cases[] = {
      {"add", Report("A", "/srv/a.txt"), 1, "Create", "/srv/a.txt", nullptr},
      {"modify", Report("E", "/srv/a.txt"), 3, "Update", "/srv/a.txt", nullptr},
      {"delete", Report("D", "/srv/a.txt"), 4, "Delete", "/srv/a.txt", nullptr},
      {"the old path's rename", renamedAway, 5, "Rename", "/srv/old.txt", "/srv/new.txt"},
      {"the new path's rename", renamedHere, 5, "Rename", "/srv/old.txt", "/srv/new.txt"},
      {"copy", copy, 99, "Copy", "/srv/a/source.txt", "/srv/b/copy.txt"},
      {"copy of no known source", Report("C", "/srv/c.txt"), 99, "Copy", "/srv/c.txt", nullptr},
      {"no operation", Report("", "/srv/a.txt"), 0, "Unknown", "/srv/a.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json event = Ocsf(c.report);
    EXPECT_EQ(event["class_uid"], 1001);
    EXPECT_EQ(event["category_uid"], 1);
    EXPECT_EQ(event["activity_id"], c.activity);
    EXPECT_EQ(event["activity_name"], c.name);
    // The type is the class times 100 plus the activity: an update gives 1001 * 100 + 3 = 100103,
    // a copy 100199.
    EXPECT_EQ(event["type_uid"], 100100 + c.activity);
    EXPECT_EQ(event["file"]["path"], c.file);
    // The event is const, so indexing a missing key is not allowed; absence has to be checked with
    // contains.
    if (c.fileResult)
      EXPECT_EQ(event["file_result"]["path"], c.fileResult);
    else
      EXPECT_FALSE(event.contains("file_result"));
    // The reported path must survive even where file.path differs: for the copy, file.path is
    // /srv/a/source.txt but this stays /srv/b/copy.txt.
    EXPECT_EQ(event["unmapped"]["path"], std::next(c.report.report.items.begin())->value)
        << "the report's own";
  }
}

TEST(ForwardFormatsTest, OcsfCarriesTheTimeTheStoreIdTheActorAndTheHash) {
  StoredReport stored = Report("E", "/srv/docs/plan.odt");
  stored.marks.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  stored.marks.actor = Actor{4242, 1, 1000u, "alice", "/usr/bin/vim", "vim plan.odt"};
  stored.marks.detected = "start";
  stored.marks.since = "2026-12-21T18:00:00.000Z";
  const Json event = Ocsf(stored, 42);
  // The event time comes from receivedAt, not from the checktime item, which reads an hour later.
  EXPECT_EQ(event["time"], 1797933600123) << "2026-12-22T10:00:00.123Z in ms";
  EXPECT_EQ(event["metadata"]["uid"], std::string(kOrigin.storeUid) + "-42");
  EXPECT_EQ(event["metadata"]["sequence"], 42);
  EXPECT_EQ(event["metadata"]["product"]["version"], "1.3.0");
  EXPECT_EQ(event["device"]["hostname"], "host-1");
  EXPECT_EQ(event["file"]["name"], "plan.odt");
  EXPECT_EQ(event["file"]["parent_folder"], "/srv/docs");
  EXPECT_EQ(event["file"]["hashes"][0]["algorithm_id"], 3);
  EXPECT_EQ(event["file"]["hashes"][0]["value"], stored.marks.sha256);
  const Json& process = event["actor"]["process"];
  EXPECT_EQ(process["pid"], 4242);
  EXPECT_EQ(process["parent_process"]["pid"], 1);
  EXPECT_EQ(process["cmd_line"], "vim plan.odt");
  EXPECT_EQ(process["file"]["path"], "/usr/bin/vim");
  EXPECT_EQ(process["file"]["name"], "vim");
  // The numeric user id 1000 is written as a JSON string.
  EXPECT_EQ(process["user"]["uid"], "1000");
  EXPECT_EQ(event["actor"]["user"]["name"], "alice");
  EXPECT_EQ(event["unmapped"]["detected"], "start");
  EXPECT_EQ(event["unmapped"]["since"], stored.marks.since);

  stored.marks.actor.reset();
  EXPECT_FALSE(Ocsf(stored).contains("actor")) << "no one is named where no one is known";
}

TEST(ForwardFormatsTest, TheAgentsOwnFormatIsItsJsonLineWithTheStoreId) {
  // The byte 0xff can't occur in UTF-8, so this path can't be a plain JSON string; its value
  // becomes an object holding the base64 of the raw bytes.
  StoredReport stored = Report("A", "/srv/\xff.txt");
  const std::string body = ForwardedBody(stored, 9, kOrigin, ForwardFormat::kFomon);
  // Fatal here, because the parse below throws on invalid JSON.
  ASSERT_TRUE(Json::accept(body)) << body;
  const Json object = Json::parse(body);
  EXPECT_EQ(object["reportId"], 9);
  EXPECT_EQ(object["storeUid"], kOrigin.storeUid);
  EXPECT_EQ(object["host"], "host-1");
  EXPECT_EQ(object["receivedAt"], stored.receivedAt);
  EXPECT_EQ(object["items"][1]["value"]["base64"], "L3Nydi//LnR4dA==") << "bytes kept";
  EXPECT_EQ(body.find('\n'), std::string::npos);
}

TEST(ForwardFormatsTest, TheSyslogMessageAndItsFrame) {
  const StoredReport stored = Report("A", "/srv/a.txt");
  // The priority is facility 16 * 8 + severity 6 = 134. Between the two formats only the message
  // id changes, report or ocsf, and the body is passed through as given.
  EXPECT_EQ(SyslogMessage(stored, "{}", kOrigin, ForwardFormat::kFomon),
            "<134>1 2026-12-22T10:00:00.123Z host-1 fomon 4321 report - {}");
  EXPECT_EQ(SyslogMessage(stored, "{}", kOrigin, ForwardFormat::kOcsf),
            "<134>1 2026-12-22T10:00:00.123Z host-1 fomon 4321 ocsf - {}");
  // The starting "x" shows that the frame is appended to what the buffer already holds. The text
  // is two characters but three bytes, hence the 3.
  std::string framed = "x";
  AppendOctetCounted(framed, "h\xc3\xa9");
  EXPECT_EQ(framed, "x3 h\xc3\xa9") << "the length counts bytes";
}

TEST(ForwardFormatsTest, OnlyTheStoredTimeFormIsReadAsATime) {
  struct Case {
    const char* text;
    bool read;
    int64_t millis;
  };
  // 29 February is accepted in the leap year 2024 and refused in 2023, so the day is checked
  // against the calendar. A missing final Z or a non-digit in the seconds also makes the text
  // unreadable.
  const Case cases[] = {
      {"1970-01-01T00:00:00.000Z", true, 0},
      {"2024-02-29T23:59:59.999Z", true, 1709251199999},
      {"2023-02-29T00:00:00.000Z", false, 0},
      {"2026-12-22T10:00:00.123", false, 0},
      {"2026-12-22 10:00:00.123Z", true, 1797933600123},  // the separator is not looked at
      {"2026-12-22T10:00:0x.123Z", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t millis = 0;
    EXPECT_EQ(ReceivedAtMilliseconds(c.text, &millis), c.read);
    // After a refusal only the return value is checked; callers get no promise here about what
    // millis holds.
    if (c.read) {
      EXPECT_EQ(millis, c.millis);
    }
  }
}

}  // namespace
