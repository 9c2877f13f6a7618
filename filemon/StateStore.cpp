/*
 * Keeps a record of the watched trees in SQLite, fed through append-only files beside it. Changes
 * queue as bytes in memory, are synced to the open ahead file, and that file is sealed when it is
 * old or large enough. The writer thread applies sealed files to the database in order and then
 * deletes them. Open reads what the last run left before that thread starts, and Close settles
 * everything and notes an orderly stop. m_mutex guards the queue and the list of files, m_dbMutex
 * the connection while the writer runs.
 */
#include "filemon/StateStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/LocalTime.h"
#include "storage/SqliteCalls.h"

namespace {

using namespace std::chrono_literals;
using storage::Prepare;
using storage::RunScript;
using storage::Stmt;

// Paths are UTF-8 on every system; the file calls take them as the
// system's own.
std::filesystem::path FilePath(const std::string& utf8) {
  // The char8_t string tells std::filesystem that the bytes are UTF-8. A plain char string would
  // be read in the code page on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::FILE* OpenToAppend(const std::string& utf8) {
#if defined(_WIN32)
  // Binary mode matters here: text mode would write each byte 0x0A as two bytes and break the
  // records' lengths.
  return _wfopen(FilePath(utf8).c_str(), L"ab");
#else
  return std::fopen(utf8.c_str(), "ab");
#endif
}

void RemoveFile(const std::string& utf8) {
  std::error_code ignored;
  // A file already gone is no error. An ahead file that stays behind is read again by the next
  // start.
  std::filesystem::remove(FilePath(utf8), ignored);
}

// Goes up with each upgrade step added to PrepareSchema; a store with a higher number is refused.
constexpr int kSchemaVersion = 2;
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
// 2: a file's content hash, where reports carry hashes: for the size and
// times it was read at (NULL once they change).
constexpr const char* kToVersion2 = R"(
ALTER TABLE entries ADD COLUMN sha256 BLOB;
PRAGMA user_version = 2;
)";

// The file being appended to is closed and the next begun this often; a
// closed one is written to the record once it is the horizon old.
constexpr int64_t kSealMillis = 1000;
// Also the longest a queued change normally waits in memory when nobody calls Sync, since the
// writer syncs at each tick.
constexpr auto kWriterTick = 200ms;
// What is held before it is appended, and what one file holds at most.
constexpr size_t kMostUnsyncedBytes = 1 << 20;
// Tested after an append, so a file can pass this size by the batch just written.
constexpr long kMostAheadBytes = 4 << 20;
// While nothing changes, the store still says the agent runs this often.
constexpr int64_t kBeatMillis = 10000;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// SQLITE_STATIC makes SQLite keep the pointer, not a copy: `path` must stay unchanged until the
// statement has run.
int BindPath(sqlite3_stmt* stmt, int index, const std::string& path) {
  return sqlite3_bind_blob64(stmt, index, path.data(), path.size(), SQLITE_STATIC);
}

// Where the paths below `folder` begin and end, byte by byte.
std::pair<std::string, std::string> RangeBelow(const std::string& folder, char separator) {
  // For "/data" the range runs from "/data/" up to, not including, "/data0", as '0' is the byte
  // after '/'. So "/data/x" is in it, while "/data" itself and "/database" are not.
  std::string first = folder;
  if (first.empty() || first.back() != separator) first += separator;
  std::string end = first;
  end.back() = static_cast<char>(separator + 1);
  return {first, end};
}

// A change as it is appended beside the store: its fields in order, each
// number in 8 bytes (least significant first), each text after its length.
void PutNumber(std::string& out, uint64_t value) {
  // Shifting gives the same bytes on every processor: 258 becomes 2, 1 and six zeros.
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out.append(bytes, sizeof bytes);
}
void PutText(std::string& out, const std::string& text) {
  // The length comes first because a path or a hash may hold any byte, so no end mark would do.
  PutNumber(out, text.size());
  out += text;
}

