// Message sending over the real path: POST kernel/data to the Login server,
// the message stored on each engine, its packet read by Kernel clients on
// loopback, pushes and web-hook calls seen by a local receiver.
#include <gtest/gtest.h>

#include <future>

#include "server/db/dao_device.h"
#include "server/db/dao_group.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_stat.h"
#include "server/db/db_cache.h"
#include "server/db/db_commit.h"
#include "server/kernel/ptl/ptl_imp_cmd.h"
#include "server/login/chat_test_env.h"
#include "server/login/utils/utils_chat.h"
#include "server/login/utils/utils_jobs.h"

namespace login {
namespace {

using namespace login::testing;
using comm::Any;
using kernel::ptl::kCmdData;

// Checks what one send leaves behind: the reply, the stored rows, the frames at connected clients,
// the log lines, and any push or hook request. A test builds users and groups, connects clients,
// posts through the fixture's helpers and then compares each of those outcomes. Work may go on
// after the reply, so tests wait for chat jobs or the push service to go idle before counting what
// those produce. Frames, pushes and hook calls are consumed when read, so each check sees only
// what came since the last one. The fake receiver is shared by the whole process, which is why
// push tests empty it before they start counting.
class SendTest : public ChatDB {};

// The packet as it must be: built from the reply's ids and the send time the
// packet carries (checked against the clock around the send).
void ExpectDataPacket(const Bytes& frame, const Any& reply, uint32_t clientMID, uint64_t refMID,
                      std::string_view content, std::string_view mention, int64_t before, int64_t after) {
  // PayloadLE skips a 10-byte frame header, so this reads bytes 44 to 51 of the frame. The time
  // comes from the packet itself, so the full comparison below cannot prove it right; the two
  // range checks do that.
  const uint64_t sendTime = PayloadLE(frame, 34, 8);
  EXPECT_GE(static_cast<int64_t>(sendTime), before);
  EXPECT_LE(static_cast<int64_t>(sendTime), after);
  protocol::Frame want = BuildDataClientPacket(
      clientMID, comm::GetUint32Value(reply, "group_gid"), comm::GetUint32Value(reply, "send_uid"),
      comm::GetUint32Value(reply, "recv_uid"), refMID, comm::GetUint64Value(reply, "server_mid"),
      static_cast<uint32_t>(sendTime), comm::GetUint32Value(reply, "send_post"),
      comm::GetUint32Value(reply, "recv_post"), content, mention);
  // Guards the dereference on the next line. A fatal failure here returns from this helper only,
  // and the calling test carries on.
  ASSERT_TRUE(want);
  EXPECT_EQ(frame, *want);
}

// Whole seconds, the unit the packet's send time is compared in. Truncation is why the range is
// inclusive: in a send that finishes within one second, before, sendTime and after are all equal.
int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST_P(SendTest, OneToOneReachesEveryConnectionButTheSendingOne) {
  const uint32_t alice = AddUser("alice"), bob = AddUser("bob");
  uint32_t a1id = 0;
  // Keeps this connection's id, which the send passes as socket_id. That is what sets a1 apart
  // from a2, although both belong to alice.
  TestClient& a1 = Connect(alice, &a1id);
  TestClient& a2 = Connect(alice);
  TestClient& b1 = Connect(bob);
  TestClient& b2 = Connect(bob);

  const int64_t before = Now();
  Any reply = Send(Any::Map({{"action", 9}, {"client_mid", 0}, {"socket_id", a1id}, {"send_uid", alice},
                             {"recv_uid", bob}, {"ref_mid", 77}, {"content", "hello"}, {"mention_uids", " 3 + x"}}));
  const int64_t after = Now();
  ASSERT_EQ(comm::GetIntValue(reply, "code"), 200) << *comm::json::Encode(reply);
  const uint64_t mid = U64(reply, "server_mid");
  EXPECT_GT(mid, 0u);
  // Comparing the encoded text also proves that no further key is present, for example that
  // socket_id and content are not echoed. Both post numbers are 1 because this is the first
  // message of two new users.
  EXPECT_EQ(*comm::json::Encode(reply),
            fmt::format(R"({{"action":9,"client_mid":0,"code":200,"group_gid":0,"recv_post":1,"recv_uid":{},)"
                        R"("send_post":1,"send_uid":{},"server_mid":{}}})",
                        bob, alice, mid));

  // Reads each client up to a marker broadcast after the send, so an empty list means that nothing
  // was sent, not that it has yet to arrive.
  auto frames = Frames(kCmdData);
  EXPECT_TRUE(frames[&a1].empty());
  for (const TestClient* c : {&a2, &b1, &b2}) {
    ASSERT_EQ(frames[c].size(), 1u);
    // A one-to-one packet carries the mention text exactly as sent.
    ExpectDataPacket(frames[c][0], reply, 0, 77, "hello", " 3 + x", before, after);
  }

  // Lets queued chat jobs finish first, so the row counts below do not depend on timing.
  WaitChatJobsIdle();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_status_user WHERE mid = ? AND send_uid = ? AND recv_uid = ? AND "
                  "status = 2",
                  {mid, alice, bob}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_data_user WHERE mid = ? AND content = 'hello' AND ref_mid = 77",
                  {mid}),
            1);
}

