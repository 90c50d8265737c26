/*
 * Tests fetching and clearing conversations on a database per engine case. One-to-one tests send
 * through the post number allocator, so expected numbers follow from the order of the sends, and a
 * message to oneself, which takes two numbers, serves as the hard case. Group tests set member
 * marks directly and save messages whose mids count up from 1. Beyond the ids, the encoded rows
 * are compared as text, because clients depend on the exact keys and number kinds. The last test
 * watches a connection's statement counter to show that empty lists cost no query.
 */
#include "server/db/dao_message_sync.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/sql/schema.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_stat.h"
#include "server/db/dao_message_user.h"
#include "server/db/msgstore_test_env.h"

namespace db {
namespace {

using platform::sql::DateTime;
using testenv::MsgStoreDB;

class MsgStoreSync : public MsgStoreDB {
 protected:
  // A message sent through the allocator, as the send path does.
  uint64_t Send(uint32_t from, uint32_t to, std::string_view content = "m", uint64_t ref = 0) {
    // The declarators are evaluated left to right, so the sender's number is drawn first. For a
    // message to oneself this gives the lower number to the send side, 5 before 6 in the tests
    // below.
    uint32_t sp = GetNextPostMID(from), rp = GetNextPostMID(to);
    auto mid = SaveUserMessageData(from, to, sp, rp, content, 1'700'000'000, ref);
    EXPECT_TRUE(mid) << mid.error().Text();
    return mid.value_or(0);
  }
  // (server_mid, post_mid) of each row, in order.
  static std::vector<std::pair<uint64_t, uint64_t>> Ids(const MessageRows& rows) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& r : rows) out.emplace_back(r.Find("server_mid")->AsUint(), r.Find("post_mid")->AsUint());
    return out;
  }
  static std::vector<uint64_t> Mids(const MessageRows& rows) {
    std::vector<uint64_t> out;
    for (const auto& r : rows) out.push_back(r.Find("server_mid")->AsUint());
    return out;
  }
  // Writes the member row directly, so a test can start from marks of its choice without saving or
  // syncing anything first.
  void Member(uint32_t gid, uint32_t uid, uint64_t firstmid, uint64_t syncmid) {
    Exec("INSERT INTO vorn_groupuser (gid, uid, firstmid, syncmid) VALUES (?, ?, ?, ?)", {gid, uid, firstmid, syncmid});
  }
  // A missing member row is recorded as a failure and read as (0, 0), so the test goes on to its
  // next check instead of reading an absent row.
  std::pair<uint64_t, uint64_t> Marks(uint32_t gid, uint32_t uid) {
    auto r = h_->QueryRow("SELECT firstmid, syncmid FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
    EXPECT_TRUE(r);
    return r ? std::pair{r->U64(size_t{0}), r->U64(size_t{1})} : std::pair<uint64_t, uint64_t>{};
  }
};

TEST_P(MsgStoreSync, OneToOneRangesAndListsInTheUsersOwnNumbers) {
  // 1001's numbers: 1..4 with 1002, 5+6 a message to itself, 7..9 with 1003.
  std::vector<uint64_t> mids;
  // The order of these sends fixes the numbers in the trailing comments; a send added in between
  // shifts the expectations that follow.
  mids.push_back(Send(1001, 1002));          // 1001:1 1002:1
  mids.push_back(Send(1002, 1001));          // 1001:2
  mids.push_back(Send(1001, 1002));          // 1001:3
  mids.push_back(Send(1002, 1001, "q", 1));  // 1001:4, quotes mid 1
  mids.push_back(Send(1001, 1001));          // 1001:5 and 6
  mids.push_back(Send(1003, 1001));          // 1001:7
  mids.push_back(Send(1001, 1003));          // 1001:8
  mids.push_back(Send(1003, 1001));          // 1001:9
  ASSERT_FALSE(SaveUserMessageStatus(mids[6], 1001, 1003, 0x26));

  using IdList = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    uint64_t from, to;
    IdList want;  // (mid, post_mid), newest first
  };
  // The lower bound is exclusive and the upper inclusive: (5, 8] asks for 6, 7 and 8. Number 6 is
  // the receive side of the self-message, so that row appears although its reported number, 5,
  // lies outside the range.
  const Case cases[] = {
      {0, 0, {}},
      {5, 8, {{mids[6], 8}, {mids[5], 7}, {mids[4], 5}}},  // the self-message once, with its send post
      {0, 2, {{mids[1], 2}, {mids[0], 1}}},
      {9, 100, {}},
  };
  for (const Case& c : cases) {
    auto rows = GetUserAllMessages(1001, c.from, c.to);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(Ids(*rows), c.want) << "(" << c.from << ", " << c.to << "]";
  }
  // The other side sees the same messages in its own numbering.
  auto theirs = GetUserAllMessages(1003, 0, 10);
  ASSERT_TRUE(theirs);
  // 1003 took part in the last three messages alone, so its own numbers are 1 to 3 where 1001 has
  // 7 to 9 for the same mids.
  EXPECT_EQ(Ids(*theirs), (IdList{{mids[7], 3}, {mids[6], 2}, {mids[5], 1}}));