// Reads back what PutNumber and PutText wrote. A false return means the bytes ran out; Text may
// have consumed the length by then, so the caller has to stop at the first failure.
class AheadReader {
 public:
  explicit AheadReader(std::string_view bytes) : m_bytes(bytes) {}
  bool Number(uint64_t& value) {
    if (m_bytes.size() - m_at < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i)
      value |= static_cast<uint64_t>(static_cast<unsigned char>(m_bytes[m_at + i])) << (8 * i);
    m_at += 8;
    return true;
  }
  bool Text(std::string& text) {
    uint64_t size = 0;
    // Compared with what remains rather than by adding to m_at, where a huge length from a damaged
    // file could wrap around. m_at never passes the end, so the subtraction cannot.
    if (!Number(size) || m_bytes.size() - m_at < size) return false;
    text.assign(m_bytes.substr(m_at, size));
    m_at += size;
    return true;
  }

 private:
  std::string_view m_bytes;
  size_t m_at = 0;
};

// Runs a statement once and readies it for the next bindings. Clearing them drops the pointers to
// the caller's memory; a returned row counts as success, though its values are lost by the reset.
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
  // Takes the write lock before the version is read, so two processes opening a new store cannot
  // both find version 0 and create the tables.
  if (!RunScript(db, "BEGIN IMMEDIATE", &error)) return false;
  int version = 0;
  bool ok = storage::QueryInt(db, "PRAGMA user_version", &version, &error);
  // A new file runs both scripts: `version` stays 0 here, so the step to 2 follows. A store at
  // version 1 gets the second script alone.
  if (ok && version == 0) ok = RunScript(db, kSchema, &error);
  if (ok && version < 2) ok = RunScript(db, kToVersion2, &error);
  if (ok && version > kSchemaVersion) {
    error = "written by a newer fomon (schema " + std::to_string(version) + ", this one knows " +
            std::to_string(kSchemaVersion) + ")";
    ok = false;
  }
  // The rollback reports into a string of its own, so `error` keeps the reason for the failure.
  std::string ignored;
  if (!ok) RunScript(db, "ROLLBACK", &ignored);
  return ok && RunScript(db, "COMMIT", &error);
}

}  // namespace

// Takes over the connection, which the destructor closes. Reading the last run and starting the
// writer are left to Begin, which can fail with a reason.
StateStore::StateStore(sqlite3* db, std::string path, char separator, Log log,
                       std::chrono::milliseconds horizon)
    : m_db(db),
      m_path(std::move(path)),
      m_separator(separator),
      m_log(std::move(log)),
      m_horizonMillis(horizon.count()) {}

// Returns a store whose writer is already running, or null with `error` set. An unreadable
// database is renamed and the loop goes round once more with a new one; any other failure ends the
// attempt.
std::unique_ptr<StateStore> StateStore::Open(const std::string& folder, char separator, Log log,
                                             std::string& error,
                                             std::chrono::milliseconds horizon) {
  std::error_code failed;
  // The record names every watched file: its folder is the agent's user's alone.
  // (On Windows the access list it inherits decides.)
  if (std::filesystem::create_directories(FilePath(folder), failed))
    std::filesystem::permissions(FilePath(folder), std::filesystem::perms::owner_all, failed);
  // A folder that already exists makes create_directories return false without an error, so its
  // permissions stay as they are. Either call can set `failed`.
  if (failed) {
    error = "cannot make the state folder " + folder + ": " + failed.message();
    return nullptr;
  }
  const std::u8string name = (FilePath(folder) / kFileName).u8string();
  const std::string path(name.begin(), name.end());
  for (int attempt = 0;; ++attempt) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands out a handle even when the open fails, and it has to be closed. `db`
    // does so on each early return, until release() passes it to the store.
    storage::Db db(raw);
    std::string what;
    if (rc != SQLITE_OK) {
      error =
          "cannot open the state store " + path + ": " + (raw ? sqlite3_errmsg(raw) : "no memory");
      return nullptr;
    }
    sqlite3_busy_timeout(raw, 2000);
    bool ok = RunScript(raw, "PRAGMA journal_mode=WAL;", &what) &&
              RunScript(raw, "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768", &what) &&
              PrepareSchema(raw, what);
    rc = sqlite3_extended_errcode(raw);
    // A locked store or one of a newer schema does not come here: its file stays in place and the
    // open fails. The attempt count keeps a second unreadable file from looping.
    if (!ok && (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) && attempt == 0) {
      // Closed before the rename, which Windows refuses while the file is open.
      db.reset();
      const std::string aside = path + ".unreadable-" + std::to_string(NowMillis());
      std::filesystem::rename(FilePath(path), FilePath(aside), failed);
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
        new StateStore(db.release(), path, separator, std::move(log), horizon));
    if (!store->Begin(error)) return nullptr;
    return store;
  }
}

