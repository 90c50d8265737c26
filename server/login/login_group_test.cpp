// Groups over loopback HTTP with Kernel clients of the members: creation and
// capacity, new members' history, roles, dismissal, edits, mute rules, the
// group screens, and the Kernel's cached membership after each change.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/db/dao_message_group.h"
#include "server/kernel/group_list.h"
#include "server/login/login_hooks_test_env.h"
#include "server/login/utils/utils_group.h"

namespace login {
namespace {

using comm::Any;
using namespace login::testing;
namespace ptl = kernel::ptl;

// A part is kept when the whole of it, blanks trimmed, reads as a decimal uint32 other than 0.
// Duplicates and order survive, so callers that count people must remove repeats themselves: "12+
// 13++0+abc+12" gives 12, 13, 12. The third case sits on the range edge: 4294967295 is kept, while
// 4294967296 and -1 are dropped instead of wrapping round. In the last, "0x10" is dropped whole
// and "007" is decimal 7.
TEST(ParseMemberList, KeepsUnsignedNonZeroPartsInOrder) {
  struct Case {
    std::string_view text;
    std::vector<uint32_t> want;
  } cases[] = {
      {"12+ 13++0+abc+12", {12, 13, 12}},
      {"", {}},
      {"4294967295+4294967296+-1+ 7 ", {4294967295u, 7}},
      {"1.5+0x10+007", {7}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemberList(c.text), c.want) << c.text;
}

// The tests are parameterised by database engine. Setup goes through the HTTP routes where the
// answer matters, and straight into the tables where a route would add log rows or notices of its
// own.
class GroupTest : public HookedLoginTest {
 protected:
  // A group of owner with the members, created over the API.
  uint32_t Create(uint32_t owner, const std::vector<uint32_t>& members, const std::string& name = "团队") {
    // An empty list gives an empty "group_member", which creates a group holding just the owner.
    // The owner is never named in the text, since creation adds that row itself.
    std::string text;
    for (uint32_t m : members) text += (text.empty() ? "" : "+") + std::to_string(m);
    Answer a = Post("group/create", Any::Map({{"action", 1}, {"root_uid", owner}, {"group_name", name},
                                              {"group_member", text}}));
    // The answer's code is not checked here, so a refused creation first shows in the caller's own
    // expectations.
    return static_cast<uint32_t>(comm::GetUint32Value(a.json, "gid"));
  }
  // Adding and removing take the same fields, so one helper serves both routes. "sent name"
  // differs from the stored group name on purpose: an answer that repeats it is echoing the
  // request, not reading the table.
  Answer Members(std::string_view route, uint32_t gid, uint32_t actor, const std::string& text) {
    return Post(route, Any::Map({{"action", 9}, {"gid", gid}, {"root_uid", actor}, {"group_name", "sent name"},
                                 {"group_member", text}}));
  }
  // Type 1 is a manager, 0 a plain member and 2 the owner. Writing the column directly leaves no
  // role-change entry in the operation log.
  void SetManager(uint32_t gid, uint32_t uid) {
    Exec("UPDATE vorn_groupuser SET type = 1 WHERE gid = ? AND uid = ?", {gid, uid});
  }
  int64_t MemberRows(uint32_t gid) { return Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid}); }
  // The column name is joined into the SQL because a bound parameter can stand for a value but not
  // for an identifier. Callers pass literals.
  int64_t Column(const std::string& column, uint32_t gid) {
    return Count("SELECT " + column + " FROM vorn_group WHERE gid = ?", {gid});
  }
};

TEST_P(GroupTest, CreateThenAddCountsOnlyNewcomersAgainstTheLimit) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c"), d = AddUser("d"), e = AddUser("e");
  // Read before the creation, because the checks below compare against these values: the members'
  // versions must rise by one and the creator's must not.
  const int64_t aVersion = DataVersion(a), bVersion = DataVersion(b);

