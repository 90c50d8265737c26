// Self-registration over loopback HTTP: the order of the checks, the office
// placement with its notice, the approval path in one transaction, and the
// automatic friends of market mode.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "server/comm/comm_avatar.h"
#include "server/comm/comm_dir.h"
#include "server/config/config.h"
#include "server/db/dao_reg_pending.h"
#include "server/db/mem_dept.h"
#include "server/kernel/ptl/ptl.h"
#include "server/login/login_db_test_env.h"

namespace login {
namespace {

using namespace login::testing;
using kernel::testing::TestClient;

comm::Any NewBody(const std::string& account, uint32_t deptID = 0, const std::string& password = "pw") {
  return comm::Any::Map(
      {{"action", 5}, {"account", account}, {"nickname", "Nick " + account}, {"password", password}, {"deptid", deptID}});
}

class RegisterTest : public LoginDBTest {
 protected:
  int64_t AddDept(const std::string& name, int regSwitch) {
    return h_->InsertId("vorn_dept", {"pdid", "name", "rorder", "regswitch", "disksize", "permission"},
                        {0, name, 1, regSwitch, 8192, ""}, "did")
        .value_or(0);
  }
  static std::string Result(int result, const std::string& account) {
    return fmt::format(R"({{"account":"{}","action":5,"code":200,"result":{}}})", account, result);
  }
  int64_t Users(const std::string& account) { return Count("SELECT COUNT(*) FROM vorn_user WHERE account = ?", {account}); }

