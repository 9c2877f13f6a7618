// The SQLite report store against real files: what Write commits is read
// back both through QueryReports and, independently, through the SQLite C API.
#include <gtest/gtest.h>
#include <sqlite3.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/sinks/SqliteSink.h"
#include "tests/support/SaidLines.h"
#include "tests/support/WholeFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Items = std::vector<std::pair<std::string, std::string>>;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Fields not set here keep the record's defaults, so an item-less report made by this is what a
// plain row reads back as. All reports share one receivedAt unless the caller passes another;
// tests that leave it out tell reports apart by description and by the order of writing.
StoredReport MakeReport(std::string description, const Items& items = {},
                        std::string receivedAt = "2026-12-22T10:00:00.000Z") {
  StoredReport stored;
  stored.receivedAt = std::move(receivedAt);
  stored.policyId = "policy-1";
  stored.report.description = std::move(description);
  // Order and repeated names are both kept, because the tests below check an item's position and
  // which of two equal names wins.
  for (const auto& [name, value] : items) stored.report.items.emplace_back(name, value);
  return stored;
}

// A report shaped like the module's (its three items in its order), for
// tests that count and order them.
StoredReport NumberedReport(int n) {
  // For n = 5 this gives the description "report 5" and the path "/home/alice/file5.txt". The
  // description is one of the policy's fields, so each number needs a row of its own in
  // report_contexts. The old-store scripts below spell out the same texts for reports 4 to 8, so a
  // change here must be made there too.
  return MakeReport("report " + std::to_string(n),
                    {{"checktime", "2026-12-22 10:00:00"},
                     {"FilePath", "/home/alice/file" + std::to_string(n) + ".txt"},
                     {"OperationName", "E"}});
}

// Turns the items into plain pairs, so one comparison covers names, values, order and repetition,
// and gtest can print the difference.
Items ItemsOf(const StoredReport& stored) {
  Items items;
  for (const CNotifyInfo& item : stored.report.items) items.emplace_back(item.name, item.value);
  return items;
}

// Keeps the order of the query's result, so comparing with a list of descriptions checks the
// sorting as well as the selection.
std::vector<std::string> Descriptions(const std::vector<StoredReport>& reports) {
  std::vector<std::string> out;
  for (const StoredReport& stored : reports) out.push_back(stored.report.description);
  return out;
}

// A connection of the test's own, so what is checked is the file, not the sink.
class RawDb {
 public:
  // The default flags leave out SQLITE_OPEN_CREATE: a path with no file is a test failure here,
  // not a new empty database. Tests that prepare a store by hand pass READWRITE and CREATE
  // themselves.
  explicit RawDb(const std::string& path, int flags = SQLITE_OPEN_READONLY) {
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 normally hands back a connection even when it fails, which is where the
      // message comes from and why the destructor still has something to close.
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(m_db);
    }
    // The sink may be committing on its own connection at this moment. With the timeout a
    // statement waits up to five seconds for a lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 5000);
  }
  // sqlite3_close refuses while a statement is still open; Rows finalizes its statement before it
  // returns, so none is left by now. A null handle is accepted.
  ~RawDb() { sqlite3_close(m_db); }
  // The handle has one owner: a copy would close the same connection twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Stands for SQL NULL in the results, so that NULL and the empty string stay different in a
  // comparison.
  static constexpr const char* kNull = "<NULL>";

  // Every row, every column as its bytes; NULL as kNull.
  std::vector<std::vector<std::string>> Rows(const char* sql) {
    // Only the first statement of the SQL is compiled, as the tail pointer is not asked for. Text
    // with several statements has to go through Script.
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
      // A failed prepare leaves no statement behind, so there is nothing to finalize on this path;
      // the caller gets an empty result and the failure is already recorded.
      return rows;
    }
    int rc;
    // The last code is kept after the loop: SQLITE_DONE means that the rows are complete, anything
    // else that the query broke off, perhaps after some rows.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // The type is asked before the value is fetched, because fetching a number as text
        // converts it, and SQLite leaves the type undefined after a conversion.
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.emplace_back(kNull);
          continue;
        }
        // Blobs are fetched as they are; numbers and texts come as text, so an INTEGER -7 is
        // compared as "-7".
        const void* data = sqlite3_column_type(stmt, i) == SQLITE_BLOB
                               ? sqlite3_column_blob(stmt, i)
                               : static_cast<const void*>(sqlite3_column_text(stmt, i));
        // Asked after the value was fetched, so it is the length of the converted form. With an
        // explicit length a value with a NUL inside, such as the three bytes a, NUL, b, is not cut
        // at the NUL.
        const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
        // SQLite returns a null pointer for a blob of length zero, and a std::string must not be
        // built from null.
        row.emplace_back(data ? std::string(static_cast<const char*>(data), size) : "");
      }
    }
    // Rows read before the error are still returned, so a test may report a mismatch as well as
    // this failure.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
    sqlite3_finalize(stmt);
    return rows;
  }

  // The first column of the first row. No row at all, a failed query and a stored NULL all come
  // back as kNull; the failed query has also recorded a failure.
  std::string Value(const char* sql) {
    const auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? std::string(kNull) : rows[0][0];
  }

  // Meant for queries that surely yield a number, such as count(*): std::stoll throws on kNull.
  long long Count(const char* sql) { return std::stoll(Value(sql)); }

  // One statement, run through Rows so that its errors are reported the same way; any result is
  // dropped.
  void Exec(const char* sql) { Rows(sql); }

  // Every statement of a script, as the sqlite3 shell would run them.
  void Script(const char* sql) {
    // sqlite3_exec allocates the message and the caller frees it. It stays null on success, which
    // sqlite3_free accepts.
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    sqlite3_free(message);
  }

 private:
  sqlite3* m_db = nullptr;
};

// Gives each test an own directory and a store path in it. Nothing is created on disk here: the
// directory and file appear when the sink or the test makes them, and the tests for a missing
// store depend on that.
class SqliteSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared by the tests of one process, so each gets another number; the random parts keep apart
    // test processes that run at the same time.
    static std::atomic<int> counter{0};
    m_dir = fs::temp_directory_path() /
            ("fomon-sqlite-" + std::to_string(std::random_device()()) + "-" +
             std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
    // One level the sink has to create itself.
    m_path = (m_dir / "store" / "reports.db").string();
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail a test. Removing the whole directory also takes the journal files SQLite keeps
    // beside the database.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. The caller therefore
  // gets null after a failed open and has to check before it writes.
  std::unique_ptr<SqliteSink> OpenSink(size_t capacity = 10000) {
    std::string error;
    auto sink = SqliteSink::Open(m_path, &error, capacity);
    EXPECT_NE(sink, nullptr) << error;
    return sink;
  }

  // Reads through QueryReports, which opens the store by its path, so this works while a sink is
  // open and after it is gone. A failed query records a failure and yields an empty list.
  std::vector<StoredReport> Query(const ReportFilter& filter = {}) {
    std::string error;
    auto reports = QueryReports(m_path, filter, &error);
    EXPECT_TRUE(reports.has_value()) << error;
    return reports ? std::move(*reports) : std::vector<StoredReport>();
  }

  // The sink lives only within this call. Two calls in a row are thus two runs of the agent on one
  // store, and whatever the second needs to know it must find in the file.
  void WriteAll(const std::vector<StoredReport>& reports) {
    auto sink = OpenSink();
    // Leaves this helper only, not the test that called it; the test goes on and meets the missing
    // reports in its own checks.
    ASSERT_NE(sink, nullptr);
    sink->Write(reports);
    sink->Flush();
  }

  fs::path m_dir;
  std::string m_path;
};

