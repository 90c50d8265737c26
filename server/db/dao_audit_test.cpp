/*
 * Runs the audit reads against real tables on each database engine the test environment lists. The
 * AuditDB helpers insert messages and groups with chosen send times, and the tests compare ids,
 * JSON text and maps with values worked out from those times. Between them the cases cover
 * one-to-one and group tables, page and time bounds, status masks, id lists longer than one
 * statement takes, and groups whose message table is empty or was never created.
 */
#include "server/db/dao_audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "server/db/cloud_audit_test_env.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"

namespace db {
namespace {

using platform::sql::DateTime;

// Content is derived from the time, so Msg(..., 50) stores "m50" and GroupMsg(..., 2) stores "g2";
// a test can recognise a message by its text. User 1001 is the audited user in most calls and the
// owner and member of every group made here.
class AuditDB : public testenv::SchemaDB {
 protected:
  // A one-to-one message sent at Fixed(at); its mid.
  uint64_t Msg(uint32_t from, uint32_t to, int64_t at, std::optional<uint64_t> ref = std::nullopt) {
    auto lease = Conn();
    // Without a quote, ref_mid is stored as NULL here, whereas GroupMsg stores 0; together they
    // cover both forms MessageFromRow must read as no quote.
    auto id = lease.InsertId(
        "vorn_msg_data_user", {"send_uid", "recv_uid", "send_post", "recv_post", "content", "send_time", "ref_mid"},
        {from, to, 0, 0, fmt::format("m{}", at), Fixed(at), ref ? platform::sql::Value(*ref) : platform::sql::Value()},
        "mid");
    EXPECT_TRUE(id) << id.error().Text();
    // A failed insert is recorded by the EXPECT above, and the test goes on with mid 0.
    return id ? *id : 0;
  }
  // With `table` false the group and its member row exist but no message tables do. A `deleted` of
  // 1 makes the group dissolved.
  void Group(uint32_t gid, const std::string& name, bool table = true, int deleted = 0) {
    Exec("INSERT INTO vorn_group (gid, name, rootuid, deleted) VALUES (?, ?, ?, ?)", {gid, name, 1001, deleted});
    Exec("INSERT INTO vorn_groupuser (gid, uid) VALUES (?, ?)", {gid, 1001});
    if (table) {
      auto lease = Conn();
      // The error converts to true when something failed, hence ASSERT_FALSE. The assertion leaves
      // only this helper, not the calling test.
      ASSERT_FALSE(CreateGroupMessageTables(lease, gid));
    }
  }
  uint64_t GroupMsg(uint32_t gid, uint32_t from, int64_t at, uint64_t ref = 0) {
    auto lease = Conn();
    auto id = lease.InsertId(GroupMsgTableName(gid), {"send_uid", "content", "mention", "send_time", "ref_mid"},
                             {from, fmt::format("g{}", at), "", Fixed(at), ref}, "mid");
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
};

// Keeps the row order, so comparisons with its result check the sorting as well as the selection.
std::vector<uint64_t> MIDs(const comm::Result<std::vector<AuditRawMessage>>& rows) {
  std::vector<uint64_t> out;
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows)
    for (const auto& m : *rows) out.push_back(m.MID);
  return out;
}

// Both suites use the same fixture and differ only in name; each of their tests runs once per
// engine.
class CloudAuditPeers : public AuditDB {};
class CloudAuditGroups : public AuditDB {};
INSTANTIATE_TEST_SUITE_P(Engines, CloudAuditPeers, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         testenv::EngineCaseName);
INSTANTIATE_TEST_SUITE_P(Engines, CloudAuditGroups, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         testenv::EngineCaseName);

TEST_P(CloudAuditPeers, PeersMergedOverBothDirections) {
  // 1004 gets no user row on purpose, so its name must come out empty while the peer stays listed.
  Exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?), (?, ?, ?)", {1002, "b", "Bea", 1003, "c", "Cai"});
  for (int64_t at : {1, 2, 3}) Msg(1001, 1002, at);  // sent only
  for (int64_t at : {4, 5}) Msg(1003, 1001, at);     // received only
  Msg(1001, 1004, 6);                                // both ways; the received one is newer
  Msg(1001, 1004, 7);
  Msg(1004, 1001, 8);
  Msg(1002, 1003, 9);  // between others