// A receiver without a connection gets one push (muted for data_action 6);
// a text that is no Base64 gets none and one error line. Every stored
// message reaches the web hook.
TEST_P(SendTest, AnOfflineReceiverGetsAPushAndTheWebHookHearsOfEveryMessage) {
  // The fixture's Configure also runs webhook::Init, so the hook address is in force for the sends
  // below. The port is picked by the system when the receiver starts, hence the string built at
  // run time.
  Configure("[webhook]\nmessage_url = http://127.0.0.1:" + std::to_string(FakeReceiver::Get().Port()) + "/hook\n");
  const uint32_t alice = AddUser("alice"), bob = AddUser("bob");
  ASSERT_FALSE(db::UpdateAppToken(bob, "token-0123456789abcdef", 6));
  // Drops requests an earlier test may have left in the shared receiver; they would be counted in
  // the first case.
  FakeReceiver::Get().Take("/v2/push");
  FakeReceiver::Get().Take("/hook");
  struct Case {
    const char* pushtext;
    uint32_t dataAction;
    int pushes;
    // Compared only when a push is expected, so its value in the rows with 0 pushes has no effect.
    bool mute;
    bool error;
  } cases[] = {
      {"aGVsbG8=", 0, 1, false, false},
      {"aGVsbG8=", 6, 1, true, false},
      {"not base64!", 0, 0, false, true},
      {"", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pushtext) + " / " + std::to_string(c.dataAction));
    // A new capture for each case, so an error line from one row is not counted in the next.
    kvtest::LogCapture log;
    Any reply = Send(Any::Map({{"action", 1}, {"send_uid", alice}, {"recv_uid", bob}, {"content", "x"},
                               {"pushtext", c.pushtext}, {"data_action", c.dataAction}}));
    ASSERT_EQ(comm::GetIntValue(reply, "code"), 200);
    // Without this wait a late push would be missed here and then counted in the following case.
    push::GetPushService().WaitIdle();
    auto pushes = FakeReceiver::Get().Take("/v2/push");
    ASSERT_EQ(static_cast<int>(pushes.size()), c.pushes);
    if (c.pushes == 1) {
      EXPECT_EQ(pushes[0].authorization, "Bearer test-key");
      EXPECT_EQ(comm::GetUint32Value(pushes[0].body, "recvuid"), bob);
      EXPECT_EQ(comm::GetUint32Value(pushes[0].body, "senduid"), alice);
      EXPECT_EQ(pushes[0].body.Find("mute")->AsBool(), c.mute);
    }
    // The expected text stops at "err=", so the wording of the decoder's error is left open.
    EXPECT_EQ(log.Count(fmt::format("[chat] ERROR: pushText base64解码失败: sendUID={}, recvUID={}, err=", alice, bob)),
              c.error ? 1u : 0u)
        << log.Text();
    // Declared outside the polling lambda because Take removes what it returns: requests found in
    // one poll must survive until the check after it.
    std::vector<Received> hook;
    ASSERT_TRUE(kvtest::WaitUntil([&] {
      for (auto& r : FakeReceiver::Get().Take("/hook")) hook.push_back(std::move(r));
      return !hook.empty();
    }));
    // The poll ends at the first request found, so this line is what rejects two requests taken
    // together.
    ASSERT_EQ(hook.size(), 1u);
    EXPECT_EQ(comm::GetUint32Value(hook[0].body, "from_uid"), alice);
    EXPECT_EQ(comm::GetUint32Value(hook[0].body, "to_uid"), bob);
    EXPECT_EQ(comm::GetUint32Value(hook[0].body, "group_gid"), 0u);
  }
}