  // The user-notice kinds that reached c before a closing marker sent to
  // every logged-in connection and the peer link.
  std::vector<uint8_t> UserNoticeKinds(TestClient& c, uint32_t marker) {
    std::vector<uint8_t> kinds;
    for (auto& f : c.ReadUntilMarker(marker)) {
      if (kvtest::FrameCmd(f) != kernel::ptl::kCmdSyncUser) continue;
      auto p = protocol::NewPacketFromBytes(std::move(f));
      kernel::ptl::PtlSyncDeptUser head;
      head.Unpack(p);
      kinds.push_back(head.Kind);
    }
    return kinds;
  }
};

// Closed sign-up answers 98 before any field check; then 400 for a missing
// field, 99 for a taken account, 97 for a department that takes no
// sign-ups, and 1.
TEST_P(RegisterTest, ChecksInOrder) {
  Answer init = Post("register/init", comm::Any::Map({{"action", 5}}));
  EXPECT_EQ(init.contentType, "application/json");
  EXPECT_EQ(init.text, R"({"action":5,"code":200,"switch":0})");
  Answer closed = PostText("register/new", "{");  // a bad body answers 400 msg
  EXPECT_EQ(closed.text, R"({"code":400,"msg":"invalid json"})");
  closed = Post("register/new", comm::Any::Map());
  EXPECT_EQ(closed.contentType, "application/octet-stream");
  EXPECT_EQ(closed.text, R"({"account":"","action":0,"code":200,"result":98})");

  Configure("[register]\nenabled = true\nrandom_avatar = false\nrandom_signature = false\n");
  AddUser("taken");
  const int64_t shut = AddDept("Shut", 0);
  const int64_t open = AddDept("Open", 1);
  struct Case {
    const char* name;
    comm::Any body;
    std::string reply;
    int64_t usersAfter;
  } cases[] = {
      {"no nickname", comm::Any::Map({{"account", "a1"}, {"password", "pw"}}),
       R"({"code":400,"msg":"account, nickname and password are required"})", 0},
      {"taken", NewBody("taken"), Result(99, "taken"), 1},
      {"department closed", NewBody("a2", static_cast<uint32_t>(shut)), Result(97, "a2"), 0},
      {"department missing", NewBody("a3", 999999), Result(97, "a3"), 0},
      {"department open", NewBody("a4", static_cast<uint32_t>(open)), Result(1, "a4"), 1},
      {"no department", NewBody("a5"), Result(1, "a5"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("register/new", c.body);
    EXPECT_EQ(a.text, c.reply);
    EXPECT_EQ(Users(comm::GetStringValue(c.body, "account")), c.usersAfter);
  }
}

// Office mode without approval: the user can log in at once, sits in its
// department after the last position, the organisation's data version rises
// by one, and every connected client (not the peer link) hears of it.
TEST_P(RegisterTest, OfficePlacementAndNotice) {
  Configure("[register]\nenabled = true\nrandom_avatar = false\nrandom_signature = false\n"
            "[default]\ndefault_signature = hello\n");
  const int64_t did = AddDept("Open", 1);
  const uint32_t old = AddUser("old");
  Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, 41)", {old, did});
  TestClient& watcher = Connect(old);
  TestClient& peer = Connect();
  peer.BecomePeer();
  const int64_t attrBefore = config::AttrVer();

  Answer a = Post("register/new", NewBody("newbie", static_cast<uint32_t>(did), "s3cret"));
  EXPECT_EQ(a.text, Result(1, "newbie"));
  const uint32_t uid = db::UserAccountExists("newbie");
  ASSERT_NE(uid, 0u);
  EXPECT_EQ(config::AttrVer(), attrBefore + 1);
  EXPECT_EQ(Count("SELECT rorder FROM vorn_deptuser WHERE uid = ? AND did = ?", {uid, did}), 42);
  auto row = h_->QueryRow("SELECT name, shows FROM vorn_user WHERE uid = ?", {uid});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(size_t{0}), "Nick newbie");
  EXPECT_EQ(row->Text(size_t{1}), "hello");
  EXPECT_EQ(Count("SELECT login_login FROM vorn_limit WHERE uid = ?", {uid}), 1);

  const uint32_t marker = 777001;
  kernel::BroadcastSyncDept(TestClient::Marker(marker));
  EXPECT_EQ(UserNoticeKinds(watcher, marker), std::vector<uint8_t>{kernel::ptl::kUserSyncAdded});
  EXPECT_TRUE(UserNoticeKinds(peer, marker).empty());

  Answer login = Post("login/full", comm::Any::Map({{"account", "newbie"}, {"password", "s3cret"}, {"DeviceType", 3},
                                                    {"ClientVersion", "13.3.0"}}));
  EXPECT_EQ(comm::GetIntValue(login.json, "iLoginResult"), 0) << login.text;
}

// With approval the user, its rights (login right off) and the pending row
// are written together; the full login then answers 200. When the pending
// row cannot be written nothing stays behind and the result is 0.
TEST_P(RegisterTest, ApprovalPathIsAllOrNothing) {
  Configure("[register]\nenabled = true\nrequire_approval = true\nrandom_avatar = false\n");
  const int64_t did = AddDept("Open", 1);
  const int64_t attrBefore = config::AttrVer();

  Answer a = Post("register/new", NewBody("waiting", static_cast<uint32_t>(did)));
  EXPECT_EQ(a.text, Result(1, "waiting"));
  const uint32_t uid = db::UserAccountExists("waiting");
  ASSERT_NE(uid, 0u);
  EXPECT_TRUE(db::IsRegPending(uid));
  EXPECT_EQ(Count("SELECT login_login FROM vorn_limit WHERE uid = ?", {uid}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_deptuser WHERE uid = ? AND did = ?", {uid, did}), 1);
  EXPECT_EQ(config::AttrVer(), attrBefore);
  Answer login = Post("login/full", comm::Any::Map({{"action", 1}, {"account", "waiting"}, {"password", "pw"},
                                                    {"DeviceType", 3}, {"ClientVersion", "13.3.0"}}));
  EXPECT_EQ(login.text, R"({"action":1,"code":200,"iLoginResult":200})");

  Exec("ALTER TABLE vorn_reg_pending RENAME TO vorn_reg_pending_away");
  Answer failed = Post("register/new", NewBody("lost"));
  Exec("ALTER TABLE vorn_reg_pending_away RENAME TO vorn_reg_pending");
  EXPECT_EQ(failed.text, Result(0, "lost"));
  EXPECT_EQ(Users("lost"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit WHERE uid NOT IN (SELECT uid FROM vorn_user)"), 0);
}

KV_LOGIN_ALL_ENGINES(RegisterTest);

class RegisterSQLiteTest : public RegisterTest {};

// Open sign-up sends the basic configuration and the department list.
TEST_P(RegisterSQLiteTest, InitListsTheDepartments) {
  Configure("[register]\nenabled = true\n");
  Answer empty = Post("register/init", comm::Any::Map({{"action", 2}}));
  EXPECT_EQ(empty.contentType, "application/octet-stream");
  EXPECT_EQ(comm::GetIntValue(empty.json, "switch"), 1);
  EXPECT_EQ(comm::GetStringValue(empty.json, "base64Data"), "");
  EXPECT_EQ(comm::GetIntValue(*empty.json.Find("config"), "kernel_port"), 6866);

  AddDept("Sales", 1);
  Answer a = PostText("register/init", "not json");  // a bad body reads as an empty one
  auto list = platform::crypto::Base64Decode(comm::GetStringValue(a.json, "base64Data"));
  ASSERT_TRUE(list);
  auto want = db::GenerateDeptListBuffer();
  ASSERT_TRUE(want);
  EXPECT_EQ(*list, std::string(want->begin(), want->end()));
  EXPECT_EQ(comm::GetIntValue(a.json, "action"), 0);
}

// With random avatars on (the default) a new user gets one of the stock
// pictures; the approval path gets one too.
TEST_P(RegisterSQLiteTest, RandomStockAvatar) {
  std::filesystem::create_directories(comm::GetPhotoPath());
  for (int i = 1; i <= comm::kStockAvatarCount; ++i) {
    std::ofstream(fmt::format("{}/c{:03d}.png", comm::GetPhotoPath(), i)) << "stock " << i;
  }
  for (const char* approval : {"false", "true"}) {
    SCOPED_TRACE(approval);
    const std::string account = std::string("pic") + approval;
    Configure(std::string("[register]\nenabled = true\nrequire_approval = ") + approval + "\n");
    EXPECT_EQ(Post("register/new", NewBody(account)).text, Result(1, account));
    std::ifstream in(comm::GetUserAvatarPath(db::UserAccountExists(account)));
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got.starts_with("stock ")) << got;
  }
}

KV_LOGIN_SQLITE(RegisterSQLiteTest);

class RegisterMarketTest : public RegisterTest {
 protected:
  int RunMode() const override { return 1; }
};

// Market mode gives a new user the configured friends (not while approval
// is pending) and tells each friend.
TEST_P(RegisterMarketTest, AutomaticFriends) {
  const uint32_t helper = AddUser("helper");
  Configure(fmt::format("[register]\nenabled = true\nrandom_avatar = false\nauto_friend = true\nauto_friends = {}\n"
                        "require_approval = true\n",
                        helper));
  TestClient& friendConn = Connect(helper);
  EXPECT_EQ(Post("register/new", NewBody("pending")).text, Result(1, "pending"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_friend"), 0);

  Configure(fmt::format("[register]\nenabled = true\nrandom_avatar = false\nauto_friend = true\nauto_friends = {}\n",
                        helper));
  EXPECT_EQ(Post("register/new", NewBody("fresh", 12345)).text, Result(1, "fresh"));
  const uint32_t uid = db::UserAccountExists("fresh");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_friend WHERE ouid = ? AND uid = ?", {uid, helper}), 1);
  EXPECT_EQ(kernel::UserList().GetFriends(uid), std::vector<uint32_t>{helper});
  auto frame = friendConn.ReadCmd(kernel::ptl::kCmdMarketResponse);
  ASSERT_TRUE(frame);
}

KV_LOGIN_SQLITE(RegisterMarketTest);

}  // namespace
}  // namespace login
