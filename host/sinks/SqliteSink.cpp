// The SQLite report store. Callers only queue copies; one writer thread owns
// the connection and commits whatever has piled up as one transaction, so a
// burst of reports costs one commit instead of one per report, and the event
// thread never waits on the disk unless the queue is full. A checkpointer
// thread with a connection of its own copies the write-ahead log into the
// database and syncs it, so the writer does not wait for that either.
#include "host/sinks/SqliteSink.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "storage/SqliteCalls.h"

namespace {

using namespace std::chrono_literals;
using storage::BindOptional;
using storage::BindString;
using storage::ColumnString;
using storage::Db;
using storage::Prepare;
using storage::QueryInt;
using storage::RunScript;
using storage::Stmt;

constexpr int kSchemaVersion = 9;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::chrono::milliseconds kBusyTimeout{kBusyTimeoutMs};
// The checkpointer starts a pass once the log holds this many pages (SQLite's
// own automatic checkpoint starts at the same length).
constexpr int kCheckpointPages = 1000;
// The log starts over only when a writer begins after a pass copied all of
// it: past this length (64 MB at 4 KB pages) the writer waits for one more
// pass before its next batch, so a long burst cannot grow the log without end.
constexpr int kMostLogPages = 16000;
// A burst's batch buffers are let go of once it is over (see kRest): an
// agent at rest keeps little memory.
constexpr size_t kKeptBatchBytes = 1 << 20;
// A batch this large fills the page cache; once no report has come for
// kRest after it, the cache is emptied too. Not at once: under a steady
// load each batch would then read its pages back.
constexpr size_t kBurst = 4000;
constexpr auto kRest = 1s;
// The writer lets a batch gather this long, or until kBurst reports wait:
// one transaction then writes its pages once for many reports, where a
// commit per report would write them all again for each.
constexpr auto kGather = 50ms;
// A failed commit (disk full, a lock held past the busy timeout) is retried
// after each of these pauses before the batch is given up.
constexpr std::chrono::milliseconds kRetryDelays[] = {10ms, 50ms, 250ms};

// Version 1; a new store is made with it and then migrated like an old one.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE reports (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  policy_id TEXT,
  category TEXT,
  description TEXT,
  policy_content TEXT,
  aux_text1 TEXT,
  rank TEXT,
  aux_text2 TEXT,
  aux_text3 TEXT,
  aux_text4 TEXT,
  aux_number1 INTEGER,
  type_code INTEGER,
  aux_number2 INTEGER,
  aux_text5 TEXT,
  param_version TEXT,
  account TEXT,
  account_id TEXT,
  org_id TEXT,
  org_name TEXT,
  user_name TEXT,
  user_id TEXT,
  auth_type TEXT,
  bsid TEXT,
  file_path TEXT,
  operation TEXT,
  check_time TEXT
);
CREATE TABLE items (
  report_id INTEGER NOT NULL REFERENCES reports(id),
  position INTEGER NOT NULL,
  name TEXT,
  value TEXT,
  PRIMARY KEY (report_id, position)
);
CREATE INDEX reports_received_at ON reports(received_at);
CREATE INDEX reports_file_path ON reports(file_path);
PRAGMA user_version = 1;
)sql";

// kMigrations[v - 1] takes a store from version v to v + 1; each ends by
// setting the version it reaches, the last one kSchemaVersion.
constexpr const char* kMigrations[] = {
    // 2: what the host attaches to a report: the other path of a rename.
    R"sql(
ALTER TABLE reports ADD COLUMN renamed_from TEXT;
ALTER TABLE reports ADD COLUMN renamed_to TEXT;
PRAGMA user_version = 2;
)sql",
    // 3: items keyed by (report_id, position) alone, without a rowid: one
    // b-tree insert per item instead of two (the rowid table and its key's
    // index). The rows are copied over in the migration's transaction.
    // The file_path index goes: no query can use it (paths are matched with
    // LIKE on a CAST), and each report paid an insert at a random place in it.
    R"sql(
CREATE TABLE items_v3 (
  report_id INTEGER NOT NULL REFERENCES reports(id),
  position INTEGER NOT NULL,
  name TEXT,
  value TEXT,
  PRIMARY KEY (report_id, position)
) WITHOUT ROWID;
INSERT INTO items_v3 (report_id, position, name, value)
  SELECT report_id, position, name, value FROM items ORDER BY report_id, position;
DROP TABLE items;
ALTER TABLE items_v3 RENAME TO items;
DROP INDEX IF EXISTS reports_file_path;
PRAGMA user_version = 3;
)sql",
    // 4: a report whose items are the module's three, in its order, keeps
    // them in its row alone (check_time, file_path, operation, which copy
    // them anyway): two b-tree inserts per report instead of five, and a
    // quarter fewer bytes. The others keep theirs in item_rows; `items` is
    // now a view of both, with the columns and values the table had. The
    // reports stored before keep their item rows (items_in_columns NULL).
    R"sql(
ALTER TABLE reports ADD COLUMN items_in_columns INTEGER;
ALTER TABLE items RENAME TO item_rows;
CREATE VIEW items (report_id, position, name, value) AS
  SELECT id, 0, 'checktime', check_time FROM reports WHERE items_in_columns = 1
  UNION ALL SELECT id, 1, 'FilePath', file_path FROM reports WHERE items_in_columns = 1
  UNION ALL SELECT id, 2, 'OperationName', operation FROM reports WHERE items_in_columns = 1
  UNION ALL SELECT report_id, position, name, value FROM item_rows;
PRAGMA user_version = 4;
)sql",
    // 5: the policy's fields, the same in nearly every report, are a row of
    // report_contexts that each report names: a report takes about 170
    // bytes instead of 450, and the writer binds 9 values instead of 30.
    // `reports` is now a view with the columns the table had; the rows
    // stored before keep their fields (context_id NULL) and the view reads
    // them from there.
    R"sql(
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
)sql",
    // 6: what else the host attaches: where the component found the
    // operation ("start": as the agent started, comparing the trees with
    // their record) and since when it may have happened.
    R"sql(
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
)sql",
    // 7: an added or modified file's content hash, where the agent hashes
    // (SHA-256 in hexadecimal), or why it has none.
    R"sql(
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
)sql",
    // 8: who did it, where the watcher knows: the process, its parent,
    // its real user (number and name), its program and arguments; and the
    // file a copy copies.
    R"sql(
ALTER TABLE report_rows ADD COLUMN actor_pid INTEGER;
ALTER TABLE report_rows ADD COLUMN actor_ppid INTEGER;
ALTER TABLE report_rows ADD COLUMN actor_uid INTEGER;
ALTER TABLE report_rows ADD COLUMN actor_user TEXT;
ALTER TABLE report_rows ADD COLUMN actor_exe TEXT;
ALTER TABLE report_rows ADD COLUMN actor_cmdline TEXT;
ALTER TABLE report_rows ADD COLUMN copied_from TEXT;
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
  r.detected AS detected, r.since AS since, r.sha256 AS sha256, r.hash_note AS hash_note,
  r.actor_pid AS actor_pid, r.actor_ppid AS actor_ppid, r.actor_uid AS actor_uid,
  r.actor_user AS actor_user, r.actor_exe AS actor_exe, r.actor_cmdline AS actor_cmdline,
  r.copied_from AS copied_from
