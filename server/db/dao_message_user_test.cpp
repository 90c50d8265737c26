/*
 * Checks the message functions against real tables, once for each database engine that the
 * instantiation at the end supplies. Tests write through the functions and mostly read the rows
 * back with their own SQL, so a fault shared by a write and its matching read would still show.
 * The fixture's h_, Exec and Conn reach the same database as the code under test. Post numbers
 * also live in memory, so the order of calls within a test matters, and Restart is what makes
 * numbering start from the tables again.
 */
#include "server/db/dao_message_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/sql/schema.h"
#include "server/db/db_tables.h"
#include "server/db/msgstore_test_env.h"

namespace db {
namespace {

using platform::sql::DateTime;
using testenv::MsgStoreDB;

// The helpers use EXPECT rather than ASSERT because they return a value, and ASSERT works only in
// functions returning void. On failure they return 0 or an empty row and the test goes on.
class MsgStoreUser : public MsgStoreDB {
 protected:
  // A stored message with the given numbers; its mid.
  uint64_t Store(uint32_t from, uint32_t to, uint32_t sendPost, uint32_t recvPost, uint64_t ref = 0) {
    auto mid = SaveUserMessageData(from, to, sendPost, recvPost, "m", 1'700'000'000, ref);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(mid) << mid.error().Text();
    return mid.value_or(0);
  }
  platform::sql::Row Status(uint64_t mid, uint32_t recv) {
    // Mid and receiver together pick the row; the sender is not part of the lookup.
    auto r = h_->QueryRow("SELECT * FROM vorn_msg_status_user WHERE mid = ? AND recv_uid = ?", {mid, recv});
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(platform::sql::Row());
  }
};

TEST_P(MsgStoreUser, PostNumbersStartAboveTheStoredNumbersAndTheSyncMark) {
  Store(1001, 1002, 41, 7);   // 1001's highest: 41 (sent)
  Store(1003, 1002, 5, 12);   // 1002's highest: 12 (received)
  Store(1004, 1005, 3, 30);
  Exec("INSERT INTO vorn_msg_sync (uid, syncmid, updated_at) VALUES (?, ?, ?)", {1005, 60, DateTime::Now()});
  Exec("INSERT INTO vorn_msg_sync (uid, syncmid, updated_at) VALUES (?, ?, ?)", {1001, 9, DateTime::Now()});
  // This mark is one below the largest uint32_t, which leaves exactly one number to issue. The
  // next row's mark is the largest itself, which leaves none: adding 1 would wrap round to 0.
  Exec("INSERT INTO vorn_msg_sync (uid, syncmid, updated_at) VALUES (?, ?, ?)", {1006, 4294967294u, DateTime::Now()});
  Exec("INSERT INTO vorn_msg_sync (uid, syncmid, updated_at) VALUES (?, ?, ?)", {1007, 4294967295u, DateTime::Now()});

  struct Case {
    uint32_t uid;
    std::vector<uint32_t> next;
  };
  // The numbers of one uid are asked for in a row, so the first call tests the seed and the later
  // ones the counting in memory.
  const Case cases[] = {
      {1001, {42, 43}},            // sent 41; a lower sync mark does not count
      {1002, {13, 14}},            // received 12
      {1005, {61, 62}},            // sync mark 60 above the stored 30
      {2000, {1, 2, 3}},           // nothing stored
      {1006, {4294967295u, 0, 0}},  // the last number, then none: never issued twice
      {1007, {0, 0}},
  };
  for (const Case& c : cases) {
    for (uint32_t want : c.next) EXPECT_EQ(GetNextPostMID(c.uid), want) << c.uid;
  }
  // The maximum reported to clients is the stored one only.
  EXPECT_EQ(GetUserMaxPostMID(1005).value_or(99), 30u);
  // The fallback of 99 keeps a failed read from passing as the expected 0.
  EXPECT_EQ(GetUserMaxPostMID(2000).value_or(99), 0u);
}

// The seed statement names vorn_msg_sync, so dropping that table makes it fail while the message
// rows stay in place.
TEST_P(MsgStoreUser, AFailedSeedGivesZeroAndTheNextCallSeedsAgain) {
  Store(1001, 1002, 8, 3);
  {
    auto c = Conn();
    // An error converts to true when something went wrong, so ASSERT_FALSE means the call
    // succeeded.
    ASSERT_FALSE(platform::sql::DropTable(c, "vorn_msg_sync"));
  }
  EXPECT_EQ(GetNextPostMID(1001), 0u);
  // Asked twice to show that a failed seed leaves no entry behind: counting on from a remembered 0
  // would give 1 here.
  EXPECT_EQ(GetNextPostMID(1001), 0u);
  {
    auto c = Conn();
    ASSERT_FALSE(platform::sql::EnsureTable(c, MessageSyncMID::Def()));
  }
  // The sync table is back but empty, so the seed is the stored 8 and the next number 9.
  EXPECT_EQ(GetNextPostMID(1001), 9u);
  // The user's entry is in memory now: dropping the table again changes nothing.
  {
    auto c = Conn();
    ASSERT_FALSE(platform::sql::DropTable(c, "vorn_msg_data_user"));
  }
  // A new seed would fail without the message table, so 10 can only come from the entry in memory.
  EXPECT_EQ(GetNextPostMID(1001), 10u);
}

TEST_P(MsgStoreUser, MessagesAreStoredWithTheirNumbersQuoteAndTime) {
  uint64_t a = Store(1001, 1002, 1, 1);
  uint64_t b = Store(1002, 1001, 2, 2, a);
  ASSERT_NE(a, 0u);
  // Mids must grow with each insert, as the queries in this test and the status list use mid
  // order.
  ASSERT_GT(b, a);
  auto rows = h_->Query("SELECT mid, ref_mid, send_time, send_post, recv_post FROM vorn_msg_data_user ORDER BY mid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].IsNull("ref_mid"));  // no quote: NULL, not 0
  EXPECT_EQ((*rows)[1].U64("ref_mid"), a);
  EXPECT_EQ((*rows)[0].UnixTime("send_time"), 1'700'000'000);

  struct Case {
    uint32_t send, recv, sendPost, recvPost;
    uint64_t want;  // 0: not found
  };
  // The third case passes a receiver number, 99, that does not match the row; it is still found,
  // since a sendPost other than 0 decides alone. The last two ask for numbers that were not
  // issued, one for each side.
  for (const Case& c : {Case{1001, 0, 1, 0, a}, Case{0, 1001, 0, 2, b}, Case{1002, 1001, 2, 99, b},
                        Case{1001, 0, 5, 0, 0}, Case{0, 1002, 0, 9, 0}}) {
    auto mid = GetUserMessageMID(c.send, c.recv, c.sendPost, c.recvPost);
    if (c.want == 0) {
      ASSERT_FALSE(mid);
      EXPECT_TRUE(mid.error().Is(comm::ErrorKind::NotFound));
    } else {
      EXPECT_EQ(mid.value_or(0), c.want);
    }
  }

  ASSERT_FALSE(UpdateUserMessageContent(a, "edited"));
  auto row = h_->QueryRow("SELECT content, send_post FROM vorn_msg_data_user WHERE mid = ?", {a});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text("content"), "edited");
  // Reads another column too, to show that the edit changed the content and left the numbering
  // alone.
  EXPECT_EQ(row->U64("send_post"), 1u);
}

TEST_P(MsgStoreUser, StatusBitsAndTheirTimesAreRecordedOnce) {
  // The third message has the same receiver but another sender, so it shows whether updates stay
  // within one sender's rows.
  const uint64_t m1 = Store(1001, 1002, 1, 1), m2 = Store(1001, 1002, 2, 2), m3 = Store(1003, 1002, 1, 3);
  // Times are compared in whole seconds, so a row written within the same second is equal to
  // before, not later; hence the GE checks.
  int64_t before = DateTime::Now().sec;
  ASSERT_FALSE(SaveUserMessageStatus(m1, 1001, 1002, 2));
  ASSERT_FALSE(SaveUserMessageStatus(m2, 1001, 1002, 0x04));
  ASSERT_FALSE(SaveUserMessageStatus(m3, 1003, 1002, 2));
  {
    auto r = Status(m1, 1002);
    EXPECT_GE(r.UnixTime("sent_time"), before);
    for (const char* col : {"delivered_time", "read_time", "edited_time", "revoked_time", "deleted_time"})
      EXPECT_TRUE(r.IsNull(col)) << col;
  }
  // Adds 0x04 to the stored 0x02, which gives 0x06 and stamps delivered_time.
  ASSERT_FALSE(UpdateUserMessageStatus({m1}, 1001, 1002, 0x04));  // m1: 0x06

  struct Case {
    const char* what;
    std::vector<uint64_t> mids;
    uint32_t send, recv, bits;
    uint64_t wantM1, wantM2, wantM3;
  };
  // The cases run in order on the same rows, each starting from what the last one left. The first
  // turns 0x06 into 0x26 and 0x04 into 0x24. The third asks for 0x24 on 0x26, which shares bits,
  // so nothing changes. The fourth adds 0x40 to give 0x66 and 0x64, while the third message stays
  // at 2 because its sender is 1003.
  const Case cases[] = {
      {"read on 0x06 and 0x04", {m1, m2}, 1001, 1002, 0x20, 0x26, 0x24, 2},
      {"read again changes nothing", {m1, m2}, 1001, 1002, 0x20, 0x26, 0x24, 2},
      {"a row carrying any of the bits is left alone", {m1}, 1001, 1002, 0x24, 0x26, 0x24, 2},
      {"another sender's row is not touched", {m1, m2, m3}, 1001, 1002, 0x40, 0x66, 0x64, 2},
      {"uid 0 changes nothing", {m1, m2, m3}, 0, 1002, 0x80, 0x66, 0x64, 2},
      {"receiver 0 changes nothing", {m3}, 1003, 0, 0x80, 0x66, 0x64, 2},
      {"an empty list changes nothing", {}, 1003, 1002, 0x80, 0x66, 0x64, 2},
  };
  // Taken after the first case, which is the one that sets the read bit; each later case must
  // leave the time as it was.
  std::string firstRead;
  for (const Case& c : cases) {
    ASSERT_FALSE(UpdateUserMessageStatus(c.mids, c.send, c.recv, c.bits)) << c.what;
    EXPECT_EQ(Status(m1, 1002).U64("status"), c.wantM1) << c.what;
    EXPECT_EQ(Status(m2, 1002).U64("status"), c.wantM2) << c.what;
    EXPECT_EQ(Status(m3, 1002).U64("status"), c.wantM3) << c.what;
    // The first read time stays.
    if (firstRead.empty()) firstRead = Status(m1, 1002).Text("read_time");
    EXPECT_EQ(Status(m1, 1002).Text("read_time"), firstRead) << c.what;
  }
  // The revoke case listed this message too, so its empty time confirms that the sender condition
  // held for the time columns as well as the bits.
  EXPECT_TRUE(Status(m3, 1002).IsNull("revoked_time"));
  EXPECT_FALSE(Status(m1, 1002).IsNull("revoked_time"));

  {
    auto c = Conn();
    // The counter on this connection shows that empty lists send no statement at all, which the
    // results alone could not tell.
    uint64_t before = c.StatementCount();
    ASSERT_FALSE(UpdateUserMessageStatus({}, 1001, 1002, 0x20, &c));
    auto none = GetUserMessageStatus(1001, 1002, {}, &c);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(c.StatementCount(), before);
  }

  // Status list: in mid order, missing rows absent.
  auto pairs = GetUserMessageStatus(1001, 1002, {m2, 9999, m1, m3});
  // Four mids give two pairs: 9999 has no row, and the third message's row belongs to another
  // sender.
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].MID, m1);
  EXPECT_EQ((*pairs)[0].Status, 0x66u);
  EXPECT_EQ((*pairs)[1].MID, m2);
  EXPECT_EQ((*pairs)[1].Status, 0x64u);

