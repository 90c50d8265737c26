#include "server/db/db_commit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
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
  // Holder writes (holder(i), i < kServerBatchesAtOnce) first take every
  // commit an engine runs at once and wait in the commit; the `queued`
  // writes sent meanwhile (send(i)) queue as one batch. The size of each
  // batch committed, in order.
  template <class Holder, class Send>
  std::vector<std::size_t> QueuedBehindHolders(int queued, Holder&& holder, Send&& send) {
    using namespace std::chrono_literals;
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
    std::vector<std::thread> threads;
    for (int i = 0; i < kServerBatchesAtOnce; ++i) {
      threads.emplace_back([&, i] {
        {
          std::lock_guard lk(mu);
          holders.insert(std::this_thread::get_id());
        }
        holder(i);
      });
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < queued; ++i) threads.emplace_back([&, i] { send(i); });
    std::this_thread::sleep_for(300ms);
    released = true;
    for (auto& t : threads) t.join();
    SetBatchCommitCheckForTest({});
    std::lock_guard lk(mu);
    return batches;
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
    auto insert = [](platform::sql::Conn& conn, uint32_t uid) {
      auto mid = SaveUserMessageData(uid, uid + 1, 1, 1, "m", 1'700'000'000, 0, &conn);
      return mid ? comm::Error() : mid.error();
    };
    std::vector<comm::Error> results(kHolders + kQueued);
    auto batches = QueuedBehindHolders(
        kQueued, [&](int i) { results[i] = CommitWrite([&](platform::sql::Conn& conn) { return insert(conn, base + i); }); },
        [&](int i) {
          const uint32_t uid = base + kHolders + i;
          const bool failing = i == kFailing;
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

// Writes of one kind next to each other in a batch are run by one call of
// their kind with all their items; when that call fails, each write
// runs its own function instead, and every write is still stored once.
TEST_P(CommitTest, WritesOfOneKindRunTogetherOrEachAloneWhenThatFails) {
  struct Item {
    uint32_t uid;
  };
  struct Seen {
    std::mutex mu;
    std::vector<std::vector<uint32_t>> together;  // uids per call of the kind
    int alone = 0;                                 // calls of a write's own function
    bool refuse = false;
  };
  static Seen* seen = nullptr;
  static constexpr WriteKind kKind{[](platform::sql::Conn& conn, std::span<void* const> items) -> comm::Error {
    std::vector<uint32_t> uids;
    for (void* p : items) {
      const uint32_t uid = static_cast<Item*>(p)->uid;
      uids.push_back(uid);
      auto mid = SaveUserMessageData(uid, uid + 1, 1, 1, "m", 1'700'000'000, 0, &conn);
      if (!mid) return mid.error();
    }
    std::lock_guard lk(seen->mu);
    seen->together.push_back(uids);
    return seen->refuse ? comm::Error::Invalid("refused together") : comm::Error();
  }};
  constexpr int kQueued = 6;
  uint32_t base = 5000;
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the kind refuses" : "the kind stores them");
    Seen s;
    s.refuse = refuse;
    seen = &s;
    std::vector<Item> items(kQueued);
    std::vector<comm::Error> results(kQueued);
    auto send = [&](int i) {
      items[i].uid = base + 100 + i;
      results[i] = CommitWrite(
          [&, i](platform::sql::Conn& conn) {
            {
              std::lock_guard lk(s.mu);
              ++s.alone;
            }
            auto mid = SaveUserMessageData(items[i].uid, items[i].uid + 1, 1, 1, "m", 1'700'000'000, 0, &conn);
            return mid ? comm::Error() : mid.error();
          },
          &kKind, &items[i]);
    };
    auto plain = [&](int i) {
      (void)CommitWrite([&](platform::sql::Conn& conn) {
        auto mid = SaveUserMessageData(base + i, base + i + 1, 1, 1, "m", 1'700'000'000, 0, &conn);
        return mid ? comm::Error() : mid.error();
      });
    };
    QueuedBehindHolders(kQueued, plain, send);
    seen = nullptr;
    for (int i = 0; i < kQueued; ++i) {
      EXPECT_FALSE(results[i]) << results[i].Text();
      EXPECT_EQ(Stored(items[i].uid), 1);
    }
    ASSERT_EQ(s.together.size(), 1u);  // the six queued as one batch
    std::set<uint32_t> got(s.together[0].begin(), s.together[0].end()), want;
    for (const Item& item : items) want.insert(item.uid);
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.alone, refuse ? kQueued : 0);
    base += 1000;
  }
}

// A write whose statements may stand alone, alone in its batch: on MySQL
// and PostgreSQL it runs outside a transaction, so its statements after one
// that failed still run (PostgreSQL refuses the rest of a transaction) and
// it stores all it was asked to; a commit that fails stores nothing of it.
// On SQLite it runs in the batch's transaction.
TEST_P(CommitTest, ALoneWriteWhoseStatementsStandAloneCommitsEachAsItRuns) {
  static constexpr WriteKind kMayStandAlone{
      [](platform::sql::Conn&, std::span<void* const>) { return comm::Error::Invalid("never together here"); }, true};
  const bool server = engine() == platform::sql::Engine::MySQL || engine() == platform::sql::Engine::Postgres;
  for (bool commitFails : {false, true}) {
    SCOPED_TRACE(commitFails ? "the commit fails" : "the commit succeeds");
    const uint32_t uid = commitFails ? 9200 : 9100;
    if (commitFails) SetBatchCommitCheckForTest([](std::size_t) { return comm::Error::Unavailable("commit refused"); });
    bool inTransaction = !server;
    int item = 0;
    comm::Error err = CommitWrite(
        [&](platform::sql::Conn& conn) -> comm::Error {
          inTransaction = conn.InTransaction();
          auto first = SaveUserMessageData(uid, uid + 1, 1, 1, "m", 1'700'000'000, 0, &conn);
          if (!first) return first.error();
          (void)conn.Exec("UPDATE vorn_msg_data_user SET no_such_column = 1 WHERE send_uid = ?", {uid});
          auto second = SaveUserMessageData(uid, uid + 1, 2, 2, "m", 1'700'000'000, 0, &conn);
          return second ? comm::Error() : second.error();
        },
        &kMayStandAlone, &item);
    SetBatchCommitCheckForTest({});
    if (commitFails) {
      EXPECT_TRUE(err);
      EXPECT_EQ(Stored(uid), 0);
      continue;
    }
    EXPECT_EQ(inTransaction, !server);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(Stored(uid), 2);
  }
}

// Messages stored together in one batch each get their own key: the message
// row and the status row under each returned mid are that message's.
TEST_P(CommitTest, MessagesOfABatchEachGetTheirOwnKey) {
  constexpr int kQueued = 21;  // cut into statements of 16, 4 and 1 rows
  struct Sent {
    uint32_t from, to, sendPost, recvPost;
    comm::Result<uint64_t> mid = 0;
    comm::Error statusErr;
  };
  std::vector<Sent> sent(kQueued);
  for (int i = 0; i < kQueued; ++i) sent[i] = {static_cast<uint32_t>(7000 + i), static_cast<uint32_t>(7100 + i % 3),
                                                static_cast<uint32_t>(10 + i), static_cast<uint32_t>(40 + i)};
  auto store = [](Sent& m) {
    m.mid = StoreUserMessage(m.from, m.to, m.sendPost, m.recvPost, fmt::format("text {}", m.from), 1'700'000'000, 0, 2,
                             &m.statusErr);
  };
  std::vector<Sent> holding(kServerBatchesAtOnce);
  for (int i = 0; i < kServerBatchesAtOnce; ++i) holding[i] = {static_cast<uint32_t>(6000 + i), 6999, 1, 1};
  auto batches = QueuedBehindHolders(kQueued, [&](int i) { store(holding[i]); }, [&](int i) { store(sent[i]); });
  EXPECT_GE(*std::max_element(batches.begin(), batches.end()), static_cast<std::size_t>(kQueued));
  std::set<uint64_t> mids;
  for (const Sent& m : sent) {
    ASSERT_TRUE(m.mid) << m.mid.error().Text();
    EXPECT_FALSE(m.statusErr) << m.statusErr.Text();
    mids.insert(*m.mid);
    auto row = h_->QueryRow("SELECT send_uid, recv_uid, send_post, recv_post, content FROM vorn_msg_data_user WHERE mid = ?",
                            {*m.mid});
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->U32(size_t{0}), m.from);
    EXPECT_EQ(row->U32(size_t{1}), m.to);
    EXPECT_EQ(row->U32(size_t{2}), m.sendPost);
    EXPECT_EQ(row->U32(size_t{3}), m.recvPost);
    EXPECT_EQ(row->Text(size_t{4}), fmt::format("text {}", m.from));
    auto status = h_->QueryRow("SELECT send_uid, status FROM vorn_msg_status_user WHERE mid = ? AND recv_uid = ?",
                               {*m.mid, m.to});
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->U32(size_t{0}), m.from);
    EXPECT_EQ(status->U64(size_t{1}), 2u);
  }
  EXPECT_EQ(mids.size(), static_cast<size_t>(kQueued));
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

// Many senders at once, as the server stores messages, while the log of
// SQLite is copied into the database beside their batches: afterwards the
// database file is whole and holds every message and its status row once.
// A copy that let a commit start the log over under it lost committed pages,
// and the file read as malformed from then on.
TEST_P(CommitTest, SQLiteSendsBesideCheckpointsLeaveTheFileWhole) {
  if (engine() != platform::sql::Engine::SQLite) GTEST_SKIP() << "SQLite keeps a log of its own";
  constexpr int kSenders = 32, kEach = 150;
  const std::string content(2000, 'x');
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      const uint32_t from = 1000 + t, to = 5000 + t;
      for (uint32_t post = 1; post <= kEach; ++post) {
        comm::Error statusErr;
        auto mid = StoreUserMessage(from, to, post, post, content, 1'700'000'000, 0, 2, &statusErr);
        if (!mid || *mid == 0 || statusErr) ++failed;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed.load(), 0);
  auto check = h_->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(check->Text(size_t{0}), "ok");
  auto data = h_->QueryRow("SELECT COUNT(*), COUNT(DISTINCT mid) FROM vorn_msg_data_user");
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->I64(size_t{0}), kSenders * kEach);
  EXPECT_EQ(data->I64(size_t{1}), kSenders * kEach);
  EXPECT_EQ(*h_->QueryI64("SELECT COUNT(*) FROM vorn_msg_status_user"), kSenders * kEach);
}

INSTANTIATE_TEST_SUITE_P(Engines, CommitTest, testenv::AllEngineCases(), testenv::EngineCaseName);

}  // namespace
}  // namespace db