// The policy's fields all hold different values, so two columns swapped in the write or in the
// read would show. The texts include non-ASCII letters, and some marks hold the byte FF, which
// occurs nowhere in UTF-8, so both ways of storing a text are used.
StoredReport FullReport() {
  StoredReport stored;
  stored.receivedAt = "2026-12-22T10:00:00.123Z";
  stored.policyId = "policy-7";
  PolicyReport& r = stored.report;
  r.category = "FileOperation";
  r.description = "Datei geändert";
  r.policyContent = R"({"rules":[{"path":"/home/*"}]})";
  r.auxText1 = "aux one";
  r.rank = "high";
  r.auxText2 = "aux two";
  r.auxText3 = "aux three";
  r.auxText4 = "aux four";
  r.auxNumber1 = -7;
  // The two ends of the 32-bit range: a conversion that narrowed or lost the sign on the way to
  // the column or back would change them.
  r.typeCode = INT32_MAX;
  r.auxNumber2 = INT32_MIN;
  r.auxText5 = "aux five";
  // Filled by position: version, account and its id, organisation id and name, user name and id,
  // authentication type, bsid. The row inserted by the version 2 script lists the same values in
  // the same order.
  r.commParams = {"2.1",   "acme", "acct-1", "org-9",   "Acme Ltd",
                  "alice", "u-42", "ldap",   "bsid-123"};
  // FilePath comes first, which is not the module's order, so these items are kept in item_rows.
  // NumberedReport is the counterpart whose items stay in the row's own columns.
  r.items.emplace_back("FilePath", "/home/alice/Документы/plan.odt");
  r.items.emplace_back("OperationName", "E");
  r.items.emplace_back("checktime", "2026-12-22 10:00:00");
  // Filled by position, in the order in which ExpectSameReport compares the first six, then the
  // actor and the copy's source. The uid 4000000000 is above 2147483647, so it survives only if it
  // is not squeezed into a signed 32-bit value.
  stored.marks = {"/home/alice/old\xff.odt",
                  "/home/alice/Документы/plan.odt",
                  "start",
                  "2026-12-21T18:00:00.000Z",
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                  "changing",
                  Actor{4242, 1, 4000000000u, "alice", "/usr/bin/cp", "cp -p \"a b\" c\xff"},
                  "/home/alice/Документы/plan\xff.odt"};
  return stored;
}

// Compares field by field with EXPECT, so one run lists each difference rather than stopping at
// the first. A field added to the record has to be added here and in FullReport, or the tests will
// not notice when the store drops it. Callers in loops set a trace to say which report is meant.
void ExpectSameReport(const StoredReport& actual, const StoredReport& expected) {
  EXPECT_EQ(actual.receivedAt, expected.receivedAt);
  EXPECT_EQ(actual.policyId, expected.policyId);
  const PolicyReport& a = actual.report;
  const PolicyReport& e = expected.report;
  EXPECT_EQ(a.category, e.category);
  EXPECT_EQ(a.description, e.description);
  EXPECT_EQ(a.policyContent, e.policyContent);
  EXPECT_EQ(a.auxText1, e.auxText1);
  EXPECT_EQ(a.rank, e.rank);
  EXPECT_EQ(a.auxText2, e.auxText2);
  EXPECT_EQ(a.auxText3, e.auxText3);
  EXPECT_EQ(a.auxText4, e.auxText4);
  EXPECT_EQ(a.auxNumber1, e.auxNumber1);
  EXPECT_EQ(a.typeCode, e.typeCode);
  EXPECT_EQ(a.auxNumber2, e.auxNumber2);
  EXPECT_EQ(a.auxText5, e.auxText5);
  EXPECT_EQ(a.commParams.paramVersion, e.commParams.paramVersion);
  EXPECT_EQ(a.commParams.account, e.commParams.account);
  EXPECT_EQ(a.commParams.accountId, e.commParams.accountId);
  EXPECT_EQ(a.commParams.orgId, e.commParams.orgId);
  EXPECT_EQ(a.commParams.orgName, e.commParams.orgName);
  EXPECT_EQ(a.commParams.userName, e.commParams.userName);
  EXPECT_EQ(a.commParams.userId, e.commParams.userId);
  EXPECT_EQ(a.commParams.authType, e.commParams.authType);
  EXPECT_EQ(a.commParams.bsid, e.commParams.bsid);
  EXPECT_EQ(ItemsOf(actual), ItemsOf(expected));
  EXPECT_EQ(actual.marks.renamedFrom, expected.marks.renamedFrom);
  EXPECT_EQ(actual.marks.renamedTo, expected.marks.renamedTo);
  EXPECT_EQ(actual.marks.detected, expected.marks.detected);
  EXPECT_EQ(actual.marks.since, expected.marks.since);
  EXPECT_EQ(actual.marks.sha256, expected.marks.sha256);
  EXPECT_EQ(actual.marks.hashNote, expected.marks.hashNote);
  EXPECT_EQ(actual.marks.copiedFrom, expected.marks.copiedFrom);
  // Presence is compared first, and the parts only when both sides have an actor. One missing
  // actor is thus a plain failure and not a read of an empty optional.
  EXPECT_EQ(actual.marks.actor.has_value(), expected.marks.actor.has_value());
  if (actual.marks.actor && expected.marks.actor) {
    EXPECT_EQ(actual.marks.actor->pid, expected.marks.actor->pid);
    EXPECT_EQ(actual.marks.actor->ppid, expected.marks.actor->ppid);
    EXPECT_EQ(actual.marks.actor->uid, expected.marks.actor->uid);
    EXPECT_EQ(actual.marks.actor->user, expected.marks.actor->user);
    EXPECT_EQ(actual.marks.actor->exe, expected.marks.actor->exe);
    EXPECT_EQ(actual.marks.actor->cmdline, expected.marks.actor->cmdline);
  }
}

// ---- What is stored ----

TEST_F(SqliteSinkTest, RoundTripsEveryField) {
  const StoredReport full = FullReport();
  // The opposite extreme to the full report: it shows that empty texts and an absent actor come
  // back empty, and that the default numbers are not replaced by zero.
  StoredReport bare;  // empty texts, the record's default numbers, no items
  bare.receivedAt = "2026-12-22T10:00:01.000Z";
  WriteAll({full, bare});

  const auto reports = Query();
  ASSERT_EQ(reports.size(), 2u);
  {
    SCOPED_TRACE("full report");
    ExpectSameReport(reports[0], full);
  }
  {
    SCOPED_TRACE("bare report");
    ExpectSameReport(reports[1], bare);
  }
}

// Most reports of a policy differ only in their items: a row's field that
// changes from one report to the next is stored as it is, as is its change
// back, in one batch and in the first report of the next.
TEST_F(SqliteSinkTest, EachRowHoldsItsOwnFieldsWhereTheyChangeFromTheLast) {
  using Change = void (*)(StoredReport&);
  // Lambdas without captures, so they convert to plain function pointers. Each changes one thing
  // in a full report: the first twenty-two go through the fields kept in report_contexts, the last
  // three through marks. A new policy field needs a line here.
  const Change changes[] = {
      [](StoredReport& s) { s.policyId = "other"; },
      [](StoredReport& s) { s.report.category = ""; },
      [](StoredReport& s) { s.report.description = "D"; },
      [](StoredReport& s) { s.report.policyContent += "x"; },
      [](StoredReport& s) { s.report.auxText1 = "1"; },
      [](StoredReport& s) { s.report.rank = "low"; },
      [](StoredReport& s) { s.report.auxText2 = "2"; },
      [](StoredReport& s) { s.report.auxText3 = "3"; },
      [](StoredReport& s) { s.report.auxText4 = "4"; },
      [](StoredReport& s) { s.report.auxNumber1 = 0; },
      [](StoredReport& s) { s.report.typeCode = 101; },
      [](StoredReport& s) { s.report.auxNumber2 = 5; },
      [](StoredReport& s) { s.report.auxText5 = "5"; },
      [](StoredReport& s) { s.report.commParams.paramVersion = "9"; },
      [](StoredReport& s) { s.report.commParams.account = "a"; },
      [](StoredReport& s) { s.report.commParams.accountId = "b"; },
      [](StoredReport& s) { s.report.commParams.orgId = "c"; },
      [](StoredReport& s) { s.report.commParams.orgName = "d"; },
      [](StoredReport& s) { s.report.commParams.userName = "e"; },
      [](StoredReport& s) { s.report.commParams.userId = "f"; },
      [](StoredReport& s) { s.report.commParams.authType = "g"; },
      [](StoredReport& s) { s.report.commParams.bsid = "h"; },
      // The marks are each report's own, after a row like the one before.
      [](StoredReport& s) { s.marks.actor.reset(); },
      [](StoredReport& s) { s.marks.actor = Actor{7, std::nullopt, 0, "", "", ""}; },
      [](StoredReport& s) { s.marks.copiedFrom.clear(); },
  };
  std::vector<StoredReport> written;
  // Plain and changed reports alternate, so each change is followed by the change back. The 25
  // changes give 50 reports, and the plain one after the loop undoes the last change. In a
  // failure, report 19 is the changed one of pair 9, the one with auxNumber1 set to 0.
  for (const Change change : changes) {
    written.push_back(FullReport());
    written.push_back(FullReport());
    change(written.back());
  }
  written.push_back(FullReport());
  auto sink = OpenSink();
  ASSERT_NE(sink, nullptr);
  sink->Write(written);
  sink->Flush();
  // The first batch ended on a plain report, so this one opens with a changed policy id and then
  // goes back. A sink that compared a report only with its predecessor in the same batch, or kept
  // a stale context across batches, would fail here.
  std::vector<StoredReport> next = {FullReport(), FullReport()};
  changes[0](next[0]);
  sink->Write(next);
  sink->Flush();
  written.insert(written.end(), next.begin(), next.end());

  const auto reports = Query();
  ASSERT_EQ(reports.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    ExpectSameReport(reports[i], written[i]);
  }
}

// The columns `reports` had as a table; it is now a view with them all.
const std::vector<std::vector<std::string>> kReportColumns = {
    {"id", "INTEGER", "0", "1"},        {"received_at", "TEXT", "1", "0"},
    {"policy_id", "TEXT", "0", "0"},    {"category", "TEXT", "0", "0"},
    {"description", "TEXT", "0", "0"},  {"policy_content", "TEXT", "0", "0"},
    {"aux_text1", "TEXT", "0", "0"},    {"rank", "TEXT", "0", "0"},
    {"aux_text2", "TEXT", "0", "0"},    {"aux_text3", "TEXT", "0", "0"},
    {"aux_text4", "TEXT", "0", "0"},    {"aux_number1", "INTEGER", "0", "0"},
    {"type_code", "INTEGER", "0", "0"}, {"aux_number2", "INTEGER", "0", "0"},
    {"aux_text5", "TEXT", "0", "0"},    {"param_version", "TEXT", "0", "0"},
    {"account", "TEXT", "0", "0"},      {"account_id", "TEXT", "0", "0"},
    {"org_id", "TEXT", "0", "0"},       {"org_name", "TEXT", "0", "0"},
    {"user_name", "TEXT", "0", "0"},    {"user_id", "TEXT", "0", "0"},
    {"auth_type", "TEXT", "0", "0"},    {"bsid", "TEXT", "0", "0"},
    {"file_path", "TEXT", "0", "0"},    {"operation", "TEXT", "0", "0"},
    {"check_time", "TEXT", "0", "0"},   {"renamed_from", "TEXT", "0", "0"},
    {"renamed_to", "TEXT", "0", "0"},   {"items_in_columns", "INTEGER", "0", "0"}};

// The view's columns: the table's, the row's context, and the marks added since.
std::vector<std::vector<std::string>> ReportsViewColumns() {
  // Each name is a row of one column, the form in which RawDb::Rows returns the result of a query
  // for names.
  std::vector<std::vector<std::string>> names;
  for (const auto& column : kReportColumns) names.push_back({column[0]});
  // The order counts, as the result is compared as a whole list: columns added later follow those
  // the table had, so a SELECT * by an older reader finds the old columns where they were.
  names.push_back({"context_id"});
  names.push_back({"detected"});
  names.push_back({"since"});
  names.push_back({"sha256"});
  names.push_back({"hash_note"});
  for (const char* actor :
       {"actor_pid", "actor_ppid", "actor_uid", "actor_user", "actor_exe", "actor_cmdline"})
    names.push_back({actor});
  names.push_back({"copied_from"});
  return names;
}

// Pins the schema as another connection sees it. Each column is listed as name, type, whether it
// is NOT NULL, and its place in the primary key, with 0 for not part of it. A deliberate change of
// the schema has to be made here and in the version numbers.
TEST_F(SqliteSinkTest, CreatesTheCurrentSchemaInWalJournal) {
  WriteAll({FullReport()});
  RawDb db(m_path);
  EXPECT_EQ(db.Value("PRAGMA user_version"), "9");
  // WAL mode is recorded in the database file, so this connection sees it although the sink that
  // chose it is closed.
  EXPECT_EQ(db.Value("PRAGMA journal_mode"), "wal");

  // The row table still has the policy columns beside context_id. Rows taken over from an older
  // schema may hold their values there, and the view falls back on them.
  auto rowColumns = kReportColumns;
  rowColumns.push_back({"context_id", "INTEGER", "0", "0"});
  rowColumns.push_back({"detected", "TEXT", "0", "0"});
  rowColumns.push_back({"since", "TEXT", "0", "0"});
  rowColumns.push_back({"sha256", "TEXT", "0", "0"});
  rowColumns.push_back({"hash_note", "TEXT", "0", "0"});
  rowColumns.push_back({"actor_pid", "INTEGER", "0", "0"});
  rowColumns.push_back({"actor_ppid", "INTEGER", "0", "0"});
  rowColumns.push_back({"actor_uid", "INTEGER", "0", "0"});
  rowColumns.push_back({"actor_user", "TEXT", "0", "0"});
  rowColumns.push_back({"actor_exe", "TEXT", "0", "0"});
  rowColumns.push_back({"actor_cmdline", "TEXT", "0", "0"});
  rowColumns.push_back({"copied_from", "TEXT", "0", "0"});
  EXPECT_EQ(db.Rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('report_rows')"),
            rowColumns);
  // The policy's fields, once per distinct set.
  std::vector<std::vector<std::string>> contextColumns = {{"id", "INTEGER", "0", "1"}};
  // From policy_id at index 2 up to bsid at index 23, twenty-two columns; id and received_at
  // before them and file_path after them belong to the single report. The bounds must move with
  // any column inserted in that stretch.
  contextColumns.insert(contextColumns.end(), kReportColumns.begin() + 2,
                        kReportColumns.begin() + 24);
  EXPECT_EQ(db.Rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('report_contexts')"),
            contextColumns);
  // `reports` is the view of every report with the table's columns, as was.
  EXPECT_EQ(db.Value("SELECT type FROM sqlite_schema WHERE name = 'reports'"), "view");
  EXPECT_EQ(db.Rows("SELECT name FROM pragma_table_info('reports')"), ReportsViewColumns());

  // Position is second in the key, so the items of one report lie together and in order.
  const std::vector<std::vector<std::string>> itemColumns = {{"report_id", "INTEGER", "1", "1"},
                                                             {"position", "INTEGER", "1", "2"},
                                                             {"name", "TEXT", "0", "0"},
                                                             {"value", "TEXT", "0", "0"}};
  EXPECT_EQ(db.Rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('item_rows')"),
            itemColumns);
  // Keyed by (report_id, position) alone: one b-tree per item, no rowid.
  EXPECT_EQ(db.Value("SELECT wr FROM pragma_table_list('item_rows')"), "1");
  // This table keeps its rowid, and its INTEGER PRIMARY KEY is an alias for it.
  EXPECT_EQ(db.Value("SELECT wr FROM pragma_table_list('report_rows')"), "0");
  const std::vector<std::vector<std::string>> itemsReference = {{"report_rows", "report_id", "id"}};
  // The three names are SQL keywords and have to be quoted to be read as columns.
  EXPECT_EQ(db.Rows("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('item_rows')"),
            itemsReference);
  const std::vector<std::vector<std::string>> contextReference = {
      {"report_contexts", "context_id", "id"}};
  EXPECT_EQ(
      db.Rows("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('report_rows')"),
      contextReference);
  // `items` is the view of every report's items, as the table of that name was.
  EXPECT_EQ(db.Value("SELECT type FROM sqlite_schema WHERE name = 'items'"), "view");
  const std::vector<std::vector<std::string>> viewColumns = {
      {"report_id"}, {"position"}, {"name"}, {"value"}};
  EXPECT_EQ(db.Rows("SELECT name FROM pragma_table_info('items')"), viewColumns);

  // file_path has none: LIKE on a CAST, the only way paths are matched, cannot use one.
  const std::vector<std::vector<std::string>> indexes = {{"reports_received_at", "received_at"}};
  // Origin 'c' selects the indexes made by CREATE INDEX and leaves out those SQLite adds by itself
  // for keys.
  EXPECT_EQ(db.Rows("SELECT l.name, i.name FROM pragma_index_list('report_rows') AS l, "
                    "pragma_index_info(l.name) AS i WHERE l.origin = 'c' ORDER BY l.name"),
            indexes);
  // The check returns a single row reading "ok" when it finds nothing, and otherwise one row for
  // each problem.
  EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
}

// A report's row names the policy's fields instead of holding them: each
// distinct set is stored once, and found again by the next batch and the
// next agent. One that another connection pruned meanwhile is added again,
// never named while missing.
TEST_F(SqliteSinkTest, EachDistinctSetOfPolicyFieldsIsStoredOnce) {
  // Differs from the full report in one number only, which is enough to make a second set.
  StoredReport other = FullReport();
  other.report.auxNumber2 = 0;
  // The full report's set gets id 1 and the other one id 2, so this call stores the ids 1, 1, 2,
  // 1. The next call opens a new sink, which has to find both sets in the file: it adds 1, 2 and
  // no third set.
  WriteAll({FullReport(), FullReport(), other, FullReport()});
  WriteAll({FullReport(), other});
  {
    RawDb db(m_path);
    EXPECT_EQ(db.Count("SELECT count(*) FROM report_contexts"), 2);
    EXPECT_EQ(db.Rows("SELECT context_id FROM report_rows ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1"}, {"1"}, {"2"}, {"1"}, {"1"}, {"2"}}));
    // coalesce returns its first argument that is not NULL, so a count of zero means that these
    // five columns are NULL in each row.
    EXPECT_EQ(db.Count("SELECT count(*) FROM report_rows WHERE coalesce(policy_id, category, "
                       "description, aux_number1, bsid) IS NOT NULL"),
              0)
        << "the row keeps none of them";
    // ORDER BY 2 sorts by the second column, as a number: -2147483648 comes before 0. The fields
    // are still visible through the view although the rows no longer hold them.
    EXPECT_EQ(db.Rows("SELECT DISTINCT description, aux_number2 FROM reports ORDER BY 2"),
              (std::vector<std::vector<std::string>>{{"Datei geändert", "-2147483648"},
                                                     {"Datei geändert", "0"}}));
  }

  // This sink stays open while the sets are deleted behind its back. Having just written the
  // second report, it may remember the id of a row that is about to vanish.
  auto sink = OpenSink();
  ASSERT_NE(sink, nullptr);
  sink->Write({other});
  sink->Flush();
  // Referring rows go before the rows they refer to, an order that also holds on a connection that
  // enforces foreign keys. The unnamed connection closes at the end of the statement, before the
  // sink writes again.
  RawDb(m_path, SQLITE_OPEN_READWRITE)
      .Script("DELETE FROM item_rows; DELETE FROM report_rows; DELETE FROM report_contexts");
  // Starts with the very set the sink used last, the one most likely to be taken from memory. Both
  // sets have to be in the table again afterwards, once each.
  sink->Write({other, FullReport()});
  sink->Flush();
  const auto reports = Query();
  ASSERT_EQ(reports.size(), 2u);
  ExpectSameReport(reports[0], other);
  ExpectSameReport(reports[1], FullReport());
  RawDb db(m_path);
  EXPECT_EQ(db.Count("SELECT count(*) FROM report_contexts"), 2);
  // Yields one row for each reference that leads nowhere, so an empty result means that each
  // report's context exists.
  EXPECT_EQ(db.Rows("PRAGMA foreign_key_check").size(), 0u);
}

// A path, an operation and a time that are each named twice must leave the later value in the
// columns: file_path holds "/new/name.txt", not "/old/name.txt". The items themselves keep both. A
// report without any of the three names gets NULL there, not an empty text.
TEST_F(SqliteSinkTest, CopiesTheLastNamedItemsIntoQueryColumns) {
  WriteAll({MakeReport("twice", {{"FilePath", "/old/name.txt"},
                                 {"OperationName", "R"},
                                 {"checktime", "10:00"},
                                 {"FilePath", "/new/name.txt"},
                                 {"OperationName", "C"},
                                 {"checktime", "10:01"}}),
            MakeReport("none", {{"Other", "x"}})});
  RawDb db(m_path);
  const std::vector<std::vector<std::string>> expected = {
      {"twice", "/new/name.txt", "C", "10:01", "6"},
      {"none", RawDb::kNull, RawDb::kNull, RawDb::kNull, "1"}};
  // The bare id in the inner query can only be the one of reports, since items has no column of
  // that name. The count shows that copying into columns dropped no item: six for the first
  // report, one for the second.
  EXPECT_EQ(db.Rows("SELECT description, file_path, operation, check_time, "
                    "(SELECT count(*) FROM items WHERE report_id = id) FROM reports ORDER BY id"),
            expected);
  // Positions keep the module's order, repeated names included.
  const std::vector<std::vector<std::string>> items = {
      {"0", "FilePath", "/old/name.txt"}, {"1", "OperationName", "R"}, {"2", "checktime", "10:00"},
      {"3", "FilePath", "/new/name.txt"}, {"4", "OperationName", "C"}, {"5", "checktime", "10:01"}};
  EXPECT_EQ(db.Rows("SELECT position, name, value FROM items WHERE report_id = 1 "
                    "ORDER BY position"),
            items);
}

struct ItemShapeCase {
  const char* label;
  Items items;
  // False for the report without items too: its number of item rows is zero either way, so the
  // count alone would not tell which way was taken.
  bool inColumns;  // kept in the row's columns alone, without item rows
};

// The module's three items in its order live in the row alone; any other
// shape in item rows. Either way the `items` view and QueryReports give back
// exactly what was written, storage class included.
TEST_F(SqliteSinkTest, TheModulesItemsLiveInTheRowAndEveryShapeReadsBackTheSame) {
  // E9 opens a three-byte sequence in UTF-8, and no continuation byte follows. The path is
  // therefore stored as a blob, and in the row's column too it must keep that type.
  const std::string notUtf8 = "/home/caf\xE9.txt";
  const std::vector<ItemShapeCase> cases = {
      {"the module's",
       {{"checktime", "2026-12-22 10:00:00"}, {"FilePath", "/a.txt"}, {"OperationName", "A"}},
       true},
      {"the module's, a file name in no encoding",
       {{"checktime", "t"}, {"FilePath", notUtf8}, {"OperationName", "D"}},
       true},
      {"the module's, empty values",
       {{"checktime", ""}, {"FilePath", ""}, {"OperationName", ""}},
       true},
      {"another order",
       {{"FilePath", "/b.txt"}, {"checktime", "t"}, {"OperationName", "E"}},
       false},
      {"no operation", {{"checktime", "t"}, {"FilePath", "/c.txt"}}, false},
      {"one more",
       {{"checktime", "t"}, {"FilePath", "/d.txt"}, {"OperationName", "R"}, {"FilePath", "/e.txt"}},
       false},
      {"a name in another case",
       {{"CheckTime", "t"}, {"FilePath", "/f.txt"}, {"OperationName", "C"}},
       false},
      {"none", {}, false},
  };
  std::vector<StoredReport> written;
  for (const ItemShapeCase& c : cases) written.push_back(MakeReport(c.label, c.items));
  WriteAll(written);

  RawDb db(m_path);
  const auto back = Query();
  ASSERT_EQ(back.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    std::vector<std::vector<std::string>> expected;
    for (size_t k = 0; k < cases[i].items.size(); ++k) {
      const auto& [name, value] = cases[i].items[k];
      // The type is checked with the value because a blob and a text with equal bytes look the
      // same in Rows. An empty value is expected as text, so it must not turn into NULL.
      expected.push_back({std::to_string(k), name, value == notUtf8 ? "blob" : "text", value});
    }
    // The store is new and the reports were written in this order, so the first has id 1.
    const std::string id = std::to_string(i + 1);
    EXPECT_EQ(db.Rows(("SELECT position, name, typeof(value), value FROM items "
                       "WHERE report_id = " +
                       id + " ORDER BY position")
                          .c_str()),
              expected);
    // Tells where the items really are, which the view hides: no rows for the module's shape, and
    // as many as there are items for the others, such as four for "one more".
    EXPECT_EQ(db.Count(("SELECT count(*) FROM item_rows WHERE report_id = " + id).c_str()),
              cases[i].inColumns ? 0 : static_cast<long long>(cases[i].items.size()));
    ExpectSameReport(back[i], written[i]);
  }
}

struct TextCase {
  const char* label;
  // A std::string and not a C string, because one case has a NUL in the middle.
  std::string bytes;
  const char* storedAs;  // SQLite's typeof()
};

TEST_F(SqliteSinkTest, StoresUtf8AsTextAndAnythingElseAsExactBytes) {
  using namespace std::string_literals;
  // The text cases reach up to F4 8F BF BF, which is U+10FFFF, the last code point; F4 90 80 80 is
  // one past it. C0 AF is "/" in two bytes where one suffices, and ED A0 80 is U+D800, a
  // surrogate; UTF-8 forbids both. The last case is valid UTF-8, yet the NUL inside makes it a
  // blob. Its s suffix keeps all three bytes; without it the string would end after "a".
  const std::vector<TextCase> cases = {
      {"ascii", "plain", "text"},
      {"empty", "", "text"},
      {"two-byte", "caf\xC3\xA9", "text"},
      {"three-byte", "\xE2\x82\xAC", "text"},
      {"four-byte", "\xF0\x9F\x98\x80", "text"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "text"},
      {"latin-1 file name", "/home/caf\xE9.txt", "blob"},
      {"overlong two-byte", "\xC0\xAF", "blob"},
      {"overlong three-byte", "\xE0\x80\xAF", "blob"},
      {"overlong four-byte", "\xF0\x80\x80\xAF", "blob"},
      {"surrogate", "\xED\xA0\x80", "blob"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "blob"},
      {"truncated sequence", "\xE2\x82", "blob"},
      {"lone continuation", "\x80", "blob"},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", "blob"},
      {"embedded NUL", "a\0b"s, "blob"},
  };
  std::vector<StoredReport> reports;
  // The same bytes go in as a policy field and as a path. A lone FilePath is not the module's
  // shape, so the value is stored in three places: the context, the file_path column and an item
  // row.
  for (const TextCase& c : cases) reports.push_back(MakeReport(c.bytes, {{"FilePath", c.bytes}}));
  WriteAll(reports);

  RawDb db(m_path);
  const auto rows = db.Rows(
      "SELECT typeof(description), description, typeof(file_path), typeof(i.value), i.value "
      "FROM reports JOIN items AS i ON i.report_id = id ORDER BY id");
  const auto back = Query();
  ASSERT_EQ(rows.size(), cases.size());
  ASSERT_EQ(back.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // The type and bytes of the description, then the type of the path column, then the type and
    // bytes of the item. All three places must decide alike.
    const std::vector<std::string> expected = {cases[i].storedAs, cases[i].bytes, cases[i].storedAs,
                                               cases[i].storedAs, cases[i].bytes};
    EXPECT_EQ(rows[i], expected);
    EXPECT_EQ(back[i].report.description, cases[i].bytes);
    EXPECT_EQ(ItemsOf(back[i]), (Items{{"FilePath", cases[i].bytes}}));
  }
}

// ---- Queries ----

struct FilterCase {
  // Shown as the trace of a failure, as the tests run many filters against one store.
  const char* label;
  ReportFilter filter;
  std::vector<std::string> expected;  // descriptions, oldest first
};

// Writes nine reports once and runs each filter against them. The day passed for a report becomes
// its receivedAt, so that time filters can cut between any two.
TEST_F(SqliteSinkTest, FiltersByPathOperationAndTime) {
  auto report = [](const char* name, const char* day, std::vector<std::string> paths,
                   const char* op) {
    Items items;
    // Several paths become several FilePath items, of which the last one is the path that counts.
    // With no path at all, as in r4, the report has nothing a path pattern could match, though it
    // appears when no pattern is given.
    for (auto& path : paths) items.emplace_back("FilePath", path);
    items.emplace_back("OperationName", op);
    return MakeReport(name, items, std::string("2026-01-") + day + "T08:00:00.000Z");
  };
  // The reports come in pairs that expose a wrong match. Were "%" and "_" left as LIKE wildcards,
  // "100%_done" would also match r2's "100xydone", with "x" for the percent sign and "y" for the
  // underscore; only r1 may match.
  WriteAll({
      report("r0", "01", {"/home/a/Report.TXT"}, "A"),
      report("r1", "02", {"/home/a/100%_done.txt"}, "D"),
      report("r2", "03", {"/home/a/100xydone.txt"}, "D"),
      report("r3", "04", {"/home/b\\c.txt"}, "E"),
      report("r4", "05", {}, "C"),
      report("r5", "06", {"/tmp/first.txt", "/tmp/last.log"}, "R"),
      report("r6", "07", {"/home/a/bc.txt"}, "E"),
      report("r7", "08", {"/data/Ünïcode.txt"}, "A"),
      report("r8", "09", {"/data/caf\xE9.bin"}, "A"),
  });
  // Leaves the operation and the time empty, and an empty part of a filter sets no condition.
  auto path = [](std::string p) { return ReportFilter{std::move(p), {}, {}}; };
  // The time limit is compared with receivedAt. 2026-01-07T08:00 is exactly r6's own time, so r6
  // is in the result. In the last case "*.txt" with "D" leaves r1 and r2, and the limit of 3
  // January then drops r1, received on the 2nd. Folding of case stops at ASCII, which is how
  // SQLite's LIKE works by default.
  const std::vector<FilterCase> cases = {
      {"no filter", {}, {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}},
      {"star suffix, ASCII case folded", path("*.txt"), {"r0", "r1", "r2", "r3", "r6", "r7"}},
      {"folder prefix", path("/home/a/*"), {"r0", "r1", "r2", "r6"}},
      {"star in the middle", path("/home/*/bc.txt"), {"r6"}},
      {"percent and underscore are literal", path("*100%_done*"), {"r1"}},
      {"backslash is literal", path("*b\\c*"), {"r3"}},
      {"upper-case pattern", path("*REPORT.txt"), {"r0"}},
      {"whole path", path("/home/a/Report.TXT"), {"r0"}},
      {"anchored at the start", path("home/a/Report.TXT"), {}},
      {"anchored at the end", path("/home/a/Report"), {}},
      {"question mark is literal", path("/home/a/Report.TX?"), {}},
      {"last FilePath item counts", path("*last.log"), {"r5"}},
      {"earlier FilePath item does not", path("*first*"), {}},
      {"non-ASCII letters are not folded", path("*ÜNÏCODE.TXT"), {}},
      {"non-ASCII letters literal", path("*Ünïcode.TXT"), {"r7"}},
      {"path in raw bytes", path("/data/caf\xE9*"), {"r8"}},
      {"operation", {{}, "D", {}}, {"r1", "r2"}},
      {"unknown operation", {{}, "X", {}}, {}},
      {"since is inclusive", {{}, {}, "2026-01-07T08:00:00.000Z"}, {"r6", "r7", "r8"}},
      {"since after everything", {{}, {}, "2026-02-01T00:00:00.000Z"}, {}},
      {"path and operation", {"/home/*", "E", {}}, {"r3", "r6"}},
      {"path, operation and since", {"*.txt", "D", "2026-01-03T00:00:00.000Z"}, {"r2"}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Descriptions(Query(c.filter)), c.expected);
  }
}

