// The app's fast login, login update and push tokens over loopback HTTP.
#include <gtest/gtest.h>

#include "server/db/dao_device.h"
#include "server/db/dao_message_stat.h"
#include "server/login/login_db_test_env.h"
#include "server/login/utils/utils_login.h"

namespace login {
namespace {

using namespace login::testing;

class AppLoginTest : public LoginDBTest {
 protected:
  // A fast-login body of an app that holds the configured addresses.
  comm::Any FastBody(uint32_t uid, uint64_t localPostMID, uint64_t localHID) {
    return comm::Any::Map({{"action", 9},
                           {"uid", uid},
                           {"userver", db::GetUserDataVersion(uid)},
                           {"attrver", 1},
                           {"kernel_addr", ""},
                           {"kernel_port", 6866},
                           {"data_addr", ""},
                           {"data_port", 6888},
                           {"local_postmid", localPostMID},
                           {"local_hid", localHID},
                           {"devtype", 6}});
  }
  std::string DeviceToken(uint32_t uid) {
    auto p = db::GetUserPushParameter(uid);
    return p ? p->DevToken : "<none>";
  }
};

// Configured addresses the app does not use end the fast login with the
// stale-address code alone; an address that is not configured is not
// compared.
TEST_P(AppLoginTest, StaleAddressesAnswerTheCodeAlone) {
  const uint32_t alice = AddUser("alice");
  struct Case {
    const char* name;
    const char* ini;
    const char* kernelAddr;
    int kernelPort;
    const char* dataAddr;
    int dataPort;
    bool stale;
  } cases[] = {
      {"nothing configured", "", "x", 1, "y", 2, false},
      {"data port differs", "[network]\ndata_addr = 10.0.0.9\n[server]\nstorage_port = 6888\n", "", 0, "10.0.0.9",
       6889, true},
      {"data address and port match", "[network]\ndata_addr = 10.0.0.9\n", "", 0, "10.0.0.9", 6888, false},
      {"kernel address differs", "[network]\nkernel_addr = k.example\n", "k2.example", 6866, "", 0, true},
      {"kernel port differs", "[network]\nkernel_addr = k.example\n[server]\nkernel_port = 7000\n", "k.example", 6866,
       "", 0, true},
      {"kernel matches", "[network]\nkernel_addr = k.example\n", "k.example", 6866, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.ini);
    comm::Any body = FastBody(alice, 0, 0);
    body.Set("kernel_addr", c.kernelAddr);
    body.Set("kernel_port", c.kernelPort);
    body.Set("data_addr", c.dataAddr);
    body.Set("data_port", c.dataPort);
    Answer a = Post("app/login/fast", body);
    if (c.stale) {
      EXPECT_EQ(a.contentType, "application/json");
      EXPECT_EQ(a.text, R"({"code":20241210})");
    } else {
      EXPECT_EQ(a.contentType, "application/octet-stream");
      EXPECT_EQ(comm::GetIntValue(a.json, "code"), 200) << a.text;
    }
  }
}

// An app that is up to date gets null lists; one that is behind gets what it
// missed, newest first; the sync mark rises to what the app holds and the
// unread counts start there.
TEST_P(AppLoginTest, MissedMessagesStatesAndCounts) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  const uint32_t carol = AddUser("carol");
  for (int i = 0; i < 3; ++i) SendUser(bob, alice);  // alice's numbers 1..3
  SendUser(carol, alice);                              // 4
  ASSERT_FALSE(db::SaveMessageActionHistory(0, alice, 0, 2, 64, ""));
  ASSERT_FALSE(db::SaveMessageActionHistory(0, alice, 0, 3, 64, ""));
  const uint32_t gid = AddGroup(bob, {alice});
  SendGroup(gid, bob, "a", std::to_string(alice));
  SendGroup(gid, bob, "b");
  const uint32_t quiet = AddGroup(bob, {alice});
  const uint32_t foreign = AddGroup(bob, {carol});
  SendGroup(foreign, bob);
  Connect(bob);
  const uint64_t topHID = db::GetMaxActionHistoryID(0, alice, alice).value_or(0);
  ASSERT_GT(topHID, 1u);

