// Message status, online states, unread counts, recent contacts and
// channels over loopback HTTP.
#include <gtest/gtest.h>

#include "server/comm/comm_clock.h"
#include "server/db/dao_channel.h"
#include "server/db/dao_message_stat.h"
#include "server/login/login_db_test_env.h"
#include "server/login/utils/utils_status.h"

namespace login {
namespace {

using namespace login::testing;

// Posts JSON to the status, state, statistic, recent contacts and channel routes and compares the
// replies with exact expected text or single fields. The tests first store rows through the
// fixture's helpers or the dao functions, then post, then look at the reply and, for unread
// counts, at the stored mark as well. The reply headers are checked too, because the routes differ
// in compression and in what the size header counts. The last test needs no server and calls the
// id list parser directly.
class StatusTest : public LoginDBTest {};

// sync/status/get: the rows of the listed messages that have one, ascending,
// the ids given as numbers or decimal texts.
TEST_P(StatusTest, StatusOfSentMessages) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  const uint64_t m1 = SendUser(alice, bob).mid;
  const uint64_t m2 = SendUser(alice, bob).mid;
  const uint64_t other = SendUser(bob, alice).mid;
  // Only m2 gets the extra 32. The expected 34 for it is 2 | 32, so an update adds bits to the 2 a
  // sent message starts with, while m1 stays at 2. The dao calls return an error that converts to
  // false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(db::UpdateUserMessageStatus({m2}, alice, bob, 32));

  // In the first row five ids go in and two rows come back: "x" is no number, 99999 has no row,
  // and other was sent by bob to alice, the opposite direction to the one asked for. total_count
  // is therefore 2, the rows found and not the ids sent.
  struct Case {
    const char* name;
    comm::Any mids;
    std::string want;  // "mids|statuses|total"
  } cases[] = {
      {"text and number, reversed", comm::Any::Array({std::to_string(m2), m1, "x", other, 99999}),
       fmt::format("[{},{}]|[2,34]|2", m1, m2)},
      {"none", comm::Any::Array(), "[]|[]|0"},
      {"no list", comm::Any("1"), "[]|[]|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("sync/status/get", comm::Any::Map({{"action", 4}, {"uid", alice}, {"flag_type", 0},
                                                       {"flag_id", bob}, {"mids", c.mids}}));
    ASSERT_EQ(a.contentType, "application/octet-stream");
    EXPECT_EQ(a.contentEncoding, "br");
    // The size is that of the uncompressed JSON, not of the Brotli bytes on the wire.
    EXPECT_EQ(a.oSize, std::to_string(a.text.size()));
    EXPECT_EQ(comm::json::Encode(*a.json.Find("mids")).value_or("") + "|" +
                  comm::json::Encode(*a.json.Find("statuses")).value_or("") + "|" +
                  std::to_string(comm::GetIntValue(a.json, "total_count")),
              c.want);
  }
}

// sync/status/detail by conversation kind; another kind answers 400 inside
// the compressed reply.
TEST_P(StatusTest, StatusDetail) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  const uint32_t carol = AddUser("carol");
  const uint64_t mid = SendUser(alice, bob).mid;
  const uint32_t gid = AddGroup(alice, {bob, carol});
  const uint64_t gmid = SendGroup(gid, alice);
  // Bob and carol differ only in the 32 bit, and that bit decides below who counts as a reader.
  ASSERT_FALSE(db::UpdateGroupMessageStatus({gmid}, gid, bob, 4 | 32));
  ASSERT_FALSE(db::UpdateGroupMessageStatus({gmid}, gid, carol, 4));

  // groupMember is a comm::Any so that a call can send a boolean or a text.
  auto detail = [&](int flagType, uint32_t flagID, uint32_t recvUID, uint64_t m, comm::Any groupMember) {
    Answer a = Post("sync/status/detail", comm::Any::Map({{"action", 5}, {"flag_type", flagType}, {"flag_id", flagID},
                                                          {"recv_uid", recvUID}, {"mid", m},
                                                          {"groupmember", groupMember}}));
    EXPECT_EQ(a.contentEncoding, "br");
    EXPECT_EQ(a.oSize, std::to_string(a.text.size()));
    return a.json;
  };
  // In a one-to-one conversation flag_id names the receiver, so recv_uid can stay 0. An unread
  // message has no read_time key at all, not a zero.
  comm::Any one = detail(0, bob, 0, mid, false);
  EXPECT_EQ(comm::GetIntValue(one, "status"), 2);
  EXPECT_GT(comm::GetIntValue(one, "sent_time"), 0);
  EXPECT_EQ(one.Find("read_time"), nullptr);

  // A recv_uid other than 0 asks about that one member: 36 is 4 | 32, without the 2 that
  // one-to-one messages carry.
  comm::Any member = detail(1, gid, bob, gmid, false);
  EXPECT_EQ(comm::GetIntValue(member, "status"), 36);
  EXPECT_GT(comm::GetIntValue(member, "read_time"), 0);

  // With recv_uid 0 the reply covers the group. Carol's 4 alone does not make her a reader, so the
  // list holds just bob.
  comm::Any readers = detail(1, gid, 0, gmid, false);
  EXPECT_EQ(comm::GetIntValue(readers, "read_count"), 1);
  EXPECT_EQ(comm::json::Encode(*readers.Find("read_users")).value_or(""), fmt::format(R"(["{}:1"])", bob));
  EXPECT_FALSE(readers.Find("groupmember")->AsBool());

  // The text "1" counts as true. The list then names the whole group, the sender included, and
  // ":1" marks those who have read the message.
  comm::Any everyone = detail(1, gid, 0, gmid, "1");
  EXPECT_EQ(comm::GetIntValue(everyone, "read_count"), 1);
  std::vector<std::string> users;
  for (const auto& u : everyone.Find("read_users")->Items()) users.push_back(u.AsString());
  // Both lists are sorted as text, so the check does not depend on the order of the members in the
  // reply.
  std::sort(users.begin(), users.end());
  std::vector<std::string> want{std::to_string(alice), std::to_string(bob) + ":1", std::to_string(carol)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(users, want);

  comm::Any bad = detail(2, gid, 0, gmid, false);
  EXPECT_EQ(comm::json::Encode(bad).value_or(""),
            fmt::format(R"({{"action":5,"code":400,"error":"Unsupported flag_type","flag_id":{},"flag_type":2,)"
                        R"("groupmember":false,"mid":{},"recv_uid":0}})",
                        gid, gmid));
}