  // Keys and kinds are what clients parse.
  auto one = GetUserAllMessages(1001, 7, 8).value();
  ASSERT_EQ(one.size(), 1u);
  // (7, 8] isolates the one message that was given a status; 0x26 appears as decimal 38. The whole
  // text is compared, so a renamed, missing or additional key fails here.
  EXPECT_EQ(comm::json::Encode(one[0]).value_or(""),
            fmt::format(R"({{"content":"m","post_mid":8,"recv_uid":1003,"ref_mid":0,"send_time":1700000000,)"
                        R"("send_uid":1001,"server_mid":{},"status":38}})",
                        mids[6]));
  auto quoted = GetUserAllMessages(1001, 3, 4).value();
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].Find("ref_mid")->AsUint(), 1u);
  // This message has no status row. The field must still be present as 0 and of kind U32, not null
  // or absent.
  EXPECT_EQ(quoted[0].Find("status")->AsUint(), 0u);
  EXPECT_EQ(quoted[0].Find("status")->kind(), comm::Any::Kind::U32);
  EXPECT_EQ(quoted[0].Find("send_time")->kind(), comm::Any::Kind::I64);

  // By numbers: either number of the self-message finds it once.
  struct List {
    std::vector<uint32_t> posts;
    IdList want;
  };
  // The order of the requested numbers has no effect on the order of the answer, and 99, which
  // 1001 never used, is skipped without an error. Asking for 6 returns the self-message under its
  // send number 5.
  for (const List& l : {List{{8, 99, 1}, {{mids[6], 8}, {mids[0], 1}}}, List{{6}, {{mids[4], 5}}},
                        List{{5, 6}, {{mids[4], 5}}}, List{{}, {}}}) {
    auto rows = GetUserMessagesByPostMIDs(1001, l.posts);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(Ids(*rows), l.want);
  }
  // A long list runs in parts; the self-message's numbers fall in different ones.
  std::vector<uint32_t> many;
  // The 600 filler numbers match nothing; they push 6 and 2 to the front and 5 and 9 to the end of
  // a list of 604. The first run yields post numbers 5 and 2, the last one finds the self-message
  // again and adds 9. Without the duplicate check it would appear twice, and without the final
  // sort the order would be 5, 2, 9.
  for (uint32_t p = 1000; p < 1600; ++p) many.push_back(p);
  many.insert(many.begin(), {6, 2});
  many.push_back(5);
  many.push_back(9);
  auto rows = GetUserMessagesByPostMIDs(1001, many);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(Ids(*rows), (IdList{{mids[7], 9}, {mids[4], 5}, {mids[1], 2}}));
}