// Who acted: by the user's name exactly, by the program's path as a
// pattern; a report without an actor, or without that part of it, matches
// neither.
TEST_F(SqliteSinkTest, FiltersByTheActorsUserAndProgram) {
  // The path and operation are the same for all four reports, so only the actor can make a filter
  // choose between them.
  auto report = [](const char* name, std::optional<Actor> actor) {
    StoredReport stored = MakeReport(name, {{"FilePath", "/home/a/f"}, {"OperationName", "A"}});
    stored.marks.actor = std::move(actor);
    return stored;
  };
  WriteAll({
      report("cp by alice", Actor{10, 1, 1000, "alice", "/usr/bin/cp", "cp a f"}),
      report("rm by bob", Actor{11, 1, 1001, "bob", "/usr/bin/rm", "rm f"}),
      report("no one known", std::nullopt),
      report("a pid alone", Actor{12, std::nullopt, std::nullopt, "", "", ""}),
  });
  // Parts that are not named keep their defaults and set no condition. The pattern "*" would match
  // even an empty text, so the report with just a pid shows that an unknown program is treated as
  // absent and not as an empty path.
  const std::vector<FilterCase> cases = {
      {"a user", ReportFilter{.user = "alice"}, {"cp by alice"}},
      {"a user, exactly", ReportFilter{.user = "ali"}, {}},
      {"a program", ReportFilter{.exePattern = "*/rm"}, {"rm by bob"}},
      {"any program", ReportFilter{.exePattern = "*"}, {"cp by alice", "rm by bob"}},
      {"user and program", ReportFilter{.user = "alice", .exePattern = "*/rm"}, {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Descriptions(Query(c.filter)), c.expected);
  }
  // Reads the reports back in the order of writing. No actor must stay no actor, and a pid alone
  // must come back with ppid and uid absent; a zero would be wrong, since uid 0 is root.
  const auto all = Query();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_FALSE(all[2].marks.actor);
  ASSERT_TRUE(all[3].marks.actor);
  EXPECT_EQ(all[3].marks.actor->pid, 12);
  EXPECT_FALSE(all[3].marks.actor->ppid);
  EXPECT_FALSE(all[3].marks.actor->uid);
}

// ---- Opening ----

TEST_F(SqliteSinkTest, ReopeningAppends) {
  // The second call opens a store that already has the current schema, so it must neither create
  // the tables again nor start the ids afresh. Three reports of three items make the nine counted
  // below.
  WriteAll({NumberedReport(0), NumberedReport(1)});
  WriteAll({NumberedReport(2)});
  EXPECT_EQ(Descriptions(Query()), (std::vector<std::string>{"report 0", "report 1", "report 2"}));
  RawDb db(m_path);
  EXPECT_EQ(db.Value("PRAGMA user_version"), "9");
  EXPECT_EQ(db.Count("SELECT count(*) FROM items"), 9);
}

// The first schema, as the first fomon made it.
constexpr const char* kSchemaVersion1 = R"sql(
CREATE TABLE reports (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, policy_id TEXT,
  category TEXT, description TEXT, policy_content TEXT, aux_text1 TEXT, rank TEXT, aux_text2 TEXT,
  aux_text3 TEXT, aux_text4 TEXT, aux_number1 INTEGER, type_code INTEGER, aux_number2 INTEGER,
  aux_text5 TEXT, param_version TEXT, account TEXT, account_id TEXT, org_id TEXT, org_name TEXT,
  user_name TEXT, user_id TEXT, auth_type TEXT, bsid TEXT, file_path TEXT, operation TEXT,
  check_time TEXT);
CREATE TABLE items (report_id INTEGER NOT NULL REFERENCES reports(id), position INTEGER NOT NULL,
  name TEXT, value TEXT, PRIMARY KEY (report_id, position));
CREATE INDEX reports_received_at ON reports(received_at);
CREATE INDEX reports_file_path ON reports(file_path);
INSERT INTO reports (id, received_at, description) VALUES (1, '2026-01-01T00:00:00.000Z', 'old');
INSERT INTO items VALUES (1, 0, 'FilePath', '/old.txt');
PRAGMA user_version = 1;
)sql";