TEST_P(SendTest, AFileEntersTheCloudBoxesOfOneToOneMessagesOnly) {
  const uint32_t alice = AddUser("alice"), bob = AddUser("bob");
  const uint32_t gid = AddGroup(alice, {bob});
  struct Case {
    const char* name;
    uint32_t gid;
    const char* hash;
    uint64_t size;
    // Rows expected for the hash over all users. Each case has its own hash, so rows of an earlier
    // case cannot count towards a later one. The 2 of the first case are one row for alice and one
    // for bob.
    int rows;
  } cases[] = {
      {"one-to-one", 0, "aabbccddeeff01", 2048, 2},
      {"size 0", 0, "aabbccddeeff02", 0, 0},
      {"group", gid, "aabbccddeeff03", 2048, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Any reply = Send(Any::Map({{"send_uid", alice}, {"recv_uid", c.gid == 0 ? bob : 0}, {"group_gid", c.gid},
                               {"content", "f"}, {"file_name", "a.pdf"}, {"file_hash", c.hash}, {"file_size", c.size}}));
    ASSERT_EQ(comm::GetIntValue(reply, "code"), 200);
    // Matters most for the cases that expect 0 rows: counted too early, they would pass even if a
    // row were written later.
    WaitChatJobsIdle();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE hash = ?", {c.hash}), c.rows);
  }
  // The two rows mirror each other: alice's has ftype 3 and names bob in cuser, while bob's has
  // ftype 2 and names alice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE uid = ? AND ftype = 3 AND cuser = ? AND size = 2048",
                  {alice, bob}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE uid = ? AND ftype = 2 AND cuser = ? AND name = 'a.pdf'",
                  {bob, alice}),
            1);
}

TEST_P(SendTest, GroupMessagesSkipMutedMembersAndTheSpeakingBanStopsPlainMembers) {
  const uint32_t owner = AddUser("owner"), manager = AddUser("manager"), plain = AddUser("plain"),
                 muted = AddUser("muted");
  const uint32_t gid = AddGroup(owner, {manager, plain, muted});
  ASSERT_FALSE(db::SetGroupMemberManager(gid, manager, true).err);
  // Makes this member the one who gets no frame below although connected and in the group.
  ASSERT_FALSE(db::UpdateMuteRule(muted, 1, gid, 2));
  uint32_t p1id = 0;
  TestClient& o1 = Connect(owner);
  TestClient& m1 = Connect(manager);
  TestClient& p1 = Connect(plain, &p1id);
  TestClient& p2 = Connect(plain);
  TestClient& x1 = Connect(muted);

  const int64_t before = Now();
  // Sent from p1, so p2 shows that the sender's other connection still gets a copy. The mention
  // "all,12" is reduced to "all" before it goes into the packet.
  Any reply = Send(Any::Map({{"action", 4}, {"socket_id", p1id}, {"group_gid", gid}, {"send_uid", plain},
                             {"recv_uid", 0}, {"content", "hi all"}, {"mention_uids", "all,12"}}));
  const int64_t after = Now();
  ASSERT_EQ(comm::GetIntValue(reply, "code"), 200) << *comm::json::Encode(reply);
  EXPECT_EQ(U64(reply, "send_post"), 0u);
  EXPECT_EQ(U64(reply, "recv_post"), 0u);
  // The first message in a new group's own table has number 1. The one-to-one test above can only
  // ask for a number above 0.
  EXPECT_EQ(U64(reply, "server_mid"), 1u);
  auto frames = Frames(kCmdData);
  EXPECT_TRUE(frames[&p1].empty());
  EXPECT_TRUE(frames[&x1].empty());
  for (const TestClient* c : {&o1, &m1, &p2}) {
    ASSERT_EQ(frames[c].size(), 1u);
    // A group packet carries the normalized mention.
    ExpectDataPacket(frames[c][0], reply, 0, 0, "hi all", "all", before, after);
  }

  ASSERT_FALSE(db::UpdateGroupBanSpeak(gid, true));
  Any refused = Send(Any::Map({{"action", 5}, {"client_mid", 8}, {"group_gid", gid}, {"send_uid", plain},
                               {"recv_uid", 3}, {"content", "x"}}));
  // The refusal returns the request's action, client_mid, group_gid and recv_uid, and has no
  // server_mid. The 3 in recv_uid is simply what was sent.
  EXPECT_EQ(*comm::json::Encode(refused),
            fmt::format(R"({{"action":5,"client_mid":8,"code":403,"error":"This group is muted","group_gid":{},)"
                        R"("reason":"ban_speak","recv_uid":3}})",
                        gid));
  for (uint32_t speaker : {manager, owner}) {
    EXPECT_EQ(comm::GetIntValue(Send(Any::Map({{"group_gid", gid}, {"send_uid", speaker}, {"content", "x"}})), "code"),
              200);
  }
  // Three rows: the first message of plain, then one each from manager and owner. The refused send
  // left none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + db::GetGroupMessageTableName(gid)), 3);
}