TEST_P(MsgStoreSync, GroupMessagesAfterAMarkWithTheMembersOwnStatus) {
  Exec("INSERT INTO vorn_group (gid, name, rootuid) VALUES (?, ?, ?)", {50000, "g", 1001});
  for (const char* c : {"a", "b", "c"}) ASSERT_TRUE(SaveGroupMessageData(50000, 1001, c, "1002", 1'700'000'000, 0));
  // The two members get statuses on different mids, so a join that ignored the member would show
  // up: 1002 must see 0 on mid 1, where 1003 has 4.
  ASSERT_FALSE(UpdateGroupMessageStatus({2, 3}, 50000, 1002, 0x20));
  ASSERT_FALSE(UpdateGroupMessageStatus({1}, 50000, 1003, 0x04));

  auto all = GetGroupAllMessages(50000, 1002, 0).value();
  EXPECT_EQ(Mids(all), (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(comm::json::Encode(all[0]).value_or(""),
            R"({"content":"c","mention":"1002","ref_mid":0,"send_time":1700000000,"send_uid":1001,"server_mid":3,)"
            R"("status":32})");
  EXPECT_EQ(all[2].Find("status")->AsUint(), 0u);  // another member's row is not this member's
  EXPECT_EQ(Mids(GetGroupAllMessages(50000, 1002, 2).value()), (std::vector<uint64_t>{3}));
  // Mid 7 does not exist and is left out silently. The answer comes newest first whatever the
  // order asked, so index 1 is mid 1.
  auto some = GetGroupMessagesByMIDs(50000, 1003, {1, 3, 7}).value();
  EXPECT_EQ(Mids(some), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(some[1].Find("status")->AsUint(), 4u);

  // Without its status table the group still answers, every status 0.
  {
    auto c = Conn();
    ASSERT_FALSE(platform::sql::DropTable(c, GroupStatusTableName(50000)));
  }
  Restart();
  auto bare = GetGroupAllMessages(50000, 1002, 0).value();
  ASSERT_EQ(Mids(bare), (std::vector<uint64_t>{3, 2, 1}));
  // Mids 2 and 3 had status 0x20 for this member before the table was dropped, so the zeros show
  // that the query without the join was used.
  for (const auto& r : bare) EXPECT_EQ(r.Find("status")->AsUint(), 0u);
  EXPECT_EQ(Mids(GetGroupMessagesByMIDs(50000, 1002, {2}).value()), (std::vector<uint64_t>{2}));
}

TEST_P(MsgStoreSync, ActionHistoryOfAConversation) {
  ASSERT_FALSE(SaveMessageActionHistory(1, 50000, 0, 5, 0x40, ""));        // hid 1: every member
  ASSERT_FALSE(SaveMessageActionHistory(1, 50000, 1002, 6, 0x100, ""));    // hid 2: 1002 only
  ASSERT_FALSE(SaveMessageActionHistory(1, 50000, 1003, 7, 0x100, ""));    // hid 3: 1003 only
  ASSERT_FALSE(SaveMessageActionHistory(0, 1002, 0, 9, 0x80, "edited"));   // hid 4: 1002's own
  ASSERT_FALSE(SaveMessageActionHistory(1, 50001, 0, 1, 0x40, ""));        // hid 5: another group

  auto hids = [](const MessageRows& rows) {
    std::vector<uint64_t> out;
    for (const auto& r : rows) out.push_back(r.Find("hid")->AsUint());
    return out;
  };
  struct Case {
    uint32_t flagType, flagID, uid;
    uint64_t after;
    std::vector<uint64_t> want;
  };
  // For group 50000 member 1002 gets the row for everyone, hid 1, and its own, hid 2, but not hid
  // 3. With a mark of 1 only hid 2 remains. In the flag type 0 cases the uid is ignored: 4242
  // still reads the history of 1002.
  for (const Case& c : {Case{1, 50000, 1002, 0, {2, 1}}, Case{1, 50000, 1003, 0, {3, 1}},
                        Case{1, 50000, 1002, 1, {2}}, Case{0, 1002, 4242, 0, {4}}, Case{0, 1003, 0, 0, {}}}) {
    auto rows = GetMessageActionHistory(c.flagType, c.flagID, c.uid, c.after);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(hids(*rows), c.want) << c.flagType << "/" << c.flagID << "/" << c.uid << " after " << c.after;
  }
  auto own = GetMessageActionHistory(0, 1002, 0, 0).value();
  EXPECT_EQ(comm::json::Encode(own[0]).value_or(""), R"({"content":"edited","hid":4,"post_mid":9,"status":128})");
}

TEST_P(MsgStoreSync, ClearingConversationsAndMovingGroupMarks) {
  const uint64_t ab = Send(1001, 1002), ba = Send(1002, 1001), ac = Send(1001, 1003);
  for (auto [mid, from, to] : {std::tuple{ab, 1001u, 1002u}, std::tuple{ba, 1002u, 1001u}, std::tuple{ac, 1001u, 1003u}})
    ASSERT_FALSE(SaveUserMessageStatus(mid, from, to, 2));
  // The users are passed in the opposite order to the first send, and messages in both directions
  // must go. The one to 1003 and its status row remain, which accounts for the two counts of 1.
  ASSERT_FALSE(ClearUserMessage(1002, 1001));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_data_user"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_status_user"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_data_user WHERE mid = ?", {ac}), 1);
  // Numbers go on: clearing gives none back.
  EXPECT_EQ(GetNextPostMID(1001), 4u);

  Exec("INSERT INTO vorn_group (gid, name, rootuid) VALUES (?, ?, ?)", {50000, "g", 1001});
  Exec("INSERT INTO vorn_group (gid, name, rootuid) VALUES (?, ?, ?)", {50001, "g", 1001});
  // Gives 50001 its tables but no messages, so DeleteGroupUserMessages passes its table check and
  // has to stop at the highest mid of 0.
  ASSERT_FALSE(PrepareGroupDataTable(50001));
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(SaveGroupMessageData(50000, 1001, "x", "", 1'700'000'000, 0));
  Member(50000, 1002, 10, 20);
  Member(50000, 1003, 10, 20);
  Member(50001, 1002, 0, 0);

  ASSERT_FALSE(DeleteGroupUserMessages(50000, 1002));
  EXPECT_EQ(Marks(50000, 1002), (std::pair<uint64_t, uint64_t>{120, 120}));
  // The update is bound to one uid: the second member of the same group, which started from equal
  // marks, keeps (10, 20).
  EXPECT_EQ(Marks(50000, 1003), (std::pair<uint64_t, uint64_t>{10, 20}));
  ASSERT_FALSE(DeleteGroupUserMessages(50001, 1002));  // no messages: nothing changes
  EXPECT_EQ(Marks(50001, 1002), (std::pair<uint64_t, uint64_t>{0, 0}));

  EXPECT_EQ(GetGroupUserFirstMID(50000, 1003).value_or(0), 10u);
  auto stranger = GetGroupUserFirstMID(50000, 4242);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(comm::ErrorKind::NotFound));

  struct Case {
    uint64_t report;
    std::pair<uint64_t, uint64_t> want;
  };
  // The cases run in order on one row that starts at (10, 20). 30 raises the sync mark and 15
  // lowers it again; 9 is below the history mark 10 and leaves 15 standing, while 10, equal to it,
  // is taken.
  for (const Case& c : {Case{30, {10, 30}}, Case{15, {10, 15}}, Case{9, {10, 15}}, Case{10, {10, 10}}}) {
    ASSERT_FALSE(UpdateGroupSyncMID(50000, 1003, c.report));
    EXPECT_EQ(Marks(50000, 1003), c.want) << c.report;
  }
  ASSERT_FALSE(UpdateGroupSyncMID(50000, 4242, 50));  // not a member: no row, no error
}

// Every operation over a list of ids or groups answers an empty list with
// nothing, without a statement, whatever the group.
TEST_P(MsgStoreSync, EmptyListsRunNoStatement) {
  // 50000 gets its tables so that an empty answer there cannot be put down to a missing table; the
  // unknown group 60000 covers the opposite case.
  ASSERT_FALSE(PrepareGroupDataTable(50000));
  auto c = Conn();
  struct Case {
    const char* what;
    std::function<bool()> empty;  // true when the answer is empty and no error
  };
  const Case cases[] = {
      {"UpdateUserMessageStatus", [&] { return !UpdateUserMessageStatus({}, 1001, 1002, 0x20, &c); }},
      {"GetUserMessageStatus", [&] { return GetUserMessageStatus(1001, 1002, {}, &c).value().empty(); }},
      {"UpdateGroupMessageStatus", [&] { return !UpdateGroupMessageStatus({}, 50000, 1002, 0x20, &c); }},
      {"GetUserMessagesByPostMIDs", [&] { return GetUserMessagesByPostMIDs(1001, {}, &c).value().empty(); }},
      {"GetGroupMessagesByMIDs", [&] { return GetGroupMessagesByMIDs(50000, 1001, {}, &c).value().empty(); }},
      {"GetGroupMessagesByMIDs, unknown group", [&] { return GetGroupMessagesByMIDs(60000, 1001, {}, &c).value().empty(); }},
      {"GetGroupMessageStatWithSyncMID", [&] { return GetGroupMessageStatWithSyncMID(1001, {}, &c).empty(); }},
      {"GetGroupMessageStat", [&] { return comm::json::Encode(GetGroupMessageStat({}, &c)).value_or("") == "{}"; }},
      {"GetGroupMentionedGIDs", [&] { return GetGroupMentionedGIDs(1001, {}, &c).empty(); }},
  };
  for (const Case& k : cases) {
    // The calls are handed this same connection, so its counter would rise for a statement they
    // ran on it. Comparing before and after each call ties a failure to one operation.
    const uint64_t before = c.StatementCount();
    EXPECT_TRUE(k.empty()) << k.what;
    EXPECT_EQ(c.StatementCount(), before) << k.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MsgStoreSync, testenv::AllEngineCases(), testenv::EngineCaseName);

}  // namespace
}  // namespace db