  // Compares whole JSON text, so order, field order and counts are all checked at once.
  auto peers = [](int limit) {
    auto list = AuditListUserPeers(1001, limit);
    EXPECT_TRUE(list) << list.error().Text();
    comm::Any out = comm::Any::Array();
    if (list)
      for (const auto& p : *list) out.push_back(AuditPeerJSON(p));
    return JSON(out);
  };
  // The newest messages are at 8 for 1004, 5 for 1003 and 3 for 1002, which sets the order. 1004
  // counts 3: two sent and one received.
  std::string want = fmt::format(
      R"([{{"uid":1004,"name":"","last_time":"{}","count":3}},{{"uid":1003,"name":"Cai","last_time":"{}","count":2}},)"
      R"({{"uid":1002,"name":"Bea","last_time":"{}","count":3}}])",
      FixedText(8), FixedText(5), FixedText(3));
  EXPECT_EQ(peers(0), want);
  // A limit equal to the number of peers cuts nothing, and neither does a negative one.
  EXPECT_EQ(peers(3), want);
  EXPECT_EQ(peers(-1), want);
  // The expected text is cut just before the third peer and the array closed again.
  EXPECT_EQ(peers(2), want.substr(0, want.find(R"(,{"uid":1002)")) + "]");
  // A peer without a name must still have its real time, not a text starting with year 0001.
  EXPECT_EQ(peers(0).find("1004,\"name\":\"\",\"last_time\":\"0001"), std::string::npos);
}

TEST_P(CloudAuditPeers, ConversationWindows) {
  std::vector<uint64_t> m;  // m[0]..m[5] between 1001 and 1002, alternating directions
  // Messages go out at 0, 10, up to 50. Even positions are sent by 1001 and, apart from the first,
  // quote m[0]; odd ones are sent by 1002 and quote nothing.
  for (int64_t at = 0; at < 6; ++at)
    m.push_back(at % 2 ? Msg(1002, 1001, at * 10)
                       : Msg(1001, 1002, at * 10, m.empty() ? std::nullopt : std::optional(m[0])));
  Msg(1001, 1003, 25);  // another conversation

  struct Case {
    const char* what;
    AuditRange r;
    std::vector<uint64_t> want;
  };
  auto R = [] { return AuditRange{}; };
  std::vector<Case> cases;
  cases.push_back({"everything, newest first", R(), {m[5], m[4], m[3], m[2], m[1], m[0]}});
  {
    auto r = R();
    // Below m[3] lie m[2], m[1] and m[0]; newest first, the limit of 2 leaves m[0] for another
    // page.
    r.BeforeMID = m[3];
    r.RowLimit = 2;
    cases.push_back({"older page", r, {m[2], m[1]}});
  }
  {
    auto r = R();
    // Ascending order makes the limit keep the rows nearest to m[1]; descending would have
    // returned m[5], m[4] and m[3].
    r.AfterMID = m[1];
    r.Ascending = true;
    r.RowLimit = 3;
    cases.push_back({"newer page", r, {m[2], m[3], m[4]}});
  }
  {
    auto r = R();
    // The lower bound is included, so m[2], sent at exactly 20, belongs to the window.
    r.Since = Fixed(20);
    r.Until = Fixed(40);  // excluded
    cases.push_back({"time window", r, {m[3], m[2]}});
  }
  {
    auto r = R();
    // The id bounds leave m[1] to m[4], and the time bound then drops m[1], sent at 10.
    r.BeforeMID = m[5];
    r.AfterMID = m[0];
    r.Since = Fixed(15);
    r.Ascending = true;
    cases.push_back({"all bounds together", r, {m[2], m[3], m[4]}});
  }
  for (const auto& c : cases) {
    // Swapping the two users must not change the result, since a conversation covers both
    // directions.
    EXPECT_EQ(MIDs(AuditFetchUserMessages(1001, 1002, c.r)), c.want) << c.what;
    EXPECT_EQ(MIDs(AuditFetchUserMessages(1002, 1001, c.r)), c.want) << c.what;
  }
  auto rows = AuditFetchUserMessages(1001, 1002, R());
  ASSERT_TRUE(rows);
  // Newest first, so this is m[5], sent by 1002 at 50; the row after it is m[4], which quotes
  // m[0].
  const AuditRawMessage& last = rows->front();
  EXPECT_EQ(last.SendUID, 1002u);
  EXPECT_EQ(last.RecvUID, 1001u);
  EXPECT_EQ(last.Content, "m50");
  ASSERT_TRUE(last.SendTime);
  EXPECT_EQ(last.SendTime->sec, Fixed(50).sec);
  EXPECT_FALSE(last.RefMID);                           // NULL
  EXPECT_EQ(rows->at(1).RefMID, std::optional(m[0]));  // a quote

  // 999999 has no row and must simply be missing. The size is asserted first because operator[]
  // below would add an entry for an absent key.
  auto quoted = AuditFetchByMIDs(0, {m[0], m[3], 999999});
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_EQ(quoted[m[3]].Content, "m30");
  EXPECT_EQ(quoted[m[3]].SendUID, 1002u);
  EXPECT_TRUE(AuditFetchByMIDs(0, {}).empty());
}

// Covers the merging of status bits over receivers, then name lookups over more ids than one
// statement takes.
TEST_P(CloudAuditPeers, StatusMasksAndNames) {
  uint64_t read = Msg(1001, 1002, 1);
  uint64_t delivered = Msg(1001, 1002, 2);
  uint64_t recalled = Msg(1001, 1002, 3);
  auto status = [&](uint64_t mid, uint32_t to, uint64_t bits) {
    Exec("INSERT INTO vorn_msg_status_user (mid, send_uid, recv_uid, status, sent_time) VALUES (?, ?, ?, ?, ?)",
         {mid, 1001, to, bits, Fixed()});
  };
  // Two receivers of one message differ in bit 32, so one row carrying it must be enough for the
  // message to appear.
  status(read, 1002, 2 | 4 | 32);
  status(read, 1003, 2 | 4);
  status(delivered, 1002, 2 | 4);
  status(recalled, 1002, 2 | 64);
  status(recalled, 1003, 2 | 4 | 32);
  std::vector<uint64_t> all = {read, delivered, recalled};
  using M = std::map<uint64_t, uint64_t>;
  // `delivered` holds only 2 and 4, so mask 32 leaves it out instead of mapping it to 0.
  EXPECT_EQ(AuditFetchStatus(0, all, 32), (M{{read, 32}, {recalled, 32}}));
  // For `recalled` one row gives 64 and the other 32, which makes 96; bits 2 and 4 lie outside the
  // mask and are removed.
  EXPECT_EQ(AuditFetchStatus(0, all, 32 | 64), (M{{read, 32}, {recalled, 96}}));  // union over receivers
  EXPECT_EQ(AuditFetchStatus(0, all, 0), M{});
  EXPECT_EQ(AuditFetchStatus(0, {}, 32), M{});
  EXPECT_EQ(AuditFetchStatus(777, all, 32), M{});  // no such group table

  std::vector<uint32_t> uids;
  std::vector<platform::sql::Args> rows;
  // 601 users plus the unknown 9999 make 602 ids, read as runs of 500 and 102. User 2600 falls in
  // the second run, so its name shows that the runs are joined.
  for (uint32_t u = 2000; u < 2601; ++u) {
    uids.push_back(u);
    rows.push_back({u, fmt::format("a{}", u), fmt::format("N{}", u)});
  }
  {
    auto lease = Conn();
    ASSERT_TRUE(lease.InsertRows("vorn_user", {"uid", "account", "name"}, rows, 200));
  }
  uids.push_back(9999);  // no row: absent
  auto names = AuditUserNames(uids);
  EXPECT_EQ(names.size(), 601u);
  EXPECT_EQ(names[2600], "N2600");
  EXPECT_FALSE(names.contains(9999));
}

TEST_P(CloudAuditGroups, GroupsByLastMessage) {
  // Twelve groups with messages (so several read at once), one with an empty
  // table, one without a table, and a dissolved one.
  for (uint32_t i = 0; i < 12; ++i) {
    Group(60000 + i, fmt::format("g{}", i));
    GroupMsg(60000 + i, 1001, 100);
    // 7 and 12 share no factor, so the twelve times are 0 to 11, each used once. The earlier
    // message at 100 has the later time but the lower mid, so ordering by the highest send_time
    // would fail here.
    GroupMsg(60000 + i, 1001, (i * 7) % 12);  // newest mid, distinct times
  }
  Group(60100, "empty table");
  Group(60101, "no table", false);
  Group(60102, "dissolved", true, 1);
  // At 500 this group would lead the list if dissolved groups were not left out.
  GroupMsg(60102, 1001, 500);

  // Lists the groups by time from 11 down to 0; the first is 60005, as 5 * 7 = 35 leaves 11.
  std::vector<uint32_t> want;
  for (int64_t at = 11; at >= 0; --at)
    for (uint32_t i = 0; i < 12; ++i)
      if (static_cast<int64_t>((i * 7) % 12) == at) want.push_back(60000 + i);
  // false takes the threaded path and true the one-by-one path on the caller's connection; both
  // must give the same list.
  for (bool own : {false, true}) {
    auto lease = Conn();
    auto groups = AuditListUserGroups(1001, own ? &lease : nullptr);
    ASSERT_TRUE(groups) << groups.error().Text();
    // Twelve groups with messages, the one with an empty table and the one without a table.
    ASSERT_EQ(groups->size(), 14u);
    std::vector<uint32_t> withTime;
    // A set, because the order of the two groups without a time is not checked here.
    std::set<std::string> without;
    for (const auto& g : *groups) {
      if (g.LastTime) {
        EXPECT_TRUE(without.empty()) << "groups with a time come first";
        withTime.push_back(g.GID);
      } else {
        without.insert(JSON(AuditGroupJSON(g)));
      }
    }
    EXPECT_EQ(withTime, want);
    EXPECT_EQ(without,
              (std::set<std::string>{R"({"gid":60100,"name":"empty table"})", R"({"gid":60101,"name":"no table"})"}));
    EXPECT_EQ(JSON(AuditGroupJSON(groups->front())), fmt::format(R"({{"gid":{},"name":"g{}","last_time":"{}"}})",
                                                                 want.front(), want.front() - 60000, FixedText(11)));
  }

  // Each group has its own message table with its own ids, so two messages give a highest mid of
  // 2.
  EXPECT_EQ(AuditGroupMaxMID(60000), 2);
  EXPECT_EQ(AuditGroupMaxMID(60100), 0);
  EXPECT_EQ(AuditGroupMaxMID(60101), 0);
  EXPECT_FALSE(AuditGroupLastTime(60101));
  EXPECT_FALSE(AuditGroupLastTime(60100));
  // The name is read whatever the group's state, so a dissolved group still has one.
  EXPECT_EQ(AuditGroupName(60102), "dissolved");
  EXPECT_EQ(AuditGroupName(61000), "");
}

TEST_P(CloudAuditGroups, GroupMessagesStatusAndNicknames) {
  Group(60001, "team");
  uint64_t a = GroupMsg(60001, 1001, 1);
  uint64_t b = GroupMsg(60001, 1002, 2, a);
  uint64_t c = GroupMsg(60001, 1001, 3);
  // The empty range sets no bounds and no limit: every message, newest first.
  EXPECT_EQ(MIDs(AuditFetchGroupMessages(60001, 0, {})), (std::vector<uint64_t>{c, b, a}));
  EXPECT_EQ(MIDs(AuditFetchGroupMessages(60001, 1001, {})), (std::vector<uint64_t>{c, a}));
  auto rows = AuditFetchGroupMessages(60001, 1002, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().RefMID, std::optional(a));
  EXPECT_EQ(rows->front().RecvUID, 0u);
  // back() is the oldest of 1001's messages, `a`, which was stored with ref_mid 0.
  EXPECT_FALSE(AuditFetchGroupMessages(60001, 1001, {}).value().back().RefMID);  // 0 stored: no quote
  EXPECT_FALSE(AuditFetchGroupMessages(60999, 0, {}));                           // no table: the database's error
  EXPECT_EQ(AuditFetchByMIDs(60001, {b}).at(b).Content, "g2");
  // The same missing table that gives an error above yields an empty map here.
  EXPECT_TRUE(AuditFetchByMIDs(60999, {b}).empty());

  auto status = [&](uint64_t mid, uint32_t to, uint64_t bits) {
    Exec("INSERT INTO " + GroupStatusTableName(60001) + " (mid, recv_uid, status) VALUES (?, ?, ?)", {mid, to, bits});
  };
  status(a, 1002, 4 | 32);
  status(a, 1003, 4);
  status(b, 1001, 4);
  // Only the row of 1002 for `a` carries 32; `b` has a row without it and `c` has no row at all.
  EXPECT_EQ(AuditFetchStatus(60001, {a, b, c}, 32), (std::map<uint64_t, uint64_t>{{a, 32}}));

  // Group() already made 1001 a member, so that row is updated while the others are inserted.
  Exec("UPDATE vorn_groupuser SET nickname = ? WHERE gid = ? AND uid = ?", {"boss", 60001, 1001});
  Exec("INSERT INTO vorn_groupuser (gid, uid, nickname) VALUES (?, ?, ?), (?, ?, ?)",
       {60001, 1002, "", 60002, 1003, "elsewhere"});
  // 1002 has an empty nickname and 1003 has one only in another group, so neither appears.
  EXPECT_EQ(AuditGroupNicknames(60001, {1001, 1002, 1003}), (std::map<uint32_t, std::string>{{1001, "boss"}}));
  EXPECT_TRUE(AuditGroupNicknames(60001, {}).empty());
}

}  // namespace
}  // namespace db
