// Message sync over loopback HTTP: the one-to-one and group ranges, the
// marks, clearing, repair and the sync reply file.
#include <gtest/gtest.h>

#include "server/db/dao_message_stat.h"
#include "server/db/dao_message_sync.h"
#include "server/login/login_db_test_env.h"
#include "server/login/utils/utils_sync.h"

namespace login {
namespace {

using namespace login::testing;

// Checks which messages and actions the sync routes return and how they move the marks. Tests
// store messages through the fixture, post a range or a gap list, and reduce the reply to one
// field per entry with Column before comparing it. One-to-one messages are addressed by each
// user's own running number, group messages by their mid. Marks live in the database and carry
// over from one table row to the next, so the order of the rows matters. A derived suite holds the
// large reply test, apart from the tests run on every engine.
class SyncTest : public LoginDBTest {
 protected:
  // A placeholder can bind a value but not a column name, so the column goes into the SQL text and
  // has to be a literal such as "syncmid" or "firstmid". gid and uid are bound.
  uint64_t GroupMark(uint32_t gid, uint32_t uid, const char* column) {
    return static_cast<uint64_t>(
        Count(fmt::format("SELECT {} FROM vorn_groupuser WHERE gid = ? AND uid = ?", column), {gid, uid}));
  }
};

// sync/user: messages numbered in (local, server] (server 0: the user's
// highest), actions above local_hid, the mark raised to the larger number
// and never lowered; user/syncmid only raises.
TEST_P(SyncTest, OneToOneRangesAndMarks) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  // Sent and received messages both use up one of alice's numbers: bob sends 1, 3 and 5, alice 2
  // and 4.
  for (int i = 0; i < 5; ++i) i % 2 ? SendUser(alice, bob) : SendUser(bob, alice);  // alice's numbers 1..5
  ASSERT_FALSE(db::SaveMessageActionHistory(0, alice, 0, 4, 64, ""));
  ASSERT_FALSE(db::SaveMessageActionHistory(0, alice, 0, 5, 128, "edited"));
  // This action belongs to bob and must not show up in any of alice's replies.
  ASSERT_FALSE(db::SaveMessageActionHistory(0, bob, 0, 1, 64, ""));
  // The highest action id of alice, that of the action on message 5. A local_hid of topHID - 1
  // therefore returns just that action, and topHID returns none.
  const uint64_t topHID = db::GetMaxActionHistoryID(0, alice, alice).value_or(0);