// state: one reply a second, shared by every caller, carrying the action of
// the request that built it; a bad body still gets the list.
TEST_P(StatusTest, StatesAreBuiltOnceASecond) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  Connect().Login(alice, 3);
  auto now = std::chrono::steady_clock::now();
  // The clock reads now by reference, so each += below moves the time the server sees and no real
  // waiting is needed.
  comm::SetClockForTest({}, [&now] { return now; });

  Answer first = Post("state", comm::Any::Map({{"action", 1}}));
  ASSERT_EQ(first.contentType, "application/octet-stream");
  EXPECT_EQ(first.oSize, std::to_string(first.text.size()));
  EXPECT_EQ(first.text, fmt::format(R"({{"action":1,"code":200,"states":{{"{}":3}}}})", alice));

  // Bob is online 500 ms after the first reply, yet the second one must be the same bytes: no bob,
  // and still action 1.
  Connect(bob);
  now += std::chrono::milliseconds(500);
  Answer same = PostText("state", "{");
  EXPECT_EQ(same.raw, first.raw);

  // Now 1500 ms have passed since the list was built, so this request builds a new one with bob in
  // it.
  now += std::chrono::milliseconds(1000);
  Answer rebuilt = Post("state", comm::Any::Map({{"action", 2}}));
  EXPECT_EQ(rebuilt.text, fmt::format(R"({{"action":2,"code":200,"states":{{"{}":3,"{}":1}}}})", alice, bob));
}

// statistic: a user without a mark gets the highest number as the mark (old
// messages are not unread); a sent local_postmid above the mark raises it;
// a null local_postmid counts as not sent.
TEST_P(StatusTest, UnreadCounts) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  const uint32_t carol = AddUser("carol");
  SendUser(bob, alice);
  SendUser(bob, alice);
  const uint32_t gid = AddGroup(bob, {alice});
  SendGroup(gid, bob, "x", "all");

  // local_postmid is set separately so that a test can send null as well as a number.
  auto stat = [&](comm::Any local) {
    comm::Any body = comm::Any::Map({{"action", 6}, {"uid", alice}, {"gid_list", comm::Any::Array({comm::Any::Map({{"gid", gid}})})}});
    body.Set("local_postmid", local);
    Answer a = Post("statistic", body);
    EXPECT_EQ(a.contentType, "application/octet-stream");
    EXPECT_EQ(a.contentEncoding, "");
    EXPECT_EQ(a.oSize, std::to_string(a.text.size()));
    return a.json;
  };
  // Alice has messages 1 and 2 and no mark. This call sets the mark to 2, which leaves nothing
  // unread.
  comm::Any first = Post("statistic", comm::Any::Map({{"uid", alice}})).json;
  EXPECT_EQ(db::GetUserSyncMID(alice), 2u);
  EXPECT_EQ(comm::json::Encode(*first.Find("user_message_stat_list")).value_or(""), "{}");
  EXPECT_EQ(comm::json::Encode(*first.Find("social_list")).value_or(""), R"({"count":0,"events":[]})");

  // These become alice's numbers 3, 4 and 5. With the mark still at 2, bob has one unread message
  // and carol two.
  SendUser(bob, alice);
  SendUser(carol, alice);
  SendUser(carol, alice);
  comm::Any counts = stat(nullptr);
  EXPECT_EQ(db::GetUserSyncMID(alice), 2u);
  EXPECT_EQ(comm::json::Encode(*counts.Find("user_message_stat_list")).value_or(""),
            fmt::format(R"({{"{}":{{"count":1}},"{}":{{"count":2}}}})", bob, carol));
  // The group message was sent before the first call and still counts, so the one-to-one mark has
  // no effect on groups. Sending it to "all" gives the mention.
  EXPECT_EQ(comm::json::Encode(*counts.Find("group_message_stat_list")).value_or(""),
            fmt::format(R"({{"{}":{{"count":1,"mention":true}}}})", gid));

  // 4 is above the mark of 2 and replaces it. Only number 5, from carol, is left, and bob drops
  // out of the object.
  counts = stat(4);
  EXPECT_EQ(db::GetUserSyncMID(alice), 4u);
  EXPECT_EQ(comm::json::Encode(*counts.Find("user_message_stat_list")).value_or(""),
            fmt::format(R"({{"{}":{{"count":1}}}})", carol));
}

