// The store as the forwarder's queue: a real SQLite store written by the
// agent's sink, read after a cursor that survives reopening.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include "host/forward/ForwardQueue.h"
#include "host/sinks/SqliteSink.h"

namespace {

namespace fs = std::filesystem;

// Fills a real SQLite store through the agent's sink and reads it back through the forwarding
// queue, checking which ids come out and where the cursor stands. Each test has its own directory,
// and Store, Sql and Open each open the path anew, so what passes between them goes through the
// database file. The tests expect report n to have row id n, so a stored range must continue from
// the last id left in the store.
StoredReport Numbered(int n) {
  StoredReport stored;
  stored.receivedAt = "2026-12-22T10:00:0" + std::to_string(n % 10) + ".000Z";
  stored.policyId = "p";
  stored.report.items = {{"FilePath", "/srv/" + std::to_string(n)}, {"OperationName", "A"}};
  return stored;
}

class ForwardQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("fomon-queue-" + std::to_string(std::random_device()()) +
                                         "-" + std::to_string(std::random_device()()));
    fs::create_directories(m_dir);
    m_path = (m_dir / "reports.db").string();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  void Store(int from, int through) {
    std::string error;
    auto sink = SqliteSink::Open(m_path, &error);
    ASSERT_NE(sink, nullptr) << error;
    std::vector<StoredReport> reports;
    for (int n = from; n <= through; ++n) reports.push_back(Numbered(n));
    sink->Write(reports);
    sink->Flush();
  }
  void Sql(const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::unique_ptr<ForwardQueue> Open(const std::string& destination = "relp://c:1") {
    std::string error;
    auto queue = ForwardQueue::Open(m_path, destination, &error);
    EXPECT_NE(queue, nullptr) << error;
    return queue;
  }
  // Every id the queue gives after `after`, `most` at a time.
  std::vector<int64_t> AllAfter(ForwardQueue& queue, int64_t after, size_t most) {
    std::vector<int64_t> all;
    std::vector<StoredReport> reports;
    std::vector<int64_t> ids;
    std::string error;
    // Ends at the first empty batch, so an empty batch at a gap would cut the result short. Moving
    // `after` to the last id given joins the batches without repeats.
    for (;;) {
      EXPECT_TRUE(queue.Next(after, most, &reports, &ids, &error)) << error;
      if (ids.empty()) return all;
      EXPECT_EQ(reports.size(), ids.size());
      // The path carries the number the report was stored with, which ties the last report of a
      // batch to its id.
      EXPECT_EQ(reports.back().report.items.front().value, "/srv/" + std::to_string(ids.back()));
      all.insert(all.end(), ids.begin(), ids.end());
      after = ids.back();
    }
  }

  fs::path m_dir;
  std::string m_path;
};

TEST_F(ForwardQueueTest, GivesEveryReportAfterTheCursorInOrderPastDeletedOnes) {
  Store(1, 25);
  // A range deleted in the middle, as a user's clean-up would.
  Sql("DELETE FROM item_rows WHERE report_id BETWEEN 6 AND 17;"
      "DELETE FROM report_rows WHERE id BETWEEN 6 AND 17");
  auto queue = Open();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->Cursor(), 0);
  // After id 5 comes 18: the queue has to pass twelve deleted ids, three times the batch size,
  // without giving an empty batch.
  EXPECT_EQ(AllAfter(*queue, 0, 4),
            (std::vector<int64_t>{1, 2, 3, 4, 5, 18, 19, 20, 21, 22, 23, 24, 25}));
  EXPECT_EQ(AllAfter(*queue, 20, 1000), (std::vector<int64_t>{21, 22, 23, 24, 25}));
}

TEST_F(ForwardQueueTest, TheCursorIsKeptPerCollectorAcrossReopening) {
  Store(1, 10);
  {
    auto queue = Open("relp://a:1");
    std::string error;
    ASSERT_TRUE(queue->Save(7, &error)) << error;
    int64_t count = 0;
    std::string oldest;
    ASSERT_TRUE(queue->Backlog(&count, &oldest, &error)) << error;
    // With 7 saved out of 10, reports 8, 9 and 10 wait, and 8 is the oldest.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(oldest, Numbered(8).receivedAt);
  }
  EXPECT_EQ(Open("relp://a:1")->Cursor(), 7);
  // Host and port are the same as above; the protocol alone makes it another destination.
  EXPECT_EQ(Open("syslog://a:1")->Cursor(), 0) << "another collector has its own";
  const std::string uid = Open()->StoreUid();
  EXPECT_EQ(uid.size(), 32u);
  EXPECT_EQ(Open()->StoreUid(), uid) << "the store's name stays";
}

TEST_F(ForwardQueueTest, ACursorPastTheLastReportGoesBackToIt) {
  Store(1, 10);
  {
    std::string error;
    // The temporary queue is gone when this statement ends, so the later Open can learn of 10 only
    // from the store.
    ASSERT_TRUE(Open()->Save(10, &error)) << error;
  }
  // The newest reports deleted: their ids will be given again, and would
  // never be sent with the cursor left past them.
  Sql("DELETE FROM item_rows WHERE report_id > 4; DELETE FROM report_rows WHERE id > 4");
  auto queue = Open();
  EXPECT_EQ(queue->Cursor(), 4);
  EXPECT_NE(queue->Warning().find("was at report 10, past the store's last (4)"), std::string::npos)
      << queue->Warning();
  Store(5, 6);
  EXPECT_EQ(AllAfter(*queue, queue->Cursor(), 10), (std::vector<int64_t>{5, 6}));
  // Nothing has called Save since the cursor moved back, so a 4 here shows that opening the queue
  // stored the correction itself.
  EXPECT_EQ(Open()->Cursor(), 4) << "kept so";
}

}  // namespace
