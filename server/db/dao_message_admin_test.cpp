/*
 * Runs the message list, detail, conversation and count functions against real tables, with every
 * test of the database fixture repeated for each engine; the content parser is tested on its own,
 * without a database. Each test first inserts users, groups and messages at small fixed times,
 * then calls the functions without a connection and compares ids, totals or exact JSON. The
 * expected numbers are worked out from the rows inserted so far in the same test, so a row added
 * early changes the checks after it.
 */
#include "server/db/dao_message_admin.h"

#include <gtest/gtest.h>

#include "server/db/cloud_audit_test_env.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"

namespace db {
namespace {

// Content in the plain field form: six fields split by 0x01.
std::string Plain(int type, const std::string& body) {
  // The literal is broken wherever a 0 follows \x01, because a hex escape takes in every hex digit
  // after it: "\x010" would be a single character. The type lands in field 1, the action (0) in
  // field 2 and the body in field 3, where parseMessageContent looks for them.
  return fmt::format(
      "0\x01{}\x01"
      "0\x01{}\x01"
      "0\x01"
      "0",
      type, body);
}

class SearchDB : public testenv::SchemaDB {
 protected:
  // The posts are at + 1 and at + 2, so a mix-up of the two shows in the results. Empty content
  // becomes "text <at>", which the keyword filter case relies on. A failed insert marks the test
  // as failed and returns 0, but the test runs on.
  uint64_t Msg(uint32_t from, uint32_t to, int64_t at, const std::string& content = "") {
    auto lease = Conn();
    auto id = lease.InsertId(
        "vorn_msg_data_user", {"send_uid", "recv_uid", "send_post", "recv_post", "content", "send_time"},
        {from, to, at + 1, at + 2, content.empty() ? fmt::format("text {}", at) : content, Fixed(at)}, "mid");
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  // Makes 1001 the root and a member, so the group belongs to that user's conversations. With
  // table false only the rows exist, and the group has no message table to read.
  void Group(uint32_t gid, const std::string& name, bool table = true) {
    Exec("INSERT INTO vorn_group (gid, name, rootuid) VALUES (?, ?, ?)", {gid, name, 1001});
    Exec("INSERT INTO vorn_groupuser (gid, uid) VALUES (?, ?)", {gid, 1001});
    if (table) {
      auto lease = Conn();
      // A failure here leaves only this helper; the calling test continues.
      ASSERT_FALSE(CreateGroupMessageTables(lease, gid));
    }
  }
  // The group's table must exist already. It has its own mid sequence, so the same mid can occur
  // in two groups.
  uint64_t GroupMsg(uint32_t gid, uint32_t from, int64_t at, const std::string& content = "hi") {
    auto lease = Conn();
    auto id = lease.InsertId(GroupMsgTableName(gid), {"send_uid", "content", "mention", "send_time", "ref_mid"},
                             {from, content, "", Fixed(at), 0}, "mid");
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  void Users() {
    Exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)",
         {1001, "a", "Ann", 1002, "b", "Bo", 1003, "c", "Cy"});
  }
};

class CloudAuditSearch : public SearchDB {};
INSTANTIATE_TEST_SUITE_P(Engines, CloudAuditSearch, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         testenv::EngineCaseName);

// error() is reached only when the check fails, since gtest does not evaluate the streamed text
// otherwise. A failed page gives an empty list.
std::vector<uint64_t> MIDs(const comm::Result<MessageListPage>& page) {
  std::vector<uint64_t> out;
  EXPECT_TRUE(page) << page.error().Text();
  if (page)
    for (const auto& m : page->Items) out.push_back(m.MID);
  return out;
}

TEST(CloudAuditParse, ContentFields) {
  struct Case {
    std::string content;
    int type;
    const char* parsed;  // nullptr: no parsed_content
  };
  // Numbers that do not parse become 0, and empty or zero keys are left out of the JSON: in the
  // type 5 row "x" and "-1" drop width and file_size, and only the height stays. Six fields attach
  // a record even when nothing could be read from the body; fewer than six return before the type
  // is set.
  const Case cases[] = {
      {Plain(4, "h||10||3"), 4, R"({"file_hash":"h","file_size":10,"duration":3})"},
      {Plain(2, "h||10||3"), 2, "{}"},  // too few parts: an empty record still attached
      {Plain(2, "h||640||480||2048||a.png"), 2,
       R"({"file_hash":"h","file_name":"a.png","file_size":2048,"width":640,"height":480})"},
      {Plain(5, "h||x||480||-1||v.mp4"), 5, R"({"file_hash":"h","file_name":"v.mp4","height":480})"},
      {Plain(6, "h||99||r.pdf||extra"), 6, R"({"file_hash":"h","file_name":"r.pdf","file_size":99})"},
      {Plain(8, "docs||1024||3"), 8, R"({"file_name":"docs","file_size":1024,"file_count":"3"})"},
      {Plain(1, "hello||world"), 1, R"({"text":"hello||world"})"},
      {Plain(7, ""), 7, "{}"},
      {Plain(9, "x"), 9, "{}"},
      {"0\x01"
       "x\x01"
       "0\x01"
       "body\x01"
       "0\x01"
       "0",
       0, "{}"},  // a type that is no number
      {"0\x01"
       "4\x01"
       "0\x01"
       "h||1||2\x01"
       "0",
       0, nullptr},                                      // five fields
      {"c2VjcmV0IGVuY29kZWQgY29udGVudA==", 0, nullptr},  // the encoded form
  };
  for (const Case& c : cases) {
    MessageListItem m;
    m.Content = c.content;
    parseMessageContent(m);
    EXPECT_EQ(m.MessageType, c.type) << c.content;
    // Must stop the test on a mismatch: the lookup of parsed_content below is dereferenced
    // unchecked.
    ASSERT_EQ(m.ParsedContent.has_value(), c.parsed != nullptr) << c.content;
    if (c.parsed) {
      auto json = comm::json::Encode(*MessageListItemJSON(m).Find("parsed_content"));
      EXPECT_EQ(*json, c.parsed) << c.content;
    }
  }
}

TEST_P(CloudAuditSearch, PagesFiltersAndRecords) {
  Users();
  Exec("INSERT INTO vorn_deptuser (uid, did) VALUES (?, ?)", {1002, 7});
  std::vector<uint64_t> m;  // 120 messages, newest last
  // Three kinds of 40 messages each: 1002 to 1001, 1001 to 1003 and 1001 to 1002. So 1003 only
  // receives, and 1002 is the sender in just 40, which gives the totals in the filter table.
  for (int64_t at = 0; at < 120; ++at)
    m.push_back(at % 3 == 0 ? Msg(1002, 1001, at) : Msg(1001, at % 3 == 1 ? 1003 : 1002, at));
  // newest(50, 50) runs from m[69] down to m[20]. from + n must not exceed m.size().
  auto newest = [&](size_t from, size_t n) {  // m in newest-first order
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(m[m.size() - 1 - from - i]);
    return out;
  };
  auto list = [&](int page, int size) {
    return GetMessageList(std::nullopt, std::nullopt, std::nullopt, {}, {}, {}, std::nullopt, std::nullopt, "", page,
                          size);
  };
  struct Paging {
    int page, size;
    size_t from, n;
  };
  // Sizes 0 and 201 both fall back to 50, and page -3 reads as page 1. Page 3 of 50 skips 100 rows
  // and finds the last 20; page 4 is empty, yet its total is still 120, as the count is a separate
  // query.
  for (const Paging& p : {Paging{1, 0, 0, 50}, Paging{1, 201, 0, 50}, Paging{-3, 10, 0, 10}, Paging{2, 50, 50, 50},
                          Paging{3, 50, 100, 20}, Paging{4, 50, 0, 0}}) {
    auto got = list(p.page, p.size);
    EXPECT_EQ(MIDs(got), newest(p.from, p.n)) << p.page << "/" << p.size;
    EXPECT_EQ(got->Total, 120);
  }

  struct Filter {
    const char* what;
    std::optional<uint32_t> target, dept;
    std::vector<uint32_t> uids;
    OptTime start, end;
    std::string keyword;
    int64_t total;
  };
  // 600 ids without messages and then 1003, so the 40 matches depend on the last id of the list
  // being bound. One-to-one mode binds the list twice, for sender and receiver: 1202 values.
  std::vector<uint32_t> many;
  for (uint32_t u = 5000; u < 5600; ++u) many.push_back(u);
  many.push_back(1003);
  const Filter filters[] = {
      {"target as sender or receiver", 1003, {}, {}, {}, {}, "", 40},
      {"uids as sender or receiver", {}, {}, {1003}, {}, {}, "", 40},
      {"more uids than one bound list holds", {}, {}, many, {}, {}, "", 40},
      {"department members as senders", {}, 7, {}, {}, {}, "", 40},
      {"a department without members filters nothing", {}, 8, {}, {}, {}, "", 120},
      {"both ends included", {}, {}, {}, Fixed(10), Fixed(19), "", 10},
      {"keyword in the stored content", {}, {}, {}, {}, {}, "text 11", 11},  // 11, 110..119
  };
  for (const Filter& f : filters) {
    // 200 is the largest page size accepted and more than the 120 rows, so the items on one page
    // must equal the total.
    auto got = GetMessageList(0, f.target, f.dept, f.uids, {}, {}, f.start, f.end, f.keyword, 1, 200);
    ASSERT_TRUE(got) << f.what << ": " << got.error().Text();
    EXPECT_EQ(got->Total, f.total) << f.what;
    EXPECT_EQ(got->Items.size(), static_cast<size_t>(f.total)) << f.what;
    // The message types change nothing.
    auto typed = GetMessageList(0, f.target, f.dept, f.uids, {}, {1, 2, 3}, f.start, f.end, f.keyword, 1, 200);
    EXPECT_EQ(MIDs(typed), MIDs(got)) << f.what;
  }

  // Added after the filter checks, whose totals it would change. Time 500 is later than all the
  // others, so a page of one returns this message.
  uint64_t file = Msg(1001, 1003, 500, Plain(4, "h||10||3"));
  Exec("UPDATE vorn_msg_data_user SET ref_mid = ? WHERE mid = ?", {m[0], file});
  auto first = list(1, 1);
  ASSERT_EQ(first->Items.size(), 1u);
  EXPECT_EQ(JSON(MessageListItemJSON(first->Items[0])),
            fmt::format(R"({{"mid":{},"flag_type":0,"flag_id":1003,"send_uid":1001,"recv_uid":1003,"group_gid":0,)"
                        R"("send_time":"{}","send_post":501,"recv_post":502,"ref_mid":{},"content":{},)"
                        R"("message_type":4,"message_action":0,"status":0,"send_user_name":"Ann",)"
                        R"("recv_user_name":"Cy","parsed_content":{{"file_hash":"h","file_size":10,"duration":3}}}})",
                        file, FixedText(500), m[0], JSON(comm::Any(Plain(4, "h||10||3")))));
}

TEST_P(CloudAuditSearch, GroupModeAndDetail) {
  Users();
  Group(60001, "Team");
  Group(60002, "Other");
  uint64_t a = GroupMsg(60001, 1001, 1);
  uint64_t b = GroupMsg(60001, 1002, 2);
  GroupMsg(60002, 1001, 3);

  auto group = [](std::optional<uint32_t> target, std::vector<uint32_t> gids, std::vector<uint32_t> uids = {}) {
    return GetMessageList(1, target, std::nullopt, uids, gids, {}, std::nullopt, std::nullopt, "", 1, 50);
  };
  // Neither no gid nor two gids name a single table, so both are refused before a connection is
  // opened.
  for (auto gids : {std::vector<uint32_t>{}, std::vector<uint32_t>{60001, 60002}}) {
    auto err = group(std::nullopt, gids);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), "群消息查询必须指定单个群ID");
  }
  auto one = group(std::nullopt, {60001});
  EXPECT_EQ(MIDs(one), (std::vector<uint64_t>{b, a}));
  for (const auto& item : one->Items) {
    EXPECT_EQ(item.FlagType, 1);
    EXPECT_EQ(item.FlagID, 60001u);
    EXPECT_EQ(item.GroupGID, 60001u);
    EXPECT_EQ(item.GroupName, "Team");
    EXPECT_EQ(item.RecvUID, 0u);
  }
  EXPECT_EQ(one->Items[0].SendUserName, "Bo");
  EXPECT_EQ(MIDs(group(60001, {60002, 60003})), (std::vector<uint64_t>{b, a}));  // the target wins
  EXPECT_EQ(MIDs(group(60001, {}, {1002})), std::vector<uint64_t>{b});           // uids as senders only
  // A single group's missing table is an error here, whereas the conversation list skips such a
  // group.
  EXPECT_FALSE(group(60009, {}));                                                // no table