std::string StateStore::AheadPath(uint64_t generation) const {
  return m_path + ".ahead." + std::to_string(generation);
}

std::vector<uint64_t> StateStore::AheadFiles() const {
  std::vector<uint64_t> found;
  const std::filesystem::path path = FilePath(m_path);
  const std::string prefix = path.filename().string() + ".ahead.";
  std::error_code failed;
  for (std::filesystem::directory_iterator it(path.parent_path(), failed), end;
       !failed && it != end; it.increment(failed)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string number = name.substr(prefix.size());
    // At most 19 digits always fit in 64 bits, so stoull cannot throw.
    if (!number.empty() && number.size() < 20 &&
        number.find_first_not_of("0123456789") == std::string::npos)
      found.push_back(std::stoull(number));
  }
  // Sorted as numbers, so 10 comes after 9; the order of the names would put it first.
  std::sort(found.begin(), found.end());
  return found;
}

// Whole records only: a crash may cut the last one short. One at a time:
// a file can hold a whole tree's first record.
void StateStore::ForEachAhead(uint64_t generation,
                              const std::function<bool(const Record&)>& each) const {
  const std::string path = AheadPath(generation);
  std::error_code failed;
  const auto size = std::filesystem::file_size(FilePath(path), failed);
  std::string bytes(failed ? 0 : static_cast<size_t>(size), '\0');
  std::ifstream in(FilePath(path), std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Cut to what was really read, so that zeros left in the buffer are not taken for records.
  bytes.resize(static_cast<size_t>(in.gcount()));
  AheadReader reader(bytes);
  Record record{};
  for (;;) {
    // The order of the fields is the one Queue writes, and the two must change together. An
    // unknown kind ends the reading like a cut, since nothing after it can be relied on.
    uint64_t kind = 0, folder = 0, size = 0, mtime = 0, ctime = 0, born = 0, id = 0;
    if (!reader.Number(kind) || kind > Record::kHashed || !reader.Text(record.path) ||
        !reader.Text(record.rule) || !reader.Number(folder) || !reader.Number(size) ||
        !reader.Number(mtime) || !reader.Number(ctime) || !reader.Number(born) ||
        !reader.Number(id))
      return;
    record.kind = static_cast<Record::Kind>(kind);
    record.info =
        EntryInfo{folder != 0, static_cast<int64_t>(size),  static_cast<int64_t>(mtime), id,
                  false,       static_cast<int64_t>(ctime), static_cast<int64_t>(born)};
    if (!each(record)) return;
  }
}

// Gathers what the last run left, then marks this run as started. The order matters: m_last has to
// be filled before the times in meta are overwritten, and the ahead file opened before the writer
// thread that uses it.
bool StateStore::Begin(std::string& error) {
  // What the last run had not written to the record when it ended: its
  // reports may not all have reached the outputs.
  m_leftover = AheadFiles();
  std::set<std::string> uncertain;
  for (const uint64_t generation : m_leftover) {
    ForEachAhead(generation, [&](const Record& record) {
      // Roots and hashes do not say that a path changed, so they make none uncertain.
      if (record.kind != Record::kRoot && record.kind != Record::kDropRoot &&
          record.kind != Record::kHashed)
        uncertain.insert(record.path);
      return true;
    });
    // The generations come in ascending order, so this ends one above the highest, and new changes
    // are never appended to a leftover file.
    m_aheadGeneration = generation + 1;
  }
  m_uncertain.assign(uncertain.begin(), uncertain.end());
  std::map<std::string, int64_t> meta;
  {
    // The NULL that a start puts in 'stopped' is skipped here, so the key is present only after an
    // orderly stop.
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
    m_last.running = platform::FormatUtcMillis(meta["running"]);
    // Without an orderly stop, the record is whole up to the last changes
    // it wrote; what came after is found again.
    m_last.since = platform::FormatUtcMillis(m_last.orderly           ? meta["stopped"]
                                             : meta.count("recorded") ? meta["recorded"]
                                                                      : meta["started"]);
  }
  const int64_t now = NowMillis();
  // From here until Close fills 'stopped' again, a run that breaks off is seen as not orderly. The
  // one bound value serves both 'started' and 'running'.
  Stmt begin = Prepare(m_db,
                       "INSERT OR REPLACE INTO meta(key, value) VALUES ('started', ?1), "
                       "('running', ?1), ('stopped', NULL)");
  std::string what;
  if (!begin || sqlite3_bind_int64(begin.get(), 1, now) != SQLITE_OK ||
      !Step(m_db, begin.get(), what)) {
    error = "cannot write the state store " + m_path + ": " + sqlite3_errmsg(m_db);
    return false;
  }
  m_ahead = OpenToAppend(AheadPath(m_aheadGeneration));
  if (!m_ahead) {
    error = "cannot make " + AheadPath(m_aheadGeneration) + ": " + std::strerror(errno);
    return false;
  }
  m_aheadOpened = now;
  m_writer = std::thread([this] { Run(); });
  return true;
}

// Ends the use of what the last run left, so the caller must be done with the uncertain paths.
// Until this call the files stay on disk, and a crash before it lets the next start find them
// again.
void StateStore::Started() {
  for (const uint64_t generation : m_leftover) RemoveFile(AheadPath(generation));
  m_leftover.clear();
  m_uncertain.clear();
}

// Hands all changes so far to the writer without waiting for the horizon. It returns before they
// are in the database.
void StateStore::WriteNow() {
  Sync();
  {
    std::lock_guard lock(m_mutex);
    SealLocked(NowMillis());
    for (Sealed& sealed : m_sealed) sealed.due = true;
  }
  m_wake.notify_one();
}

void StateStore::SealLocked(int64_t now) {
  // An empty file stays open: sealing it would only give the writer nothing to apply.
  if (!m_ahead || std::ftell(m_ahead) <= 0) return;
  std::fclose(m_ahead);
  // The horizon counts from this moment, when the file's last change was already in it.
  m_sealed.push_back({m_aheadGeneration, now, false});
  m_ahead = OpenToAppend(AheadPath(++m_aheadGeneration));
  m_aheadOpened = now;
  if (!m_ahead) Say("cannot make " + AheadPath(m_aheadGeneration) + ": " + std::strerror(errno));
}

void StateStore::Sync() {
  std::lock_guard lock(m_mutex);
  SyncLocked();
}

void StateStore::SyncLocked() {
  if (m_unsynced.empty()) return;
  // The flush hands the bytes to the system, so they outlast the end of the process, though not
  // necessarily a power cut.
  const bool written =
      m_ahead &&
      std::fwrite(m_unsynced.data(), 1, m_unsynced.size(), m_ahead) == m_unsynced.size() &&
      std::fflush(m_ahead) == 0;
  if (!written && !m_aheadFailing)
    Say("cannot append to " + AheadPath(m_aheadGeneration) + ": " + std::strerror(errno) +
        "; the record misses these changes, and the next start may report some of them again");
  else if (written && m_aheadFailing)
    Say(AheadPath(m_aheadGeneration) + " is appended to again");
  // Kept so that a lasting failure is logged once, and the recovery once, instead of at each tick.
  m_aheadFailing = !written;
  // Dropped after a failure too: part of the batch may be in the file, and writing it again would
  // land behind a cut record.
  m_unsynced.clear();
  // The writer reads a file whole, up to a change cut short: none grows
  // large (a whole tree's first record), and none is appended to after a
  // failed append.
  if (m_ahead && (!written || std::ftell(m_ahead) >= kMostAheadBytes)) SealLocked(NowMillis());
}

// Without a Close before, m_orderly is not set: the writer syncs, applies what is due and leaves
// the other files for the next start. The connection is closed last, once no thread uses it.
StateStore::~StateStore() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  if (m_writer.joinable()) m_writer.join();
  if (m_ahead) std::fclose(m_ahead);
  sqlite3_close(m_db);
}