TEST_P(SendTest, GroupSendsThatCannotBeDelivered) {
  const uint32_t owner = AddUser("owner"), member = AddUser("member");
  // Connected before all the blocks and read once at the end. The sends name no socket_id, so this
  // connection is not left out as the sending one, and an empty list means that none of them was
  // delivered.
  TestClient& o1 = Connect(owner);

  {
    SCOPED_TRACE("no live group");
    kvtest::LogCapture log;
    EXPECT_EQ(Post("kernel/data", Any::Map({{"group_gid", 424242}, {"send_uid", owner}, {"content", "x"}})).raw,
              R"({"code":500,"error":"save failed"})");
    EXPECT_EQ(log.Count("[chat] ERROR: 保存群消息失败: "), 1u) << log.Text();
    auto c = Conn();
    // A send to a group that does not exist must not create message tables for it as a side
    // effect.
    EXPECT_FALSE(db::GroupMessageTableExists(c, 424242));
    EXPECT_FALSE(db::GroupMessageTableExists(c, 424242, true));
  }
  {
    SCOPED_TRACE("no members");
    // GroupCreate alone adds no members, not even the owner, which gives the empty member list
    // this block needs.
    auto gid = db::GroupCreate(owner, "empty");
    ASSERT_TRUE(gid);
    kvtest::LogCapture log;
    EXPECT_EQ(comm::GetIntValue(Send(Any::Map({{"group_gid", *gid}, {"send_uid", owner}, {"content", "x"}})), "code"),
              200);
    EXPECT_EQ(log.Count(fmt::format("[chat] WARN: 群 {} 成员列表为空", *gid)), 1u) << log.Text();
  }
  {
    SCOPED_TRACE("members unreadable");
    const uint32_t gid = AddGroup(owner, {member});
    // With the table renamed, the member lookup fails while the message can still be stored. The
    // send therefore answers 200 and the failure shows in the log alone.
    Exec("ALTER TABLE vorn_groupuser RENAME TO vorn_groupuser_away");
    kvtest::LogCapture log;
    // EXPECT rather than ASSERT, so that a mismatch does not skip the rename that puts the table
    // back.
    EXPECT_EQ(comm::GetIntValue(Send(Any::Map({{"group_gid", gid}, {"send_uid", owner}, {"content", "x"}})), "code"),
              200);
    EXPECT_EQ(log.Count(fmt::format("[chat] ERROR: 加载群 {} 成员失败: ", gid)), 1u) << log.Text();
    Exec("ALTER TABLE vorn_groupuser_away RENAME TO vorn_groupuser");
  }
  EXPECT_TRUE(Frames(kCmdData)[&o1].empty());
}