  uint64_t mid = Msg(1002, 1001, 9);
  auto detail = GetMessageDetail(mid, 0);
  ASSERT_TRUE(detail) << detail.error().Text();
  EXPECT_EQ(detail->FlagID, 1001u);
  EXPECT_EQ(detail->SendUserName, "Bo");
  EXPECT_EQ(detail->RecvUserName, "Ann");
  EXPECT_EQ(detail->SendPost, 10u);
  // The flag type is checked before the lookup, so even a mid that exists is refused.
  EXPECT_EQ(GetMessageDetail(mid, 1).error().Text(), "群消息查询需要指定群ID，请使用 GetGroupMessageDetail");
  auto missing = GetMessageDetail(999999, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "record not found");
  EXPECT_TRUE(missing.error().Is(comm::ErrorKind::NotFound));
}

TEST_P(CloudAuditSearch, ConversationsAndCounts) {
  Users();
  Msg(1001, 1002, 10);
  Msg(1002, 1001, 20);
  Msg(1003, 1001, 40);
  Msg(1002, 1003, 50);  // not 1001's
  Group(60001, "Team");
  Group(60002, "Empty");
  Group(60003, "No table", false);
  GroupMsg(60001, 1002, 30);
  GroupMsg(60001, 1001, 35);
  // Inserted directly, since the Group helper would make 1001 a member.
  Exec("INSERT INTO vorn_group (gid, name, rootuid) VALUES (?, ?, ?)", {60004, "not 1001's", 1002});
  {
    auto lease = Conn();
    ASSERT_FALSE(CreateGroupMessageTables(lease, 60004));
  }
  GroupMsg(60004, 1002, 60);
  // A group table that cannot answer the aggregates: the tables read with it
  // in one statement are read again one by one, and it alone is skipped.
  Exec("INSERT INTO vorn_group (gid, name, rootuid) VALUES (?, ?, ?)", {60005, "broken", 1002});
  // Without a send_time column, MAX(send_time) fails, and with it the whole UNION ALL that holds
  // this table.
  Exec("CREATE TABLE vorn_msg_group_60005 (mid BIGINT)");

  auto conversations = [](std::optional<uint32_t> uid, int limit) {
    auto list = GetConversationList(std::nullopt, uid, limit);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::string> out;
    if (list)
      for (const auto& c : *list) out.push_back(fmt::format("{}:{}:{}", c.FlagType, c.FlagID, c.MessageCount));
    return out;
  };
  // Latest activity decides the order: 1003 at 40, the group at 35, 1002 at 20. Group 60002 has a
  // table but no rows, so its MAX(mid) reads as 0 and it is dropped.
  EXPECT_EQ(conversations(1001, 0), (std::vector<std::string>{"0:1003:1", "1:60001:2", "0:1002:2"}));
  EXPECT_EQ(conversations(1001, 2), (std::vector<std::string>{"0:1003:1", "1:60001:2"}));
  // Without a user no one-to-one conversations are read. 60004 and 60001 still appear although
  // 60005 broke their shared statement.
  EXPECT_EQ(conversations(std::nullopt, 101), (std::vector<std::string>{"1:60004:1", "1:60001:2"}));
  // Department 3 has no rows and changes nothing. The last_mid of 3 below is the third one-to-one
  // message inserted above.
  auto list = GetConversationList(3, 1001, 1);
  ASSERT_TRUE(list);
  EXPECT_EQ(JSON(ConversationItemJSON(list->front())),
            fmt::format(R"({{"flag_type":0,"flag_id":1003,"flag_name":"Cy","last_mid":3,"last_time":"{}",)"
                        R"("last_content":"","message_count":1}})",
                        FixedText(40)));
  EXPECT_EQ(JSON(ConversationItemJSON(GetConversationList(std::nullopt, 1001, 3)->at(1))),
            fmt::format(R"({{"flag_type":1,"flag_id":60001,"flag_name":"Team","last_mid":2,"last_time":"{}",)"
                        R"("last_content":"","message_count":2}})",
                        FixedText(35)));

  // Limits outside 1..100 become 50.
  for (uint32_t peer = 2000; peer < 2055; ++peer) Msg(peer, 1001, 100 + peer);
  // 58 conversations exist by now, so 50 shows the fallback at work; a limit of 101 cut to 100
  // would return all 58.
  EXPECT_EQ(conversations(1001, 0).size(), 50u);
  EXPECT_EQ(conversations(1001, 101).size(), 50u);
  EXPECT_EQ(conversations(1001, 100).size(), 58u);  // 57 peers and one group

  using Counts = std::map<std::string, int64_t>;
  // 4 one-to-one messages and the 55 from the new peers, plus 2 in group 60001 and 1 in 60004.
  // Table 60005 can answer a plain COUNT(*) and adds 0.
  EXPECT_EQ(GetMessageStatsByType(std::nullopt, std::nullopt).value(),
            (Counts{{"user", 59}, {"group", 3}, {"total", 62}}));
  // Both bounds count: one-to-one messages at 20 and 40, group messages at 30 and 35. The time
  // condition fails on 60005, which is skipped.
  EXPECT_EQ(GetMessageStatsByType(Fixed(20), Fixed(40)).value(), (Counts{{"user", 2}, {"group", 2}, {"total", 4}}));
}

}  // namespace
}  // namespace db
