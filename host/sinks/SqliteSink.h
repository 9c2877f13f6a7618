// The SQLite report store: WAL journal, a reports table and an items table
// (schema in docs/sqlite-store.md), written by a thread of its own in batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/StoredReport.h"
#include "host/sinks/SinkOptions.h"

class SqliteSink final : public IReportSink {
 public:
  // The agent's queue: a third of a second at 90,000 reports per second, for
  // when the writer gets the processor late.
  static constexpr size_t kQueueCapacity = 30000;
  // Opens (creating or migrating) the store; null with `error` set when the
  // file cannot be opened or holds a newer schema.
  // The file is created as the other outputs are (see OutputFile::Open), and never
  // through a symbolic link.
  static std::unique_ptr<SqliteSink> Open(const std::string& path, std::string* error,
                                          size_t queueCapacity = kQueueCapacity,
                                          SinkOptions options = {});
  // Commits everything queued, within the stop's time limit (see BeginStop).
  ~SqliteSink() override;

  // The agent is stopping: from kStopLimit from now on, the store no longer
  // waits for a lock another program holds. What it could not commit by
  // then is counted and logged, never waited for without end. Called again
  // (or by the destructor), it keeps the first limit.
  void BeginStop();
  static constexpr std::chrono::seconds kStopLimit{3};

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
  std::optional<std::string> pathPattern = std::nullopt;  // "*" matches any run of characters
  std::optional<std::string> operation = std::nullopt;    // one of A D E C R
  std::optional<std::string> since = std::nullopt;  // ISO 8601 UTC; reports received at or after
  std::optional<std::string> user = std::nullopt;   // the actor's user name, exactly
  std::optional<std::string> exePattern = std::nullopt;  // the actor's program, as pathPattern
  // The reports whose store ids are in (afterId, throughId].
  std::optional<int64_t> afterId = std::nullopt;
  std::optional<int64_t> throughId = std::nullopt;
};

// A read-only connection to a store, for reading it again and again (the
// forwarder's). Reads a store of any version as it is.
class StoreReader {
 public:
  // Null with `error` set when there is no store at `path`, or it is not
  // one, or a newer fomon wrote it.
  static std::unique_ptr<StoreReader> Open(const std::string& path, std::string* error);
  ~StoreReader();
  int Version() const;
  // The reports that pass the filter, oldest first, with their store ids in
  // `ids` where asked; nothing with `error` set when the store cannot be read.
  std::optional<std::vector<StoredReport>> Query(const ReportFilter& filter, std::string* error,
                                                 std::vector<int64_t>* ids = nullptr);

 private:
  StoreReader();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The stored reports that pass the filter, oldest first; nothing with
// `error` set when the store cannot be read.
std::optional<std::vector<StoredReport>> QueryReports(const std::string& path,
                                                      const ReportFilter& filter,
                                                      std::string* error);