  // The rows run in order on one mark. The fourth raises it from 5 to its local 7, though only
  // five messages exist, and the fifth shows that asking for (0, 2] leaves it at 7. Lists come
  // newest first, and an empty one is null.
  struct Case {
    const char* name;
    uint64_t local, server, localHID;
    const char* posts;
    const char* actions;
    uint64_t markAfter;
  } cases[] = {
      {"server 0 means the highest", 2, 0, 0, "[5,4,3]", "[5,4]", 5},
      {"a window", 1, 3, topHID - 1, "[3,2]", "[5]", 5},
      {"nothing new", 5, 5, topHID, "null", "null", 5},
      {"local above server", 7, 4, topHID, "null", "null", 7},
      {"a lower range keeps the mark", 0, 2, topHID, "[2,1]", "null", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("sync/user", comm::Any::Map({{"action", 3},
                                                 {"flag_id", alice},
                                                 {"local_postmid", c.local},
                                                 {"server_postmid", c.server},
                                                 {"local_hid", c.localHID}}));
    ASSERT_EQ(a.contentType, "application/octet-stream");
    EXPECT_EQ(a.oSize, std::to_string(a.text.size()));
    EXPECT_EQ(comm::GetIntValue(a.json, "flag_type"), 0);
    EXPECT_FALSE(a.json.Find("file_mode")->AsBool());
    EXPECT_EQ(Column(a.json.Find("message_list"), "post_mid"), c.posts);
    EXPECT_EQ(Column(a.json.Find("action_list"), "post_mid"), c.actions);
    EXPECT_EQ(db::GetUserSyncMID(alice), c.markAfter);
  }

  // 9 is accepted although only five messages were sent. The later 3 is answered but changes
  // nothing.
  Answer mark = Post("user/syncmid", comm::Any::Map({{"action", 1}, {"uid", bob}, {"syncmid", 9}}));
  EXPECT_EQ(mark.text, R"({"action":1,"code":200})");
  Post("user/syncmid", comm::Any::Map({{"uid", bob}, {"syncmid", 3}}));
  EXPECT_EQ(db::GetUserSyncMID(bob), 9u);
}

// sync/group: every message above the larger of local_postmid and the
// member's firstmid (a non-member reads from 0), the actions for the member
// or everyone; group/syncmid sets the mark down as well as up, never below
// firstmid, and reports success either way.
TEST_P(SyncTest, GroupRangesAndMarks) {
  const uint32_t owner = AddUser("owner");
  const uint32_t late = AddUser("late");
  const uint32_t outsider = AddUser("outsider");
  const uint32_t gid = AddGroup(owner, {});
  std::vector<uint64_t> mids;
  // The text "m" plus i belongs to mids[i], so contents() can name the expected messages by index.
  for (int i = 0; i < 5; ++i) mids.push_back(SendGroup(gid, owner, "m" + std::to_string(i)));
  // The last argument becomes the firstmid of the new member, so m0 and m1 stay hidden from late.
  ASSERT_FALSE(db::BatchAddGroupMembers(gid, {late}, mids[1]));
  // Receiver 0 addresses everyone, while the next two actions are for late and for owner alone.
  // Late must see the first two, newest action first, and never the owner's.
  ASSERT_FALSE(db::SaveMessageActionHistory(1, gid, 0, mids[4], 64, ""));
  ASSERT_FALSE(db::SaveMessageActionHistory(1, gid, late, mids[3], 256, ""));
  ASSERT_FALSE(db::SaveMessageActionHistory(1, gid, owner, mids[2], 256, ""));
  auto contents = [&](std::initializer_list<int> idx) {
    comm::Any out = comm::Any::Array();
    for (int i : idx) out.push_back("m" + std::to_string(i));
    return comm::json::Encode(out).value_or("");
  };

  // In the first row the larger of 0 and mids[1] is mids[1], which leaves m4, m3 and m2. In the
  // second, local_postmid narrows the messages to m4 but not the actions, which follow local_hid.
  // The outsider has no firstmid and starts above mids[0].
  struct Case {
    const char* name;
    uint32_t uid;
    uint64_t local;
    std::string messages;
    std::string actions;
  } cases[] = {
      {"member from firstmid", late, 0, contents({4, 3, 2}), fmt::format("[{},{}]", mids[3], mids[4])},
      {"member above local", late, mids[3], contents({4}), fmt::format("[{},{}]", mids[3], mids[4])},
      {"non-member from local", outsider, mids[0], contents({4, 3, 2, 1}), fmt::format("[{}]", mids[4])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("sync/group", comm::Any::Map({{"action", 8}, {"flag_id", gid}, {"recv_uid", c.uid},
                                                  {"local_postmid", c.local}, {"local_hid", 0}}));
    EXPECT_EQ(comm::GetIntValue(a.json, "flag_type"), 1);
    EXPECT_EQ(comm::GetUint32Value(a.json, "flag_id"), gid);
    EXPECT_EQ(Column(a.json.Find("message_list"), "content"), c.messages);
    EXPECT_EQ(Column(a.json.Find("action_list"), "post_mid"), c.actions);
  }
  // Unlike sync/user, reading a group does not move the mark. It stays 0 until group/syncmid is
  // called.
  EXPECT_EQ(GroupMark(gid, late, "syncmid"), 0u);

  // mids[0] lies below the firstmid mids[1]. The mark then keeps its last value, mids[2], and is
  // not pulled to firstmid.
  struct Mark {
    uint64_t value;
    uint64_t after;
  } marks[] = {{mids[4], mids[4]}, {mids[2], mids[2]}, {mids[0], mids[2]}};
  for (const Mark& m : marks) {
    Answer a = Post("group/syncmid", comm::Any::Map({{"action", 2}, {"gid", gid}, {"uid", late}, {"syncmid", m.value}}));
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.text, R"({"action":2,"code":200,"success":true})");
    EXPECT_EQ(a.oSize, std::to_string(a.raw.size()));
    EXPECT_EQ(GroupMark(gid, late, "syncmid"), m.after) << m.value;
  }
}

// sync/clear: a one-to-one conversation goes for both users; a group's
// history is hidden from the member alone.
TEST_P(SyncTest, Clearing) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  const uint32_t carol = AddUser("carol");
  SendUser(alice, bob);
  SendUser(bob, alice);
  // Carol's message is the control: clearing alice and bob must leave it in place.
  SendUser(carol, bob);
  const uint32_t gid = AddGroup(alice, {bob});
  SendGroup(gid, alice);
  const uint64_t top = SendGroup(gid, alice);