// Version 2 as the fomon that introduced it made it: the first schema,
// migrated, then written to.
const std::string kSchemaVersion2 = std::string(kSchemaVersion1) + R"sql(
ALTER TABLE reports ADD COLUMN renamed_from TEXT;
ALTER TABLE reports ADD COLUMN renamed_to TEXT;
PRAGMA user_version = 2;
INSERT INTO reports VALUES (2, '2026-06-01T12:00:00.500Z', 'policy-7', 'FileOperation',
  'Datei geändert', '{"rules":[]}', 'aux one', 'high', 'aux two', 'aux three', 'aux four', -7,
  2147483647, -2147483648, 'aux five', '2.1', 'acme', 'acct-1', 'org-9', 'Acme Ltd', 'alice',
  'u-42', 'ldap', 'bsid-123', X'2F686F6D652F636166E92E747874', 'R', '12:00',
  '/home/alice/old.txt', X'2F686F6D652F636166E92E747874');
INSERT INTO items VALUES (2, 0, 'FilePath', '/home/alice/old.txt'),
  (2, 1, 'OperationName', 'R'), (2, 2, 'FilePath', X'2F686F6D652F636166E92E747874'),
  (2, 3, 'checktime', '12:00');
INSERT INTO reports (id, received_at, policy_id, description, aux_number1, type_code, aux_number2)
  VALUES (3, '2026-06-01T12:00:01.000Z', 'policy-1', 'bare', 1, 100, 0);
)sql";

