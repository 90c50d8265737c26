// Profile edits and views over loopback HTTP: the setting edit by type, the
// profile, password, name and signature edits, the rename notice on every
// connected client, and the views of a profile and of machine information.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "server/comm/comm.h"
#include "server/login/login_hooks_test_env.h"

namespace login {
namespace {

using comm::Any;
using namespace login::testing;
namespace ptl = kernel::ptl;

// Each test posts an edit over HTTP, compares the reply text, then reads the stored column
// directly through h_, so a reply that claims success without a write still fails. The helpers
// below cover the three places an edit shows up: user and group columns, remark rows, and the
// rename notices a connected Kernel client receives.
class EditTest : public HookedLoginTest {
 protected:
  std::string Text(const std::string& sql, const platform::sql::Args& args) {
    auto row = h_->QueryRow(sql, args);
    return row ? row->Text(size_t{0}) : std::string("<none>");
  }
  // The column name is joined into the SQL because a placeholder can bind only values; pass
  // literal column names.
  std::string UserColumn(const std::string& column, uint32_t uid) {
    return Text("SELECT " + column + " FROM vorn_user WHERE uid = ?", {uid});
  }
  // The tests use flag type 0 with a user's uid and 1 with a gid.
  std::string Remark(uint32_t uid, int flagType, uint32_t flagID) {
    return Text("SELECT remark FROM vorn_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?", {uid, flagType, flagID});
  }
  // The names announced by rename notices (20230606 kind 1) that reach the client.
  static std::vector<std::string> Renames(kernel::testing::TestClient& c) {
    std::vector<std::string> names;
    // Frames read here are used up: a second call on the same client returns only newer notices,
    // which the repeated-rename check depends on.
    for (const Bytes& f : Received(c, ptl::kCmdSyncUser)) {
      auto p = protocol::NewPacketFromBytes(Bytes(f));
      ptl::PtlSyncDeptUser head;
      // The head must be unpacked first, since the name follows it in the same packet and
      // ReadString continues where Unpack stopped.
      head.Unpack(p);
      if (head.Kind == ptl::kUserSyncRename) names.push_back(p.ReadString());
    }
    return names;
  }
};

// The cases run in table order against one database and build on each other. The remark "boss"
// must exist before the empty value deletes it, and the refused manager rename expects the "组" the
// owner stored just before.
TEST_P(EditTest, SettingEditsByType) {
  uint32_t owner = AddUser("o"), m = AddUser("m"), p = AddUser("p"), fixed = AddUser("fixed");
  SetRight(fixed, "edit_name", 0);
  uint32_t gid = AddGroup(owner, {m, p});
  // Makes m a manager of the group, so the refusal in case 104 shows that this role is not enough
  // to rename it.
  Exec("UPDATE vorn_groupuser SET type = 1 WHERE gid = ? AND uid = ?", {gid, m});
  // Returns a query to run later, not a value, so each case reads the column after its own
  // request. The inner lambda copies gid and column because it outlives the outer call.
  auto group = [&](const char* column) {
    return [this, gid, column] { return Text(fmt::format("SELECT {} FROM vorn_group WHERE gid = ?", column), {gid}); };
  };
  const std::function<std::string()> nothing = [] { return std::string(); };

  struct Case {
    const char* what;
    uint32_t uid;
    int type, flagType;
    uint32_t flagID;
    std::string value;
    std::string refusal;  // "" = 200
    std::function<std::string()> stored;
    std::string want;
  } cases[] = {
      {"101 name", p, 101, 0, 0, "新名", "", [&] { return UserColumn("name", p); }, "新名"},
      {"101 without the right", fixed, 101, 0, 0, "x", "No permission to edit name",
       [&] { return UserColumn("name", fixed); }, "fixed"},
      {"102 signature", p, 102, 0, 0, "hello", "", [&] { return UserColumn("shows", p); }, "hello"},
      {"103 remark", p, 103, 0, owner, "boss", "", [&] { return Remark(p, 0, owner); }, "boss"},
      {"103 empty deletes", p, 103, 0, owner, "", "", [&] { return Remark(p, 0, owner); }, "<none>"},
      {"104 owner renames", owner, 104, 1, gid, "组", "", group("name"), "组"},
      {"104 manager refused", m, 104, 1, gid, "mgr", "No permission to edit group settings", group("name"), "组"},
      {"105 announcement", owner, 105, 1, gid, "notice", "", group("shows"), "notice"},
      {"106 empty is stored", p, 106, 1, gid, "", "", [&] { return Remark(p, 1, gid); }, ""},
      {"107 nickname", p, 107, 1, gid, "nick",
       "", [&] { return Text("SELECT nickname FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, p}); }, "nick"},
      {"108 \"1\" on", owner, 108, 1, gid, "1", "", group("ban_speak"), "1"},
      {"108 \"true\" off", owner, 108, 1, gid, "true", "", group("ban_speak"), "0"},
      {"109 member refused", p, 109, 1, gid, "1", "No permission to edit group settings", group("hide_member"), "0"},
      {"109 on", owner, 109, 1, gid, "1", "", group("hide_member"), "1"},
      {"110 on", owner, 110, 1, gid, "1", "", group("ban_friend"), "1"},
      {"unknown type", owner, 999, 1, gid, "x", "", nothing, ""},
  };
  // Read before the loop, so the difference afterwards counts only what the cases did to p. Of p's
  // accepted edits, the remarks and the nickname leave the version alone.
  const int64_t version = DataVersion(p);
  for (const auto& c : cases) {
    Answer r = Post("edit/setting", Any::Map({{"action", 11}, {"uid", c.uid}, {"type", c.type},
                                              {"flag_type", c.flagType}, {"flag_id", c.flagID}, {"value", c.value}}));
    std::string want = c.refusal.empty() ? R"({"action":11,"code":200})"
                                         : fmt::format(R"({{"action":11,"code":403,"message":"{}"}})", c.refusal);
    EXPECT_EQ(r.text, want) << c.what;
    EXPECT_EQ(c.stored(), c.want) << c.what;
  }
  EXPECT_EQ(DataVersion(p), version + 2);  // name and signature
  // The numbers given to WaitOperLog are log actions, not setting types: the speaking ban is
  // setting 108 but is logged as 109. Its first row comes from "1"; the second comes from "true",
  // which is not "1" and so switches the ban from on to off.
  OperLogRow off = WaitOperLog(109, 2);
  EXPECT_EQ(off.oldValue, "开启");
  EXPECT_EQ(off.newValue, "关闭");
  EXPECT_EQ(off.targetName, "组");
  EXPECT_EQ(WaitOperLog(200).oldValue, "p");
  EXPECT_EQ(WaitOperLog(103).targetName, "组");
  EXPECT_EQ(OperLogCount(102), 1);
}

TEST_P(EditTest, ProfileEditWritesAllTenFields) {
  uint32_t u = AddUser("u", "pw", "名字"), fixed = AddUser("fixed");
  SetRight(fixed, "edit_name", 0);
  Exec("UPDATE vorn_user SET email = 'x@example.com', sex = 1, mobile = '123' WHERE uid = ?", {u});
  const int64_t version = DataVersion(u);
  // The request leaves out email, mobile and sex, and the checks below expect them to become "",
  // "" and 0. An edit replaces the whole profile, so a caller has to send the fields it wants to
  // keep.
  Answer r = Post("edit/profile", Any::Map({{"action", 3}, {"uid", u}, {"name", "名字"}, {"job", "dev"},
                                            {"shows", "sig"}}));
  EXPECT_EQ(r.text, R"({"action":3,"code":200,"message":"Profile updated successfully"})");
  EXPECT_EQ(UserColumn("email", u), "");
  EXPECT_EQ(UserColumn("mobile", u), "");
  EXPECT_EQ(UserColumn("sex", u), "0");
  EXPECT_EQ(UserColumn("job", u), "dev");
  EXPECT_EQ(UserColumn("shows", u), "sig");
  EXPECT_EQ(DataVersion(u), version);  // a signature through the profile raises nothing
  EXPECT_EQ(WaitOperLog(204).newValue, "手机/邮箱/职位等资料已更新");
  EXPECT_EQ(WaitOperLog(201).newValue, "sig");

  // Without the right the name may only stay as it is.
  Answer same = Post("edit/profile", Any::Map({{"action", 4}, {"uid", fixed}, {"name", "fixed"}, {"job", "j"}}));
  EXPECT_EQ(comm::GetIntValue(same.json, "code"), 200);
  // The name check comes before any write: job stays "j" from the previous edit, although this
  // request also carried "k".
  Answer renamed = Post("edit/profile", Any::Map({{"action", 5}, {"uid", fixed}, {"name", "other"}, {"job", "k"}}));
  EXPECT_EQ(renamed.text, R"({"action":5,"code":403,"message":"No permission to edit name"})");
  EXPECT_EQ(UserColumn("job", fixed), "j");
}

TEST_P(EditTest, PasswordResults) {
  uint32_t u = AddUser("u", "old"), bare = AddUser("bare");
  // With no salt the stored password cannot be checked, so even the right password "pw" gives
  // result 2 below, the same as a uid without a user.
  Exec("UPDATE vorn_user SET salt = '' WHERE uid = ?", {bare});
  auto change = [&](uint32_t uid, const char* oldPw, const char* newPw) {
    return Post("edit/password", Any::Map({{"action", 6}, {"uid", uid}, {"old_password", oldPw}, {"new_password", newPw}}));
  };
  const std::string hash = UserColumn("password", u), salt = UserColumn("salt", u);

  // A wrong old password is still code 200; only result tells it apart (1 here, 0 on success), and
  // hash and salt must both stay untouched.
  Answer wrong = change(u, "nope", "new");
  EXPECT_EQ(wrong.contentEncoding, "br");
  EXPECT_EQ(wrong.text, fmt::format(R"({{"action":6,"code":200,"result":1,"uid":{}}})", u));
  EXPECT_EQ(UserColumn("password", u), hash);
  EXPECT_EQ(UserColumn("salt", u), salt);

  EXPECT_EQ(comm::GetIntValue(change(u, "old", "new").json, "result"), 0);
  // Every successful change draws a new salt, so the new password verifies only against the salt
  // read back after the edit.
  EXPECT_NE(UserColumn("salt", u), salt);
  EXPECT_TRUE(comm::VerifySaltedMD5("new", UserColumn("password", u), UserColumn("salt", u)));
  EXPECT_EQ(WaitOperLog(203).targetID, u);

  EXPECT_EQ(comm::GetIntValue(change(bare, "pw", "new").json, "result"), 2);
  EXPECT_EQ(comm::GetIntValue(change(990001, "pw", "new").json, "result"), 2);
}

TEST_P(EditTest, ARenameReachesEveryConnectedClient) {
  uint32_t u = AddUser("u"), v = AddUser("v"), w = AddUser("w");
  // All three connect before the rename, so each should get exactly one notice. The references
  // stay valid as more clients are added because the fixture holds each client by unique_ptr.
  auto& uc = Connect(u);
  auto& vc = Connect(v);
  auto& wc = Connect(w);
  EXPECT_EQ(Post("edit/name", Any::Map({{"action", 1}, {"uid", u}, {"name", "新"}})).text, R"({"action":1,"code":200})");
  for (auto* c : {&uc, &vc, &wc}) EXPECT_EQ(Renames(*c), std::vector<std::string>{"新"});
  EXPECT_EQ(UserColumn("name", u), "新");

  // The same name again: recorded, not announced.
  Post("edit/name", Any::Map({{"action", 1}, {"uid", u}, {"name", "新"}}));
  // Waiting for the second log row first makes sure the repeated edit was processed before the
  // absence of a notice is checked.
  EXPECT_EQ(WaitOperLog(200, 2).oldValue, "新");
  EXPECT_TRUE(Renames(vc).empty());

  EXPECT_EQ(Post("edit/show", Any::Map({{"action", 2}, {"uid", v}, {"show", "s"}})).text, R"({"action":2,"code":200})");
  EXPECT_EQ(UserColumn("shows", v), "s");
  EXPECT_EQ(WaitOperLog(201).newValue, "s");
  SetRight(w, "edit_name", 0);
  EXPECT_EQ(Post("edit/name", Any::Map({{"action", 3}, {"uid", w}, {"name", "x"}})).text,
            R"({"action":3,"code":403,"message":"No permission to edit name"})");
}

TEST_P(EditTest, ViewsOfAProfileAndOfMachineInformation) {
  uint32_t viewer = AddUser("viewer"), seen = AddUser("seen", "pw", "看见");
  Exec("UPDATE vorn_user SET pcinfo = 'host-1' WHERE uid = ?", {seen});
  Post("edit/remark", Any::Map({{"action", 1}, {"uid", viewer}, {"flag_type", 0}, {"flag_id", seen}, {"remark", "老王"}}));
  auto view = [&](int flagType, uint32_t id) {
    return Post("view/user", Any::Map({{"action", 2}, {"uid", viewer}, {"flag_type", flagType}, {"flag_id", id}}));
  };

  Answer ok = view(0, seen);
  EXPECT_EQ(ok.contentType, "application/octet-stream");
  // The profile view is compressed without a Content-Encoding header, so the client has to go by
  // the content type; the machine view below declares "br" instead.
  EXPECT_EQ(ok.contentEncoding, "");
  const Any* info = ok.json.Find("info_data");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(comm::GetStringValue(*info, "name"), "看见");
  EXPECT_EQ(comm::GetStringValue(*info, "account"), "seen");
  EXPECT_EQ(comm::GetStringValue(*info, "remark"), "老王");
  // Pins the number of keys, so a field added to or dropped from the reply shows up here.
  EXPECT_EQ(info->size(), 12u);

  struct Case {
    int flagType;
    uint32_t id;
    // The id belongs to an existing user, so the 400 can come only from the flag type.
    const char* want;
  } refusals[] = {
      {1, seen, R"({"action":2,"code":400,"message":"Unsupported flag type"})"},
      {0, 990001, R"({"action":2,"code":404,"message":"User not found"})"},
  };
  for (const auto& c : refusals) {
    Answer r = view(c.flagType, c.id);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.text, c.want);
  }

  Post("edit/remark", Any::Map({{"action", 1}, {"uid", viewer}, {"flag_type", 0}, {"flag_id", seen}, {"remark", ""}}));
  EXPECT_EQ(Remark(viewer, 0, seen), "<none>");

  Answer net = Post("view/net", Any::Map({{"action", 7}, {"uid", seen}}));
  EXPECT_EQ(net.contentEncoding, "br");
  EXPECT_EQ(net.text, fmt::format(R"({{"action":7,"code":200,"pcinfo":"host-1","uid":{}}})", seen));
}

// TEST_P bodies run only once instantiated; this uses just the first engine of the list.
KV_LOGIN_SQLITE(EditTest);

}  // namespace
}  // namespace login
