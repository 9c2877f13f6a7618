// The report store as the forwarder's queue: the reports after a cursor,
// read in id order, and the cursor of each collector, kept in the store so
// that it survives the agent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/StoredReport.h"

class ForwardQueue {
 public:
  // Opens the store the agent's SQLite sink made (schema 9 or later); null
  // with `error` set where it cannot. `destination` names the cursor.
  static std::unique_ptr<ForwardQueue> Open(const std::string& storePath,
                                            const std::string& destination, std::string* error);
  ~ForwardQueue();

  const std::string& StoreUid() const;
  // Every report up to this id has been confirmed by the collector.
  int64_t Cursor() const;
  // Set when the cursor was past the store's last report (its newest
  // reports were deleted, and their ids will be given again): the cursor
  // was moved back to the last one.
  const std::string& Warning() const;

  // Up to `most` reports after the id `after`, oldest first, with their ids.
  bool Next(int64_t after, size_t most, std::vector<StoredReport>* reports,
            std::vector<int64_t>* ids, std::string* error);
  // Keeps `confirmed` as the cursor, durably.
  bool Save(int64_t confirmed, std::string* error);
  // How many reports wait after the cursor, and when the oldest of them was
  // received (empty when none waits).
  bool Backlog(int64_t* count, std::string* oldest, std::string* error);

 private:
  ForwardQueue();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