// Version 3 as the fomon that introduced it made it: version 2, migrated,
// then written to with a report of the module's shape, whose items are rows.
const std::string kSchemaVersion3 = kSchemaVersion2 + R"sql(
CREATE TABLE items_v3 (report_id INTEGER NOT NULL REFERENCES reports(id),
  position INTEGER NOT NULL, name TEXT, value TEXT, PRIMARY KEY (report_id, position))
  WITHOUT ROWID;
INSERT INTO items_v3 (report_id, position, name, value)
  SELECT report_id, position, name, value FROM items ORDER BY report_id, position;
DROP TABLE items;
ALTER TABLE items_v3 RENAME TO items;
DROP INDEX IF EXISTS reports_file_path;
PRAGMA user_version = 3;
INSERT INTO reports (id, received_at, policy_id, description, aux_number1, type_code, aux_number2,
  file_path, operation, check_time)
  VALUES (4, '2026-09-01T08:00:00.000Z', 'policy-1', 'report 4', 1, 100, 0,
  '/home/alice/file4.txt', 'E', '2026-12-22 10:00:00');
INSERT INTO items VALUES (4, 0, 'checktime', '2026-12-22 10:00:00'),
  (4, 1, 'FilePath', '/home/alice/file4.txt'), (4, 2, 'OperationName', 'E');
)sql";

// Version 4 as the fomon that introduced it made it: version 3, migrated,
// then written to with a report whose items are the row's columns.
const std::string kSchemaVersion4 = kSchemaVersion3 + R"sql(
ALTER TABLE reports ADD COLUMN items_in_columns INTEGER;
ALTER TABLE items RENAME TO item_rows;
CREATE VIEW items (report_id, position, name, value) AS
  SELECT id, 0, 'checktime', check_time FROM reports WHERE items_in_columns = 1
  UNION ALL SELECT id, 1, 'FilePath', file_path FROM reports WHERE items_in_columns = 1
  UNION ALL SELECT id, 2, 'OperationName', operation FROM reports WHERE items_in_columns = 1
  UNION ALL SELECT report_id, position, name, value FROM item_rows;
PRAGMA user_version = 4;
INSERT INTO reports (id, received_at, policy_id, description, aux_number1, type_code, aux_number2,
  file_path, operation, check_time, items_in_columns)
  VALUES (5, '2026-11-01T08:00:00.000Z', 'policy-1', 'report 5', 1, 100, 0,
  '/home/alice/file5.txt', 'E', '2026-12-22 10:00:00', 1);
)sql";

// Version 5 as its fomon made it: the policy's fields in report_contexts.
const std::string kSchemaVersion5 = kSchemaVersion4 + R"sql(
CREATE TABLE report_contexts (
  id INTEGER PRIMARY KEY,
  policy_id TEXT, category TEXT, description TEXT, policy_content TEXT, aux_text1 TEXT,
  rank TEXT, aux_text2 TEXT, aux_text3 TEXT, aux_text4 TEXT, aux_number1 INTEGER,
  type_code INTEGER, aux_number2 INTEGER, aux_text5 TEXT, param_version TEXT, account TEXT,
  account_id TEXT, org_id TEXT, org_name TEXT, user_name TEXT, user_id TEXT, auth_type TEXT,
  bsid TEXT
);
ALTER TABLE reports RENAME TO report_rows;
ALTER TABLE report_rows ADD COLUMN context_id INTEGER REFERENCES report_contexts(id);
CREATE VIEW reports AS SELECT r.id AS id, r.received_at AS received_at,
  coalesce(c.policy_id, r.policy_id) AS policy_id, coalesce(c.category, r.category) AS category,
  coalesce(c.description, r.description) AS description,
  coalesce(c.policy_content, r.policy_content) AS policy_content,
  coalesce(c.aux_text1, r.aux_text1) AS aux_text1, coalesce(c.rank, r.rank) AS rank,
  coalesce(c.aux_text2, r.aux_text2) AS aux_text2, coalesce(c.aux_text3, r.aux_text3) AS aux_text3,
  coalesce(c.aux_text4, r.aux_text4) AS aux_text4,
  coalesce(c.aux_number1, r.aux_number1) AS aux_number1,
  coalesce(c.type_code, r.type_code) AS type_code,
  coalesce(c.aux_number2, r.aux_number2) AS aux_number2,
  coalesce(c.aux_text5, r.aux_text5) AS aux_text5,
  coalesce(c.param_version, r.param_version) AS param_version,
  coalesce(c.account, r.account) AS account, coalesce(c.account_id, r.account_id) AS account_id,
  coalesce(c.org_id, r.org_id) AS org_id, coalesce(c.org_name, r.org_name) AS org_name,
  coalesce(c.user_name, r.user_name) AS user_name, coalesce(c.user_id, r.user_id) AS user_id,
  coalesce(c.auth_type, r.auth_type) AS auth_type, coalesce(c.bsid, r.bsid) AS bsid,
  r.file_path AS file_path, r.operation AS operation, r.check_time AS check_time,
  r.renamed_from AS renamed_from, r.renamed_to AS renamed_to,
  r.items_in_columns AS items_in_columns, r.context_id AS context_id
