// The SQLite report store: WAL journal, a reports table and an items table
// (schema in docs/sqlite-store.md), written by a thread of its own in batches.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/StoredReport.h"

class SqliteSink final : public IReportSink {
 public:
  // Opens (creating or migrating) the store; null with `error` set when the
  // file cannot be opened or holds a newer schema.
  static std::unique_ptr<SqliteSink> Open(const std::string& path, std::string* error,
                                          size_t queueCapacity = 10000);
  ~SqliteSink() override;  // commits everything queued

  // Queues the reports; blocks only while the queue is full (never drops).
  void Write(const std::vector<StoredReport>& reports) override;
  // Returns when everything queued before the call is committed.
  void Flush() override;

 private:
  SqliteSink();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// What `fomon reports` asks for.
struct ReportFilter {
  std::optional<std::string> pathPattern;  // "*" matches any run of characters
  std::optional<std::string> operation;    // one of A D E C R
  std::optional<std::string> since;        // ISO 8601 UTC; reports received at or after
};

// The stored reports that pass the filter, oldest first; nothing with
// `error` set when the store cannot be read.
std::optional<std::vector<StoredReport>> QueryReports(const std::string& path,
                                                      const ReportFilter& filter,
                                                      std::string* error);