FROM report_rows AS r LEFT JOIN report_contexts AS c ON c.id = r.context_id;
PRAGMA user_version = 8;
)sql",
    // 9: the store is the forwarder's queue: how far each collector has
    // acknowledged it, and a random name of the store, so that a collector
    // can tell its reports from those of any other store.
    R"sql(
CREATE TABLE forward_cursors (
  destination TEXT PRIMARY KEY,
  last_id INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE store_identity (uid TEXT NOT NULL);
INSERT INTO store_identity (uid) VALUES (lower(hex(randomblob(16))));
PRAGMA user_version = 9;
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion - 1);

// Many rows per statement: each step costs SQLite a statement's set-up and
// its cursors, so one step for many reports costs a fraction of one each.
// The ids are given, counting on from the largest, as SQLite would.
constexpr int kReportsPerInsert = 32;
constexpr int kItemsPerInsert = 96;
constexpr int kReportColumns = 20;

// The policy's fields of a report, in record order: the columns of
// report_contexts, and the row's own columns in a store before version 5.
constexpr const char* kContextColumns[] = {
    "policy_id",  "category",    "description", "policy_content", "aux_text1",
    "rank",       "aux_text2",   "aux_text3",   "aux_text4",      "aux_number1",
    "type_code",  "aux_number2", "aux_text5",   "param_version",  "account",
    "account_id", "org_id",      "org_name",    "user_name",      "user_id",
    "auth_type",  "bsid"};
static_assert(std::size(kContextColumns) == kSharedTexts + 3);  // and the three numbers

std::string InsertReportsSql(int rows) {
  std::string sql = R"sql(
INSERT INTO report_rows (id, received_at, context_id, file_path, operation, check_time,
                         renamed_from, renamed_to, items_in_columns, detected, since, sha256,
                         hash_note, actor_pid, actor_ppid, actor_uid, actor_user, actor_exe,
                         actor_cmdline, copied_from)
VALUES )sql";
  for (int row = 0; row < rows; ++row) {
    sql += row == 0 ? "(?" : ",(?";
    for (int column = 1; column < kReportColumns; ++column) sql += ",?";
    sql += ')';
  }
  return sql;
}

// A context with exactly these fields (IS: a BLOB equals only a BLOB, as
// they were bound alike).
std::string FindContextSql() {
  std::string sql = "SELECT id FROM report_contexts WHERE ";
  for (size_t i = 0; i < std::size(kContextColumns); ++i)
    sql += std::string(i == 0 ? "" : " AND ") + kContextColumns[i] + " IS ?";
  return sql + " LIMIT 1";
}

std::string InsertContextSql() {
  std::string sql = "INSERT INTO report_contexts (";
  for (size_t i = 0; i < std::size(kContextColumns); ++i)
    sql += std::string(i == 0 ? "" : ", ") + kContextColumns[i];
  sql += ") VALUES (?";
  for (size_t i = 1; i < std::size(kContextColumns); ++i) sql += ",?";
  return sql + ")";
}

std::string InsertItemsSql(int rows) {
  std::string sql = "INSERT INTO item_rows (report_id, position, name, value) VALUES ";
  for (int row = 0; row < rows; ++row) sql += row == 0 ? "(?,?,?,?)" : ",(?,?,?,?)";
  return sql;
}

constexpr const char* kNextReportId = "SELECT coalesce(max(id), 0) + 1 FROM report_rows";

// The column order QueryReports relies on: the record, the marks (NULL in a
// store of version 1, which has none), whether the items are the row's
// columns and those columns (NULL before version 4), the item rows last, so
// a report without any (LEFT JOIN gives NULLs) is recognised by a NULL
// position. Not through the views: SQLite materialises a compound view on
// the right of a join, the whole of it for every query.
std::string SelectReportsSql(int version) {
  std::string sql = "SELECT r.id, r.received_at";
  // From version 5 the policy's fields are the context's, or the row's own
  // in the rows stored before.
  for (const char* column : kContextColumns)
    sql += version >= 5 ? std::string(", coalesce(c.") + column + ", r." + column + ")"
                        : std::string(", r.") + column;
  sql += version >= 2 ? ", r.renamed_from, r.renamed_to" : ", NULL, NULL";
  // The item columns in kColumnItemNames' order.
  sql += version >= 4 ? ", r.items_in_columns, r.check_time, r.file_path, r.operation"
                      : ", NULL, NULL, NULL, NULL";
  sql += ", i.position, i.name, i.value";
  sql += version >= 6 ? ", r.detected, r.since" : ", NULL, NULL";
  sql += version >= 7 ? ", r.sha256, r.hash_note" : ", NULL, NULL";
  sql += version >= 8 ? ", r.actor_pid, r.actor_ppid, r.actor_uid, r.actor_user, r.actor_exe, "
                        "r.actor_cmdline, r.copied_from FROM "
                      : ", NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM ";
  if (version >= 5) {
    sql +=
        "report_rows AS r LEFT JOIN report_contexts AS c ON c.id = r.context_id "
        "LEFT JOIN item_rows AS i ON i.report_id = r.id";
  } else if (version == 4) {
    sql += "reports AS r LEFT JOIN item_rows AS i ON i.report_id = r.id";
  } else {
    sql += "reports AS r LEFT JOIN items AS i ON i.report_id = r.id";
  }
  return sql + " WHERE 1";
}
// Only the filters that are set join the WHERE clause, so the planner can use
// the received_at index; their values are always bound.
// Debian's SQLite (LIKE_DOESNT_MATCH_BLOBS) never matches a BLOB with LIKE;
// the casts let raw-byte file names (and patterns) match by their bytes.
constexpr const char* kWhereAfter = " AND r.id > ?";
constexpr const char* kWhereThrough = " AND r.id <= ?";
constexpr const char* kWherePath =
    " AND CAST(r.file_path AS TEXT) LIKE CAST(? AS TEXT) ESCAPE '\\'";
constexpr const char* kWhereOperation = " AND r.operation = ?";
constexpr const char* kWhereSince = " AND r.received_at >= ?";
constexpr const char* kWhereUser = " AND r.actor_user = ?";
constexpr const char* kWhereExe = " AND CAST(r.actor_exe AS TEXT) LIKE CAST(? AS TEXT) ESCAPE '\\'";
constexpr const char* kOrderBy = " ORDER BY r.id, i.position";

// The rules' wildcard syntax as a LIKE pattern: "*" is the only wildcard,
// LIKE's own are escaped. LIKE ignores ASCII case, as the rules do.
std::string LikePattern(const std::string& wildcard) {
  std::string like;
  for (char c : wildcard) {
    if (c == '*') {
      like += '%';
      continue;
    }
    if (c == '%' || c == '_' || c == '\\') like += '\\';
    like += c;
  }
  return like;
}
constexpr int kRenamedFromColumn = 24;
constexpr int kRenamedToColumn = 25;
constexpr int kItemsInColumnsColumn = 26;
constexpr int kCheckTimeColumn = 27;
constexpr int kItemPositionColumn = 30;
constexpr int kItemNameColumn = 31;
constexpr int kItemValueColumn = 32;
constexpr int kDetectedColumn = 33;
constexpr int kSinceColumn = 34;
constexpr int kSha256Column = 35;
constexpr int kHashNoteColumn = 36;
constexpr int kActorPidColumn = 37;
constexpr int kActorPpidColumn = 38;
constexpr int kActorUidColumn = 39;
constexpr int kActorUserColumn = 40;
constexpr int kActorExeColumn = 41;
constexpr int kActorCmdlineColumn = 42;
constexpr int kCopiedFromColumn = 43;

