/*
 * Keeps one collector's place in the report store and reads the reports past it. Open loads the
 * cursor and prepares the statements that later calls reuse; from then on the caller passes Next
 * an id of its own, which may run ahead of the cursor, and calls Save once reports are confirmed.
 * Whole reports come through a StoreReader, while a read-write connection of the queue's own finds
 * id ranges, measures the backlog and writes the cursor.
 */
#include "host/forward/ForwardQueue.h"

#include <sqlite3.h>

#include <chrono>

#include "host/sinks/SqliteSink.h"
#include "platform/LocalTime.h"
#include "storage/SqliteCalls.h"

namespace {

using storage::BindString;
using storage::ColumnString;
using storage::Db;
using storage::Prepare;
using storage::Stmt;

// How long a statement waits for another connection's lock before it fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kFirstForwardingSchema = 9;

std::string StoreError(const std::string& path, const std::string& what) {
  return "report store " + path + ": " + what;
}

// One row of one column, as an integer (0 for NULL) or a text.
bool StepOne(sqlite3_stmt* stmt) { return sqlite3_step(stmt) == SQLITE_ROW; }

}  // namespace

// The statements are declared after `db`, so they are destroyed before the connection they were
// prepared on.
struct ForwardQueue::Impl {
  std::string path;
  std::string destination;
  std::string uid;
  std::string warning;
  int64_t cursor = 0;
  Db db;  // the cursor's, read-write
  std::unique_ptr<StoreReader> reader;
  Stmt upTo;  // the id of the most-th report after one
  Stmt save;
  Stmt count;
  Stmt oldest;

  std::string Error(const std::string& what) const { return StoreError(path, what); }
  std::string DbError() const { return Error(sqlite3_errmsg(db.get())); }
};