FROM report_rows AS r LEFT JOIN report_contexts AS c ON c.id = r.context_id;
PRAGMA user_version = 5;
INSERT INTO report_contexts (id, policy_id, description, aux_number1, type_code, aux_number2)
  VALUES (1, 'policy-1', 'report 6', 1, 100, 0);
INSERT INTO report_rows (id, received_at, context_id, file_path, operation, check_time,
  items_in_columns)
  VALUES (6, '2026-12-01T08:00:00.000Z', 1, '/home/alice/file6.txt', 'E', '2026-12-22 10:00:00', 1);
)sql";

// Version 6 as its fomon made it: a report found at start.
const std::string kSchemaVersion6 = kSchemaVersion5 + R"sql(
ALTER TABLE report_rows ADD COLUMN detected TEXT;
ALTER TABLE report_rows ADD COLUMN since TEXT;
DROP VIEW reports;
CREATE VIEW reports AS SELECT r.id AS id, r.received_at AS received_at,
  coalesce(c.policy_id, r.policy_id) AS policy_id, coalesce(c.category, r.category) AS category,
  coalesce(c.description, r.description) AS description,
  coalesce(c.policy_content, r.policy_content) AS policy_content,
  coalesce(c.aux_text1, r.aux_text1) AS aux_text1, coalesce(c.rank, r.rank) AS rank,
  coalesce(c.aux_text2, r.aux_text2) AS aux_text2, coalesce(c.aux_text3, r.aux_text3) AS aux_text3,
  coalesce(c.aux_text4, r.aux_text4) AS aux_text4,
  coalesce(c.aux_number1, r.aux_number1) AS aux_number1,
  coalesce(c.type_code, r.type_code) AS type_code,
  coalesce(c.aux_number2, r.aux_number2) AS aux_number2,
  coalesce(c.aux_text5, r.aux_text5) AS aux_text5,
  coalesce(c.param_version, r.param_version) AS param_version,
  coalesce(c.account, r.account) AS account, coalesce(c.account_id, r.account_id) AS account_id,
  coalesce(c.org_id, r.org_id) AS org_id, coalesce(c.org_name, r.org_name) AS org_name,
  coalesce(c.user_name, r.user_name) AS user_name, coalesce(c.user_id, r.user_id) AS user_id,
  coalesce(c.auth_type, r.auth_type) AS auth_type, coalesce(c.bsid, r.bsid) AS bsid,
  r.file_path AS file_path, r.operation AS operation, r.check_time AS check_time,
  r.renamed_from AS renamed_from, r.renamed_to AS renamed_to,
  r.items_in_columns AS items_in_columns, r.context_id AS context_id,
  r.detected AS detected, r.since AS since
FROM report_rows AS r LEFT JOIN report_contexts AS c ON c.id = r.context_id;
PRAGMA user_version = 6;
INSERT INTO report_contexts (id, policy_id, description, aux_number1, type_code, aux_number2)
  VALUES (2, 'policy-1', 'report 7', 1, 100, 0);
INSERT INTO report_rows (id, received_at, context_id, file_path, operation, check_time,
  items_in_columns, detected, since)
  VALUES (7, '2026-12-23T08:00:00.000Z', 2, '/home/alice/file7.txt', 'E', '2026-12-22 10:00:00', 1,
  'start', '2026-12-23T07:00:00.000Z');
)sql";

// Version 7 as its fomon made it: a report with a hash.
const std::string kSchemaVersion7 = kSchemaVersion6 + R"sql(
ALTER TABLE report_rows ADD COLUMN sha256 TEXT;
ALTER TABLE report_rows ADD COLUMN hash_note TEXT;
DROP VIEW reports;
CREATE VIEW reports AS SELECT r.id AS id, r.received_at AS received_at,
  coalesce(c.policy_id, r.policy_id) AS policy_id, coalesce(c.category, r.category) AS category,
  coalesce(c.description, r.description) AS description,
  coalesce(c.policy_content, r.policy_content) AS policy_content,
  coalesce(c.aux_text1, r.aux_text1) AS aux_text1, coalesce(c.rank, r.rank) AS rank,
  coalesce(c.aux_text2, r.aux_text2) AS aux_text2, coalesce(c.aux_text3, r.aux_text3) AS aux_text3,
  coalesce(c.aux_text4, r.aux_text4) AS aux_text4,
  coalesce(c.aux_number1, r.aux_number1) AS aux_number1,
  coalesce(c.type_code, r.type_code) AS type_code,
  coalesce(c.aux_number2, r.aux_number2) AS aux_number2,
  coalesce(c.aux_text5, r.aux_text5) AS aux_text5,
  coalesce(c.param_version, r.param_version) AS param_version,
  coalesce(c.account, r.account) AS account, coalesce(c.account_id, r.account_id) AS account_id,
  coalesce(c.org_id, r.org_id) AS org_id, coalesce(c.org_name, r.org_name) AS org_name,
  coalesce(c.user_name, r.user_name) AS user_name, coalesce(c.user_id, r.user_id) AS user_id,
  coalesce(c.auth_type, r.auth_type) AS auth_type, coalesce(c.bsid, r.bsid) AS bsid,
  r.file_path AS file_path, r.operation AS operation, r.check_time AS check_time,
  r.renamed_from AS renamed_from, r.renamed_to AS renamed_to,
  r.items_in_columns AS items_in_columns, r.context_id AS context_id,
  r.detected AS detected, r.since AS since, r.sha256 AS sha256, r.hash_note AS hash_note
FROM report_rows AS r LEFT JOIN report_contexts AS c ON c.id = r.context_id;
PRAGMA user_version = 7;
INSERT INTO report_rows (id, received_at, context_id, file_path, operation, check_time,
  items_in_columns, sha256)
  VALUES (8, '2026-12-24T08:00:00.000Z', 2, '/home/alice/file8.txt', 'E', '2026-12-22 10:00:00', 1,
  'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
)sql";

// kSchemaVersion1's row, which leaves the policy and the numbers NULL.
StoredReport OldReport() {
  // Policy and numbers have to be cleared by hand: MakeReport sets a policy, and the record's
  // numbers are not zero by default. A NULL in the store is expected back as an empty text or as
  // zero.
  StoredReport old = MakeReport("old", {{"FilePath", "/old.txt"}}, "2026-01-01T00:00:00.000Z");
  old.policyId.clear();
  old.report.auxNumber1 = old.report.typeCode = old.report.auxNumber2 = 0;
  return old;
}

// What kSchemaVersion2's rows hold.
std::vector<StoredReport> Version2Reports() {
  // Every field set, as FullReport, with the texts and items the v2 rows hold.
  StoredReport full = FullReport();
  // The second row is the full report with what the script stores differently: its time, the
  // policy's content, its items and the rename. All that is not changed here must be equal in
  // FullReport and in the script.
  full.receivedAt = "2026-06-01T12:00:00.500Z";
  full.report.description = "Datei geändert";
  full.report.policyContent = R"({"rules":[]})";
  full.report.items.clear();
  for (const auto& [name, value] : Items{{"FilePath", "/home/alice/old.txt"},
                                         {"OperationName", "R"},
                                         {"FilePath", "/home/caf\xE9.txt"},
                                         {"checktime", "12:00"}})
    full.report.items.emplace_back(name, value);
  // Only the two rename paths existed in this version; the marks after them stay empty and the
  // actor absent. The new path is a blob in the script, so it must come back as raw bytes.
  full.marks = {"/home/alice/old.txt", "/home/caf\xE9.txt", "", ""};
  // The third report relies on the record's default numbers being those the script inserts: 1, 100
  // and 0.
  return {OldReport(), full, MakeReport("bare", {}, "2026-06-01T12:00:01.000Z")};
}

std::vector<StoredReport> Version3Reports() {
  // Each of these functions adds one report to the list of the version before, just as each script
  // extends the one before it. The list is in the order of the rows' ids.
  std::vector<StoredReport> reports = Version2Reports();
  // Has the module's shape, but this version stored it as item rows. It must read like report 5 of
  // the next version, whose items are in columns.
  reports.push_back(NumberedReport(4));
  reports.back().receivedAt = "2026-09-01T08:00:00.000Z";
  return reports;
}

std::vector<StoredReport> Version4Reports() {
  // The added report is the first with its items in the row's columns, marked by items_in_columns
  // = 1.
  std::vector<StoredReport> reports = Version3Reports();
  reports.push_back(NumberedReport(5));
  reports.back().receivedAt = "2026-11-01T08:00:00.000Z";
  return reports;
}

std::vector<StoredReport> Version5Reports() {
  // From here on the added reports have their policy fields in report_contexts, while the older
  // rows go on holding their own.
  std::vector<StoredReport> reports = Version4Reports();
  reports.push_back(NumberedReport(6));
  reports.back().receivedAt = "2026-12-01T08:00:00.000Z";
  return reports;
}

std::vector<StoredReport> Version6Reports() {
  // Adds the first report with the two marks about how it was found, so they must be read from the
  // columns this version introduced.
  std::vector<StoredReport> reports = Version5Reports();
  reports.push_back(NumberedReport(7));
  reports.back().receivedAt = "2026-12-23T08:00:00.000Z";
  reports.back().marks.detected = "start";
  reports.back().marks.since = "2026-12-23T07:00:00.000Z";
  return reports;
}

std::vector<StoredReport> Version7Reports() {
  std::vector<StoredReport> reports = Version6Reports();
  reports.push_back(NumberedReport(8));
  reports.back().report.description = "report 7";  // the context of report 7's row
  reports.back().receivedAt = "2026-12-24T08:00:00.000Z";
  // This row has a hash and no note; the note is NULL in the store and is expected back empty.
  reports.back().marks.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  return reports;
}

struct OldStoreCase {
  const char* label;
  // Run as a whole on an empty file, so it has to build the schema, fill it and set user_version
  // itself.
  std::string script;
  std::string version;
  std::vector<StoredReport> reports;  // what its rows hold
};