// The items a report of the module has, in its order: such a report keeps
// them in its row's columns alone (see migration 4 and the `items` view).
constexpr const char* kColumnItemNames[] = {"checktime", "FilePath", "OperationName"};

std::string StoreError(const std::string& path, const std::string& what) {
  return "report store " + path + ": " + what;
}

std::string NewerSchemaError(const std::string& path, int version) {
  return "report store " + path + " was written by a newer fomon (schema " +
         std::to_string(version) + ", this one knows " + std::to_string(kSchemaVersion) + ")";
}

// Creates the schema in an empty file, migrates an older one, refuses a
// newer one or a database that is not a report store. Under the write lock,
// so two agents starting on the same new file do not both create it.
bool PrepareSchema(sqlite3* db, const std::string& path, std::string* error) {
  std::string what;
  if (!RunScript(db, "BEGIN IMMEDIATE", &what)) {
    *error = StoreError(path, what);
    return false;
  }
  auto fail = [&](std::string message) {
    std::string ignored;
    RunScript(db, "ROLLBACK", &ignored);
    *error = std::move(message);
    return false;
  };
  int version = 0;
  if (!QueryInt(db, "PRAGMA user_version", &version, &what)) return fail(StoreError(path, what));
  if (version > kSchemaVersion) return fail(NewerSchemaError(path, version));
  if (version == 0) {
    int objects = 0;
    if (!QueryInt(db, "SELECT count(*) FROM sqlite_schema", &objects, &what)) {
      return fail(StoreError(path, what));
    }
    if (objects != 0) {
      return fail(StoreError(path, "holds other tables and no report store schema"));
    }
    if (!RunScript(db, kCreateSchema, &what)) return fail(StoreError(path, what));
    version = 1;
  }
  for (; version < kSchemaVersion; ++version)
    if (!RunScript(db, kMigrations[version - 1], &what))
      return fail(
          StoreError(path, "cannot migrate from schema " + std::to_string(version) + ": " + what));
  if (!RunScript(db, "COMMIT", &what)) return fail(StoreError(path, what));
  return true;
}

// The texts of a report's row, in column order: the receive time, then the
// shared texts.
constexpr int kRowTexts = 1 + static_cast<int>(kSharedTexts);

// After the receive time, whether the rest of the row is the report
// before's: most reports of a policy differ only in their items, and the
// row's other texts are then neither copied nor compared again by the writer.
constexpr uint32_t kRowAsBefore = 0xFFFFFFFF, kRowFollows = 0;

// Appends texts and numbers with one growth of `out` for all of them.
class QueueWriter {
 public:
  explicit QueueWriter(std::string& out) : m_out(out) {}
  void Reserve(size_t bytes) {
    m_at = m_out.size();
    m_out.resize(m_at + bytes);
  }
  void Number(uint32_t value) {
    std::memcpy(m_out.data() + m_at, &value, sizeof value);
    m_at += sizeof value;
  }
  void Text(std::string_view text) {
    Number(static_cast<uint32_t>(text.size()));
    std::memcpy(m_out.data() + m_at, text.data(), text.size());
    m_at += text.size();
  }
  static size_t Size(std::string_view text) { return sizeof(uint32_t) + text.size(); }

 private:
  std::string& m_out;
  size_t m_at = 0;
};

// An actor queued: which of it is known, its numbers, its texts.
constexpr uint32_t kActorAbsent = 0, kActorPresent = 1, kActorPpid = 2, kActorUid = 4;
size_t ActorBytes(const std::optional<Actor>& actor) {
  if (!actor) return sizeof(uint32_t);
  return 4 * sizeof(uint32_t) + QueueWriter::Size(actor->user) + QueueWriter::Size(actor->exe) +
         QueueWriter::Size(actor->cmdline);
}
void PutActor(QueueWriter& writer, const std::optional<Actor>& actor) {
  if (!actor) {
    writer.Number(kActorAbsent);
    return;
  }
  writer.Number(kActorPresent | (actor->ppid ? kActorPpid : 0) | (actor->uid ? kActorUid : 0));
  writer.Number(static_cast<uint32_t>(actor->pid));
  writer.Number(static_cast<uint32_t>(actor->ppid.value_or(0)));
  writer.Number(actor->uid.value_or(0));
  writer.Text(actor->user);
  writer.Text(actor->exe);
  writer.Text(actor->cmdline);
}

// A queued report: its texts and numbers one after another in the queue's
// one buffer, each text as its length and bytes. Queuing costs a copy of the
// bytes instead of a copy of every string, and the writer frees one buffer
// per batch instead of every string the event thread allocated.
// `before`: where the row of the report queued just before this one begins
// in `out` (after its receive time), or npos. Returns where this one's does.
size_t PutReport(std::string& out, const StoredReport& stored, size_t before) {
  const PolicyReport& r = stored.report;
  const auto texts = SharedTexts(stored);
  const auto numbers = SharedNumbers(stored);
  // The row before, as it was queued: the same texts and numbers?
  bool same = before != std::string::npos;
  size_t at = before + sizeof(uint32_t);
  for (size_t i = 0; same && i < texts.size(); ++i) {
    uint32_t size;
    std::memcpy(&size, out.data() + at, sizeof size);
    at += sizeof size;
    same = size == texts[i]->size() && std::memcmp(out.data() + at, texts[i]->data(), size) == 0;
    at += size;
  }
  same = same && std::memcmp(out.data() + at, numbers.data(), sizeof numbers) == 0;
  size_t bytes = QueueWriter::Size(stored.receivedAt) + sizeof(uint32_t) +
                 QueueWriter::Size(stored.marks.renamedFrom) +
                 QueueWriter::Size(stored.marks.renamedTo) +
                 QueueWriter::Size(stored.marks.detected) + QueueWriter::Size(stored.marks.since) +
                 QueueWriter::Size(stored.marks.sha256) + QueueWriter::Size(stored.marks.hashNote) +
                 ActorBytes(stored.marks.actor) + QueueWriter::Size(stored.marks.copiedFrom) +
                 sizeof(uint32_t);
  if (!same) {
    for (const std::string* text : texts) bytes += QueueWriter::Size(*text);
    bytes += sizeof numbers;
  }
  for (const CNotifyInfo& item : r.items)
    bytes += QueueWriter::Size(item.name) + QueueWriter::Size(item.value);
  QueueWriter writer(out);
  writer.Reserve(bytes);
  writer.Text(stored.receivedAt);
  const size_t row = out.size() - bytes + QueueWriter::Size(stored.receivedAt);
  if (same) {
    writer.Number(kRowAsBefore);
  } else {
    writer.Number(kRowFollows);
    for (const std::string* text : texts) writer.Text(*text);
    for (const int32_t number : numbers) writer.Number(static_cast<uint32_t>(number));
  }
  writer.Text(stored.marks.renamedFrom);
  writer.Text(stored.marks.renamedTo);
  writer.Text(stored.marks.detected);
  writer.Text(stored.marks.since);
  writer.Text(stored.marks.sha256);
  writer.Text(stored.marks.hashNote);
  PutActor(writer, stored.marks.actor);
  writer.Text(stored.marks.copiedFrom);
  writer.Number(static_cast<uint32_t>(r.items.size()));
  for (const CNotifyInfo& item : r.items) {
    writer.Text(item.name);
    writer.Text(item.value);
  }
  return same ? before : row;
}