TEST_P(SendTest, Mentions) {
  const uint32_t owner = AddUser("owner"), manager = AddUser("manager"), plain = AddUser("plain");
  const uint32_t gid = AddGroup(owner, {manager, plain});
  ASSERT_FALSE(db::SetGroupMemberManager(gid, manager, true).err);
  // With the switch on, "12+all" from a plain member loses "all" and becomes "12"; from a manager,
  // "all" replaces the whole list. 4294967295 counts as "all" too. Commas and plus signs both
  // separate, blanks are trimmed, and the result is joined with plus signs. Duplicates stay, so
  // "5,5+6" gives "5+5+6". Zero, text that is no number and values beyond 32 bits are dropped, so
  // "4294967296+9" gives "9".
  struct Case {
    bool managerOnly;
    uint32_t sender;
    const char* text;
    const char* want;
  } cases[] = {
      {true, plain, "12+all", "12"},
      {true, manager, "12+all", "all"},
      {true, owner, "4294967295", "all"},
      {false, plain, "12+all", "all"},
      {true, plain, "all+12,all", "12"},
      {false, plain, " , ,0,x, 7 ", "7"},
      {false, plain, "5,5+6", "5+5+6"},
      {false, plain, "4294967296+9", "9"},
      {false, plain, "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.managerOnly ? " managers only" : ""));
    // Set anew for each row, because rows with and without the switch are mixed. Leaving the
    // switch out lets plain members use "all".
    Configure(c.managerOnly ? "[feature]\nmention_all_manager_only = true\n" : "");
    EXPECT_EQ(normalizeMention(gid, c.sender, c.text), c.want);
  }
  // The empty item, "all", its numeric form 4294967295, "x" and 0 are dropped, " 5 " is trimmed,
  // and the second 1 is kept.
  EXPECT_EQ(splitMentionUIDs("1+2,,3+all+4294967295+x+0+ 5 +1"), (std::vector<uint32_t>{1, 2, 3, 5, 1}));
}

// Mention notifications: everyone offline but the sender for "all"; each
// listed uid offline but the sender otherwise, as often as it is listed,
// members or not.
TEST_P(SendTest, MentionPushesReachOfflineUsers) {
  const uint32_t owner = AddUser("owner"), online = AddUser("online"), offline = AddUser("offline"),
                 outsider = AddUser("outsider");
  const uint32_t gid = AddGroup(owner, {online, offline});
  for (uint32_t uid : {owner, online, offline, outsider}) {
    // All four users get a token, so a push that is not sent is explained by the user being online
    // or the sender, not by a lacking token. The owner stays unconnected, which shows that the
    // sender is left out even when offline.
    ASSERT_FALSE(db::UpdateAppToken(uid, "token-" + std::to_string(uid) + "-0123456789", 4));
  }
  Connect(online);
  struct Case {
    std::string mention;
    std::string pushtext;
    // A multiset, since the second case expects two pushes to the same user and a set would hide
    // one of them.
    std::multiset<uint32_t> pushed;
  } cases[] = {
      {"all", "aGk=", {offline}},
      {fmt::format("{}+{}+{}+{}", offline, offline, online, outsider), "aGk=", {offline, offline, outsider}},
      {fmt::format("{}", owner), "aGk=", {}},
      {fmt::format("{}", offline), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mention + " / " + c.pushtext);
    FakeReceiver::Get().Take("/v2/push");
    ASSERT_EQ(comm::GetIntValue(Send(Any::Map({{"group_gid", gid}, {"send_uid", owner}, {"content", "x"},
                                               {"mention_uids", c.mention}, {"pushtext", c.pushtext}})),
                                "code"),
              200);
    // The order of the two waits matters: a chat job may still hand pushes to the push service, so
    // an idle service proves little until the jobs are done.
    WaitChatJobsIdle();
    push::GetPushService().WaitIdle();
    std::multiset<uint32_t> pushed;
    for (const auto& r : FakeReceiver::Get().Take("/v2/push")) {
      pushed.insert(comm::GetUint32Value(r.body, "recvuid"));
      EXPECT_FALSE(r.body.Find("mute")->AsBool());
    }
    EXPECT_EQ(pushed, c.pushed);
  }
}

// A message whose packet cannot be framed is stored and answered, not sent:
// receivers get it by sync.
TEST_P(SendTest, AMessageTooLargeForAPacketIsStoredButNotSent) {
  const uint32_t alice = AddUser("alice"), bob = AddUser("bob");
  const uint32_t gid = AddGroup(alice, {bob});
  TestClient& b1 = Connect(bob);
  TestClient& a1 = Connect(alice);
  const std::string content(33000, 'x');
  // 0 makes the send one-to-one and looks for the row in the shared user table; the group id looks
  // in that group's own table.
  for (uint32_t g : {0u, gid}) {
    SCOPED_TRACE(g == 0 ? "one-to-one" : "group");
    kvtest::LogCapture log;
    Any reply = Send(Any::Map({{"send_uid", alice}, {"recv_uid", g == 0 ? bob : 0}, {"group_gid", g},
                               {"content", content}}));
    ASSERT_EQ(comm::GetIntValue(reply, "code"), 200);
    const std::string table = g == 0 ? "vorn_msg_data_user" : db::GetGroupMessageTableName(g);
    // Matches the full content, so a row holding shortened text would not count.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table + " WHERE mid = ? AND content = ?", {U64(reply, "server_mid"), content}),
              1);
    auto frames = Frames(kCmdData);
    EXPECT_TRUE(frames[&b1].empty());
    EXPECT_TRUE(frames[&a1].empty());
    // One line for each send, although both alice and bob have a connection that could have
    // received the packet.
    EXPECT_EQ(log.Count("[protocol] ERROR: packet too large: cmd 20230605"), 1u) << log.Text();
  }
}

