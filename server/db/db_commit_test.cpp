#include "server/db/db_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/db/dao_message_user.h"
#include "server/db/msgstore_test_env.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testenv::MsgStoreDB;

class CommitTest : public MsgStoreDB {
 protected:
  void TearDown() override {
    SetBatchCommitCheckForTest({});
    MsgStoreDB::TearDown();
  }
  int64_t Stored(uint32_t sendUID) {
    auto n = h_->QueryI64("SELECT COUNT(*) FROM vorn_msg_data_user WHERE send_uid = ?", {sendUID});
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }
};

enum class Fault { kNone, kReturnsError, kStatementFails, kThrows, kGoesOnAfterAFailedStatement };

// Writes queued behind commits under way form one batch, and one write that
// fails in it fails alone: its row is gone, it gets its own error, every
// other write of the batch is committed. Holder writes first take every
// commit an engine runs at once and wait in the commit; the five writes sent
// meanwhile queue as one batch.
TEST_P(CommitTest, OneFailingWriteOfABatchFailsAloneAndTheOthersAreCommitted) {
  struct Case {
    const char* name;
    Fault fault;
    comm::ErrorKind kind;  // of the failing write's error
  };
  const Case cases[] = {
      {"no fault", Fault::kNone, comm::ErrorKind::Internal},
      {"returns an error after its insert", Fault::kReturnsError, comm::ErrorKind::Invalid},
      {"a statement fails", Fault::kStatementFails, comm::ErrorKind::Internal},
      {"throws after its insert", Fault::kThrows, comm::ErrorKind::Internal},
      // Its insert stands where a failed statement leaves the transaction
      // usable; on PostgreSQL it fails alone.
      {"goes on after a failed statement", Fault::kGoesOnAfterAFailedStatement, comm::ErrorKind::Internal},
  };
  constexpr int kHolders = kServerBatchesAtOnce, kQueued = 5, kFailing = 2;
  uint32_t base = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::set<std::thread::id> holders;
    std::vector<std::size_t> batches;
    std::atomic<bool> released{false};
    SetBatchCommitCheckForTest([&](std::size_t n) {
      bool hold;
      {
        std::lock_guard lk(mu);
        batches.push_back(n);
        hold = holders.count(std::this_thread::get_id()) > 0;
      }
      while (hold && !released) std::this_thread::sleep_for(5ms);
      return comm::Error();
    });
    auto insert = [](platform::sql::Conn& conn, uint32_t uid) {
      auto mid = SaveUserMessageData(uid, uid + 1, 1, 1, "m", 1'700'000'000, 0, &conn);
      return mid ? comm::Error() : mid.error();
    };

    std::vector<std::thread> threads;
    std::vector<comm::Error> results(kHolders + kQueued);
    for (int i = 0; i < kHolders; ++i) {
      threads.emplace_back([&, i, uid = base + i] {
        {
          std::lock_guard lk(mu);
          holders.insert(std::this_thread::get_id());
        }
        results[i] = CommitWrite([&](platform::sql::Conn& conn) { return insert(conn, uid); });
      });
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < kQueued; ++i) {
      const uint32_t uid = base + kHolders + i;
      const bool failing = i == kFailing;
      threads.emplace_back([&, i, uid, failing] {
        results[kHolders + i] = CommitWrite([&](platform::sql::Conn& conn) -> comm::Error {
          if (auto err = insert(conn, uid)) return err;
          if (!failing) return {};
          switch (c.fault) {
            case Fault::kNone: return {};
            case Fault::kReturnsError: return comm::Error::Invalid("refused");
            case Fault::kStatementFails: {
              auto r = conn.Exec("UPDATE vorn_msg_data_user SET no_such_column = 1 WHERE send_uid = ?", {uid});
              return r ? comm::Error() : r.error();
            }
            case Fault::kThrows: throw std::runtime_error("write broke");
            case Fault::kGoesOnAfterAFailedStatement:
              (void)conn.Exec("UPDATE vorn_msg_data_user SET no_such_column = 1 WHERE send_uid = ?", {uid});
              return {};
          }
          return {};
        });
      });
    }
    std::this_thread::sleep_for(300ms);
    released = true;
    for (auto& t : threads) t.join();
    SetBatchCommitCheckForTest({});

    for (int i = 0; i < kHolders + kQueued; ++i) {
      const uint32_t uid = base + i;
      const bool faulty = c.fault != Fault::kNone && i == kHolders + kFailing;
      const bool fails = faulty && (c.fault != Fault::kGoesOnAfterAFailedStatement ||
                                    engine() == platform::sql::Engine::Postgres);
      SCOPED_TRACE(i);
      if (fails) {
        ASSERT_TRUE(results[i]);
        EXPECT_TRUE(results[i].Is(c.kind)) << results[i].Text();
        EXPECT_EQ(Stored(uid), 0);
      } else {
        EXPECT_FALSE(results[i]) << results[i].Text();
        EXPECT_EQ(Stored(uid), 1);
      }
    }
    std::lock_guard lk(mu);
    std::size_t total = 0, largest = 0;
    for (std::size_t n : batches) {
      total += n;
      largest = std::max(largest, n);
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kHolders + kQueued));
    EXPECT_GE(largest, static_cast<std::size_t>(kQueued));
    base += 100;
  }
}

// The connection SQLite batches commit on leaves copying its log into the
// database to the checkpoints run beside the batches: without them the
// database file would never grow and the log would grow without end.
TEST_P(CommitTest, SQLiteBatchesReachTheDatabaseFileNotOnlyTheLog) {
  if (engine() != platform::sql::Engine::SQLite) GTEST_SKIP() << "SQLite keeps a log of its own";
  const std::string content(64 * 1024, 'x');
  const auto fileSize = [&] { return std::filesystem::file_size(params_.path); };
  const auto before = fileSize();
  for (uint32_t uid = 1000; uid < 1006; ++uid) {
    auto err = CommitWrite([&](platform::sql::Conn& conn) {
      auto mid = SaveUserMessageData(uid, uid + 1, 1, 1, content, 1'700'000'000, 0, &conn);
      return mid ? comm::Error() : mid.error();
    });
    ASSERT_FALSE(err) << err.Text();
    std::this_thread::sleep_for(250ms);  // beyond the checkpoints' spacing
  }
  // Five of the six messages' pages, at least, are in the database file.
  EXPECT_GE(fileSize(), before + 5 * content.size());
  EXPECT_EQ(Stored(1005), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, CommitTest, testenv::AllEngineCases(), testenv::EngineCaseName);

}  // namespace
}  // namespace db