  Answer a = Post("sync/clear", comm::Any::Map({{"action", 4}, {"uid", alice}, {"flag_type", 0}, {"flag_id", bob}}));
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.oSize, std::to_string(a.raw.size()));
  EXPECT_EQ(a.text, fmt::format(R"({{"action":4,"code":200,"flag_id":{},"flag_type":0}})", bob));
  // 100 is above every number used here and no local_postmid is sent, so the reply holds all that
  // is left for the user, shown by sender.
  auto syncOf = [&](uint32_t uid) {
    Answer s = Post("sync/user", comm::Any::Map({{"flag_id", uid}, {"server_postmid", 100}}));
    return Column(s.json.Find("message_list"), "send_uid");
  };
  EXPECT_EQ(syncOf(alice), "null");
  EXPECT_EQ(syncOf(bob), fmt::format("[{}]", carol));

  // Both marks move to the newest message: firstmid hides the history from bob, and syncmid keeps
  // it from counting as unread. Alice's firstmid stays 0.
  Post("sync/clear", comm::Any::Map({{"uid", bob}, {"flag_type", 1}, {"flag_id", gid}}));
  EXPECT_EQ(GroupMark(gid, bob, "firstmid"), top);
  EXPECT_EQ(GroupMark(gid, bob, "syncmid"), top);
  EXPECT_EQ(GroupMark(gid, alice, "firstmid"), 0u);
}

// sync/repair: the gap list's messages, else the newest from from_mid on,
// else an empty list (never null).
TEST_P(SyncTest, Repair) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  // The texts match alice's numbers, so "u3" is number 3. Group texts count from 0, so "g1" is
  // mids[1].
  for (int i = 0; i < 4; ++i) SendUser(bob, alice, "u" + std::to_string(i + 1));  // alice's numbers 1..4
  const uint32_t gid = AddGroup(bob, {alice});
  std::vector<uint64_t> mids;
  for (int i = 0; i < 4; ++i) mids.push_back(SendGroup(gid, bob, "g" + std::to_string(i)));

  // from_mid works differently by kind: for a user 3 is included and gives u4 and u3, for a group
  // mids[1] is left out and gives g3 and g2. Bad gap entries such as "x" are skipped.
  struct Case {
    const char* name;
    comm::Any body;
    const char* contents;
  } cases[] = {
      {"user gaps", comm::Any::Map({{"flag_type", 0}, {"flag_id", alice}, {"gap_list", comm::Any::Array({"2", 4, "x"})}}),
       R"(["u4","u2"])"},
      {"user from a number, inclusive", comm::Any::Map({{"flag_type", 0}, {"flag_id", alice}, {"from_mid", 3}}),
       R"(["u4","u3"])"},
      {"group gaps", comm::Any::Map({{"flag_type", 1}, {"flag_id", gid}, {"uid", alice},
                                     {"gap_list", comm::Any::Array({std::to_string(mids[1]), mids[3]})}}),
       R"(["g3","g1"])"},
      {"group above from_mid", comm::Any::Map({{"flag_type", 1}, {"flag_id", gid}, {"uid", alice}, {"from_mid", mids[1]}}),
       R"(["g3","g2"])"},
      {"nothing asked", comm::Any::Map({{"flag_type", 1}, {"flag_id", gid}, {"gap_list", comm::Any::Array()}}), "[]"},
      {"nothing found", comm::Any::Map({{"flag_type", 0}, {"flag_id", alice}, {"gap_list", comm::Any::Array({99})}}),
       "[]"},
  };
  // The reference is not const because the action is added to each body.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.body.Set("action", 6);
    Answer a = Post("sync/repair", c.body);
    ASSERT_EQ(a.contentType, "application/octet-stream");
    EXPECT_EQ(a.oSize, std::to_string(a.text.size()));
    EXPECT_EQ(Column(a.json.Find("message_list"), "content"), c.contents);
    // The key count catches any extra field, such as those sync/user adds.
    EXPECT_EQ(a.json.size(), 5u) << a.text;
  }
}