// Recent contacts: the list comes back as sent, [] included; an upload
// without a list deletes it.
TEST_P(StatusTest, RecentContacts) {
  auto upload = [&](comm::Any body) { return Post("recent/upload", body).text; };
  auto download = [&](comm::Any uid) { return Post("recent/download", comm::Any::Map({{"action", 2}, {"uid", uid}})).text; };
  EXPECT_EQ(download(5), R"({"action":2,"code":200,"no_data":true})");
  EXPECT_EQ(upload(comm::Any::Map({{"action", 1}, {"uid", 5}, {"contacts", comm::Any::Array()}})),
            R"({"action":1,"code":200,"success":true})");
  EXPECT_EQ(download(5), R"({"action":2,"code":200,"data":[]})");
  // The uid as text reaches the same record as the number 5. The id needs more than 32 bits and
  // must come back exact, and the angle brackets return as JSON escapes.
  upload(comm::Any::Map({{"uid", "5"}, {"contacts", comm::Any::Array({comm::Any::Map({{"id", 12345678901234LL}, {"t", "<a>"}})})}}));
  EXPECT_EQ(download(5), R"({"action":2,"code":200,"data":[{"id":12345678901234,"t":"\u003ca\u003e"}]})");
  EXPECT_EQ(upload(comm::Any::Map({{"uid", 5}})), R"({"action":0,"code":200,"success":true})");
  EXPECT_EQ(download(5), R"({"action":2,"code":200,"no_data":true})");
  // More than 32 bits reads as user 0.
  upload(comm::Any::Map({{"uid", "4294967296"}, {"contacts", comm::Any::Array({1})}}));
  EXPECT_EQ(download(0), R"({"action":2,"code":200,"data":[1]})");
  // A stored text that does not decode reads as none.
  Exec("UPDATE vorn_recent SET data = 'not json' WHERE uid = 0");
  EXPECT_EQ(download(0), R"({"action":2,"code":200,"no_data":true})");
}

// channel/list: an object keyed by rid, each entry with its own order.
TEST_P(StatusTest, Channels) {
  Answer empty = Post("channel/list", comm::Any::Map({{"action", 3}}));
  EXPECT_EQ(empty.text, R"({"action":3,"channels":{},"code":200})");
  EXPECT_EQ(empty.contentEncoding, "br");
  std::vector<int64_t> rids;
  // Order 5 is created first, so rids[0] is "c5" and rids[1] is "c1". RID is read after
  // CreateChannel because that call fills it in.
  for (int order : {5, 1}) {
    db::Channel c;
    c.RName = "c" + std::to_string(order);
    c.RUrl = "https://example.com/" + std::to_string(order);
    c.ROrder = order;
    c.RPswd = 1;
    ASSERT_FALSE(db::CreateChannel(c));
    rids.push_back(c.RID);
  }
  Answer a = Post("channel/list", comm::Any::Map({{"action", 3}}));
  EXPECT_EQ(a.oSize, std::to_string(a.text.size()));
  const comm::Any* channels = a.json.Find("channels");
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->size(), 2u);
  EXPECT_EQ(comm::json::Encode(*channels->Find(std::to_string(rids[0]))).value_or(""),
            fmt::format(R"({{"ricon":"","rid":{},"rname":"c5","rorder":5,"routlink":0,"rpswd":1,"ruid":0,)"
                        R"("rurl":"https://example.com/5"}})",
                        rids[0]));
  EXPECT_EQ(comm::GetIntValue(*channels->Find(std::to_string(rids[1])), "rorder"), 1);
}

KV_LOGIN_SQLITE(StatusTest);

TEST(StatusMIDList, EntriesThatCount) {
  auto parse = [](const comm::Any& list) { return ParseMIDList(&list); };
  // Fractions are cut (19.9 gives 19), and values up to the uint64 maximum are kept, as text or as
  // a number like 1e19. "x", "-1" and true are dropped without ending the parse.
  EXPECT_EQ(parse(comm::Any::Array({"17", 18, "x", 19.9, "-1", "18446744073709551615", 1e19, true})),
            (std::vector<uint64_t>{17, 18, 19, 18446744073709551615ull, 10000000000000000000ull}));
  EXPECT_TRUE(parse(comm::Any("17")).empty());
}

}  // namespace
}  // namespace login