// ---- duplicate sends ----

TEST_P(SendTest, ARepeatedSendIsAnsweredFromTheFirst) {
  const uint32_t alice = AddUser("alice"), bob = AddUser("bob");
  TestClient& b1 = Connect(bob);
  auto body = [&](int action, const char* content, uint32_t clientMID = 5) {
    return Any::Map({{"action", action}, {"client_mid", clientMID}, {"send_uid", alice}, {"recv_uid", bob},
                     {"content", content}});
  };
  kvtest::LogCapture log;
  // std::launch::async forces real threads, so the two sends can overlap. A deferred task would
  // run only inside get(), one after the other. Either send may win, so the checks below do not
  // assume which came first.
  auto first = std::async(std::launch::async, [&] { return Send(body(1, "same")); });
  auto second = std::async(std::launch::async, [&] { return Send(body(2, "same")); });
  Any r1 = first.get(), r2 = second.get();
  for (const Any* r : {&r1, &r2}) ASSERT_EQ(comm::GetIntValue(*r, "code"), 200) << *comm::json::Encode(*r);
  // Each reply carries the action of its own request, even when the rest is taken from the first
  // send. It also shows that a different action does not make a different message.
  EXPECT_EQ(comm::GetIntValue(r1, "action"), 1);
  EXPECT_EQ(comm::GetIntValue(r2, "action"), 2);
  for (const char* key : {"server_mid", "send_post", "recv_post", "client_mid", "send_uid", "recv_uid", "group_gid"}) {
    EXPECT_EQ(U64(r1, key), U64(r2, key)) << key;
  }
  // Together with the keys compared above, equal sizes show that the repeated reply has neither
  // extra nor lacking keys.
  EXPECT_EQ(r1.size(), r2.size());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_data_user WHERE send_uid = ?", {alice}), 1);
  EXPECT_EQ(Frames(kCmdData)[&b1].size(), 1u);
  EXPECT_EQ(log.Count(fmt::format("[chat] WARN: 幂等命中，已拦截重复发送: send_uid={} client_mid=5 group_gid=0 "
                                  "recv_uid={} server_mid={} 首次=",
                                  alice, bob, U64(r1, "server_mid"))),
            1u)
      << log.Text();

  // Another content under the same client id is another message; so is every
  // send without a client id.
  EXPECT_NE(U64(Send(body(3, "other")), "server_mid"), U64(r1, "server_mid"));
  EXPECT_NE(U64(Send(body(4, "same", 0)), "server_mid"), U64(Send(body(4, "same", 0)), "server_mid"));
  // Four rows: one for the pair sent at once, one for "other", and two for the sends with
  // client_mid 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_data_user WHERE send_uid = ?", {alice}), 4);
}

TEST_P(SendTest, AFailedFirstSendFreesTheKey) {
  const uint32_t alice = AddUser("alice"), bob = AddUser("bob");
  // The receiver's numbers are used up: no post number can be taken.
  ASSERT_FALSE(db::UpdateUserSyncMID(bob, 4294967295u));
  // The mark was changed directly in the database, so cached values are dropped to make the server
  // read the new one. The same holds after the DELETE below.
  db::InvalidateCaches();
  const Any body = Any::Map({{"action", 6}, {"client_mid", 5}, {"send_uid", alice}, {"recv_uid", bob}, {"content", "x"}});
  kvtest::LogCapture log;
  // This failure returns the request's action, unlike the "save failed" reply, which has only a
  // code and an error.
  EXPECT_EQ(Post("kernel/data", body).raw, R"({"action":6,"code":500,"error":"postmid alloc failed"})");
  EXPECT_EQ(log.Count(fmt::format("[chat] ERROR: post_mid 分配失败: send_uid={}, recv_uid={}", alice, bob)), 1u);

  Exec("DELETE FROM vorn_msg_sync WHERE uid = ?", {bob});
  db::InvalidateCaches();
  // The same body with the same client_mid. Had the failed send kept its key, this would be
  // treated as a repeat; the last check confirms that no such hit was logged.
  Any again = Send(body);
  EXPECT_EQ(comm::GetIntValue(again, "code"), 200) << *comm::json::Encode(again);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_data_user WHERE send_uid = ?", {alice}), 1);
  EXPECT_EQ(log.Count("幂等命中"), 0u);
}