// An older store is read as it is; written, it is migrated to the current
// schema and keeps every report, whole.
TEST_F(SqliteSinkTest, AnOlderStoreIsReadAsItIsAndMigratedWhenWritten) {
  // One case for each step of the migration, because a store may enter the chain at any of them.
  // The case without the path index shows that the step which drops it also works when it is
  // already gone.
  const std::vector<OldStoreCase> cases = {
      {"version 1", kSchemaVersion1, "1", {OldReport()}},
      {"version 2", kSchemaVersion2, "2", Version2Reports()},
      {"version 2 whose path index someone dropped",
       kSchemaVersion2 + "DROP INDEX reports_file_path;", "2", Version2Reports()},
      {"version 3", kSchemaVersion3, "3", Version3Reports()},
      {"version 4", kSchemaVersion4, "4", Version4Reports()},
      {"version 5", kSchemaVersion5, "5", Version5Reports()},
      {"version 6", kSchemaVersion6, "6", Version6Reports()},
      {"version 7", kSchemaVersion7, "7", Version7Reports()},
  };
  // Includes typeof, so a migration that turned a blob into text with the same bytes would be
  // noticed.
  const char* kItems =
      "SELECT report_id, position, typeof(value), name, value FROM items "
      "ORDER BY report_id, position";
  // Written after the migration: items in rows, and items in the row's columns.
  const std::vector<StoredReport> kNew = {FullReport(), NumberedReport(7)};
  for (const OldStoreCase& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases use the same path, so each has to begin without the store the last one left.
    fs::remove_all(m_dir);
    // SQLite creates a missing file but not missing directories.
    fs::create_directories(fs::path(m_path).parent_path());
    RawDb(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).Script(c.script.c_str());
    // Taken before anything of the code under test touches the file, to compare with after the
    // migration.
    const auto oldItems = RawDb(m_path).Rows(kItems);

    // The query has to cope with columns, tables and views that this version of the store does not
    // have yet.
    auto reports = Query();
    ASSERT_EQ(reports.size(), c.reports.size());
    for (size_t i = 0; i < reports.size(); ++i) ExpectSameReport(reports[i], c.reports[i]);
    EXPECT_EQ(RawDb(m_path).Value("PRAGMA user_version"), c.version) << "a query never writes";
    // The filter asks for the user who acted. The policy's own user name is "alice" in some of
    // these rows and must not be taken for it, and the missing column must give an empty result
    // rather than an error.
    EXPECT_EQ(Query(ReportFilter{.user = "alice"}).size(), 0u) << "a store from before actors";

    // Opening the store for writing is what migrates it; the reports that follow go into the
    // current schema.
    WriteAll(kNew);
    {
      RawDb db(m_path);
      EXPECT_EQ(db.Value("PRAGMA user_version"), "9");
      EXPECT_EQ(db.Value("SELECT wr FROM pragma_table_list('item_rows')"), "1");
      // The index on the path belonged to the first schemas and must be gone, while the one on the
      // time has to survive the renaming of its table.
      EXPECT_EQ(db.Value("SELECT group_concat(name) FROM pragma_index_list('report_rows') "
                         "WHERE origin = 'c'"),
                "reports_received_at");
      EXPECT_EQ(db.Rows("SELECT name FROM pragma_table_info('reports')"), ReportsViewColumns())
          << "the columns the table had";
      EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(db.Rows("PRAGMA foreign_key_check").size(), 0u);
      // Lists all that the schema holds, so a helper table left over from a migration step would
      // show. Entries without SQL are indexes SQLite made by itself and are left out. The inner
      // query sorts first, which gives group_concat its order.
      EXPECT_EQ(
          db.Value("SELECT group_concat(name) FROM (SELECT name FROM sqlite_schema "
                   "WHERE sql IS NOT NULL ORDER BY name)"),
          "forward_cursors,item_rows,items,report_contexts,report_rows,reports,reports_received_at,"
          "store_identity");
      // The old rows' fields through the view, as the table gave them.
      std::vector<std::vector<std::string>> descriptions;
      // The old descriptions come from the row or from its context, depending on the version that
      // wrote them; the view has to give the same answer for both.
      for (const StoredReport& old : c.reports) descriptions.push_back({old.report.description});
      for (const StoredReport& added : kNew) descriptions.push_back({added.report.description});
      EXPECT_EQ(db.Rows("SELECT description FROM reports ORDER BY id"), descriptions);
      auto items = db.Rows(kItems);
      ASSERT_EQ(items.size(),
                oldItems.size() + kNew[0].report.items.size() + kNew[1].report.items.size());
      // The new reports have higher ids, so their items are at the end and can be cut off. For
      // version 1 that is one old item plus three and three new ones, seven in all, cut back to
      // one.
      items.resize(oldItems.size());
      EXPECT_EQ(items, oldItems) << "the old items, byte for byte";
    }
    reports = Query();
    ASSERT_EQ(reports.size(), c.reports.size() + kNew.size());
    for (size_t i = 0; i < c.reports.size(); ++i) ExpectSameReport(reports[i], c.reports[i]);
    // The new reports come last although, in the version 6 and 7 stores, some old ones have a
    // later receivedAt: results are in the order in which reports were stored, not sorted by that
    // time.
    ExpectSameReport(reports[c.reports.size()], kNew[0]);
    ExpectSameReport(reports[c.reports.size() + 1], kNew[1]);
  }
}

TEST_F(SqliteSinkTest, RefusesAStoreFromANewerFomon) {
  fs::create_directories(fs::path(m_path).parent_path());
  // A file with nothing but a version number one above the current one. The number alone must be
  // enough for a refusal, as the schema behind it cannot be known.
  RawDb(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).Exec("PRAGMA user_version = 10");

  std::string error;
  EXPECT_EQ(SqliteSink::Open(m_path, &error), nullptr);
  EXPECT_TRUE(Contains(error, m_path)) << error;
  EXPECT_TRUE(Contains(error, "written by a newer fomon (schema 10, this one knows 9)")) << error;

  error.clear();
  EXPECT_FALSE(QueryReports(m_path, {}, &error).has_value());
  EXPECT_TRUE(Contains(error, "(schema 10, this one knows 9)")) << error;

  // The refusal must come before any change: the version is not set back and no table has been
  // created.
  RawDb db(m_path);
  EXPECT_EQ(db.Value("PRAGMA user_version"), "10");
  EXPECT_EQ(db.Count("SELECT count(*) FROM sqlite_schema"), 0);
}

TEST_F(SqliteSinkTest, RefusesFilesThatAreNotReportStores) {
  fs::create_directories(fs::path(m_path).parent_path());
  {
    SCOPED_TRACE("another program's database");
    // Its user_version is 0, the same as that of a new empty file. What tells them apart is that
    // this one already has a table of its own.
    RawDb(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
        .Exec("CREATE TABLE notes (body TEXT)");
    std::string error;
    EXPECT_EQ(SqliteSink::Open(m_path, &error), nullptr);
    EXPECT_TRUE(Contains(error, m_path)) << error;
    RawDb db(m_path);
    EXPECT_EQ(db.Value("SELECT group_concat(name) FROM sqlite_schema"), "notes");
    EXPECT_EQ(db.Value("PRAGMA user_version"), "0");
  }
  {
    SCOPED_TRACE("not a database");
    fs::remove(m_path);
    const std::string text = "these are notes, not a database, and must stay as they are\n";
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // sink looks at it.
    std::ofstream(m_path) << text;
    std::string error;
    EXPECT_EQ(SqliteSink::Open(m_path, &error), nullptr);
    EXPECT_TRUE(Contains(error, m_path)) << error;
    std::ifstream in(m_path);
    // Read back whole and compared, since a file given by mistake must not lose or gain a byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    error.clear();
    EXPECT_FALSE(QueryReports(m_path, {}, &error).has_value());
    EXPECT_TRUE(Contains(error, m_path)) << error;
  }
}

// Asking must not create: opening a database in SQLite's default mode would leave an empty file at
// the path, and the next query would then find a store with no reports.
TEST_F(SqliteSinkTest, QueryingAMissingStoreIsAnError) {
  std::string error;
  EXPECT_FALSE(QueryReports(m_path, {}, &error).has_value());
  EXPECT_EQ(error, "no report store at " + m_path);
  EXPECT_FALSE(fs::exists(m_path));
}

// ---- Queue, batching, durability ----

TEST_F(SqliteSinkTest, FlushMakesEverythingVisibleToAnotherConnection) {
  auto sink = OpenSink();
  ASSERT_NE(sink, nullptr);
  // Fifty separate calls, which the sink may gather into fewer commits. After Flush returns, all
  // fifty must be in the file, whatever the grouping, with three items each.
  for (int i = 0; i < 50; ++i) sink->Write({NumberedReport(i)});
  sink->Flush();
  // The sink stays open: the rows must be committed, not merely closed into the file.
  RawDb db(m_path);
  EXPECT_EQ(db.Count("SELECT count(*) FROM reports"), 50);
  EXPECT_EQ(db.Count("SELECT count(*) FROM items"), 150);
  EXPECT_EQ(db.Value("SELECT description FROM reports ORDER BY id DESC LIMIT 1"), "report 49");
}

// Reports gather before a commit, but none waits for more to come: a lone
// one is committed within a bound, with no Flush and nothing after it.
TEST_F(SqliteSinkTest, ALoneReportIsCommittedWithoutMoreReportsOrAFlush) {
  auto sink = OpenSink();
  ASSERT_NE(sink, nullptr);
  // Opens a new connection for each look, so it sees what is committed and nothing else. Waits up
  // to five seconds for the count to be exact.
  const auto committed = [&](int count) {
    return testfiles::WaitFor(
        [&] { return RawDb(m_path).Count("SELECT count(*) FROM reports") == count; },
        std::chrono::seconds(5));
  };
  sink->Write({NumberedReport(0)});
  EXPECT_TRUE(committed(1));
  // The second report comes after the writer has been idle, so the time limit must also work after
  // the first commit and not just from the opening.
  sink->Write({NumberedReport(1)});
  EXPECT_TRUE(committed(2));
}

// No Flush here: leaving the block destroys the sink, and that alone has to commit all 300 reports
// before the count is taken.
TEST_F(SqliteSinkTest, DestructionCommitsWhatIsQueued) {
  {
    auto sink = OpenSink();
    ASSERT_NE(sink, nullptr);
    for (int i = 0; i < 300; ++i) sink->Write({NumberedReport(i)});
  }
  RawDb db(m_path);
  EXPECT_EQ(db.Count("SELECT count(*) FROM reports"), 300);
  EXPECT_EQ(db.Count("SELECT count(*) FROM items"), 900);
}

TEST_F(SqliteSinkTest, WritersBlockedOnAFullQueueAllLand) {
  // Room for two reports and four writers make Write wait for space again and again; each waiting
  // thread must be woken, and none of its reports may be dropped.
  auto sink = OpenSink(2);
  ASSERT_NE(sink, nullptr);
  constexpr int kThreads = 4;
  constexpr int kWritesPerThread = 50;
  std::set<std::string> expected;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The batches are built here, before the thread starts. The set of expected descriptions is
    // thus touched by this thread alone and needs no lock.
    std::vector<std::vector<StoredReport>> writes;
    for (int w = 0; w < kWritesPerThread; ++w) {
      // Batches of 1 to 3: larger than the queue, so Write must also split them.
      auto& batch = writes.emplace_back();
      for (int k = 0; k <= w % 3; ++k) {
        // No number occurs twice: k stays below 10 and w * 10 + k below 1000. Thread 3's last
        // batch, w = 49, holds 3490 and 3491. Each thread writes 99 reports, which makes 396 in
        // all.
        batch.push_back(NumberedReport(t * 1000 + w * 10 + k));
        expected.insert(batch.back().report.description);
      }
    }
    // The lambda refers to the sink, which is safe to do because all threads are joined before it
    // goes out of scope; the batches are moved into it.
    writers.emplace_back([&sink, writes = std::move(writes)] {
      for (const auto& batch : writes) sink->Write(batch);
    });
  }
  sink->Flush();  // concurrently with the writers: must simply return
  for (auto& writer : writers) writer.join();
  // The earlier Flush could only cover what was queued by then. This one follows the joins and so
  // covers all the reports.
  sink->Flush();

  const auto reports = Query();
  const auto descriptions = Descriptions(reports);
  EXPECT_EQ(descriptions.size(), expected.size());  // nothing twice
  // The set finds what is missing or foreign, the size above finds what is there twice; neither
  // check would do alone.
  EXPECT_EQ(std::set<std::string>(descriptions.begin(), descriptions.end()), expected);
  for (const StoredReport& stored : reports) EXPECT_EQ(stored.report.items.size(), 3u);
}

