#include "server/db/dao_message_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "platform/sql/schema.h"
#include "server/db/dao_group.h"
#include "server/db/dao_message_sync.h"
#include "server/db/msgstore_test_env.h"

namespace db {
namespace {

using platform::sql::DateTime;
using testenv::MsgStoreDB;

class MsgStoreGroup : public MsgStoreDB {
 protected:
  void Group(uint32_t gid, int deleted = 0) {
    Exec("INSERT INTO vorn_group (gid, name, rootuid, deleted) VALUES (?, ?, ?, ?)", {gid, "g", 1001, deleted});
  }
  uint64_t Save(uint32_t gid, std::string_view content, uint32_t from = 1001, std::string_view mention = "") {
    auto mid = SaveGroupMessageData(gid, from, content, mention, 1'700'000'000, 0);
    EXPECT_TRUE(mid) << gid << ": " << mid.error().Text();
    return mid.value_or(0);
  }
  // n messages in one statement.
  void Fill(uint32_t gid, int n) {
    ASSERT_FALSE(PrepareGroupDataTable(gid));
    std::vector<platform::sql::Args> rows;
    for (int i = 0; i < n; ++i) rows.push_back({1001, "x", "", DateTime::Now(), 0});
    ASSERT_TRUE(h_->InsertRows(GroupMsgTableName(gid), {"send_uid", "content", "mention", "send_time", "ref_mid"},
                               rows, 500));
  }
  bool Table(const std::string& name) {
    auto c = Conn();
    return platform::sql::TableExists(c, name);
  }
  platform::sql::Row StatusRow(uint32_t gid, uint64_t mid, uint32_t uid) {
    auto r = h_->QueryRow("SELECT * FROM " + GroupStatusTableName(gid) + " WHERE mid = ? AND recv_uid = ?", {mid, uid});
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(platform::sql::Row());
  }
};

TEST_P(MsgStoreGroup, TablesAreMadeForLiveGroupsOnlyAndMidsCountPerGroup) {
  Group(50000);
  Group(50001);
  Group(50002, 1);  // dissolved before any message
  EXPECT_EQ(Save(50000, "a"), 1u);
  EXPECT_EQ(Save(50000, "b"), 2u);
  EXPECT_EQ(Save(50001, "c"), 1u);
  {
    auto c = Conn();
    for (const char* ix : {"idx_vorn_msg_group_50000_send_uid", "idx_vorn_msg_group_50000_send_time"})
      EXPECT_TRUE(platform::sql::IndexExists(c, "vorn_msg_group_50000", ix)) << ix;
    EXPECT_TRUE(
        platform::sql::IndexExists(c, "vorn_msg_group_50000_status", "idx_vorn_msg_group_50000_status_recv_uid"));
  }
  auto row = h_->QueryRow("SELECT send_time, ref_mid, content FROM vorn_msg_group_50000 WHERE mid = 2");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->UnixTime("send_time"), 1'700'000'000);
  EXPECT_EQ(row->U64("ref_mid"), 0u);
  EXPECT_EQ(row->Text("content"), "b");

  // A dissolved, an unknown and a permanently deleted group get no tables.
  ASSERT_FALSE(PermanentDeleteGroup(50001));
  for (uint32_t gid : {50002u, 60000u, 50001u}) {
    auto mid = SaveGroupMessageData(gid, 1001, "x", "", 1'700'000'000, 0);
    ASSERT_FALSE(mid) << gid;
    EXPECT_TRUE(mid.error().Is(comm::ErrorKind::NotFound)) << gid;
    EXPECT_EQ(mid.error().Text(), "群组不存在或者已经解散");
    EXPECT_FALSE(Table(GroupMsgTableName(gid))) << gid;
    EXPECT_FALSE(Table(GroupStatusTableName(gid))) << gid;
  }
  // A group dissolved after its tables were made keeps them and still stores.
  Exec("UPDATE vorn_group SET deleted = 1 WHERE gid = 50000");
  Restart();
  EXPECT_EQ(Save(50000, "d"), 3u);

  // Reads of a group without tables answer with nothing and make none.
  EXPECT_EQ(GetGroupMaxMID(60000).value_or(99), 0u);
  EXPECT_EQ(GetGroupMessageSender(60000, 1), 0u);
  EXPECT_EQ(GetNewMemberFirstMID(60000, 5), 0u);
  EXPECT_EQ(GetNewMemberFirstMID(60000, 0), 0u);
  EXPECT_TRUE(GetGroupMessageStatusReadList(60000, 1).value().empty());
  EXPECT_FALSE(GetGroupMemberMessageStatusDetail(60000, 1001, 1).value().has_value());
  EXPECT_TRUE(GetGroupAllMessages(60000, 1001, 0).value().empty());
  EXPECT_TRUE(GetGroupMessagesByMIDs(60000, 1001, {1, 2}).value().empty());
  EXPECT_FALSE(DeleteGroupUserMessages(60000, 1001));
  EXPECT_TRUE(UpdateGroupMessageContent(60000, 1, "y"));  // the update fails on the missing table
  EXPECT_FALSE(Table(GroupMsgTableName(60000)));

  // Sender and content edits.
  EXPECT_EQ(GetGroupMessageSender(50000, 2), 1001u);
  EXPECT_EQ(GetGroupMessageSender(50000, 99), 0u);
  ASSERT_FALSE(UpdateGroupMessageContent(50000, 2, "edited"));
  ASSERT_FALSE(UpdateGroupMessageContent(50000, 99, "none"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_group_50000 WHERE content = 'edited' AND mid = 2"), 1);
}

TEST_P(MsgStoreGroup, StatusReportsReplaceTheBitsAndStampTheirTimes) {
  Group(50000);
  for (int i = 0; i < 3; ++i) Save(50000, "m");

  struct Case {
    const char* what;
    std::vector<uint64_t> mids;
    uint32_t uid, status;
    uint64_t mid;  // the row checked
    uint32_t want;
    std::vector<const char*> set, unset;  // time columns
  };
  const Case cases[] = {
      {"delivered", {1, 2}, 1002, 0x04, 1, 0x04, {"delivered_time"}, {"sent_time", "read_time"}},
      {"then read", {1}, 1002, 0x20, 1, 0x20, {"delivered_time", "read_time"}, {"sent_time"}},
      {"a new row with both", {3, 3}, 1003, 0x24, 3, 0x24, {"delivered_time", "read_time"}, {"sent_time"}},
      {"read and recalled", {1}, 1004, 0x60, 1, 0x60, {"read_time", "revoked_time"}, {"delivered_time"}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(UpdateGroupMessageStatus(c.mids, 50000, c.uid, c.status)) << c.what;
    auto r = StatusRow(50000, c.mid, c.uid);
    EXPECT_EQ(r.U32("status"), c.want) << c.what;
    for (const char* col : c.set) EXPECT_FALSE(r.IsNull(col)) << c.what << " " << col;
    for (const char* col : c.unset) EXPECT_TRUE(r.IsNull(col)) << c.what << " " << col;
  }
  // A late "delivered" turns the status back and stamps its time anew.
  const std::string firstDelivered = StatusRow(50000, 1, 1002).Text("delivered_time");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(UpdateGroupMessageStatus({1}, 50000, 1002, 0x04));
  EXPECT_EQ(StatusRow(50000, 1, 1002).U32("status"), 0x04u);
  EXPECT_NE(StatusRow(50000, 1, 1002).Text("delivered_time"), firstDelivered);
  EXPECT_FALSE(StatusRow(50000, 1, 1002).IsNull("read_time"));

  {
    auto conn = Conn();
    const uint64_t before = conn.StatementCount();
    ASSERT_FALSE(UpdateGroupMessageStatus({}, 50000, 1002, 0x20, &conn));
    EXPECT_EQ(conn.StatementCount(), before);
  }

  // Read lists: members whose status has the read bit, whatever else.
  struct Read {
    uint64_t mid;
    std::set<uint32_t> want;
  };
  for (const Read& r : {Read{1, {1004}}, Read{2, {}}, Read{3, {1003}}}) {
    auto list = GetGroupMessageStatusReadList(50000, r.mid);
    ASSERT_TRUE(list);
    EXPECT_EQ(std::set<uint32_t>(list->begin(), list->end()), r.want) << r.mid;
  }

  auto detail = GetGroupMemberMessageStatusDetail(50000, 1003, 3);
  ASSERT_TRUE(detail && detail->has_value());
  const comm::Any& d = **detail;
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d.Find("status")->AsUint(), 0x24u);
  EXPECT_GT(d.Find("read_time")->AsInt(), 1'700'000'000);
  EXPECT_NE(d.Find("delivered_time"), nullptr);
  auto none = GetGroupMemberMessageStatusDetail(50000, 1009, 3);
  ASSERT_TRUE(none && none->has_value());
  EXPECT_EQ(comm::json::Encode(**none).value_or(""), R"({"status":0})");
}

TEST_P(MsgStoreGroup, NewMembersSeeTheNewestMessages) {
  Group(50000);
  Group(50001);
  Fill(50000, 500);
  Fill(50001, 30);
  struct Case {
    uint32_t gid;
    int64_t n;
    uint64_t want;
  };
  for (const Case& c : {Case{50000, 100, 400}, Case{50000, 1, 499}, Case{50000, 500, 0}, Case{50000, 501, 0},
                        Case{50000, 0, 500}, Case{50000, -3, 500}, Case{50001, 100, 0}, Case{50001, 0, 30},
                        Case{50002, 100, 0}, Case{50002, 0, 0}})
    EXPECT_EQ(GetNewMemberFirstMID(c.gid, c.n), c.want) << c.gid << " n=" << c.n;
  EXPECT_EQ(GetGroupMaxMID(50000).value_or(0), 500u);
}

// Saves from several threads into a group without tables: every save
// succeeds, and each gets the mid of its own row.
TEST_P(MsgStoreGroup, ConcurrentFirstSavesIntoANewGroup) {
  Group(50000);
  constexpr int kThreads = 8, kEach = 5;
  std::barrier start(kThreads);
  std::map<uint64_t, std::string> stored;
  std::mutex mu;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        std::string content = fmt::format("t{}-{}", t, i);
        auto mid = SaveGroupMessageData(50000, 1001 + t, content, "", 1'700'000'000, 0);
        if (!mid || *mid == 0) {
          ++failures;
          continue;
        }
        std::lock_guard lk(mu);
        if (!stored.emplace(*mid, content).second) ++failures;  // a mid handed out twice
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(stored.size(), size_t{kThreads * kEach});
  EXPECT_EQ(stored.begin()->first, 1u);
  EXPECT_EQ(stored.rbegin()->first, uint64_t{kThreads * kEach});
  for (const auto& [mid, content] : stored) {
    auto row = h_->QueryRow("SELECT content FROM vorn_msg_group_50000 WHERE mid = ?", {mid});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(size_t{0}), content) << mid;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MsgStoreGroup, testenv::AllEngineCases(), testenv::EngineCaseName);

}  // namespace
}  // namespace db
