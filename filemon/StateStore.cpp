#include "filemon/StateStore.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/LocalTime.h"
#include "storage/SqliteCalls.h"

namespace {

using namespace std::chrono_literals;
using storage::Prepare;
using storage::RunScript;
using storage::Stmt;

constexpr int kSchemaVersion = 1;
// Paths are BLOBs: a Linux name need not be text, and a range of paths
// below a folder must compare byte by byte, whatever the bytes.
constexpr const char* kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER) WITHOUT ROWID;
CREATE TABLE roots(folder BLOB PRIMARY KEY, rule TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE entries(
  path BLOB PRIMARY KEY,
  folder INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  ctime INTEGER NOT NULL,
  born INTEGER NOT NULL,
  id INTEGER NOT NULL
) WITHOUT ROWID;
PRAGMA user_version = 1;
)";

// A batch is written once this many changes wait, or kGather after the first.
constexpr size_t kBatch = 20000;
constexpr auto kGather = 200ms;
// While nothing changes, the store still says the agent runs this often:
// after a crash, the next start knows since when it may have missed changes.
constexpr int64_t kBeatMillis = 10000;
// Changes held while the store cannot be written (a full disk). Beyond it
// the record can no longer be completed: it is dropped, and the next start
// takes a new one.
constexpr size_t kMaxQueued = 2000000;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UtcText(int64_t millis) {
  const int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  std::tm utc{};
  if (!platform::ToUtcTime(seconds, &utc)) return std::string();
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(millis - seconds * 1000));
  return text;
}

int BindPath(sqlite3_stmt* stmt, int index, const std::string& path) {
  return sqlite3_bind_blob64(stmt, index, path.data(), path.size(), SQLITE_STATIC);
}

// Where the paths below `folder` begin and end, byte by byte.
std::pair<std::string, std::string> RangeBelow(const std::string& folder, char separator) {
  std::string first = folder;
  if (first.empty() || first.back() != separator) first += separator;
  std::string end = first;
  end.back() = static_cast<char>(separator + 1);
  return {first, end};
}

bool Step(sqlite3* db, sqlite3_stmt* stmt, std::string& error) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  error = sqlite3_errmsg(db);
  return false;
}

// Creates the schema in a new file; refuses one of a newer fomon.
bool PrepareSchema(sqlite3* db, std::string& error) {
  if (!RunScript(db, "BEGIN IMMEDIATE", &error)) return false;
  int version = 0;
  bool ok = storage::QueryInt(db, "PRAGMA user_version", &version, &error);
  if (ok && version == 0) ok = RunScript(db, kSchema, &error);
  if (ok && version > kSchemaVersion) {
    error = "written by a newer fomon (schema " + std::to_string(version) + ", this one knows " +
            std::to_string(kSchemaVersion) + ")";
    ok = false;
  }
  std::string ignored;
  if (!ok) RunScript(db, "ROLLBACK", &ignored);
  return ok && RunScript(db, "COMMIT", &error);
}

}  // namespace

StateStore::StateStore(sqlite3* db, std::string path, char separator, Log log)
    : m_db(db), m_path(std::move(path)), m_separator(separator), m_log(std::move(log)) {}

std::unique_ptr<StateStore> StateStore::Open(const std::string& folder, char separator, Log log,
                                             std::string& error) {
  std::error_code failed;
  std::filesystem::create_directories(std::filesystem::path(folder), failed);
  if (failed) {
    error = "cannot make the state folder " + folder + ": " + failed.message();
    return nullptr;
  }
  const std::string path = (std::filesystem::path(folder) / kFileName).string();
  for (int attempt = 0;; ++attempt) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    storage::Db db(raw);
    std::string what;
    if (rc != SQLITE_OK) {
      error =
          "cannot open the state store " + path + ": " + (raw ? sqlite3_errmsg(raw) : "no memory");
      return nullptr;
    }
    sqlite3_busy_timeout(raw, 2000);
    bool ok = RunScript(raw, "PRAGMA journal_mode=WAL;", &what) &&
              RunScript(raw, "PRAGMA synchronous=NORMAL", &what) && PrepareSchema(raw, what);
    rc = sqlite3_extended_errcode(raw);
    if (!ok && (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) && attempt == 0) {
      db.reset();
      const std::string aside = path + ".unreadable-" + std::to_string(NowMillis());
      std::filesystem::rename(std::filesystem::path(path), std::filesystem::path(aside), failed);
      if (failed) {
        error = "the state store " + path + " cannot be read (" + what +
                ") nor set aside: " + failed.message();
        return nullptr;
      }
      if (log)
        log("the state store " + path + " cannot be read (" + what + "); set aside as " + aside +
            ", and a new record begun: changes made while the agent was stopped are not reported "
            "this time");
      continue;
    }
    if (!ok) {
      error = "cannot use the state store " + path + ": " + what;
      return nullptr;
    }
    std::unique_ptr<StateStore> store(
        new StateStore(db.release(), path, separator, std::move(log)));
    if (!store->Begin(error)) return nullptr;
    return store;
  }
}

