// What the real agent wrote, read back: its JSON lines as reports or as
// events to replay, and values from its SQLite files. Shared by the agent
// tests of both systems.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/EventReplay.h"
#include "tests/support/WholeFiles.h"

namespace testing_support {

// Every line of a JSON Lines file; a line being written is left out.
inline std::vector<nlohmann::json> JsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(testfiles::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

// The reports as the watchers' tests write events: "Operation path <other> #rank".
inline Events EventsOf(const std::vector<nlohmann::json>& lines) {
  const std::map<std::string, std::string> ops = {
      {"A", "Add"}, {"D", "Delete"}, {"E", "Modify"}, {"R", "Rename"}};
  Events events;
  for (const nlohmann::json& line : lines) {
    std::string event =
        ops.at(line["items"][2]["value"]) + " " + line["items"][1]["value"].get<std::string>();
    for (const char* other : {"renamedTo", "renamedFrom"})
      if (line.contains(other)) event += " <" + line[other].get<std::string>() + ">";
    events.push_back(event + " #" + line["rank"].get<std::string>());
  }
  return events;
}

// The first column of the first row `sql` gives in the database at `db`,
// as text; empty when there is none.
inline std::string QueryText(const std::filesystem::path& db, const char* sql) {
  const std::u8string name = db.u8string();
  sqlite3* handle = nullptr;
  std::string value;
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &handle, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return value;
}

// The same as a number; -1 when there is none.
inline int64_t QueryInt(const std::filesystem::path& db, const char* sql) {
  const std::string text = QueryText(db, sql);
  return text.empty() ? -1 : std::stoll(text);
}

}  // namespace testing_support