void StateStore::Say(const std::string& text) const {
  if (m_log) m_log(text);
}

// Calls `each` for the entries below `folder`, not for the folder itself, in byte order, so a
// subfolder comes before its contents. m_dbMutex is held throughout, which keeps the writer
// waiting. On failure some entries may have been passed on already.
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
    // SQLite integers are signed; the cast gives back the same 64 bits that Write stored.
    info.id = static_cast<uint64_t>(sqlite3_column_int64(row, 6));
    each(storage::ColumnString(row, 0), info);
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(m_db);
    return false;
  }
  return true;
}

// Looks in the database alone: a change still queued or in an ahead file does not show. A failed
// query gives false as well.
bool StateStore::Recorded(const std::string& path) {
  std::lock_guard lock(m_dbMutex);
  Stmt stmt = Prepare(m_db, "SELECT 1 FROM entries WHERE path = ?");
  return stmt && BindPath(stmt.get(), 1, path) == SQLITE_OK &&
         sqlite3_step(stmt.get()) == SQLITE_ROW;
}

// Adds the change to the bytes in memory, and normally no file is touched before the next sync.
// The calls' order is kept all the way into the database, so a Known after a Gone for one path
// leaves the entry in place.
void StateStore::Queue(const Record& record) {
  std::lock_guard lock(m_mutex);
  PutNumber(m_unsynced, record.kind);
  PutText(m_unsynced, record.path);
  PutText(m_unsynced, record.rule);
  for (const int64_t number : {static_cast<int64_t>(record.info.folder), record.info.size,
                               record.info.mtime, record.info.ctime, record.info.born})
    PutNumber(m_unsynced, static_cast<uint64_t>(number));
  PutNumber(m_unsynced, record.info.id);
  // Appended early rather than held: earlier is never wrong.
  if (m_unsynced.size() >= kMostUnsyncedBytes) SyncLocked();
}