bool StateStore::Begin(std::string& error) {
  std::map<std::string, int64_t> meta;
  {
    Stmt stmt = Prepare(m_db, "SELECT key, value FROM meta WHERE value IS NOT NULL");
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW)
      meta[storage::ColumnString(stmt.get(), 0)] = sqlite3_column_int64(stmt.get(), 1);
    Stmt roots = Prepare(m_db, "SELECT folder, rule FROM roots");
    while (roots && sqlite3_step(roots.get()) == SQLITE_ROW)
      m_roots[storage::ColumnString(roots.get(), 0)] = storage::ColumnString(roots.get(), 1);
    if (!stmt || !roots) {
      error = "cannot read the state store " + m_path + ": " + sqlite3_errmsg(m_db);
      return false;
    }
  }
  if (meta.count("started")) {
    m_last.known = true;
    m_last.orderly = meta.count("stopped") > 0;
    m_last.since = UtcText(m_last.orderly ? meta["stopped"] : meta["running"]);
  }
  const int64_t now = NowMillis();
  Stmt begin = Prepare(m_db,
                       "INSERT OR REPLACE INTO meta(key, value) VALUES ('started', ?1), "
                       "('running', ?1), ('stopped', NULL)");
  std::string what;
  if (!begin || sqlite3_bind_int64(begin.get(), 1, now) != SQLITE_OK ||
      !Step(m_db, begin.get(), what)) {
    error = "cannot write the state store " + m_path + ": " + sqlite3_errmsg(m_db);
    return false;
  }
  m_writer = std::thread([this] { Run(); });
  return true;
}

StateStore::~StateStore() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  if (m_writer.joinable()) m_writer.join();
  sqlite3_close(m_db);
}

void StateStore::Say(const std::string& text) const {
  if (m_log) m_log(text);
}

bool StateStore::Load(
    const std::string& folder,
    const std::function<void(const std::string& path, const EntryInfo& info)>& each,
    std::string& error) {
  std::lock_guard lock(m_dbMutex);
  Stmt stmt = Prepare(m_db,
                      "SELECT path, folder, size, mtime, ctime, born, id FROM entries "
                      "WHERE path >= ?1 AND path < ?2 ORDER BY path");
  const auto [first, end] = RangeBelow(folder, m_separator);
  if (!stmt || BindPath(stmt.get(), 1, first) != SQLITE_OK ||
      BindPath(stmt.get(), 2, end) != SQLITE_OK) {
    error = sqlite3_errmsg(m_db);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = stmt.get();
    EntryInfo info;
    info.folder = sqlite3_column_int(row, 1) != 0;
    info.size = sqlite3_column_int64(row, 2);
    info.mtime = sqlite3_column_int64(row, 3);
    info.ctime = sqlite3_column_int64(row, 4);
    info.born = sqlite3_column_int64(row, 5);
    info.id = static_cast<uint64_t>(sqlite3_column_int64(row, 6));
    each(storage::ColumnString(row, 0), info);
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(m_db);
    return false;
  }
  return true;
}

void StateStore::Queue(Record record) {
  std::lock_guard lock(m_mutex);
  if (m_queue.size() >= kMaxQueued) {
    if (!m_dropped)
      Say("the state store " + m_path +
          " has fallen too far behind; its record is dropped, and the next start takes a new "
          "one without reporting what changed while the agent was stopped");
    m_dropped = true;
    m_queue.clear();
  }
  if (m_dropped) return;
  m_queue.push_back(std::move(record));
  if (m_queue.size() == 1 || m_queue.size() >= kBatch) m_wake.notify_one();
}

void StateStore::Gone(const std::string& path, bool below) {
  Queue({below ? Record::kGoneBelow : Record::kGone, path, {}, {}});
}

void StateStore::Known(const std::string& path, const EntryInfo& info) {
  Queue({Record::kKnown, path, {}, info});
}

void StateStore::AddRoot(const std::string& folder, const std::string& rule) {
  Queue({Record::kRoot, folder, rule, {}});
}

void StateStore::DropRoot(const std::string& folder) { Queue({Record::kDropRoot, folder, {}, {}}); }