  Answer created = Post("group/create", Any::Map({{"action", 7}, {"root_uid", a}, {"group_name", "团队"},
                                                  {"group_member", fmt::format("{}+{}", b, c)}}));
  const uint32_t gid = comm::GetUint32Value(created.json, "gid");
  ASSERT_NE(gid, 0u);
  // The whole text is compared, so key order counts too. The doubled braces are fmt's escape for a
  // literal brace.
  EXPECT_EQ(created.text, fmt::format(R"({{"action":7,"code":200,"gid":{},"group_member":"{}+{}","group_name":"团队","root_uid":{}}})",
                                      gid, b, c, a));
  EXPECT_EQ(created.contentEncoding, "br");
  // The size is that of the decoded text in bytes, not of the brotli body and not in characters:
  // "团队" counts as six bytes in UTF-8.
  EXPECT_EQ(created.oSize, std::to_string(created.text.size()));
  EXPECT_EQ(MemberRows(gid), 3);
  {
    // The inner block ends the lease before the next queries run.
    auto lease = Conn();
    EXPECT_TRUE(db::GroupMessageTableExists(lease, gid, true));
  }
  EXPECT_EQ(DataVersion(a), aVersion);
  EXPECT_EQ(DataVersion(b), bVersion + 1);
  OperLogRow log = WaitOperLog(100);
  EXPECT_EQ(log.targetID, gid);
  EXPECT_EQ(log.newValue, "团队（初始成员 3 人）");
  EXPECT_EQ(log.ip, "127.0.0.1");

  // Three members and a limit of 4 leave one place. Adding d and e would make 5, so the request is
  // refused as a whole.
  Exec("UPDATE vorn_group SET maxuser = 4 WHERE gid = ?", {gid});
  Answer full = Members("group/adduser", gid, a, fmt::format("{}+{}", d, e));
  EXPECT_EQ(full.text, fmt::format(R"({{"action":9,"code":409,"error":"group is full","gid":{},"group_member":"{}+{}",)"
                                   R"("group_name":"sent name","success":false}})",
                                   gid, d, e));
  // An existing member and one newcomer, named twice among parts that are no uids: one place.
  const std::string text = fmt::format("{}+ {} +0+abc+{}", b, d, d);
  // Newcomers are counted once and existing members not at all: b is already in and d appears
  // twice, so the sum is 3 + 1 = 4, which just fits.
  Answer fits = Members("group/adduser", gid, a, text);
  EXPECT_EQ(comm::GetIntValue(fits.json, "code"), 200);
  EXPECT_TRUE(fits.json.Find("success")->AsBool());
  // The answer repeats the text exactly as sent, with its blanks and invalid parts, not the parsed
  // list.
  EXPECT_EQ(comm::GetStringValue(fits.json, "group_member"), text);
  EXPECT_EQ(MemberRows(gid), 4);
  // The log is built from the parsed parts, not from the rows inserted: it names b, who was a
  // member before, and d twice, although one row was added.
  EXPECT_EQ(WaitOperLog(104).newValue, fmt::format("b({})、d({})、d({})", b, d, d));
}