// A queued report read back in place: views into the batch's buffer.
struct QueuedReport {
  std::string_view texts[kRowTexts];
  int32_t numbers[3];
  std::string_view shared;  // the queued bytes of texts[1...] and numbers: the context's key
  std::string_view renamedFrom, renamedTo, detected, since, sha256, hashNote;
  uint32_t actorKnown = kActorAbsent, actorPid = 0, actorPpid = 0, actorUid = 0;
  std::string_view actorUser, actorExe, actorCmdline;
  std::string_view copiedFrom;
  size_t firstItem = 0, itemCount = 0;  // in the batch's items
  bool itemsInColumns = false;          // the module's three items: no item rows
};

struct QueuedItem {
  std::string_view name, value;
};

class QueueReader {
 public:
  explicit QueueReader(std::string_view bytes) : m_bytes(bytes) {}
  uint32_t Number() {
    uint32_t value;
    std::memcpy(&value, m_bytes.data() + m_at, sizeof value);
    m_at += sizeof value;
    return value;
  }
  std::string_view Text() {
    const uint32_t size = Number();
    const std::string_view text = m_bytes.substr(m_at, size);
    m_at += size;
    return text;
  }
  // `before`: the report read just before, or null for a batch's first,
  // which was queued into an empty queue and so holds its whole row.
  void Report(QueuedReport& report, const QueuedReport* before, std::vector<QueuedItem>& items) {
    report.texts[0] = Text();
    if (Number() == kRowAsBefore) {
      std::copy(std::begin(before->texts) + 1, std::end(before->texts), report.texts + 1);
      std::copy(std::begin(before->numbers), std::end(before->numbers), report.numbers);
      report.shared = before->shared;
    } else {
      const size_t from = m_at;
      for (size_t i = 1; i < std::size(report.texts); ++i) report.texts[i] = Text();
      for (int32_t& number : report.numbers) number = static_cast<int32_t>(Number());
      report.shared = m_bytes.substr(from, m_at - from);
    }
    report.renamedFrom = Text();
    report.renamedTo = Text();
    report.detected = Text();
    report.since = Text();
    report.sha256 = Text();
    report.hashNote = Text();
    report.actorKnown = Number();
    if (report.actorKnown & kActorPresent) {
      report.actorPid = Number();
      report.actorPpid = Number();
      report.actorUid = Number();
      report.actorUser = Text();
      report.actorExe = Text();
      report.actorCmdline = Text();
    }
    report.copiedFrom = Text();
    report.itemCount = Number();
    report.firstItem = items.size();
    report.itemsInColumns = report.itemCount == std::size(kColumnItemNames);
    for (size_t i = 0; i < report.itemCount; ++i) {
      const std::string_view name = Text();
      items.push_back({name, Text()});
      report.itemsInColumns = report.itemsInColumns && name == kColumnItemNames[i];
    }
  }

 private:
  std::string_view m_bytes;
  size_t m_at = 0;
};

}  // namespace

struct SqliteSink::Impl {
  using Clock = std::chrono::steady_clock;

  std::string path;
  size_t capacity = 1;
  SinkOptions options;

  // Declared before the statements: members go in reverse order, and the
  // connection closes only once they are finalized.
  Db db;
  Stmt begin;
  Stmt commit;
  Stmt rollback;
  Stmt nextReportId;
  Stmt insertReport;   // one row
  Stmt insertReports;  // kReportsPerInsert rows
  Stmt insertItem;     // one row
  Stmt insertItems;    // kItemsPerInsert rows
  Stmt findContext;
  Stmt insertContext;

  std::mutex mutex;
  std::condition_variable workCv;  // the writer waits for reports or stop
  std::condition_variable doneCv;  // Write waits for room, Flush for commits
  std::string queue;               // the queued reports, as PutReport writes them
  size_t queueLength = 0;          // how many
  size_t lastRow = 0;              // where in `queue` the last one's row is (see PutReport)
  size_t inFlight = 0;   // taken by the writer, not yet committed; counts against capacity
  uint64_t queued = 0;   // reports ever queued
  uint64_t settled = 0;  // reports ever committed or given up on, in queue order
  bool stopping = false;
  size_t flushWaiters = 0;  // a Flush waits: no gathering meanwhile
  std::thread writer;

  // As many as the writer waits for before kGather is up.
  size_t Enough() const { return std::min(kBurst, capacity); }

  // The checkpointer's connection and thread; none when its connection could
  // not be opened (the writer then checkpoints itself, as SQLite does).
  Db checkpointDb;
  std::thread checkpointer;
  std::mutex checkpointMutex;
  std::condition_variable checkpointCv;
  bool checkpointWanted = false;
  bool checkpointing = false;
  bool checkpointerStopping = false;
  uint64_t checkpointsDone = 0;
  int logPages = 0;  // the log's length after the writer's last commit

  // When the stop's time is up, as a count of the steady clock: set once by
  // BeginStop, read by the busy handler on the writer thread.
  std::atomic<Clock::rep> stopDeadline{Clock::time_point::max().time_since_epoch().count()};
  Clock::time_point attemptDeadline;  // the writer's current attempt gives up then
  uint64_t unstoredAtStop = 0;        // reports given up on once the stop began
  std::string unstoredWhy;

  void Say(const std::string& text) const;
  Clock::time_point StopDeadline() const {
    return Clock::time_point(Clock::duration(stopDeadline.load()));
  }
  bool StopBegun() const { return StopDeadline() != Clock::time_point::max(); }
  // Waits for a lock another connection holds, in short sleeps, until this
  // attempt's busy timeout or the stop's deadline, whichever comes first.
  static int OnBusy(void* self, int tries);
  void Run();
  // After each commit, on the writer thread: asks for a pass once the log is long.
  static int OnCommitted(void* self, sqlite3*, const char*, int pages);
  void RunCheckpoints();
  // On the writer thread: waits for a pass begun after its last commit.
  void WaitForCheckpoint();
  void StopCheckpointer();
  // The batch the writer commits: views into `batchBytes`.
  std::string batchBytes;
  std::vector<QueuedReport> batch;
  std::vector<QueuedItem> batchItems;
  // The contexts the current transaction found or added, by their key.
  std::vector<std::pair<std::string_view, sqlite3_int64>> batchContexts;