  struct Case {
    const char* name;
    uint64_t localPostMID, localHID;
    const char* messages;  // post numbers of message_list, or "null"
    const char* actions;
    uint64_t markAfter;
    const char* userCounts;
  } cases[] = {
      {"up to date", 4, topHID, "null", "null", 4, "{}"},
      {"messages behind", 1, topHID, "[4,3,2]", "null", 4, "{}"},
      {"actions behind", 4, topHID - 1, "null", "[3]", 4, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comm::Any body = FastBody(alice, c.localPostMID, c.localHID);
    body.Set("gid_list", comm::Any::Array({comm::Any::Map({{"gid", gid}}), comm::Any::Map({{"gid", quiet}}),
                                           comm::Any::Map({{"gid", foreign}}), comm::Any::Map({{"gid", 999999}}),
                                           comm::Any(gid)}));
    Answer a = Post("app/login/fast", body);
    ASSERT_EQ(a.contentType, "application/octet-stream");
    const comm::Any& r = a.json;
    EXPECT_EQ(comm::GetStringValue(r, "update_relation"), "0");
    EXPECT_EQ(comm::GetStringValue(r, "update_userdata"), "0");
    EXPECT_FALSE(r.Find("file_mode")->AsBool());
    EXPECT_TRUE(r.Find("social_list")->IsNull());
    const comm::Any& m = *r.Find("messages");
    EXPECT_EQ(comm::GetIntValue(m, "code"), 200);
    EXPECT_EQ(comm::GetIntValue(m, "action"), 9);
    EXPECT_EQ(comm::GetUint32Value(m, "flag_id"), alice);
    EXPECT_EQ(Column(m.Find("message_list"), "post_mid"), c.messages);
    EXPECT_EQ(Column(m.Find("action_list"), "post_mid"), c.actions);

    // Online states of everyone (office mode) in the code-201 object.
    const comm::Any& s = *r.Find("states");
    EXPECT_EQ(comm::GetIntValue(s, "code"), 201);
    EXPECT_EQ(comm::json::Encode(*s.Find("states")).value_or(""),
              fmt::format(R"([{{"aver":0,"state":1,"uid":{}}}])", bob));

    EXPECT_EQ(db::GetUserSyncMID(alice), c.markAfter);
    const comm::Any& st = *r.Find("statistics");
    EXPECT_EQ(comm::json::Encode(*st.Find("user_message_stat_list")).value_or(""), c.userCounts);
    // Only the member's group with new messages, with its mention; not the
    // quiet group, a foreign group, a group without tables or a bare number.
    EXPECT_EQ(comm::json::Encode(*st.Find("group_message_stat_list")).value_or(""),
              fmt::format(R"({{"{}":{{"count":2,"mention":true}}}})", gid));
  }

  // A local_postmid below the mark leaves it; the counts use the stored mark.
  SendUser(bob, alice);  // 5
  Answer a = Post("app/login/fast", FastBody(alice, 2, 0));
  EXPECT_EQ(db::GetUserSyncMID(alice), 4u);
  EXPECT_EQ(comm::json::Encode(*a.json.Find("statistics")->Find("user_message_stat_list")).value_or(""),
            fmt::format(R"({{"{}":{{"count":1}}}})", bob));
}

// check_relation counts only as true, a non-zero number, "true" or "1";
// the user's data version decides update_userdata.
TEST_P(AppLoginTest, ReloadFlags) {
  const uint32_t alice = AddUser("alice");
  struct Case {
    comm::Any checkRelation;
    int attrver;
    bool sameUserVer;
    const char* relation;
    const char* userdata;
  } cases[] = {
      {comm::Any("1"), 5, true, "1", "0"},   {comm::Any("yes"), 5, true, "0", "0"},
      {comm::Any(true), 1, true, "0", "0"},  {comm::Any(2), 5, false, "1", "1"},
      {comm::Any(false), 5, true, "0", "0"},
  };
  for (const Case& c : cases) {
    comm::Any body = FastBody(alice, 0, 0);
    body.Set("check_relation", c.checkRelation);
    body.Set("attrver", c.attrver);
    if (!c.sameUserVer) body.Set("userver", 77);
    Answer a = Post("app/login/fast", body);
    EXPECT_EQ(comm::GetStringValue(a.json, "update_relation"), c.relation) << comm::json::Encode(body).value_or("");
    EXPECT_EQ(comm::GetStringValue(a.json, "update_userdata"), c.userdata) << comm::json::Encode(body).value_or("");
  }
}

// The fast login stores a token and keeps it when none is sent; the token
// update stores even an empty one; the delete removes the device row.
TEST_P(AppLoginTest, PushTokens) {
  Configure("[log]\nlog_fast_login = true\n");
  const uint32_t alice = AddUser("alice", "pw", "Alice");
  comm::Any body = FastBody(alice, 0, 0);
  body.Set("token", "tok-1");
  Post("app/login/fast", body, {{"X-Forwarded-For", "10.9.9.9"}});
  EXPECT_EQ(DeviceToken(alice), "tok-1");
  Post("app/login/fast", FastBody(alice, 0, 0));
  EXPECT_EQ(DeviceToken(alice), "tok-1");

  Answer up = Post("app/token/update", comm::Any::Map({{"uid", alice}, {"token", ""}, {"devtype", 4}}));
  EXPECT_EQ(up.text, R"({"code":200})");
  EXPECT_EQ(DeviceToken(alice), "");
  Answer del = Post("app/token/delete", comm::Any::Map({{"uid", alice}}));
  EXPECT_EQ(del.text, R"({"code":200})");
  EXPECT_EQ(DeviceToken(alice), "<none>");

  // [log] log_fast_login records each fast login with its remark.
  ASSERT_TRUE(WaitLoginLogRows("alice", 2));
  auto row = h_->QueryRow("SELECT uid, name, remark, devtype FROM vorn_loginlog ORDER BY rid");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->I64(size_t{0}), alice);
  EXPECT_EQ(row->Text(size_t{1}), "Alice");
  EXPECT_EQ(row->Text(size_t{2}), "快速登录");
  EXPECT_EQ(row->I64(size_t{3}), 6);
}

// The login update: 20 keys, the snapshot format by protocol version alone.
TEST_P(AppLoginTest, LoginUpdate) {
  const uint32_t alice = AddUser("alice");
  struct Case {
    const char* ptlver;
    bool current;
  } cases[] = {{"13.1.2", false}, {"13.1.3", true}, {"", false}};
  for (const Case& c : cases) {
    Answer a = Post("app/login/update", comm::Any::Map({{"action", 4}, {"uid", alice}, {"ptlver", c.ptlver}}));
    ASSERT_EQ(a.contentType, "application/octet-stream");
    EXPECT_EQ(a.oSize, std::to_string(a.raw.size()));
    EXPECT_EQ(a.json.size(), 20u) << a.text;
    EXPECT_EQ(comm::GetUint32Value(a.json, "iUserUID"), alice);
    EXPECT_EQ(comm::GetStringValue(a.json, "ptlver"), c.ptlver);
    EXPECT_NE(a.json.Find("bOfficeTools"), nullptr);
    EXPECT_EQ(SnapshotRawLength(comm::GetStringValue(a.json, "base64Data")),
              SnapshotRawLength(RelationSnapshotBase64(alice, c.current)))
        << c.ptlver;
  }
}

KV_LOGIN_ALL_ENGINES(AppLoginTest);

class AppLoginSQLiteTest : public AppLoginTest {};

// Above 8192 compressed bytes the whole reply goes to an "appfast_" file
// and the answer, still compressed, keeps everything but the lists.
TEST_P(AppLoginSQLiteTest, LargeReplyGoesToAFile) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  for (int i = 0; i < 8; ++i) SendUser(bob, alice, comm::GetRandString(2000));
  Answer a = Post("app/login/fast", FastBody(alice, 0, 0));
  ASSERT_EQ(a.contentType, "application/octet-stream");
  const comm::Any& r = a.json;
  EXPECT_TRUE(r.Find("file_mode")->AsBool()) << a.text;
  const comm::Any& m = *r.Find("messages");
  EXPECT_EQ(m.Find("message_list"), nullptr);
  EXPECT_EQ(m.Find("action_list"), nullptr);
  EXPECT_EQ(comm::GetIntValue(m, "code"), 200);
  const std::string name = comm::GetStringValue(r, "data_filename");
  EXPECT_TRUE(name.starts_with("appfast_")) << name;

  HttpReply file = Get("/api/v12/login/filename/" + name);
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(static_cast<int64_t>(file.body.size()), comm::GetIntValue(r, "data_size"));
  auto full = comm::json::Decode(comm::BrotliDecompress(file.body).value_or(""));
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->Find("file_mode")->AsBool());
  EXPECT_EQ(full->Find("messages")->Find("message_list")->size(), 8u);
}

KV_LOGIN_SQLITE(AppLoginSQLiteTest);

}  // namespace
}  // namespace login