// Sends whose commit fails are all answered with the failure and reach
// nobody: the first commits wait until the others queued behind them, so
// those fail together as one batch. Their keys are free again after.
TEST_P(SendTest, SendsWhoseCommitFailsAreAnsweredWithTheFailureAndDeliveredNowhere) {
  // Enough senders to fill the commits a server engine runs at once and leave 4 more to queue
  // behind them.
  constexpr int kSenders = db::kServerBatchesAtOnce + 4;
  const uint32_t bob = AddUser("bob");
  std::vector<uint32_t> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(AddUser("s" + std::to_string(i)));
  TestClient& b1 = Connect(bob);
  for (uint32_t s : senders) Connect(s);

  std::mutex mu;
  std::vector<size_t> batches;
  // The first commits wait, so that the sends behind them queue: a server
  // engine runs several commits at once.
  std::atomic<int> commits{0};
  // commits++ yields the old value, so exactly the first kServerBatchesAtOnce calls sleep. They
  // sleep before taking the lock, so they do not hold up each other or later commits. Returning an
  // error makes each commit fail while this check is installed.
  db::SetBatchCommitCheckForTest([&](size_t n) {
    if (commits++ < db::kServerBatchesAtOnce) std::this_thread::sleep_for(1s);
    std::lock_guard lk(mu);
    batches.push_back(n);
    return comm::Error::Unavailable("disk I/O error");
  });
  auto body = [&](uint32_t from) {
    return Any::Map({{"action", 9}, {"client_mid", 40}, {"send_uid", from}, {"recv_uid", bob}, {"content", "lost?"}});
  };
  kvtest::LogCapture log;
  std::vector<std::future<std::string>> replies;
  // The sender is captured by value because the loop variable changes while the threads are
  // starting. The client_mid is 40 for all of them, so only the sender's uid differs.
  for (uint32_t s : senders) replies.push_back(std::async(std::launch::async, [&, s] { return Post("kernel/data", body(s)).raw; }));
  for (auto& r : replies) EXPECT_EQ(r.get(), R"({"code":500,"error":"save failed"})");
  // The check refers to local variables by reference, so it must be removed before they go out of
  // scope. All replies have been collected by now, and the retry below needs commits to work
  // again.
  db::SetBatchCommitCheckForTest({});

  EXPECT_TRUE(Frames(kCmdData)[&b1].empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_data_user", {}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_status_user", {}), 0);
  EXPECT_EQ(log.Count("[chat] ERROR: 保存用户消息失败: disk I/O error"), static_cast<size_t>(kSenders));
  {
    std::lock_guard lk(mu);
    size_t total = 0;
    for (size_t n : batches) total += n;
    // The batch sizes add up to the number of senders, so no send was committed twice or left out
    // of a batch.
    EXPECT_EQ(total, static_cast<size_t>(kSenders));
    // Proves that at least one batch held several sends; otherwise the shared failure would not
    // have been exercised at all.
    EXPECT_GT(*std::max_element(batches.begin(), batches.end()), 1u);
  }

  // The same sends again are stored and delivered.
  Any again = Send(body(senders[0]));
  ASSERT_EQ(comm::GetIntValue(again, "code"), 200) << *comm::json::Encode(again);
  // Frames already read are gone, so this single frame belongs to the repeated send.
  EXPECT_EQ(Frames(kCmdData)[&b1].size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_status_user WHERE mid = ?", {U64(again, "server_mid")}), 1);
}

// Parameterized tests run only once they are instantiated, so this line is what makes the tests
// above run, once for each engine.
KV_LOGIN_ALL_ENGINES(SendTest);

}  // namespace
}  // namespace login
