// The few SQLite calls the agent's stores share: the report store and the
// file-monitor component's record of its trees.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace storage {

struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbDeleter>;

// Text where SQLite's text functions see every byte; anything else (a Linux
// file name in no encoding, a value with a NUL) as a BLOB of the same bytes.
// The caller keeps `value` alive until the statement has been reset.
int BindString(sqlite3_stmt* stmt, int index, std::string_view value);
// NULL for no value.
int BindOptional(sqlite3_stmt* stmt, int index, const std::string_view* value);
// Either storage class back into the bytes it was written from.
std::string ColumnString(sqlite3_stmt* stmt, int column);

// Null when `sql` does not compile.
Stmt Prepare(sqlite3* db, const char* sql);
// Runs every statement of a constant script; false with `error` set on the
// first that fails.
bool RunScript(sqlite3* db, const char* sql, std::string* error);
// The first column of the first row of a constant query.
bool QueryInt(sqlite3* db, const char* sql, int* out, std::string* error);

}  // namespace storage