ForwardQueue::ForwardQueue() : m_impl(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete: unique_ptr cannot delete an incomplete type.
ForwardQueue::~ForwardQueue() = default;

std::unique_ptr<ForwardQueue> ForwardQueue::Open(const std::string& storePath,
                                                 const std::string& destination,
                                                 std::string* error) {
  std::unique_ptr<ForwardQueue> queue(new ForwardQueue());
  Impl& impl = *queue->m_impl;
  impl.path = storePath;
  impl.destination = destination;
  impl.reader = StoreReader::Open(storePath, error);
  if (!impl.reader) return nullptr;
  if (impl.reader->Version() < kFirstForwardingSchema) {
    *error = impl.Error("has no forwarding cursors (schema " +
                        std::to_string(impl.reader->Version()) + ")");
    return nullptr;
  }
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty store. With NOMUTEX
  // SQLite does not serialize calls on this connection, so two threads must not use it at once.
  const int rc = sqlite3_open_v2(storePath.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand out a handle even when the open fails; owning it before the check lets the
  // error return close it.
  impl.db.reset(raw);
  if (rc != SQLITE_OK) {
    *error = impl.Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  Stmt uid = Prepare(raw, "SELECT uid FROM store_identity LIMIT 1");
  Stmt cursor = Prepare(raw, "SELECT last_id FROM forward_cursors WHERE destination = ?");
  Stmt last = Prepare(raw, "SELECT coalesce(max(id), 0) FROM report_rows");
  // With ids 5, 9 and 12 stored, after 4 and a limit of 2, the inner query gives 5 and 9 and the
  // outer one 9. When nothing is left, max() still returns a row, holding NULL.
  impl.upTo = Prepare(raw,
                      "SELECT max(id) FROM (SELECT id FROM report_rows WHERE id > ? "
                      "ORDER BY id LIMIT ?)");
  impl.save = Prepare(raw,
                      "INSERT INTO forward_cursors (destination, last_id, updated_at) "
                      "VALUES (?, ?, ?) ON CONFLICT (destination) DO UPDATE SET "
                      "last_id = excluded.last_id, updated_at = excluded.updated_at");
  impl.count = Prepare(raw, "SELECT count(*) FROM report_rows WHERE id > ?");
  impl.oldest =
      Prepare(raw, "SELECT received_at FROM report_rows WHERE id > ? ORDER BY id LIMIT 1");
  if (!uid || !cursor || !last || !impl.upTo || !impl.save || !impl.count || !impl.oldest) {
    *error = impl.DbError();
    return nullptr;
  }
  if (!StepOne(uid.get())) {
    *error = impl.Error("has no store identity");
    return nullptr;
  }
  impl.uid = ColumnString(uid.get(), 0);
  BindString(cursor.get(), 1, destination);
  // No row is not an error: a new collector keeps the cursor at 0 and starts with the oldest
  // report.
  const int step = sqlite3_step(cursor.get());
  if (step == SQLITE_ROW) {
    impl.cursor = sqlite3_column_int64(cursor.get(), 0);
  } else if (step != SQLITE_DONE) {
    *error = impl.DbError();
    return nullptr;
  }
  if (!StepOne(last.get())) {
    *error = impl.DbError();
    return nullptr;
  }
  const int64_t lastId = sqlite3_column_int64(last.get(), 0);
  // With the cursor at 120 and the last id at 100, new reports 101 to 120 would fall behind the
  // cursor and be skipped, so it goes back to 100. An equal id only means that everything was
  // confirmed.
  if (impl.cursor > lastId) {
    impl.warning = "forward cursor of " + destination + " was at report " +
                   std::to_string(impl.cursor) + ", past the store's last (" +
                   std::to_string(lastId) + "); reports were deleted, and it goes on from " +
                   std::to_string(lastId);
    impl.cursor = lastId;
    if (!queue->Save(lastId, error)) return nullptr;
  }
  return queue;
}

const std::string& ForwardQueue::StoreUid() const { return m_impl->uid; }
int64_t ForwardQueue::Cursor() const { return m_impl->cursor; }
const std::string& ForwardQueue::Warning() const { return m_impl->warning; }

bool ForwardQueue::Next(int64_t after, size_t most, std::vector<StoredReport>* reports,
                        std::vector<int64_t>* ids, std::string* error) {
  Impl& impl = *m_impl;
  reports->clear();
  ids->clear();
  // The id range of the next `most` reports, so a range of deleted ones is
  // passed over.
  sqlite3_stmt* upTo = impl.upTo.get();
  sqlite3_bind_int64(upTo, 1, after);
  sqlite3_bind_int64(upTo, 2, static_cast<sqlite3_int64>(most));
  const bool found = StepOne(upTo) && sqlite3_column_type(upTo, 0) != SQLITE_NULL;
  const int64_t through = found ? sqlite3_column_int64(upTo, 0) : after;
  // StepOne gives false for a failed step as well as for no row; the reset returns the failed
  // step's error, which tells the two apart.
  const int done = sqlite3_reset(upTo);
  if (done != SQLITE_OK) {
    *error = impl.DbError();
    return false;
  }
  // Success with both lists empty: no report is stored after `after`.
  if (!found) return true;
  ReportFilter filter;
  filter.afterId = after;
  filter.throughId = through;
  auto read = impl.reader->Query(filter, error, ids);
  if (!read) return false;
  *reports = std::move(*read);
  return true;
}

bool ForwardQueue::Save(int64_t confirmed, std::string* error) {
  Impl& impl = *m_impl;
  sqlite3_stmt* save = impl.save.get();
  const std::string now =
      platform::FormatUtcMillis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  BindString(save, 1, impl.destination);
  sqlite3_bind_int64(save, 2, confirmed);
  BindString(save, 3, now);
  const int step = sqlite3_step(save);
  // Reset after a failure too, so that the statement can be bound and run again by the next Save.
  sqlite3_reset(save);
  sqlite3_clear_bindings(save);
  if (step != SQLITE_DONE) {
    *error = impl.DbError();
    return false;
  }
  // Follows the store only once the row is written, so a failed Save leaves Cursor() at the old
  // id.
  impl.cursor = confirmed;
  return true;
}

bool ForwardQueue::Backlog(int64_t* count, std::string* oldest, std::string* error) {
  Impl& impl = *m_impl;
  // Counts from the saved cursor, so reports already sent but not yet confirmed are among those
  // waiting.
  sqlite3_bind_int64(impl.count.get(), 1, impl.cursor);
  sqlite3_bind_int64(impl.oldest.get(), 1, impl.cursor);
  const bool counted = StepOne(impl.count.get());
  *count = counted ? sqlite3_column_int64(impl.count.get(), 0) : 0;
  // SQLITE_DONE is the normal answer when none waits; anything other than that or a row is an
  // error.
  const int oldestStep = sqlite3_step(impl.oldest.get());
  *oldest = oldestStep == SQLITE_ROW ? ColumnString(impl.oldest.get(), 0) : std::string();
  sqlite3_reset(impl.count.get());
  sqlite3_reset(impl.oldest.get());
  if (!counted || (oldestStep != SQLITE_ROW && oldestStep != SQLITE_DONE)) {
    *error = impl.DbError();
    return false;
  }
  return true;
}