KV_LOGIN_ALL_ENGINES(SyncTest);

// GoogleTest instantiates each suite by its own name, so this class inherits the helpers but does
// not run the SyncTest cases again.
class SyncSQLiteTest : public SyncTest {};

// A reply above 1 MiB compressed goes to a "sync_" file; repair never
// writes one and keeps at most 200 messages.
TEST_P(SyncSQLiteTest, LargeRepliesAndTheRepairLimit) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  ASSERT_FALSE(h_->Transact([&](platform::sql::Transaction& tx) -> comm::Error {
    // 230 messages pass the repair limit of 200. Their 8000 random characters each, 1,840,000 in
    // all, compress poorly, which keeps the reply above 1 MiB; repeated text would shrink below
    // it.
    for (int i = 0; i < 230; ++i) {
      // Both numbers are drawn inside the transaction, so each round sees the numbers taken by the
      // rounds before it.
      auto mid = db::SaveUserMessageData(bob, alice, db::GetNextPostMID(bob, &tx), db::GetNextPostMID(alice, &tx),
                                         comm::GetRandString(8000), 1700000000, 0, &tx);
      if (!mid) return mid.error();
    }
    return {};
  }));
  Answer a = Post("sync/user", comm::Any::Map({{"action", 2}, {"flag_id", alice}}));
  ASSERT_EQ(a.contentType, "application/octet-stream");
  EXPECT_EQ(a.oSize, std::to_string(a.text.size()));
  EXPECT_EQ(a.json.size(), 7u) << a.text;
  EXPECT_TRUE(a.json.Find("file_mode")->AsBool());
  const std::string name = comm::GetStringValue(a.json, "data_filename");
  EXPECT_TRUE(name.starts_with("sync_")) << name;
  HttpReply file = Get("/api/v12/login/filename/" + name);
  ASSERT_EQ(file.status, 200);
  // The file holds the Brotli bytes, so both the threshold and data_size refer to the compressed
  // length.
  EXPECT_GT(file.body.size(), kSyncReplyFileThreshold);
  EXPECT_EQ(static_cast<int64_t>(file.body.size()), comm::GetIntValue(a.json, "data_size"));
  auto full = comm::json::Decode(comm::BrotliDecompress(file.body).value_or(""));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Find("message_list")->size(), 230u);
  // file_mode belongs to the direct answer and is not part of the stored reply.
  EXPECT_EQ(full->Find("file_mode"), nullptr);

  // All 230 messages match, and the limit drops the oldest: number 230 comes first and the last
  // one kept is 31.
  Answer r = Post("sync/repair", comm::Any::Map({{"flag_type", 0}, {"flag_id", alice}, {"from_mid", 1}}));
  EXPECT_EQ(r.json.Find("message_list")->size(), kRepairLimit);
  EXPECT_EQ(comm::GetIntValue(r.json.Find("message_list")->Items().front(), "post_mid"), 230);
}

KV_LOGIN_SQLITE(SyncSQLiteTest);

TEST(SyncGapList, EntriesThatCount) {
  auto parse = [](const comm::Any& list) { return ParseGapList(&list); };
  // Numbers are cut and then wrapped to 32 bits, so -1.5 becomes -1 and then 4294967295.
  EXPECT_EQ(parse(comm::Any::Array({"12", 13, "x", -1.5})), (std::vector<uint32_t>{12, 13, 4294967295u}));
  // Text and numbers differ at the limit: the text "4294967296" is dropped, while the number wraps
  // to 0. A leading space also makes a text invalid.
  EXPECT_EQ(parse(comm::Any::Array({"4294967296", "4294967295", " 7", 4294967296.0, 2.9, true, nullptr,
                                    comm::Any::Map()})),
            (std::vector<uint32_t>{4294967295u, 0, 2}));
  EXPECT_TRUE(parse(comm::Any::Map({{"a", 1}})).empty());
}

}  // namespace
}  // namespace login