TEST_P(GroupTest, NewMembersSeeTheConfiguredHistoryClamped) {
  uint32_t a = AddUser("a"), b = AddUser("b");
  // b stays outside for now, so that the loop below can add b as a newcomer under each setting.
  uint32_t gid = Create(a, {});
  // 1001 messages: more than the largest history a new member may get.
  std::vector<platform::sql::Args> rows(1001, platform::sql::Args{a, "m", "", platform::sql::DateTime::FromUnix(1700000000), 0});
  auto n = h_->InsertRows(fmt::format("vorn_msg_group_{}", gid), {"send_uid", "content", "mention", "send_time", "ref_mid"},
                          rows);
  ASSERT_TRUE(n) << n.error().Text();
  // Gives the mid of the k-th newest message by skipping k - 1 rows from the top. The paging
  // clause is built for the engine under test.
  auto nthNewest = [&](int k) {
    return Count(fmt::format("SELECT mid FROM vorn_msg_group_{} ORDER BY mid DESC {}", gid,
                             platform::sql::LimitOffset(engine(), 1, k - 1)));
  };
  // The stored firstmid is the last message the newcomer may not see. With mids 1 to 1001, setting
  // 2 shows 1000 and 1001, so firstmid is 999. Setting 5000 is cut to 1000 messages, starting at
  // mid 2, so firstmid is 1. A negative setting puts firstmid on the newest message itself, which
  // hides them all.
  struct Case {
    std::string setting;
    int64_t want;
  } cases[] = {
      {"5000", nthNewest(1000) - 1},  // at most 1000 older messages
      {"-1", nthNewest(1)},           // none
      {"2", nthNewest(2) - 1},
  };
  for (const auto& c : cases) {
    Configure("[group]\nnew_member_history = " + c.setting + "\n");
    // b must be a newcomer in each round, since the history start is chosen on joining. The first
    // round deletes nothing.
    Exec("DELETE FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, b});
    Answer r = Members("group/adduser", gid, a, std::to_string(b));
    EXPECT_EQ(comm::GetIntValue(r.json, "firstmid"), c.want) << c.setting;
    EXPECT_EQ(Count("SELECT firstmid FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, b}), c.want) << c.setting;
  }
}

TEST_P(GroupTest, RolesDecideWhoMayAddAndRemove) {
  uint32_t owner = AddUser("o"), m1 = AddUser("m1"), m2 = AddUser("m2"), p = AddUser("p"), q = AddUser("q");
  uint32_t gid = Create(owner, {m1, m2, p});
  SetManager(gid, m1);
  SetManager(gid, m2);
  // The cases share one group and depend on their order: m2 must still be a manager when m1 tries
  // to remove m2, and is removed by the owner in the last case. q is never let in, so q stays a
  // valid newcomer for both refused additions.
  struct Case {
    const char* what;
    std::string ini;
    const char* route;
    uint32_t actor, target;
    std::string want;  // "" = success
  } cases[] = {
      {"plain member adds", "", "group/adduser", p, q, "no permission to add group members"},
      {"manager while managers may not", "[feature]\ngroup_manager = false\n", "group/adduser", m1, q,
       "no permission to add group members"},
      {"manager removes a manager", "", "group/deluser", m1, m2, "cannot remove the owner or other managers"},
      {"manager removes the owner", "", "group/deluser", m1, owner, "cannot remove the owner or other managers"},
      {"manager removes a member", "", "group/deluser", m1, p, ""},
      {"owner removes a manager", "", "group/deluser", owner, m2, ""},
  };
  for (const auto& c : cases) {
    // Applied for each case, so an empty ini also undoes the setting of the case before. Without
    // that, the later manager cases would run with managers switched off.
    Configure(c.ini);
    Answer r = Members(c.route, gid, c.actor, std::to_string(c.target));
    if (c.want.empty()) {
      EXPECT_EQ(comm::GetIntValue(r.json, "code"), 200) << c.what;
      EXPECT_TRUE(r.json.Find("success")->AsBool()) << c.what;
    } else {
      EXPECT_EQ(comm::GetIntValue(r.json, "code"), 403) << c.what;
      EXPECT_EQ(comm::GetStringValue(r.json, "error"), c.want) << c.what;
    }
  }
  // Five rows at the start, minus p and m2. The refused cases must have changed nothing for this
  // to hold.
  EXPECT_EQ(MemberRows(gid), 2);  // owner and m1
  // The second removal logged is the owner's removal of m2; the first was p.
  EXPECT_EQ(WaitOperLog(105, 2).oldValue, fmt::format("m2({})", m2));
}

TEST_P(GroupTest, SettingAManagerTwiceSendsOneNotice) {
  uint32_t owner = AddUser("o"), m = AddUser("m"), p = AddUser("p"), stranger = AddUser("s");
  uint32_t gid = Create(owner, {m, p});
  auto& oc = Connect(owner);
  auto& pc = Connect(p);
  auto set = [&](uint32_t actor, uint32_t target, int manager) {
    return Post("group/setmanager", Any::Map({{"action", 4}, {"gid", gid}, {"uid", actor}, {"target_uid", target},
                                              {"manager", manager}}));
  };

  // The second round repeats a role that is already set. The answer must be the same as in the
  // first, but no notice may follow.
  for (int round = 0; round < 2; ++round) {
    Answer r = set(owner, m, 1);
    EXPECT_EQ(r.text, fmt::format(R"({{"action":4,"code":200,"gid":{},"manager":true,"managers":[{}],"target_uid":{}}})",
                                  gid, m, m));
    // The notice only when the role changed: once, to every member.
    for (auto* c : {&oc, &pc}) {
      auto got = Received(*c, ptl::kCmdSyncGroup);
      // An assertion rather than an expectation, because got[0] is read next. The count covers
      // packets since the previous call for that client, which is why the second round expects 0.
      ASSERT_EQ(got.size(), round == 0 ? 1u : 0u) << "round " << round;
      if (round == 0) {
        EXPECT_EQ(SyncGroupOf(got[0]).Kind, ptl::kGroupChanged);
        EXPECT_EQ(SyncGroupOf(got[0]).OwnerUID, owner);
        EXPECT_EQ(SyncGroupOf(got[0]).Name, "团队");
      }
    }
  }
  auto log = WaitOperLog(115);
  EXPECT_EQ(log.oldValue, fmt::format("m({})：普通成员", m));
  EXPECT_EQ(log.newValue, fmt::format("m({})：管理员", m));

  // m is already a manager at this point, so the second case shows that a manager may not appoint
  // others. The last two are well-formed requests that clash with the group's state, hence 409 and
  // not 400 or 403.
  struct Case {
    uint32_t actor, target;
    int code;
    const char* error;
  } refusals[] = {
      {owner, 0, 400, "invalid gid or target_uid"},
      {m, p, 403, "only the group owner can set managers"},
      {owner, owner, 409, "群主不能设为管理员"},
      {owner, stranger, 409, "该用户不是群成员"},
  };
  for (const auto& c : refusals) {
    Answer r = set(c.actor, c.target, 1);
    EXPECT_EQ(comm::GetIntValue(r.json, "code"), c.code) << c.error;
    EXPECT_EQ(comm::GetStringValue(r.json, "error"), c.error);
  }
  Answer revoked = set(owner, m, 0);
  // With no manager left the answer still carries an empty array, neither null nor a missing key.
  EXPECT_EQ(Encode(*revoked.json.Find("managers")), "[]");
  // One notice for the revocation. As p's packets were last read in the second round, this also
  // shows that none of the refusals sent one.
  EXPECT_EQ(Received(pc, ptl::kCmdSyncGroup).size(), 1u);
}

TEST_P(GroupTest, OnlyTheOwnerDismissesAndTheGroupLeavesTheCache) {
  uint32_t owner = AddUser("o"), m = AddUser("m");
  uint32_t gid = Create(owner, {m});
  // Makes the refusal below stronger: even a manager may not dismiss.
  SetManager(gid, m);
  // The cache is filled by hand, as no client sends a group packet here that would load it.
  // Otherwise the final HasGroup check would pass without proving anything.
  kernel::SetGroupMembersToCache(gid, {owner, m}, {});
  auto dismiss = [&](uint32_t uid) {
    return Post("group/dismiss", Any::Map({{"action", 3}, {"gid", gid}, {"uid", uid}}));
  };
  EXPECT_EQ(dismiss(m).text,
            fmt::format(R"({{"action":3,"code":403,"error":"only the group owner can dismiss the group","gid":{},)"
                        R"("success":false,"uid":{}}})",
                        gid, m));
  EXPECT_EQ(Column("deleted", gid), 0);
  EXPECT_TRUE(kernel::GroupList().HasGroup(gid));

  // Read after the refused attempt, so the rise by one belongs to the owner's dismissal alone.
  const int64_t version = DataVersion(m);
  EXPECT_EQ(dismiss(owner).text,
            fmt::format(R"({{"action":3,"code":200,"gid":{},"success":true,"uid":{}}})", gid, owner));
  EXPECT_EQ(Column("deleted", gid), 1);
  EXPECT_EQ(MemberRows(gid), 2);  // rows and messages stay
  EXPECT_EQ(DataVersion(m), version + 1);
  EXPECT_FALSE(kernel::GroupList().HasGroup(gid));
  EXPECT_EQ(WaitOperLog(101).oldValue, "团队（成员 2 人）");
}

TEST_P(GroupTest, RemovedAndQuittingMembersNoLongerGetGroupPackets) {
  uint32_t owner = AddUser("o"), b = AddUser("b"), c = AddUser("c"), d = AddUser("d");
  uint32_t gid = Create(owner, {b, c, d});
  auto& oc = Connect(owner);
  auto& bc = Connect(b);
  auto& cc = Connect(c);
  auto& dc = Connect(d);
  // The first group packet loads the group into the Kernel's cache.
  Settle(oc, kvtest::UserNoticeFrame(owner, gid, ptl::kUserSyncGroupAver));
  // Shows that all three get group packets at first, and takes those packets out of the way so
  // that later counts start from zero.
  for (auto* x : {&bc, &cc, &dc}) EXPECT_EQ(Received(*x, ptl::kCmdSyncUser).size(), 1u);
  ASSERT_TRUE(kernel::GroupList().HasGroup(gid));

  // No client relays the change: the worker keeps the cache in step itself.
  EXPECT_TRUE(Members("group/deluser", gid, owner, std::to_string(b)).json.Find("success")->AsBool());
  Post("group/quit", Any::Map({{"action", 1}, {"gid", gid}, {"uid", c}}));
  EXPECT_EQ(MemberRows(gid), 2);
  EXPECT_EQ(WaitOperLog(106).targetName, "团队");

  Settle(oc, kvtest::UserNoticeFrame(owner, gid, ptl::kUserSyncGroupAver));
  // d is the control: d's packet proves that the second notice was delivered, so the empty results
  // for b and c mean they were left out of the group.
  EXPECT_EQ(Received(dc, ptl::kCmdSyncUser).size(), 1u);
  EXPECT_TRUE(Received(bc, ptl::kCmdSyncUser).empty());
  EXPECT_TRUE(Received(cc, ptl::kCmdSyncUser).empty());

  // An addition reaches the cached group at once too.
  Members("group/adduser", gid, owner, std::to_string(b));
  // b's connection has stayed open since the start, so being added again is enough to receive
  // packets, with no new login.
  Settle(oc, kvtest::UserNoticeFrame(owner, gid, ptl::kUserSyncGroupAver));
  EXPECT_EQ(Received(bc, ptl::kCmdSyncUser).size(), 1u);
}

TEST_P(GroupTest, EditAppliesOneTextChangeAndTheAllowedSwitches) {
  uint32_t owner = AddUser("o"), m = AddUser("m"), p = AddUser("p");
  uint32_t gid = Create(owner, {m, p});
  SetManager(gid, m);
  auto remark = [&](uint32_t uid) {
    auto r = h_->QueryRow("SELECT remark FROM vorn_remark WHERE uid = ? AND flag_type = 1 AND flag_id = ?", {uid, gid});
    return r ? r->Text(size_t{0}) : std::string("<none>");
  };
  auto nickname = [&](uint32_t uid) {
    // Read without a check, because p stays a member throughout and the row must exist.
    return h_->QueryRow("SELECT nickname FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid})->Text(size_t{0});
  };
  auto name = [&] { return h_->QueryRow("SELECT name FROM vorn_group WHERE gid = ?", {gid})->Text(size_t{0}); };

  // The cases run in order on one group, and the want fields give the state after each, including
  // what earlier cases left: "甲" from the first remains until the manager's rename. A refused
  // field does not fail the request. It is dropped from the echo and "denied" is set, while the
  // permitted fields still apply. An echoed field need not be stored either: in the first case the
  // remark is echoed, yet the name is the one text change made.
  struct Case {
    const char* what;
    std::string ini;
    uint32_t uid;
    std::string fields;  // JSON members after action, gid and uid
    bool denied;
    std::string echoed;
    std::string wantName, wantRemark, wantNickname;
    int64_t wantBanSpeak;
  } cases[] = {
      {"owner: name wins over the remark, both echoed", "", owner, R"("new_name":"甲","new_remark":"r")", false,
       R"("new_name":"甲","new_remark":"r")", "甲", "<none>", "", 0},
      {"member: name dropped, nickname stored", "", p, R"("new_name":"乙","new_nickname":"nick")", true,
       R"("new_nickname":"nick")", "甲", "<none>", "nick", 0},
      {"owner: \"yes\" switches on", "", owner, R"("ban_speak":"yes")", false, R"("new_ban_speak":"yes")", "甲",
       "<none>", "nick", 1},
      {"owner: \"on\" switches off", "", owner, R"("ban_speak":"on")", false, R"("new_ban_speak":"on")", "甲",
       "<none>", "nick", 0},
      {"manager: switch and name", "", m, R"("ban_speak":1,"new_name":"丙")", false,
       R"("new_ban_speak":1,"new_name":"丙")", "丙", "<none>", "nick", 1},
      {"manager while managers may not: only the remark", "[feature]\ngroup_manager = false\n", m,
       R"("ban_speak":0,"new_remark":"mine","new_show":5)", true, R"("new_remark":"mine")", "丙", "<none>", "nick", 1},
  };
  for (const auto& c : cases) {
    Configure(c.ini);
    // The fields are spliced in as raw JSON, so that ban_speak can be sent as a string or a
    // number. The echo must keep that form.
    Answer r = PostText("group/edit", fmt::format(R"({{"action":2,"gid":{},"uid":{},{}}})", gid, c.uid, c.fields));
    EXPECT_EQ(r.text, fmt::format(R"({{"action":2,"code":200,{}"gid":{},{},"success":true}})",
                                  c.denied ? R"("denied":true,)" : "", gid, c.echoed))
        << c.what;
    EXPECT_EQ(name(), c.wantName) << c.what;
    EXPECT_EQ(remark(owner), c.wantRemark) << c.what;
    EXPECT_EQ(nickname(p), c.wantNickname) << c.what;
    EXPECT_EQ(Column("ban_speak", gid), c.wantBanSpeak) << c.what;
  }
  // The loop checks the owner's remark, which is never stored. The one from the last case belongs
  // to m, as remarks are kept per user.
  EXPECT_EQ(remark(m), "mine");
  // The second rename is the manager's, from "甲" to "丙". The plain member's dropped name in
  // between left no entry.
  auto rename = WaitOperLog(102, 2);
  EXPECT_EQ(rename.oldValue, "甲");
  EXPECT_EQ(rename.newValue, "丙");
  EXPECT_EQ(rename.targetName, "丙");
  // The third switch entry: "yes" turned it on, "on" turned it off, and the manager's 1 turned it
  // on again. The denied 0 in the last case comes after these.
  auto banSpeak = WaitOperLog(109, 3);
  EXPECT_EQ(banSpeak.oldValue, "关闭");
  EXPECT_EQ(banSpeak.newValue, "开启");
  EXPECT_EQ(banSpeak.targetName, "甲");  // the name before that request's rename
  EXPECT_EQ(WaitOperLog(114).newValue, "nick");
}

TEST_P(GroupTest, LeavingSilencedMovesTheReadMarkToTheNewestMessage) {
  uint32_t owner = AddUser("o"), u = AddUser("u");
  uint32_t gid = Create(owner, {u});
  // The muted check below dereferences the cached group, so the group must be loaded first.
  kernel::SetGroupMembersToCache(gid, {owner, u}, {});
  auto mute = [&](int rule) {
    Answer r = Post("group/mute", Any::Map({{"action", 5}, {"uid", u}, {"flag_type", 1}, {"flag_id", gid}, {"rule", rule}}));
    EXPECT_EQ(r.text, R"({"action":5,"code":200,"success":true})");
  };
  auto syncMID = [&] { return Count("SELECT syncmid FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, u}); };
  auto muted = [&] { return kernel::GetGroupMembersFromCache(gid)->muted.contains(u); };

  // Rule 2 is the silenced state: it is the one that puts the user in the cached muted set.
  // Leaving it for rule 1 keeps a mute row but clears that set.
  mute(2);
  EXPECT_TRUE(muted());
  EXPECT_EQ(Count("SELECT mute_rule FROM vorn_mute WHERE uid = ? AND flag_id = ?", {u, gid}), 2);
  SendGroup(gid, owner);
  uint64_t newest = SendGroup(gid, owner);
  mute(1);
  EXPECT_EQ(syncMID(), static_cast<int64_t>(newest));
  EXPECT_FALSE(muted());
  // A third message arrives under rule 1. The mark must stay on the second one, because only
  // leaving rule 2 moves it.
  SendGroup(gid, owner);
  mute(0);
  EXPECT_EQ(syncMID(), static_cast<int64_t>(newest));  // not from rule 1
  // Rule 0 is stored as no row at all.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_mute WHERE uid = ?", {u}), 0);
}

TEST_P(GroupTest, ScreensShowDetailsMembersAndManageableGroups) {
  uint32_t owner = AddUser("o");
  std::vector<uint32_t> members;
  // With the owner this makes 20 members, more than the 13 that the general screen lists, so the
  // cut list and the full count can be told apart.
  for (int i = 0; i < 19; ++i) members.push_back(AddUser(fmt::format("u{}", i)));
  uint32_t outsider = AddUser("x");
  uint32_t gid = Create(owner, members);
  SetManager(gid, members[0]);
  Exec("UPDATE vorn_groupuser SET nickname = 'me' WHERE gid = ? AND uid = ?", {gid, members[1]});
  // One member logs in with state 3. The others have no connection and must be listed with state
  // 0.
  Connect().Login(members[2], 3);
  auto general = [&](uint32_t uid) { return Post("group/general", Any::Map({{"action", 8}, {"uid", uid}, {"gid", gid}})); };

  Answer g = general(members[1]);
  EXPECT_EQ(g.contentType, "application/octet-stream");
  EXPECT_EQ(g.contentEncoding, "");
  EXPECT_EQ(g.json.Find("group_member")->size(), 13u);
  EXPECT_EQ(comm::GetIntValue(g.json, "member_count"), 20);
  EXPECT_EQ(comm::GetStringValue(g.json, "my_nickname"), "me");
  EXPECT_EQ(comm::GetIntValue(g.json, "my_type"), 0);
  EXPECT_EQ(comm::GetStringValue(g.json, "group_name"), "团队");
  EXPECT_EQ(Encode(*g.json.Find("managers")), fmt::format("[{}]", members[0]));
  EXPECT_EQ(comm::GetIntValue(general(owner).json, "my_type"), 2);
  // An outsider gets 0 like a plain member, so my_type alone does not tell whether the user
  // belongs to the group.
  EXPECT_EQ(comm::GetIntValue(general(outsider).json, "my_type"), 0);
  // An unknown gid is answered with a null name, so a client has to handle null here.
  EXPECT_TRUE(Post("group/general", Any::Map({{"uid", owner}, {"gid", 999999}})).json.Find("group_name")->IsNull());

  Answer list = Post("group/member", Any::Map({{"action", 6}, {"gid", gid}}));
  EXPECT_EQ(list.contentEncoding, "br");
  ASSERT_EQ(list.json.Find("group_member")->size(), 20u);
  for (const Any& m : list.json.Find("group_member")->Items()) {
    int64_t want = comm::GetUint32Value(m, "uid") == members[2] ? 3 : 0;
    EXPECT_EQ(comm::GetIntValue(m, "user_state"), want);
  }

  // members[0] now owns one group and manages another, and both count as manageable.
  uint32_t other = Create(members[0], {});
  Answer mine = Post("group/manageable", Any::Map({{"action", 1}, {"uid", members[0]}, {"target_uid", outsider}}));
  EXPECT_EQ(mine.json.Find("groups")->size(), 2u);
  // Puts the outsider into the new group alone, so "joined" must be true for that row and false
  // for the other.
  Members("group/adduser", other, members[0], std::to_string(outsider));
  mine = Post("group/manageable", Any::Map({{"action", 1}, {"uid", members[0]}, {"target_uid", outsider}}));
  for (const Any& row : mine.json.Find("groups")->Items()) {
    bool joined = comm::GetUint32Value(row, "gid") == other;
    EXPECT_EQ(row.Find("joined")->AsBool(), joined);
  }
  // With managers switched off, the group where members[0] is just a manager disappears and the
  // owned one stays. Its member_count of 2 is members[0] and the outsider.
  Configure("[feature]\ngroup_manager = false\n");
  mine = Post("group/manageable", Any::Map({{"action", 1}, {"uid", members[0]}, {"target_uid", outsider}}));
  EXPECT_EQ(mine.text, fmt::format(R"({{"action":1,"code":200,"groups":[{{"gid":{},"joined":true,"max_user":500,)"
                                   R"("member_count":2,"name":"团队"}}],"target_uid":{}}})",
                                   other, outsider));
}

// Supplies the engine parameter. Without an instantiation the TEST_P bodies above would not run.
KV_LOGIN_ALL_ENGINES(GroupTest);

}  // namespace
}  // namespace login