// The 32 digest bytes travel in the record's `rule` field, and the size and times say which state
// of the file they belong to.
void StateStore::Hashed(const std::string& path, const FileDigest& digest) {
  const EntryInfo readAt{false,       static_cast<int64_t>(digest.size), digest.mtime, 0, false,
                         digest.ctime};
  Queue({Record::kHashed, path, std::string(digest.sha256.begin(), digest.sha256.end()), readAt});
}

// Gives the hash without the size and times it belongs to. It is the one for the entry as the
// database holds it, because a newer kKnown record clears it.
std::optional<std::array<uint8_t, 32>> StateStore::RecordedHash(const std::string& path) {
  std::lock_guard lock(m_dbMutex);
  Stmt stmt = Prepare(m_db, "SELECT sha256 FROM entries WHERE path = ? AND sha256 IS NOT NULL");
  if (!stmt || BindPath(stmt.get(), 1, path) != SQLITE_OK ||
      sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_bytes(stmt.get(), 0) != 32)
    return std::nullopt;
  std::array<uint8_t, 32> sha256{};
  std::memcpy(sha256.data(), sqlite3_column_blob(stmt.get(), 0), sha256.size());
  return sha256;
}

// With `below`, the entry and everything under it go; without it, the entry alone.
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

// Applies one ahead file and the times in a single transaction. Either all of it is in the record
// or none, so after a failure the same file can be applied again from its beginning.
bool StateStore::Write(std::optional<uint64_t> generation, int64_t now, int64_t recorded,
                       std::string& error) {
  std::lock_guard lock(m_dbMutex);
  if (!RunScript(m_db, "BEGIN IMMEDIATE", &error)) return false;
  // Replacing the row leaves out sha256, which becomes NULL: a hash of the former content does not
  // survive a new state.
  Stmt known = Prepare(m_db,
                       "INSERT OR REPLACE INTO entries(path, folder, size, mtime, ctime, born, id) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)");
  Stmt gone = Prepare(m_db, "DELETE FROM entries WHERE path = ?");
  Stmt below = Prepare(m_db, "DELETE FROM entries WHERE path >= ? AND path < ?");
  Stmt root = Prepare(m_db, "INSERT OR REPLACE INTO roots(folder, rule) VALUES (?, ?)");
  Stmt dropRoot = Prepare(m_db, "DELETE FROM roots WHERE folder = ?");
  Stmt meta = Prepare(m_db, "INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)");
  // Only for the file as it was read: a change since has made it stale.
  Stmt hashed = Prepare(m_db,
                        "UPDATE entries SET sha256 = ? WHERE path = ? AND folder = 0 AND size = ? "
                        "AND mtime = ? AND ctime = ?");
  bool ok = known && gone && below && root && dropRoot && meta && hashed;
  if (!ok) error = sqlite3_errmsg(m_db);
  // Returns false at the first failed statement, which also ends ForEachAhead.
  const auto apply = [&](const Record& record) {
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
      case Record::kHashed: {
        sqlite3_stmt* s = hashed.get();
        // When no row matches, the update changes nothing and still succeeds, so a stale hash is
        // dropped silently.
        sqlite3_bind_blob(s, 1, record.rule.data(), static_cast<int>(record.rule.size()),
                          SQLITE_STATIC);
        BindPath(s, 2, record.path);
        sqlite3_bind_int64(s, 3, record.info.size);
        sqlite3_bind_int64(s, 4, record.info.mtime);
        sqlite3_bind_int64(s, 5, record.info.ctime);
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
        // Each case goes on into the narrower one: a dropped root loses its row in roots, then the
        // entries below it, then its own entry.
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
    return ok;
  };
  if (ok && generation) ForEachAhead(*generation, apply);
  for (const auto& [key, value] : {std::pair<const char*, int64_t>{"running", now},
                                   std::pair<const char*, int64_t>{"recorded", recorded}}) {
    // The beat passes 0 for `recorded`, so the time of the last changes written stays as it was.
    if (!ok || value <= 0) continue;
    sqlite3_bind_text(meta.get(), 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(meta.get(), 2, value);
    ok = Step(m_db, meta.get(), error);
  }
  std::string ignored;
  if (ok && RunScript(m_db, "COMMIT", &error)) return true;
  // Reached by a failed COMMIT too, which can leave the transaction open and block the next BEGIN.
  RunScript(m_db, "ROLLBACK", &ignored);
  return false;
}

// Appended files are written to the record, oldest first, once they are
// the horizon old: by then the outputs have what they told. At an orderly
// stop, all of them.
void StateStore::Run() {
  int64_t lastBeat = NowMillis();
  std::unique_lock lock(m_mutex);
  for (;;) {
    // Wakes at each tick, and earlier for a stop or for a file that WriteNow marked.
    m_wake.wait_for(lock, kWriterTick,
                    [this] { return m_stopping || (!m_sealed.empty() && m_sealed.front().due); });
    // Copied under the lock, so one round works with one view of the stop even if Close sets the
    // flags meanwhile.
    const bool stopping = m_stopping, orderly = m_orderly;
    const int64_t now = NowMillis();
    // Hashes come from the delivery's thread, which does not sync.
    SyncLocked();
    // An orderly stop seals whatever the age, so that the last changes are among the files due
    // below.
    if (orderly || now - m_aheadOpened >= kSealMillis) SealLocked(now);
    std::vector<Sealed> due;
    for (const Sealed& sealed : m_sealed)
      if (orderly || sealed.due || sealed.at <= now - m_horizonMillis)
        due.push_back(sealed);
      else
        break;  // in order
    // The database work runs without m_mutex, so Queue and Sync need not wait for it. That is why
    // `due` is a copy: m_sealed may grow meanwhile.
    lock.unlock();
    bool written = true;
    for (const Sealed& sealed : due) {
      std::string error;
      written = Write(sealed.generation, now, sealed.at, error);
      if (!written) {
        if (!m_failing)
          Say("cannot write the state store " + m_path + ": " + error +
              (stopping ? "" : "; trying again"));
        m_failing = true;
        // Later files must not overtake this one, or an old state would overwrite a newer one. It
        // stays at the front of m_sealed for the next round.
        break;
      }
      if (m_failing) Say("the state store " + m_path + " is written again");
      m_failing = false;
      lastBeat = now;
      // Removed only after the commit. If the run ends between the two, the next start finds the
      // file and takes its paths as uncertain.
      RemoveFile(AheadPath(sealed.generation));
      std::lock_guard again(m_mutex);
      // The front is still the file just written: this thread alone removes files, and the others
      // append at the back.
      m_sealed.erase(m_sealed.begin());
    }
    // Keeps 'running' close to the present in quiet times, so after a crash the next start can
    // tell roughly how long the agent ran.
    if (written && !stopping && now - lastBeat >= kBeatMillis) {
      std::string error;
      if (Write(std::nullopt, now, 0, error)) lastBeat = now;
    }
    lock.lock();
    if (stopping) {
      // Read by Close after the join. One file left unwritten is enough to deny the orderly stop.
      m_complete = orderly && written && m_sealed.empty();
      return;
    }
  }
}

// Ends the writer after a last round that ignores the horizon, then clears the files beside the
// store. 'stopped' is written last, so a break anywhere before it still counts as a stop without
// order.
void StateStore::Close() {
  Sync();
  {
    std::lock_guard lock(m_mutex);
    m_stopping = m_orderly = true;
  }
  m_wake.notify_one();
  if (m_writer.joinable()) m_writer.join();
  // A record the writer could not complete does not say it stopped in
  // order: the next start compares with what it holds, and reports again
  // what the files left beside it name.
  if (!m_complete) return;
  {
    std::lock_guard lock(m_mutex);
    if (m_ahead) std::fclose(m_ahead);
    // Set to null so that the destructor does not close it a second time.
    m_ahead = nullptr;
  }
  // The writer's last seal left this file empty, so no change is lost with it.
  RemoveFile(AheadPath(m_aheadGeneration));
  Started();  // what a run before left is settled too
  // An update is enough, because Begin has inserted the row. The writer has been joined, so the
  // connection is used here without m_dbMutex.
  Stmt stop = Prepare(m_db, "UPDATE meta SET value = ? WHERE key = 'stopped'");
  std::string error;
  if (!stop || sqlite3_bind_int64(stop.get(), 1, NowMillis()) != SQLITE_OK ||
      !Step(m_db, stop.get(), error))
    Say("cannot write the state store " + m_path + ": " + sqlite3_errmsg(m_db));
}