TEST_F(SqliteSinkTest, ReadersSeeOnlyWholeReportsWhileItWrites) {
  constexpr int kTotal = 400;
  auto sink = OpenSink();
  ASSERT_NE(sink, nullptr);
  std::thread writer([&] {
    for (int i = 0; i < kTotal; i += 4) {
      sink->Write(
          {NumberedReport(i), NumberedReport(i + 1), NumberedReport(i + 2), NumberedReport(i + 3)});
    }
    sink->Flush();
  });
  // A writer that got stuck ends as a failure of the last check, not as an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t seen = 0;
  while (seen < kTotal && std::chrono::steady_clock::now() < deadline) {
    std::string error;
    auto reports = QueryReports(m_path, {}, &error);
    if (!reports) continue;  // the writer may not have created the file yet
    // A later query may see more but not less, as nothing that was committed disappears.
    ASSERT_GE(reports->size(), seen);
    seen = reports->size();
    for (size_t i = 0; i < reports->size(); ++i) {
      // What a reader sees is always an unbroken run from report 0, each with its three items. A
      // gap, another order or a report whose items were not yet there would mean that it saw part
      // of a transaction.
      ASSERT_EQ((*reports)[i].report.description, "report " + std::to_string(i));
      ASSERT_EQ((*reports)[i].report.items.size(), 3u);
    }
  }
  writer.join();
  EXPECT_EQ(seen, static_cast<size_t>(kTotal));
}

using testing_support::SaidLines;

TEST_F(SqliteSinkTest, FailedCommitIsRetriedThenReportedAndTheSinkCarriesOn) {
  // Collects the lines the sink reports. It is declared before the sink and so is destroyed after
  // it, since the sink may still have something to say while it closes.
  SaidLines said;
  std::string openError;
  auto sink = SqliteSink::Open(m_path, &openError, 10000, said.Options());
  ASSERT_NE(sink, nullptr) << openError;
  {
    RawDb admin(m_path, SQLITE_OPEN_READWRITE);
    admin.Exec(
        // Fails the second report's fields: the first's and its row are in by then.
        "CREATE TRIGGER refuse BEFORE INSERT ON report_contexts WHEN NEW.description = "
        "'report 1' BEGIN SELECT RAISE(ABORT, 'store refuses reports'); END");
  }
  ::testing::internal::CaptureStderr();
  // Report 0 is stored without trouble, then the trigger stops report 1. Both are in one
  // transaction, so both are lost, and the message below has to count two.
  sink->Write({NumberedReport(0), NumberedReport(1)});
  sink->Flush();  // returns although the batch was given up
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "not in the log";
  // The message has to say which store, SQLite's own reason and how many reports, which is what
  // someone needs to judge the loss.
  const std::string log = said.Text();
  EXPECT_TRUE(Contains(log, m_path)) << log;
  EXPECT_TRUE(Contains(log, "store refuses reports")) << log;
  EXPECT_TRUE(Contains(log, "2 report(s) lost")) << log;

  RawDb db(m_path, SQLITE_OPEN_READWRITE);
  // Nothing half-written, nothing written twice by the retries.
  EXPECT_EQ(db.Count("SELECT count(*) FROM reports"), 0);
  EXPECT_EQ(db.Count("SELECT count(*) FROM items"), 0);

  // The context added for report 0 must have been rolled back too, not just its row.
  EXPECT_EQ(db.Count("SELECT count(*) FROM report_contexts"), 0);

  db.Exec("DROP TRIGGER refuse");
  // Report 0's fields again: what the failed batch added is gone with it.
  sink->Write({NumberedReport(0), NumberedReport(2)});
  sink->Flush();
  // Report 0 is accepted this time. Had the sink kept the id of the context that was rolled back,
  // the new row would name one that does not exist, and its description would be missing here.
  EXPECT_EQ(Descriptions(Query()), (std::vector<std::string>{"report 0", "report 2"}));
}

// Another connection holds the write lock all along: the stop gives up after
// its limit (5000 reports took two minutes), and says what it could not store.
TEST_F(SqliteSinkTest, AStopWhileAnotherConnectionHoldsTheLockIsBoundedAndCounted) {
  SaidLines said;
  std::string openError;
  auto sink = SqliteSink::Open(m_path, &openError, 10000, said.Options());
  ASSERT_NE(sink, nullptr) << openError;
  RawDb holder(m_path, SQLITE_OPEN_READWRITE);
  // Keeps all other writers out until the rollback below, so each attempt of the sink to commit
  // finds the database locked.
  holder.Exec("BEGIN EXCLUSIVE");
  // The 5000 reports fit into the queue's 10000 places, so Write does not block here and the only
  // thing that can wait is the stop.
  for (int i = 0; i < 5000; i += 5) {
    sink->Write({NumberedReport(i), NumberedReport(i + 1), NumberedReport(i + 2),
                 NumberedReport(i + 3), NumberedReport(i + 4)});
  }
  std::atomic<bool> stopped{false};
  // The sink is destroyed on a second thread, so that this one can watch the clock and report a
  // stop that takes too long.
  std::thread stop([&] {
    sink.reset();
    stopped = true;
  });
  // Ten seconds above the sink's own limit, to allow for a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + SqliteSink::kStopLimit + 10s;
  while (!stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped) << "the stop waits for the lock";
  stop.join();
  holder.Exec("ROLLBACK");
  // The count must cover both the batch being tried and all that was still in the queue. The lock
  // is released only after the stop has ended, so not one report can have been stored, and the
  // store below must agree with the message.
  EXPECT_TRUE(
      Contains(said.Text(), "stopping: 5000 report(s) could not be stored (database is locked)"))
      << said.Text();
  RawDb db(m_path);
  EXPECT_EQ(db.Count("SELECT count(*) FROM reports"), 0);
}

#if !defined(_WIN32)  // the agent killed is a forked copy
TEST_F(SqliteSinkTest, KilledAgentLeavesEveryCommittedBatchWhole) {
  constexpr int kFlushed = 40;
  // Forked before any sink exists, because an SQLite connection and the sink's thread must not be
  // carried into a child process.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::string error;
    auto sink = SqliteSink::Open(m_path, &error);
    // The child uses _exit and no gtest checks, as it is a copy of the whole test program and must
    // not run its exit handlers. Code 2 means that the store did not open; 3 would mean that the
    // kill had no effect.
    if (!sink) _exit(2);
    for (int i = 0; i < kFlushed; ++i) sink->Write({NumberedReport(i)});
    sink->Flush();
    // Still being committed when the kill lands.
    for (int i = kFlushed; i < 400; i += 5) {
      sink->Write({NumberedReport(i), NumberedReport(i + 1), NumberedReport(i + 2),
                   NumberedReport(i + 3), NumberedReport(i + 4)});
    }
    // SIGKILL cannot be caught, so no destructor runs and nothing gets the chance to commit the
    // rest.
    kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Makes sure that the child died by the kill and not earlier, for else the checks below would
  // examine something other than a crash.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  {
    // Opened for writing because the first connection after a crash has to recover the journal the
    // dead process left behind.
    RawDb db(m_path, SQLITE_OPEN_READWRITE);
    EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
  }
  const auto reports = Query();
  // The first 40 were flushed and must be there. How many of the later ones made it is a matter of
  // timing, so only a lower bound is fixed, but those present must follow without a gap and with
  // all their items.
  ASSERT_GE(reports.size(), static_cast<size_t>(kFlushed));
  for (size_t i = 0; i < reports.size(); ++i) {
    ASSERT_EQ(reports[i].report.description, "report " + std::to_string(i));
    ASSERT_EQ(reports[i].report.items.size(), 3u) << "report " << i;
  }
  // The same store takes further reports after the crash.
  WriteAll({NumberedReport(1000)});
  EXPECT_EQ(Query().size(), reports.size() + 1);
}
#endif

}  // namespace
