/*
 * Moves byte strings into and out of SQLite statements and runs constant SQL, handing errors back
 * as text. Binding classifies the bytes first, a quick ASCII scan sparing most values the full
 * UTF-8 decode, and the result picks the storage class that ColumnString later switches on.
 * Statements are owned by Stmt, so they are finalized on every return path, after the error text
 * has been copied from the connection.
 */
#include "storage/SqliteCalls.h"

#include <cstdint>
#include <cstring>

namespace storage {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    uint32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    // The index is below the size here, so the subtraction cannot wrap; a sequence cut off by the
    // end is refused before its bytes are read.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below the 0x80 a two-byte form must reach; ED A0 80 decodes to 0xD800, a
    // surrogate.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// ASCII without a NUL, eight bytes at a time: most texts are, and need no
// closer look.
bool IsPlainAscii(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  uint64_t flags = 0;
  size_t i = 0;
  for (; text.size() - i >= sizeof(uint64_t); i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // A zero byte minus 1 gives 0xFF, whose high bit stays set; bytes from 0x80 up flag themselves
    // through the word itself. 0x41 becomes 0x40 and flags nothing.
    flags |= word | ((word - kOnes) & ~word & kHighs);
  }
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    flags |= byte == 0 ? 0x80 : byte;
  }
  return (flags & kHighs) == 0;
}

}  // namespace

int BindString(sqlite3_stmt* stmt, int index, std::string_view value) {
  if (IsPlainAscii(value) || (IsValidUtf8(value) && value.find('\0') == std::string_view::npos)) {
    return sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  return sqlite3_bind_blob64(stmt, index, value.data(), value.size(), SQLITE_STATIC);
}

int BindOptional(sqlite3_stmt* stmt, int index, const std::string_view* value) {
  return value ? BindString(stmt, index, *value) : sqlite3_bind_null(stmt, index);
}

std::string ColumnString(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL: return {};
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      return data ? std::string(data, static_cast<size_t>(size)) : std::string();
    }
    default: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // Asked for after the text call, which may convert the value and so change its length.
      // Taking the length from here keeps any NUL inside.
      const int size = sqlite3_column_bytes(stmt, column);
      return data ? std::string(data, static_cast<size_t>(size)) : std::string();
    }
  }
}

Stmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  return Stmt(stmt);
}

bool RunScript(sqlite3* db, const char* sql, std::string* error) {
  while (sql && *sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, &tail) != SQLITE_OK) {
      *error = sqlite3_errmsg(db);
      return false;
    }
    Stmt stmt(raw);
    sql = tail;
    // A null statement with SQLITE_OK also comes from a trailing comment.
    if (!stmt) continue;  // whitespace after the last statement
    int rc;
    // Rows are discarded; stepping on to the end lets the statement finish its work.
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      *error = sqlite3_errmsg(db);
      return false;
    }
  }
  return true;
}

bool QueryInt(sqlite3* db, const char* sql, int* out, std::string* error) {
  Stmt stmt = Prepare(db, sql);
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  *out = sqlite3_column_int(stmt.get(), 0);
  return true;
}

}  // namespace storage