  bool Commit(std::string* error);
  bool InsertBatch(std::string* error);
  bool InsertReports(sqlite3_int64 firstId, std::string* error);
  // The id of a context row with the report's fields, found or added in
  // this transaction; 0 when that failed (`error` says why). Looked up in
  // each transaction afresh: one that failed took its new rows with it, and
  // another connection may have pruned old ones meanwhile.
  sqlite3_int64 ContextOf(const QueuedReport& report, std::string* error);
  bool InsertItems(sqlite3_int64 firstId, std::string* error);
  // Steps a statement that returns no rows, then resets it and drops its
  // bindings (they point into reports that are about to go away).
  bool Execute(sqlite3_stmt* stmt, std::string* error);
};

bool SqliteSink::Impl::Execute(sqlite3_stmt* stmt, std::string* error) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db.get());
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE;
}

namespace {

// Binds one report's row from `index` on; SQLITE_OK unless a bind failed.
int BindReport(sqlite3_stmt* stmt, int index, const QueuedReport& report, const QueuedItem* items,
               sqlite3_int64 id, sqlite3_int64 context) {
  // Copies of the items the queries filter on; the last one wins, as the
  // module's own lookups do.
  const std::string_view* filePath = nullptr;
  const std::string_view* operation = nullptr;
  const std::string_view* checkTime = nullptr;
  for (size_t i = 0; i < report.itemCount; ++i) {
    const QueuedItem& item = items[report.firstItem + i];
    if (item.name == "FilePath") filePath = &item.value;
    if (item.name == "OperationName") operation = &item.value;
    if (item.name == "checktime") checkTime = &item.value;
  }
  int rc = sqlite3_bind_int64(stmt, index++, id);  // any failed bind leaves it non-zero
  rc |= BindString(stmt, index++, report.texts[0]);
  rc |= sqlite3_bind_int64(stmt, index++, context);
  rc |= BindOptional(stmt, index++, filePath);
  rc |= BindOptional(stmt, index++, operation);
  rc |= BindOptional(stmt, index++, checkTime);
  rc |= BindOptional(stmt, index++, report.renamedFrom.empty() ? nullptr : &report.renamedFrom);
  rc |= BindOptional(stmt, index++, report.renamedTo.empty() ? nullptr : &report.renamedTo);
  rc |=
      report.itemsInColumns ? sqlite3_bind_int(stmt, index++, 1) : sqlite3_bind_null(stmt, index++);
  rc |= BindOptional(stmt, index++, report.detected.empty() ? nullptr : &report.detected);
  rc |= BindOptional(stmt, index++, report.since.empty() ? nullptr : &report.since);
  rc |= BindOptional(stmt, index++, report.sha256.empty() ? nullptr : &report.sha256);
  rc |= BindOptional(stmt, index++, report.hashNote.empty() ? nullptr : &report.hashNote);
  const auto number = [&](bool known, uint32_t value) {
    return known ? sqlite3_bind_int64(stmt, index++, value) : sqlite3_bind_null(stmt, index++);
  };
  const bool actor = report.actorKnown & kActorPresent;
  rc |= number(actor, report.actorPid);
  rc |= number(report.actorKnown & kActorPpid, report.actorPpid);
  rc |= number(report.actorKnown & kActorUid, report.actorUid);
  rc |=
      BindOptional(stmt, index++, actor && !report.actorUser.empty() ? &report.actorUser : nullptr);
  rc |= BindOptional(stmt, index++, actor && !report.actorExe.empty() ? &report.actorExe : nullptr);
  rc |= BindOptional(stmt, index++,
                     actor && !report.actorCmdline.empty() ? &report.actorCmdline : nullptr);
  rc |= BindOptional(stmt, index++, report.copiedFrom.empty() ? nullptr : &report.copiedFrom);
  return rc;
}

// Binds the policy's fields in kContextColumns' order from 1 on.
int BindContext(sqlite3_stmt* stmt, const QueuedReport& report) {
  int rc = SQLITE_OK;
  int index = 1;
  // policy_id ... aux_text4, then the numbers, then aux_text5 ... bsid.
  for (int text = 1; text < 10; ++text) rc |= BindString(stmt, index++, report.texts[text]);
  for (const int32_t number : report.numbers) rc |= sqlite3_bind_int(stmt, index++, number);
  for (int text = 10; text < kRowTexts; ++text) rc |= BindString(stmt, index++, report.texts[text]);
  return rc;
}

}  // namespace

sqlite3_int64 SqliteSink::Impl::ContextOf(const QueuedReport& report, std::string* error) {
  // Most batches hold one policy's reports: the last one found is the likely one.
  for (auto it = batchContexts.rbegin(); it != batchContexts.rend(); ++it)
    if (it->first == report.shared) return it->second;
  sqlite3_int64 id = 0;
  sqlite3_stmt* find = findContext.get();
  int rc = BindContext(find, report);
  if (rc == SQLITE_OK) rc = sqlite3_step(find);
  if (rc == SQLITE_ROW) id = sqlite3_column_int64(find, 0);
  const bool looked = rc == SQLITE_ROW || rc == SQLITE_DONE;  // a failed bind is neither
  if (!looked) *error = sqlite3_errmsg(db.get());
  sqlite3_reset(find);
  sqlite3_clear_bindings(find);
  if (!looked) return 0;
  if (id == 0) {
    if (BindContext(insertContext.get(), report) != SQLITE_OK) {
      *error = sqlite3_errmsg(db.get());
      sqlite3_clear_bindings(insertContext.get());
      return 0;
    }
    if (!Execute(insertContext.get(), error)) return 0;
    id = sqlite3_last_insert_rowid(db.get());
  }
  batchContexts.emplace_back(report.shared, id);
  return id;
}

// The reports' rows, with the ids firstId, firstId + 1, ... in batch order.
bool SqliteSink::Impl::InsertReports(sqlite3_int64 firstId, std::string* error) {
  batchContexts.clear();
  size_t next = 0;
  while (next < batch.size()) {
    const bool many = batch.size() - next >= static_cast<size_t>(kReportsPerInsert);
    sqlite3_stmt* stmt = many ? insertReports.get() : insertReport.get();
    const size_t rows = many ? kReportsPerInsert : 1;
    int rc = SQLITE_OK;
    for (size_t row = 0; row < rows; ++row, ++next) {
      const sqlite3_int64 context = ContextOf(batch[next], error);
      if (context == 0) {
        sqlite3_clear_bindings(stmt);
        return false;
      }
      rc |= BindReport(stmt, static_cast<int>(row) * kReportColumns + 1, batch[next],
                       batchItems.data(), firstId + static_cast<sqlite3_int64>(next), context);
    }
    if (rc != SQLITE_OK) {
      *error = sqlite3_errmsg(db.get());
      sqlite3_clear_bindings(stmt);
      return false;
    }
    if (!Execute(stmt, error)) return false;
  }
  return true;
}