  // Detail: status always, times only when set.
  auto d = GetUserMessageStatusDetail(1002, m3);
  ASSERT_TRUE(d);
  // Two keys are status and sent_time; a third would mean that an unset time was put in the map.
  ASSERT_EQ(d->size(), 2u) << comm::json::Encode(*d).value_or("");
  EXPECT_EQ(d->Find("status")->AsUint(), 2u);
  EXPECT_GE(d->Find("sent_time")->AsInt(), before);
  auto m1d = GetUserMessageStatusDetail(1002, m1);
  ASSERT_TRUE(m1d);
  for (const char* k : {"status", "sent_time", "delivered_time", "read_time", "revoked_time"})
    EXPECT_NE(m1d->Find(k), nullptr) << k;
  // The cases that tried 0x80 matched no row, so no edited time was stamped.
  EXPECT_EQ(m1d->Find("edited_time"), nullptr);
  auto missing = GetUserMessageStatusDetail(1002, 9999);
  ASSERT_TRUE(missing);
  EXPECT_EQ(comm::json::Encode(*missing).value_or(""), R"({"status":0})");
}

// The status rows are made without message rows, which lets the test choose the mids itself.
TEST_P(MsgStoreUser, StatusOfALongListKeepsMidOrder) {
  // Lists above 500 ids run in several statements; the order spans them.
  std::vector<uint64_t> mids;
  for (uint64_t mid = 1; mid <= 620; ++mid) {
    ASSERT_FALSE(SaveUserMessageStatus(mid, 1001, 1002, 2));
    // Fills the list from 620 down to 1, so the runs of a split list come in the wrong order. If
    // the first run held 500 ids, it would cover 121 to 620, and joining the runs unsorted would
    // start the result at 121.
    mids.push_back(621 - mid);
  }
  ASSERT_FALSE(UpdateUserMessageStatus(mids, 1001, 1002, 0x20));
  auto pairs = GetUserMessageStatus(1001, 1002, mids);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 620u);
  for (size_t i = 0; i < pairs->size(); ++i) {
    EXPECT_EQ((*pairs)[i].MID, i + 1);
    // The stored 0x02 with 0x20 added gives 0x22 in every row, so the update reached all runs of
    // the list.
    EXPECT_EQ((*pairs)[i].Status, 0x22u);
  }
}

// The first two calls write two rows each and the last two write one each, which makes the six
// rows compared below in insert order.
TEST_P(MsgStoreUser, ActionHistoryRowsPerSide) {
  ASSERT_FALSE(SaveMessageActionHistoryEx(kFlagTypeUser, 1001, 7, 1002, 3, 0x40, ""));
  ASSERT_FALSE(SaveMessageActionHistoryEx(kFlagTypeGroup, 50000, 12, 1002, 12, 0x80, "new text"));
  ASSERT_FALSE(SaveMessageActionHistory(kFlagTypeGroup, 50000, 0, 13, 0x100, ""));
  ASSERT_FALSE(SaveMessageActionHistory(kFlagTypeGroup, 50000, 1003, 14, 0x40, ""));

  auto rows = h_->Query("SELECT flag_type, flag_id, recv_uid, post_mid, status, content FROM vorn_msg_action_history "
                        "ORDER BY hid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 6u);
  struct Want {
    uint64_t flagType, flagID, recv, post, status;
    const char* content;
  };
  // In the group pair, the second row has the user's id as flag_id but keeps the group's flag
  // type, and both rows name 1002 as receiver.
  const Want want[] = {{0, 1001, 0, 7, 0x40, ""},           {0, 1002, 0, 3, 0x40, ""},
                       {1, 50000, 1002, 12, 0x80, "new text"}, {1, 1002, 1002, 12, 0x80, "new text"},
                       {1, 50000, 0, 13, 0x100, ""},          {1, 50000, 1003, 14, 0x40, ""}};
  for (size_t i = 0; i < 6; ++i) {
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.U64("flag_type"), want[i].flagType) << i;
    EXPECT_EQ(r.U64("flag_id"), want[i].flagID) << i;
    EXPECT_EQ(r.U64("recv_uid"), want[i].recv) << i;
    EXPECT_EQ(r.U64("post_mid"), want[i].post) << i;
    EXPECT_EQ(r.U64("status"), want[i].status) << i;
    EXPECT_EQ(r.Text("content"), want[i].content) << i;
  }

  struct Case {
    uint32_t flagType, flagID, recv;
    uint64_t want;  // the hid (1-based row above), 0 for none
  };
  // Receiver 4242 gets row 1 in the one-to-one case because the receiver is ignored there. In
  // group 50000 it gets row 5, the row for every member, while 1003 gets its own later row 6. For
  // 1002, row 5 wins over its own row 3.
  for (const Case& c : {Case{0, 1001, 0, 1}, Case{0, 1001, 4242, 1}, Case{0, 1002, 0, 2}, Case{1, 50000, 1002, 5},
                        Case{1, 50000, 1003, 6}, Case{1, 50000, 4242, 5}, Case{1, 50001, 1002, 0},
                        Case{0, 4242, 0, 0}}) {
    auto max = GetMaxActionHistoryID(c.flagType, c.flagID, c.recv);
    ASSERT_TRUE(max) << max.error().Text();
    uint64_t want = 0;
    if (c.want) {
      // Looks the hid up by its place in the order, so the test does not depend on which ids an
      // engine hands out.
      auto hid = h_->QueryI64("SELECT hid FROM vorn_msg_action_history ORDER BY hid " +
                              platform::sql::LimitOffset(engine(), 1, c.want - 1));
      // A failed lookup becomes -1 and then the largest uint64_t, which cannot match by accident.
      want = static_cast<uint64_t>(hid.value_or(-1));
    }
    EXPECT_EQ(*max, want) << c.flagType << "/" << c.flagID << "/" << c.recv;
  }
}

// Senders on many threads, self-messages included, take both numbers and
// store the message as the send path does: each user's numbers run 1..n.
// After a restart numbering goes on above them.
TEST_P(MsgStoreUser, ConcurrentSendersLeaveEveryUserGapFreeNumbers) {
  constexpr int kThreads = 16, kPerThread = 25, kUsers = 10;
  // Worker threads just count failures; the check happens once on the main thread after all have
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding by thread index repeats the same choice of users on each run, though the
      // interleaving of threads still varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t from = 1001 + rng() % kUsers;
        // Every fifth message goes to its own sender, so that user takes two numbers for one row.
        uint32_t to = (i % 5 == 0) ? from : 1001 + rng() % kUsers;
        uint32_t sp = GetNextPostMID(from), rp = GetNextPostMID(to);
        // A number of 0 means that none was issued, so the message is not stored and counts as a
        // failure.
        if (sp == 0 || rp == 0 || !SaveUserMessageData(from, to, sp, rp, "c", 1'700'000'000, 0)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  std::map<uint32_t, std::vector<uint64_t>> numbers;
  auto rows = h_->Query("SELECT send_uid, recv_uid, send_post, recv_post FROM vorn_msg_data_user");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), size_t{kThreads * kPerThread});
  // Each row gives one number to its sender and one to its receiver; a self-message adds both to
  // the same user.
  for (const auto& r : *rows) {
    numbers[r.U32("send_uid")].push_back(r.U64("send_post"));
    numbers[r.U32("recv_uid")].push_back(r.U64("recv_post"));
  }
  for (auto& [uid, nums] : numbers) {
    std::sort(nums.begin(), nums.end());
    // After sorting, position i must hold i + 1, which catches gaps and duplicates alike: 1, 2, 2
    // fails at the third place.
    for (size_t i = 0; i < nums.size(); ++i) ASSERT_EQ(nums[i], i + 1) << "user " << uid;
  }

  // A restart: the first user continues above its stored numbers, and a user
  // whose newest messages were cleared continues above the sync mark.
  const uint32_t a = numbers.begin()->first, b = std::next(numbers.begin())->first;
  // The numbers were just shown to run from 1 without gaps, so their count is also the highest
  // one.
  const uint64_t bTop = numbers[b].size();
  Exec("INSERT INTO vorn_msg_sync (uid, syncmid, updated_at) VALUES (?, ?, ?)", {b, bTop, DateTime::Now()});
  // Removes the messages holding the top three numbers of b, so its stored maximum falls to bTop -
  // 3 and the sync mark alone still remembers bTop.
  Exec("DELETE FROM vorn_msg_data_user WHERE (send_uid = ? AND send_post > ?) OR (recv_uid = ? AND recv_post > ?)",
       {b, bTop - 3, b, bTop - 3});
  // a's newest message may have been one of those.
  const int64_t aTop = std::max(Count("SELECT MAX(send_post) FROM vorn_msg_data_user WHERE send_uid = ?", {a}),
                                Count("SELECT MAX(recv_post) FROM vorn_msg_data_user WHERE recv_uid = ?", {a}));
  // Without this the counters in memory would answer and the seed would go untested.
  Restart();
  EXPECT_EQ(GetNextPostMID(a), static_cast<uint64_t>(aTop) + 1);
  // From the stored rows alone b would be given bTop - 2, a number already used.
  EXPECT_EQ(GetNextPostMID(b), bTop + 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, MsgStoreUser, testenv::AllEngineCases(), testenv::EngineCaseName);

}  // namespace
}  // namespace db