bool StateStore::Write(const std::vector<Record>& records, int64_t now, bool dropped,
                       std::string& error) {
  std::lock_guard lock(m_dbMutex);
  if (!RunScript(m_db, "BEGIN IMMEDIATE", &error)) return false;
  Stmt known = Prepare(m_db,
                       "INSERT OR REPLACE INTO entries(path, folder, size, mtime, ctime, born, id) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)");
  Stmt gone = Prepare(m_db, "DELETE FROM entries WHERE path = ?");
  Stmt below = Prepare(m_db, "DELETE FROM entries WHERE path >= ? AND path < ?");
  Stmt root = Prepare(m_db, "INSERT OR REPLACE INTO roots(folder, rule) VALUES (?, ?)");
  Stmt dropRoot = Prepare(m_db, "DELETE FROM roots WHERE folder = ?");
  Stmt beat = Prepare(m_db, "UPDATE meta SET value = ? WHERE key = 'running'");
  bool ok = known && gone && below && root && dropRoot && beat;
  if (!ok) error = sqlite3_errmsg(m_db);
  if (ok && dropped) {  // what is recorded can no longer be completed
    ok = RunScript(m_db, "DELETE FROM roots; DELETE FROM entries;", &error);
  }
  for (const Record& record : records) {
    if (!ok) break;
    switch (record.kind) {
      case Record::kKnown: {
        sqlite3_stmt* s = known.get();
        BindPath(s, 1, record.path);
        sqlite3_bind_int(s, 2, record.info.folder ? 1 : 0);
        sqlite3_bind_int64(s, 3, record.info.size);
        sqlite3_bind_int64(s, 4, record.info.mtime);
        sqlite3_bind_int64(s, 5, record.info.ctime);
        sqlite3_bind_int64(s, 6, record.info.born);
        sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(record.info.id));
        ok = Step(m_db, s, error);
        break;
      }
      case Record::kRoot:
        BindPath(root.get(), 1, record.path);
        storage::BindString(root.get(), 2, record.rule);
        ok = Step(m_db, root.get(), error);
        break;
      case Record::kDropRoot:
        BindPath(dropRoot.get(), 1, record.path);
        ok = Step(m_db, dropRoot.get(), error);
        [[fallthrough]];
      case Record::kGoneBelow: {
        if (!ok) break;
        const auto [first, end] = RangeBelow(record.path, m_separator);
        BindPath(below.get(), 1, first);
        BindPath(below.get(), 2, end);
        ok = Step(m_db, below.get(), error);
        if (!ok) break;
        [[fallthrough]];
      }
      case Record::kGone:
        BindPath(gone.get(), 1, record.path);
        ok = Step(m_db, gone.get(), error);
        break;
    }
  }
  if (ok) {
    sqlite3_bind_int64(beat.get(), 1, now);
    ok = Step(m_db, beat.get(), error);
  }
  std::string ignored;
  if (ok && RunScript(m_db, "COMMIT", &error)) return true;
  RunScript(m_db, "ROLLBACK", &ignored);
  return false;
}

void StateStore::Run() {
  std::unique_lock lock(m_mutex);
  int64_t lastBeat = NowMillis();
  for (;;) {
    m_wake.wait_for(lock, 1s, [this] { return m_stopping || !m_queue.empty(); });
    // A few more gather, so that a burst is one transaction.
    if (!m_stopping && !m_queue.empty())
      m_wake.wait_for(lock, kGather, [this] { return m_stopping || m_queue.size() >= kBatch; });
    std::vector<Record> batch;
    batch.swap(m_queue);
    const bool stopping = m_stopping;
    const bool dropped = m_dropped;
    lock.unlock();
    const int64_t now = NowMillis();
    bool written = true;
    if (!batch.empty() || dropped || now - lastBeat >= kBeatMillis) {
      std::string error;
      written = Write(batch, now, dropped, error);
      if (written) {
        lastBeat = now;
        if (m_failing) Say("the state store " + m_path + " is written again");
        m_failing = false;
      } else if (!m_failing) {
        m_failing = true;
        Say("cannot write the state store " + m_path + ": " + error +
            (stopping ? "" : "; trying again each second"));
      }
    }
    lock.lock();
    if (written && dropped) m_dropped = false;
    if (!written && !stopping)  // held for the next try, before what came since
      m_queue.insert(m_queue.begin(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
    if (stopping && (m_queue.empty() || !written)) {
      m_complete = written;
      return;
    }
  }
}

void StateStore::Close() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  if (m_writer.joinable()) m_writer.join();
  // A record the writer could not complete does not say it stopped in
  // order: the next start compares against it all the same.
  if (!m_complete) return;
  Stmt stop = Prepare(m_db, "UPDATE meta SET value = ? WHERE key = 'stopped'");
  std::string error;
  if (!stop || sqlite3_bind_int64(stop.get(), 1, NowMillis()) != SQLITE_OK ||
      !Step(m_db, stop.get(), error))
    Say("cannot write the state store " + m_path + ": " + sqlite3_errmsg(m_db));
}