// The items of the batch's reports that keep theirs in rows, in order, after
// the reports' rows.
bool SqliteSink::Impl::InsertItems(sqlite3_int64 firstId, std::string* error) {
  size_t left = 0;
  for (const QueuedReport& report : batch)
    if (!report.itemsInColumns) left += report.itemCount;
  sqlite3_stmt* stmt = nullptr;
  int index = 1;
  int rc = SQLITE_OK;
  const auto flush = [&] {
    if (rc != SQLITE_OK) {
      *error = sqlite3_errmsg(db.get());
      sqlite3_clear_bindings(stmt);
      return false;
    }
    return Execute(stmt, error);
  };
  for (size_t r = 0; r < batch.size(); ++r) {
    const QueuedReport& report = batch[r];
    if (report.itemsInColumns) continue;
    sqlite3_int64 position = 0;
    for (size_t i = report.firstItem; i < report.firstItem + report.itemCount; ++i) {
      const QueuedItem& item = batchItems[i];
      if (!stmt) {
        stmt = left >= static_cast<size_t>(kItemsPerInsert) ? insertItems.get() : insertItem.get();
        index = 1;
      }
      rc |= sqlite3_bind_int64(stmt, index++, firstId + static_cast<sqlite3_int64>(r));
      rc |= sqlite3_bind_int64(stmt, index++, position++);
      rc |= BindString(stmt, index++, item.name);
      rc |= BindString(stmt, index++, item.value);
      --left;
      if (index > sqlite3_bind_parameter_count(stmt)) {
        if (!flush()) return false;
        stmt = nullptr;
      }
    }
  }
  return true;
}

bool SqliteSink::Impl::InsertBatch(std::string* error) {
  if (!Execute(begin.get(), error)) return false;
  // Under the write lock: no other connection adds a report meanwhile.
  bool inserted = sqlite3_step(nextReportId.get()) == SQLITE_ROW;
  const sqlite3_int64 firstId = sqlite3_column_int64(nextReportId.get(), 0);
  if (!inserted) *error = sqlite3_errmsg(db.get());
  sqlite3_reset(nextReportId.get());
  inserted = inserted && InsertReports(firstId, error) && InsertItems(firstId, error);
  if (inserted && Execute(commit.get(), error)) return true;
  // Nothing of a failed batch may stay behind: the retry inserts it whole.
  if (!sqlite3_get_autocommit(db.get())) {
    std::string ignored;
    Execute(rollback.get(), &ignored);
  }
  return false;
}

void SqliteSink::Impl::Say(const std::string& text) const {
  if (options.log) {
    options.log(text);
  } else {
    std::fprintf(stderr, "fomon: %s\n", text.c_str());
  }
}

int SqliteSink::Impl::OnBusy(void* self, int tries) {
  const Impl& impl = *static_cast<const Impl*>(self);
  const Clock::time_point until = std::min(impl.attemptDeadline, impl.StopDeadline());
  const Clock::time_point now = Clock::now();
  if (now >= until) return 0;
  const Clock::duration pause = std::chrono::milliseconds(std::min(tries + 1, 20));
  std::this_thread::sleep_for(std::min(pause, until - now));
  return 1;
}

bool SqliteSink::Impl::Commit(std::string* error) {
  for (size_t attempt = 0;; ++attempt) {
    error->clear();
    attemptDeadline = Clock::now() + kBusyTimeout;
    if (InsertBatch(error)) return true;
    if (attempt == std::size(kRetryDelays) || Clock::now() >= StopDeadline()) return false;
    std::this_thread::sleep_for(kRetryDelays[attempt]);
  }
}

void SqliteSink::Impl::Run() {
  std::unique_lock lock(mutex);
  bool holdingBurst = false;  // the page cache holds a burst's pages
  const auto work = [this] { return queueLength > 0 || stopping; };
  for (;;) {
    if (holdingBurst && !workCv.wait_for(lock, kRest, work)) {
      // The burst is over: its pages and buffers are let go of until the next one.
      if (queue.capacity() > kKeptBatchBytes) std::string().swap(queue);
      lock.unlock();
      sqlite3_db_release_memory(db.get());
      if (batchBytes.capacity() > kKeptBatchBytes) {
        std::string().swap(batchBytes);
        std::vector<QueuedReport>().swap(batch);
        std::vector<QueuedItem>().swap(batchItems);
      }
      lock.lock();
      holdingBurst = false;
    }
    workCv.wait(lock, work);
    if (queueLength == 0) {  // stopping, and everything is settled
      if (unstoredAtStop > 0)
        Say(StoreError(path, "stopping: " + std::to_string(unstoredAtStop) +
                                 " report(s) could not be stored (" + unstoredWhy + ")"));
      return;
    }
    workCv.wait_for(lock, kGather,
                    [this] { return queueLength >= Enough() || stopping || flushWaiters > 0; });
    // Everything queued (at most the queue's capacity) in one transaction.
    const size_t count = queueLength;
    batchBytes.swap(queue);
    queue.clear();
    queueLength = 0;
    inFlight = count;
    lock.unlock();

    batch.resize(count);
    batchItems.clear();
    QueueReader reader(batchBytes);
    for (size_t r = 0; r < batch.size(); ++r)
      reader.Report(batch[r], r > 0 ? &batch[r - 1] : nullptr, batchItems);
    std::string error;
    const bool committed = Commit(&error);
    if (checkpointer.joinable() && logPages >= kMostLogPages) WaitForCheckpoint();
    // Once the stop has begun, one line at the end says what it could not store.
    const bool stopBegun = StopBegun();
    if (!committed && !stopBegun)
      Say(StoreError(
          path, "cannot commit (" + error + "); " + std::to_string(count) + " report(s) lost"));

    lock.lock();
    if (!committed && stopBegun) {
      unstoredAtStop += count;
      unstoredWhy = error;
    }
    inFlight = 0;
    settled += count;
    doneCv.notify_all();
    holdingBurst = holdingBurst || count >= kBurst || batchBytes.capacity() > kKeptBatchBytes;
  }
}

int SqliteSink::Impl::OnCommitted(void* self, sqlite3*, const char*, int pages) {
  Impl& impl = *static_cast<Impl*>(self);
  impl.logPages = pages;
  if (pages >= kCheckpointPages) {
    std::lock_guard lock(impl.checkpointMutex);
    if (!impl.checkpointWanted) {
      impl.checkpointWanted = true;
      impl.checkpointCv.notify_all();
    }
  }
  return SQLITE_OK;
}

// Passive passes: they copy what no reader still needs and never wait for a
// lock. A pass that fails (a full disk) loses nothing, as the log keeps every
// commit; the next one tries again.
void SqliteSink::Impl::RunCheckpoints() {
  std::unique_lock lock(checkpointMutex);
  for (;;) {
    checkpointCv.wait(lock, [this] { return checkpointWanted || checkpointerStopping; });
    if (checkpointerStopping) return;
    checkpointWanted = false;
    checkpointing = true;
    lock.unlock();
    sqlite3_wal_checkpoint_v2(checkpointDb.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                              nullptr);
    lock.lock();
    checkpointing = false;
    ++checkpointsDone;
    checkpointCv.notify_all();
  }
}

void SqliteSink::Impl::WaitForCheckpoint() {
  std::unique_lock lock(checkpointMutex);
  // A pass already running may have begun before the last commit.
  const uint64_t target = checkpointsDone + (checkpointing ? 2 : 1);
  checkpointWanted = true;
  checkpointCv.notify_all();
  checkpointCv.wait(lock, [&] { return checkpointsDone >= target || checkpointerStopping; });
}

void SqliteSink::Impl::StopCheckpointer() {
  if (!checkpointer.joinable()) return;
  {
    std::lock_guard lock(checkpointMutex);
    checkpointerStopping = true;
  }
  checkpointCv.notify_all();
  checkpointer.join();
  // Before the writer's connection: the last connection to close copies the
  // rest of the log into the database and removes it.
  checkpointDb.reset();
}

SqliteSink::SqliteSink() = default;

std::unique_ptr<SqliteSink> SqliteSink::Open(const std::string& path, std::string* error,
                                             size_t queueCapacity, SinkOptions options) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      *error = StoreError(path, "cannot create folder " + parent.string() + ": " + ec.message());
      return nullptr;
    }
  }

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->capacity = std::max<size_t>(queueCapacity, 1);
  impl->options = std::move(options);

  // Created here, as every output is: SQLite would create it 0644 less the
  // umask, and follow a link planted at the path. It gives the -wal and -shm
  // files the store's own mode and owner.
  std::string failure, warning;
  if (!platform::OutputFile::Open(path, impl->options.access, &failure, &warning)) {
    *error = "report store " + failure;
    return nullptr;
  }
  if (!warning.empty()) impl->Say("report store " + warning);
  // SQLite's NOFOLLOW refuses a link anywhere in the name, so it gets the
  // folder's real path: links to folders are allowed, only a link at the
  // store's own name (made since the check above) is refused.
  const std::filesystem::path name(path);
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::canonical(parent.empty() ? std::filesystem::path(".") : parent, ec);
  if (ec) {
    *error = StoreError(path, "cannot find the folder: " + ec.message());
    return nullptr;
  }
  const std::string real = (folder / name.filename()).string();

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      real.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  impl->db.reset(raw);
  if (rc != SQLITE_OK) {
    *error = raw && sqlite3_extended_errcode(raw) == SQLITE_CANTOPEN_SYMLINK
                 ? "report store " + path + " is a symbolic link; refusing to write through it"
                 : StoreError(path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3* db = raw;
  sqlite3_extended_result_codes(db, 1);
  // Not sqlite3_busy_timeout: a stop must be able to cut the wait short.
  impl->attemptDeadline = Impl::Clock::now() + kBusyTimeout;
  sqlite3_busy_handler(db, &Impl::OnBusy, impl.get());

  std::string what;
  // WAL lets `fomon reports` read while the agent writes; with it,
  // synchronous=NORMAL loses nothing committed when the process dies (only a
  // power cut can take the last commits).
  {
    Stmt journal = Prepare(db, "PRAGMA journal_mode=WAL");
    if (!journal || sqlite3_step(journal.get()) != SQLITE_ROW) {
      *error = StoreError(path, sqlite3_errmsg(db));
      return nullptr;
    }
    const std::string mode = ColumnString(journal.get(), 0);
    if (mode != "wal") {
      *error = StoreError(path, "cannot use a write-ahead log (journal mode stays " + mode + ")");
      return nullptr;
    }
  }
  // A page cache that holds a whole batch (32 MB; SQLite's default is 2 MB):
  // a smaller one spills pages into the log before the commit, and the
  // pages still being filled are written again and again. The items'
  // reference to their report stays declared, but this connection does not
  // look each one up: it writes a report's row before its items, in the same
  // transaction, and the look-up cost a tenth of the writer's time.
  if (!RunScript(db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF; PRAGMA cache_size=-32768",
                 &what)) {
    *error = StoreError(path, what);
    return nullptr;
  }
  if (!PrepareSchema(db, path, error)) return nullptr;

  impl->begin = Prepare(db, "BEGIN IMMEDIATE");
  impl->commit = Prepare(db, "COMMIT");
  impl->rollback = Prepare(db, "ROLLBACK");
  impl->nextReportId = Prepare(db, kNextReportId);
  impl->insertReport = Prepare(db, InsertReportsSql(1).c_str());
  impl->insertReports = Prepare(db, InsertReportsSql(kReportsPerInsert).c_str());
  impl->insertItem = Prepare(db, InsertItemsSql(1).c_str());
  impl->insertItems = Prepare(db, InsertItemsSql(kItemsPerInsert).c_str());
  impl->findContext = Prepare(db, FindContextSql().c_str());
  impl->insertContext = Prepare(db, InsertContextSql().c_str());
  if (!impl->begin || !impl->commit || !impl->rollback || !impl->nextReportId ||
      !impl->insertReport || !impl->insertReports || !impl->insertItem || !impl->insertItems ||
      !impl->findContext || !impl->insertContext) {
    *error = StoreError(path, sqlite3_errmsg(db));
    return nullptr;
  }

  // The checkpointer's connection, opened as the writer's was. Without it the
  // writer's connection checkpoints as SQLite does by default.
  sqlite3* checkpointRaw = nullptr;
  const int checkpointRc =
      sqlite3_open_v2(real.c_str(), &checkpointRaw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  impl->checkpointDb.reset(checkpointRaw);
  std::string ignored;
  const bool checkpointerReady =
      checkpointRc == SQLITE_OK && RunScript(checkpointRaw, "PRAGMA journal_mode", &ignored);
  if (!checkpointerReady) impl->checkpointDb.reset();

  std::unique_ptr<SqliteSink> sink(new SqliteSink());
  sink->m_impl = std::move(impl);
  Impl* started = sink->m_impl.get();
  if (checkpointerReady) {
    // Replaces SQLite's automatic checkpoint on the writer's connection.
    sqlite3_wal_hook(db, &Impl::OnCommitted, started);
    started->checkpointer = std::thread([started] { started->RunCheckpoints(); });
  }
  started->writer = std::thread([started] { started->Run(); });
  return sink;
}

void SqliteSink::BeginStop() {
  Impl::Clock::rep never = Impl::Clock::time_point::max().time_since_epoch().count();
  const Impl::Clock::rep limit = (Impl::Clock::now() + kStopLimit).time_since_epoch().count();
  m_impl->stopDeadline.compare_exchange_strong(never, limit);
}

SqliteSink::~SqliteSink() {
  if (!m_impl) return;
  BeginStop();
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  m_impl->workCv.notify_one();
  if (m_impl->writer.joinable()) m_impl->writer.join();
  m_impl->StopCheckpointer();
}

void SqliteSink::Write(const std::vector<StoredReport>& reports) {
  if (reports.empty()) return;
  Impl& impl = *m_impl;
  std::unique_lock lock(impl.mutex);
  for (const StoredReport& stored : reports) {
    impl.doneCv.wait(lock, [&] { return impl.queueLength + impl.inFlight < impl.capacity; });
    // Straight into the queue: the writer only takes the lock to swap it.
    impl.lastRow =
        PutReport(impl.queue, stored, impl.queueLength > 0 ? impl.lastRow : std::string::npos);
    ++impl.queueLength;
    ++impl.queued;
    // The writer sleeps until there are reports, then until kGather is up or
    // enough wait: only those two moments need waking it.
    if (impl.queueLength == 1 || impl.queueLength == impl.Enough()) impl.workCv.notify_one();
  }
}

void SqliteSink::Flush() {
  Impl& impl = *m_impl;
  std::unique_lock lock(impl.mutex);
  const uint64_t target = impl.queued;
  ++impl.flushWaiters;
  impl.workCv.notify_one();
  impl.doneCv.wait(lock, [&] { return impl.settled >= target; });
  --impl.flushWaiters;
}

struct StoreReader::Impl {
  std::string path;
  Db db;
  int version = 0;
  std::string sql;  // the statement's text, prepared again only when it changes
  Stmt stmt;
};

StoreReader::StoreReader() : m_impl(std::make_unique<Impl>()) {}
StoreReader::~StoreReader() = default;

std::unique_ptr<StoreReader> StoreReader::Open(const std::string& path, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    *error = "no report store at " + path;
    return nullptr;
  }
  std::unique_ptr<StoreReader> reader(new StoreReader());
  Impl& impl = *reader->m_impl;
  impl.path = path;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  impl.db.reset(raw);
  if (rc != SQLITE_OK) {
    *error = StoreError(path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  std::string what;
  if (!QueryInt(raw, "PRAGMA user_version", &impl.version, &what)) {
    *error = StoreError(path, what);
    return nullptr;
  }
  if (impl.version > kSchemaVersion) {
    *error = NewerSchemaError(path, impl.version);
    return nullptr;
  }
  if (impl.version < 1) {
    *error = StoreError(path, "not a report store");
    return nullptr;
  }
  return reader;
}

int StoreReader::Version() const { return m_impl->version; }

std::optional<std::vector<StoredReport>> StoreReader::Query(const ReportFilter& filter,
                                                            std::string* error,
                                                            std::vector<int64_t>* ids) {
  Impl& impl = *m_impl;
  sqlite3* raw = impl.db.get();
  const int version = impl.version;
  const std::string like = filter.pathPattern ? LikePattern(*filter.pathPattern) : "";
  const std::string exeLike = filter.exePattern ? LikePattern(*filter.exePattern) : "";

  // Read-only: an older store is read as it is, not migrated.
  std::string sql = SelectReportsSql(version);
  if (filter.afterId) sql += kWhereAfter;
  if (filter.throughId) sql += kWhereThrough;
  if (filter.pathPattern) sql += kWherePath;
  if (filter.operation) sql += kWhereOperation;
  if (filter.since) sql += kWhereSince;
  // A store from before actors names none.
  if ((filter.user || filter.exePattern) && version < 8) sql += " AND 0";
  if (filter.user && version >= 8) sql += kWhereUser;
  if (filter.exePattern && version >= 8) sql += kWhereExe;
  sql += kOrderBy;
  if (sql != impl.sql || !impl.stmt) {
    impl.stmt = Prepare(raw, sql.c_str());
    impl.sql = sql;
  }
  if (!impl.stmt) {
    impl.sql.clear();
    *error = StoreError(impl.path, sqlite3_errmsg(raw));
    return std::nullopt;
  }
  sqlite3_stmt* const stmt = impl.stmt.get();
  // Resets it however this returns, so it holds no read of the store between calls.
  const auto reset = [](sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  };
  const std::unique_ptr<sqlite3_stmt, decltype(reset)> resetLater(stmt, reset);
  int bindRc = SQLITE_OK;
  int index = 1;
  if (filter.afterId) bindRc |= sqlite3_bind_int64(stmt, index++, *filter.afterId);
  if (filter.throughId) bindRc |= sqlite3_bind_int64(stmt, index++, *filter.throughId);
  if (filter.pathPattern) bindRc |= BindString(stmt, index++, like);
  if (filter.operation) bindRc |= BindString(stmt, index++, *filter.operation);
  if (filter.since) bindRc |= BindString(stmt, index++, *filter.since);
  if (filter.user && version >= 8) bindRc |= BindString(stmt, index++, *filter.user);
  if (filter.exePattern && version >= 8) bindRc |= BindString(stmt, index++, exeLike);
  if (bindRc != SQLITE_OK) {
    *error = StoreError(impl.path, sqlite3_errmsg(raw));
    return std::nullopt;
  }

  std::vector<StoredReport> reports;
  if (ids) ids->clear();
  sqlite3_int64 currentId = 0;
  int step;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    sqlite3_stmt* row = stmt;
    const sqlite3_int64 id = sqlite3_column_int64(row, 0);
    if (reports.empty() || id != currentId) {
      currentId = id;
      if (ids) ids->push_back(id);
      StoredReport& stored = reports.emplace_back();
      PolicyReport& report = stored.report;
      PolicyCommParams& comm = report.commParams;
      int column = 1;
      for (std::string* text :
           {&stored.receivedAt, &stored.policyId, &report.category, &report.description,
            &report.policyContent, &report.auxText1, &report.rank, &report.auxText2,
            &report.auxText3, &report.auxText4}) {
        *text = ColumnString(row, column++);
      }
      report.auxNumber1 = sqlite3_column_int(row, column++);
      report.typeCode = sqlite3_column_int(row, column++);
      report.auxNumber2 = sqlite3_column_int(row, column++);
      for (std::string* text :
           {&report.auxText5, &comm.paramVersion, &comm.account, &comm.accountId, &comm.orgId,
            &comm.orgName, &comm.userName, &comm.userId, &comm.authType, &comm.bsid}) {
        *text = ColumnString(row, column++);
      }
      stored.marks.renamedFrom = ColumnString(row, kRenamedFromColumn);
      stored.marks.renamedTo = ColumnString(row, kRenamedToColumn);
      stored.marks.detected = ColumnString(row, kDetectedColumn);
      stored.marks.since = ColumnString(row, kSinceColumn);
      stored.marks.sha256 = ColumnString(row, kSha256Column);
      stored.marks.hashNote = ColumnString(row, kHashNoteColumn);
      if (sqlite3_column_type(row, kActorPidColumn) != SQLITE_NULL) {
        Actor& actor = stored.marks.actor.emplace();
        actor.pid = sqlite3_column_int(row, kActorPidColumn);
        if (sqlite3_column_type(row, kActorPpidColumn) != SQLITE_NULL)
          actor.ppid = sqlite3_column_int(row, kActorPpidColumn);
        if (sqlite3_column_type(row, kActorUidColumn) != SQLITE_NULL)
          actor.uid = static_cast<uint32_t>(sqlite3_column_int64(row, kActorUidColumn));
        actor.user = ColumnString(row, kActorUserColumn);
        actor.exe = ColumnString(row, kActorExeColumn);
        actor.cmdline = ColumnString(row, kActorCmdlineColumn);
      }
      stored.marks.copiedFrom = ColumnString(row, kCopiedFromColumn);
      if (sqlite3_column_int(row, kItemsInColumnsColumn) == 1) {
        for (int i = 0; i < static_cast<int>(std::size(kColumnItemNames)); ++i)
          report.items.emplace_back(kColumnItemNames[i], ColumnString(row, kCheckTimeColumn + i));
      }
    }
    if (sqlite3_column_type(row, kItemPositionColumn) != SQLITE_NULL) {
      reports.back().report.items.emplace_back(ColumnString(row, kItemNameColumn),
                                               ColumnString(row, kItemValueColumn));
    }
  }
  if (step != SQLITE_DONE) {
    *error = StoreError(impl.path, sqlite3_errmsg(raw));
    return std::nullopt;
  }
  return reports;
}

std::optional<std::vector<StoredReport>> QueryReports(const std::string& path,
                                                      const ReportFilter& filter,
                                                      std::string* error) {
  auto reader = StoreReader::Open(path, error);
  if (!reader) return std::nullopt;
  return reader->Query(filter, error);
}
