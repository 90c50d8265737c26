// The console's departments, groups, members and visibility rules on a real
// kestrovasvr (SQLite) over loopback HTTP, with chat users logged in to the
// Kernel over TCP: what the routes answer, what they store and what the
// connected clients hear.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/brotli/brotli.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/e2e/console_chat_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Upper bound for every blocking wait on a client here. A notice that never arrives fails its
// check after ten seconds instead of hanging the run.
constexpr auto kWait = 10s;

// A department notice (20230608) as a client reads it.
struct DeptNotice {
  // The kind comes from the sync frame's own field; the other four fields are cut out of its tail.
  // In these tests 4 goes with a creation, 1 with an edit or move and 5 with a deletion.
  uint8_t kind = 0;
  uint32_t did = 0, parent = 0;
  std::string name;
  uint16_t order = 0;
  // Memberwise equality lets a test compare a whole notice at once, so a wrong parent or order
  // fails just as a wrong name does.
  bool operator==(const DeptNotice&) const = default;
};

// Parses the tail strictly: did and parent as 32-bit little-endian numbers, the name up to a NUL,
// then a 16-bit little-endian order. Any tail that does not fit this layout exactly gives nullopt,
// so a malformed notice is never compared as if it were good.
std::optional<DeptNotice> ReadDeptNotice(const wire::UserSync& s) {
  const std::string& t = s.tail;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    // Starts at the highest byte and shifts down to the lowest, so the bytes 05 01 00 00 give
    // 0x105 = 261. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended
    // into the upper bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(t[at + i]);
    return v;
  };
  // 11 is the shortest legal tail: 4 + 4 for the ids, 1 for the NUL of an empty name and 2 for the
  // order. The check must come before u32 reads offsets 0 to 7.
  if (t.size() < 11) return std::nullopt;
  // The search starts at 8 because the two ids before it normally contain zero bytes themselves.
  size_t nul = t.find('\0', 8);
  // Exactly two bytes must follow the NUL. With the name "ab" the NUL sits at 10 and the size has
  // to be 13; a longer or shorter tail is refused.
  if (nul == std::string::npos || nul + 3 != t.size()) return std::nullopt;
  DeptNotice n{s.kind, u32(0), u32(4), t.substr(8, nul - 8),
               static_cast<uint16_t>(static_cast<unsigned char>(t[nul + 1]) |
                                     (static_cast<unsigned char>(t[nul + 2]) << 8))};
  return n;
}

// Lets gtest print a readable notice when a comparison fails. The kind is cast to int because a
// uint8_t would be streamed as a character.
std::ostream& operator<<(std::ostream& o, const DeptNotice& n) {
  return o << "kind " << int(n.kind) << " did " << n.did << " parent " << n.parent << " name " << n.name
           << " order " << n.order;
}

class ConsoleDirectory : public ConsoleChatTest {
 protected:
  // Takes the next department notice that parses. The predicate stores its parsed result in out,
  // so the frame is decoded once and the caller gets the fields rather than the raw frame.
  static std::optional<DeptNotice> NextDeptNotice(KernelClient* c) {
    std::optional<DeptNotice> out;
    auto s = c->WaitFor<wire::UserSync>(
        wire::kCmdDeptSync, [&](const wire::UserSync& u) { return (out = ReadDeptNotice(u)).has_value(); }, kWait);
    // If the wait failed, out is cleared, so a result left over from the predicate can't pass for
    // a received notice.
    if (!s) out.reset();
    return out;
  }

};

TEST_F(ConsoleDirectory, DepartmentsReachEveryClient) {
  // A fatal assertion inside Start() leaves only that helper, so the wrapper is needed to stop the
  // test itself when the server did not come up.
  ASSERT_NO_FATAL_FAILURE(Start());
  auto a = NewUser("dept_a"), b = NewUser("dept_b");
  ASSERT_TRUE(a && b);
  // Both clients connect before the first change, since the test expects each of them to hear
  // every notice from the first creation on.
  KernelClient* ca = Connect(*a);
  KernelClient* cb = Connect(*b);
  ASSERT_TRUE(ca && cb);
  // Taken before anything is created, because a new department's order is expected to be the
  // number of rows so far plus one. This keeps the expected values independent of what a fresh
  // database already holds.
  const int64_t before = Count("SELECT COUNT(*) FROM vorn_dept");

  // Creates a department and returns its id, or 0 if the reply carries no data object. 0 also
  // serves as the root parent, so it can't be taken for a real department.
  auto create = [&](const std::string& name, int64_t parent) {
    Reply r = Post("/api/dept/create", json::object{{"name", name}, {"parent_id", parent}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Text("message"), "创建成功");
    json::value d = Data(r);
    return d.is_object() ? static_cast<uint32_t>(d.at("id").to_number<int64_t>()) : 0u;
  };
  uint32_t top = create("研发部", 0);
  uint32_t child = create("前端", top);
  ASSERT_NE(child, 0u);

  // Every change reaches every client after it was written, with the values
  // of its kind.
  const auto order = [&](int64_t n) { return static_cast<uint16_t>(before + n); };
  // The expected notices in the order the requests are made; three more are appended below as the
  // changes are posted. Each entry reads kind, did, parent, name, order.
  std::vector<DeptNotice> want = {{4, top, 0, "研发部", order(1)}, {4, child, top, "前端", order(2)}};
  Reply r = Post("/api/dept/update", json::object{{"id", child}, {"name", "前端组"}, {"sort", 65536 + 9}});
  EXPECT_EQ(r.Text("message"), "更新成功") << r.body;
  // 65536 + 9 = 65545 keeps only its low 16 bits in the notice, which leaves 9. The column keeps
  // the full value, as the query after the loop shows.
  want.push_back({1, child, top, "前端组", 9});  // the order travels in 16 bits
  r = Post("/api/dept/move", json::object{{"id", child}, {"new_parent_id", 0}});
  EXPECT_EQ(r.Text("message"), "移动成功") << r.body;
  want.push_back({1, child, 0, "前端组", 9});
  r = Post("/api/dept/move", json::object{{"id", child}, {"new_parent_id", top}});
  want.push_back({1, child, top, "前端组", 9});
  // Each client is read through the whole list in order. This also empties the queue of department
  // notices, which the NothingQueued check further down depends on.
  for (KernelClient* c : {ca, cb}) {
    for (const DeptNotice& w : want) {
      auto got = NextDeptNotice(c);
      ASSERT_TRUE(got) << c->DecodeFaults();
      EXPECT_EQ(*got, w);
    }
  }
  EXPECT_EQ(Count("SELECT rorder FROM vorn_dept WHERE did = ?", {child}), 65536 + 9);

  // Refusals and quiet changes send nothing.
  ExpectError(Post("/api/dept/move", json::object{{"id", top}, {"new_parent_id", child}}), 400, "不能移动到子部门下");
  // child lies below top, so the refused move would have closed a loop. The stored parent must
  // still be 0, which shows the refusal came before any write.
  EXPECT_EQ(Count("SELECT pdid FROM vorn_dept WHERE did = ?", {top}), 0);
  EXPECT_EQ(Post("/api/dept/update-disksize", json::object{{"id", top}, {"disk_size", 100}}).Text("message"), "更新成功");
  EXPECT_EQ(Post("/api/dept/update-regswitch", json::object{{"id", top}, {"reg_switch", 1}}).Text("message"), "更新成功");
  ExpectError(Post("/api/dept/delete", json::object{{"id", top}}), 400, "该部门下有子部门，无法删除");
  EXPECT_TRUE(ca->NothingQueued(wire::kCmdDeptSync));

  // A stored parent loop elsewhere: the ancestor walk ends.
  uint32_t x = create("环甲", 0), y = create("环乙", 0);
  // Comparing the optional directly means that a timeout, which gives an empty optional, fails the
  // expectation instead of dereferencing nothing.
  EXPECT_EQ(NextDeptNotice(ca), (DeptNotice{4, x, 0, "环甲", order(3)}));
  EXPECT_EQ(NextDeptNotice(ca), (DeptNotice{4, y, 0, "环乙", order(4)}));
  // The loop is written straight into the table: x gets parent y and y gets parent x. Going up
  // from x therefore never meets 0 or top, so the move below returns only if the walk stops by
  // itself.
  Exec("UPDATE vorn_dept SET pdid = ? WHERE did = ?", {y, x});
  Exec("UPDATE vorn_dept SET pdid = ? WHERE did = ?", {x, y});
  EXPECT_EQ(Post("/api/dept/move", json::object{{"id", top}, {"new_parent_id", x}}).Text("message"), "移动成功");
  EXPECT_EQ(NextDeptNotice(ca), (DeptNotice{1, top, x, "研发部", order(1)}));
  // top goes back under the root before the trees are read. Left under x it would hang on the loop
  // and be missing from a tree built from 0.
  ASSERT_EQ(Post("/api/dept/move", json::object{{"id", top}, {"new_parent_id", 0}}).status, 200);
  EXPECT_EQ(NextDeptNotice(ca), (DeptNotice{1, top, 0, "研发部", order(1)}));

  // Trees: leaves carry no children key; members only in the tree with users.
  Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, 1)", {a->Uid(), child});
  // The membership row was inserted by SQL, so no request or notice belongs to it. It gives child
  // one user, which the tree counts and which later blocks the deletion.
  json::value tree = Data(Get("/api/dept/tree"));
  ASSERT_TRUE(tree.is_array()) << tree;
  const json::object* topNode = nullptr;
  // The roots are searched by id rather than by position, since departments that existed before
  // the test may stand among them.
  for (const auto& n : tree.as_array())
    if (n.at("id").to_number<int64_t>() == top) topNode = &n.as_object();
  ASSERT_NE(topNode, nullptr) << tree;
  EXPECT_FALSE(topNode->contains("users"));
  const json::object& leaf = topNode->at("children").as_array().at(0).as_object();
  EXPECT_EQ(leaf.at("name").as_string(), "前端组");
  EXPECT_EQ(leaf.at("user_count").to_number<int64_t>(), 1);
  EXPECT_FALSE(leaf.contains("children"));
  EXPECT_FALSE(leaf.contains("users"));
  for (const auto& n : tree.as_array()) EXPECT_NE(n.at("name").as_string(), "环甲");  // unreachable from 0
  json::value withUsers = Data(Get("/api/dept/tree-with-users"));
  std::string text = json::serialize(withUsers);
  // Matches on the serialized text, so it also fixes the key order: uid comes first in a user
  // entry, then account. The doubled brace is fmt's escape for a single one.
  EXPECT_NE(text.find(fmt::format(R"("users":[{{"uid":{},"account":"dept_a")", a->Uid())), std::string::npos) << text;
  json::value list = Data(Get("/api/dept/list"));
  ASSERT_TRUE(list.is_array());
  // The four are top, child and the two departments of the loop. The flat list shows the looped
  // ones although the tree can't reach them.
  EXPECT_EQ(list.as_array().size(), static_cast<size_t>(before + 4));
  EXPECT_TRUE(list.as_array().at(0).as_object().contains("DID"));

  // One department, its members and usage; path refusals.
  json::value one = Data(Get(fmt::format("/api/dept/{}", top)));
  // The full text is compared, so no key may be added or dropped. disk_size 100 and reg_switch 1
  // are the values set by the two quiet updates above, and sort is still the one given at
  // creation.
  EXPECT_EQ(json::serialize(one), fmt::format(R"({{"disk_size":100,"id":{},"name":"研发部","parent_id":0,"reg_switch":1,"sort":{}}})",
                                              top, before + 1));
  EXPECT_EQ(Data(Get(fmt::format("/api/dept/{}/disk-used", child))), json::parse(R"({"used_mb":0})"));
  ExpectError(Get("/api/dept/abc"), 400, "无效的部门ID");
  ExpectError(Get("/api/dept/abc/users"), 400, "无效的部门ID");
  // -1 parses as a number and so gets as far as the lookup, which finds nothing: 404, where "abc"
  // is a 400.
  ExpectError(Get("/api/dept/-1"), 404, "部门不存在");

  // Delete: members refuse, then it goes with the old values.
  ExpectError(Post("/api/dept/delete", json::object{{"id", child}}), 400, "该部门下有用户，无法删除");
  // Removing the membership row takes away the last reason to refuse; the same delete request then
  // succeeds.
  Exec("DELETE FROM vorn_deptuser WHERE did = ?", {child});
  EXPECT_EQ(Post("/api/dept/delete", json::object{{"id", child}}).Text("message"), "删除成功");
  // The row is gone by now, yet the notice still carries its last parent, name and order, the 9
  // being the 16-bit form of 65545.
  EXPECT_EQ(NextDeptNotice(ca), (DeptNotice{5, child, top, "前端组", 9}));

  // Market mode: the list and both trees are empty.
  Reply mode = Post("/api/setting/mode", json::object{{"run_mode", 1}, {"auto_friend", false}, {"auto_friends", ""},
                                                     {"forbid_auto_add_friend", false}});
  ASSERT_EQ(mode.status, 200) << mode.body;
  // This comes last because the mode switch hides departments that still exist. The bodies are
  // compared byte for byte, including the newline at the end, so an empty result must be [] and
  // not null.
  for (const char* path : {"/api/dept/list", "/api/dept/tree", "/api/dept/tree-with-users"}) {
    Reply m = Get(path);
    EXPECT_EQ(m.body, "{\"data\":[],\"status\":\"ok\"}\n") << path;
  }
}

TEST_F(ConsoleDirectory, DepartmentFailureTable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Each row gives method, path, body, expected status and expected message. For an update, an id
  // of the wrong type is a malformed request, while an absent id gets its own message, then an
  // absent name, and only then the lookup of 987.
  ExpectFailures({
      {"POST", "/api/dept/create", "{", 400, "无效的请求"},
      {"POST", "/api/dept/create", R"({"name":"","parent_id":1})", 400, "部门名称不能为空"},
      {"POST", "/api/dept/update", R"({"id":"1"})", 400, "无效的请求"},
      {"POST", "/api/dept/update", R"({"name":"x"})", 400, "部门ID不能为空"},
      {"POST", "/api/dept/update", R"({"id":5})", 400, "部门名称不能为空"},
      {"POST", "/api/dept/update", R"({"id":987,"name":"x"})", 404, "部门不存在"},
      {"POST", "/api/dept/move", "[]", 400, "无效的请求"},
      {"POST", "/api/dept/move", R"({"new_parent_id":3})", 400, "部门ID不能为空"},
      {"POST", "/api/dept/move", R"({"id":3,"new_parent_id":3})", 400, "不能移动到自身"},
      {"POST", "/api/dept/move", R"({"id":987,"new_parent_id":0})", 404, "部门不存在"},
      {"POST", "/api/dept/update-disksize", R"({"id":1,"disk_size":-1})", 400, "无效的请求"},
      {"POST", "/api/dept/update-disksize", R"({"disk_size":1})", 400, "部门ID不能为空"},
      {"POST", "/api/dept/update-disksize", R"({"id":987,"disk_size":1})", 404, "部门不存在"},
      {"POST", "/api/dept/delete", "", 400, "无效的请求"},
      {"POST", "/api/dept/delete", "{}", 400, "部门ID不能为空"},
      {"POST", "/api/dept/delete", R"({"id":987})", 500, "删除部门失败"},
      {"POST", "/api/dept/update-regswitch", R"({"id":1,"reg_switch":128})", 400, "无效的请求"},
      {"POST", "/api/dept/update-regswitch", R"({"reg_switch":1})", 400, "部门ID不能为空"},
  });
  Reply r = Post("/api/dept/create", json::object{{"name", "父"}, {"parent_id", 0}});
  int64_t parent = Data(r).at("id").to_number<int64_t>();
  // A real department is needed here, because an unknown one to be moved is already refused with
  // its own 404 in the table. Only then does the missing target parent show.
  ExpectError(Post("/api/dept/move", json::object{{"id", parent}, {"new_parent_id", 987}}), 404, "目标父部门不存在");
  // A missing department's switch is "updated".
  EXPECT_EQ(Post("/api/dept/update-regswitch", json::object{{"id", 987}, {"reg_switch", 1}}).Text("message"), "更新成功");
}


// The kind-5 and kind-0/1/2 notices of a group, taken in order from a client.
std::optional<wire::GroupSync> NextGroupSync(KernelClient* c, uint32_t gid) {
  // Matching on gid skips notices about other groups. The kind is left to the caller, so an
  // unexpected kind shows up as a failed comparison rather than a timeout.
  return c->WaitFor<wire::GroupSync>(
      wire::kCmdGroupSync, [&](const wire::GroupSync& s) { return s.gid == gid; }, kWait);
}

TEST_F(ConsoleDirectory, GroupsAndTheirMembers) {
  ServerOptions o;
  // With no history granted, a member added later must start at the newest message. The firstMid
  // checks below rest on this setting.
  o.ini["group"]["new_member_history"] = "0";
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto a = NewUser("grp_a"), b = NewUser("grp_b"), c = NewUser("grp_c"), d = NewUser("grp_d"), e = NewUser("grp_e");
  ASSERT_TRUE(a && b && c && d && e);
  KernelClient* ca = Connect(*a);
  KernelClient* cb = Connect(*b);
  KernelClient* cc = Connect(*c);
  KernelClient* cd = Connect(*d);
  ASSERT_TRUE(ca && cb && cc && cd);
  auto version = [&](const User& u) { return Count("SELECT attrver FROM vorn_user WHERE uid = ?", {u.Uid()}); };
  // Read before the group exists, so the later check can show that creating it raises b's version
  // by exactly one even though b is named twice.
  const int64_t vb = version(*b);

  // Create: one row per user, the owner's of type 2; the notice lists the
  // owner first and a repeated member as often as it was given.
  Reply r = Post("/api/group/create", json::object{{"name", "项目组"}, {"root_uid", a->Uid()},
                                                  {"members", json::array{b->Uid(), b->Uid(), a->Uid(), c->Uid()}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Text("message"), "群组创建成功");
  const auto gid = static_cast<uint32_t>(Data(r).at("gid").to_number<uint64_t>());
  // The request gave b, b, a, c with a as owner. a moves to the front and its second mention is
  // dropped, while both mentions of b stay. The table still gets only three rows.
  const std::vector<uint32_t> listed = {a->Uid(), b->Uid(), b->Uid(), c->Uid()};
  for (KernelClient* k : {ca, cb, cc}) {
    auto s = NextGroupSync(k, gid);
    ASSERT_TRUE(s) << k->DecodeFaults();
    EXPECT_EQ(s->kind, 5);
    EXPECT_EQ(s->ownerUid, a->Uid());
    EXPECT_EQ(s->name, "项目组");
    EXPECT_EQ(s->members, listed);
  }
  // d is connected but not a member, so it must hear nothing yet. Its first notice for this group
  // is then the one for its own addition.
  EXPECT_TRUE(cd->NothingQueued(wire::kCmdGroupSync));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid}), 3);
  EXPECT_EQ(Count("SELECT type FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, a->Uid()}), 2);
  EXPECT_EQ(version(*b), vb + 1);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM vorn_msg_group_{}", gid)), 0);
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM vorn_msg_group_{}_status", gid)), 0);
  // The logged 5 is the owner plus the four uids as they were sent, so it differs from both the
  // three rows and the four uids in the notice.
  EXPECT_EQ(OperNewValue(100), "项目组（群主 grp_a，初始成员 5 人）");

  // A message through the Login service: the Kernel now holds the group.
  json::object chat{{"action", 31}, {"client_mid", 1}, {"socket_id", ca->ConnId()}, {"group_gid", gid},
                    {"send_uid", a->Uid()}, {"recv_uid", 0}, {"ref_mid", 0}, {"content", "hi"}, {"mention_uids", ""}};
  ApiReply sent = a->Call("kernel/data", chat);
  ASSERT_EQ(sent.Int("code"), 200) << json::serialize(sent.json);
  // Kept because this is the group's newest message, and so the expected starting point for the
  // member added later.
  const uint64_t mid = sent.U64("server_mid");
  ASSERT_TRUE(cb->WaitFor(wire::kCmdNewMessage, [](const wire::Frame&) { return true; }, kWait));

  // Name and notice: one kind-2 frame with both edits.
  r = Post("/api/group/update", json::object{{"gid", gid}, {"name", "新项目组"}, {"shows", "公告"}});
  EXPECT_EQ(r.Text("message"), "群组更新成功") << r.body;
  for (KernelClient* k : {ca, cb, cc}) {
    auto s = NextGroupSync(k, gid);
    ASSERT_TRUE(s) << k->DecodeFaults();
    EXPECT_EQ(s->kind, 2);
    // Each edit pairs a field code with its new text: 104 for the name and 105 for the notice. The
    // vector comparison fixes their order too.
    EXPECT_EQ(s->edits, (std::vector<std::pair<uint8_t, std::string>>{{104, "新项目组"}, {105, "公告"}}));
  }

  // Owner transfer: the cached members hear it, the roles swap.
  r = Post("/api/group/set-owner", json::object{{"gid", gid}, {"uid", b->Uid()}});
  EXPECT_EQ(r.Text("message"), "群主已转让") << r.body;
  for (KernelClient* k : {ca, cc}) {
    auto t = k->WaitFor<wire::OwnerTransfer>(
        wire::kCmdOwnerTransfer, [&](const wire::OwnerTransfer& t) { return t.gid == gid; }, kWait);
    ASSERT_TRUE(t) << k->DecodeFaults();
    EXPECT_EQ(t->oldOwner, a->Uid());
    EXPECT_EQ(t->newOwner, b->Uid());
  }
  // The old owner falls back to type 0, an ordinary member, and does not leave the group. Exactly
  // one row keeps type 2.
  EXPECT_EQ(Count("SELECT type FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, a->Uid()}), 0);
  EXPECT_EQ(Count("SELECT type FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, b->Uid()}), 2);
  EXPECT_EQ(OperNewValue(107), "grp_b");

  // Limits: the range, then an addition that does not fit adds nobody.
  ExpectError(Post("/api/group/update-maxuser", json::object{{"gid", gid}, {"max_user", 1}}), 400,
              "人数上限范围为 2 ~ 3500");
  // 1 and 3501 are the nearest values outside the allowed range, so the two refusals pin both
  // ends.
  ExpectError(Post("/api/group/update-maxuser", json::object{{"gid", gid}, {"max_user", 3501}}), 400,
              "人数上限范围为 2 ~ 3500");
  // The group has three members. Adding d and e would make five against a limit of 4, so both are
  // refused, although one of them alone would have fitted.
  EXPECT_EQ(Post("/api/group/update-maxuser", json::object{{"gid", gid}, {"max_user", 4}}).Text("message"), "更新成功");
  ExpectError(Post("/api/group/member/add", json::object{{"gid", gid}, {"uids", json::array{d->Uid(), e->Uid()}}}),
              400, "群成员已达上限");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid}), 3);

  // One fits: the new member hears kind 0, the others kind 2; with a history
  // of 0 it reads from the newest message on.
  r = Post("/api/group/member/add", json::object{{"gid", gid}, {"uids", json::array{d->Uid(), a->Uid()}}});
  EXPECT_EQ(r.Text("message"), "成员添加成功") << r.body;
  auto added = NextGroupSync(cd, gid);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->kind, 0);
  EXPECT_EQ(added->members, std::vector<uint32_t>{d->Uid()});
  EXPECT_EQ(added->firstMid, mid);
  // Reading these notices also empties the queues of the three older members. The check that
  // removing the owner sends b nothing needs that.
  for (KernelClient* k : {ca, cb, cc}) {
    auto s = NextGroupSync(k, gid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, 2);
    EXPECT_TRUE(s->members.empty());
  }
  EXPECT_EQ(Count("SELECT firstmid FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, d->Uid()}),
            static_cast<int64_t>(mid));
  EXPECT_EQ(OperNewValue(104), fmt::format("grp_d({})", d->Uid()));

  // The member list: owner, then the others.
  json::value members = Data(Get(fmt::format("/api/group/{}/members", gid)));
  ASSERT_TRUE(members.is_array());
  ASSERT_EQ(members.as_array().size(), 4u);
  // b leads the list because ownership passed to it above; a, the creator, is now among the
  // others.
  EXPECT_EQ(members.as_array()[0].at("uid").to_number<uint32_t>(), b->Uid());
  EXPECT_TRUE(members.as_array()[0].at("is_owner").as_bool());

  // Removing only the owner changes nothing; removing c tells c kind 1 and
  // the rest kind 2.
  EXPECT_EQ(Post("/api/group/member/remove", json::object{{"gid", gid}, {"uids", json::array{b->Uid()}}}).Text("message"),
            "成员已移除");
  // The owner is skipped although the reply reports success, so the count is the only sign that b
  // is still a member.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid}), 4);
  EXPECT_TRUE(cb->NothingQueued(wire::kCmdGroupSync));
  ASSERT_EQ(Post("/api/group/member/remove", json::object{{"gid", gid}, {"uids", json::array{c->Uid()}}}).status, 200);
  auto removed = NextGroupSync(cc, gid);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->kind, 1);
  EXPECT_EQ(removed->members, std::vector<uint32_t>{c->Uid()});
  // Only d's copy is read here. The notices to a and b stay queued, which is why the wait for the
  // dissolution has to skip over older kinds.
  auto rest = NextGroupSync(cd, gid);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->kind, 2);

  ExpectError(Post("/api/group/set-manager", json::object{{"gid", gid}, {"uid", b->Uid()}, {"is_manager", true}}), 500,
              "群主不能设为管理员");
  r = Post("/api/group/set-manager", json::object{{"gid", gid}, {"uid", d->Uid()}, {"is_manager", true}});
  // This success reply has no message field, unlike those of the other member routes, so the whole
  // body is compared.
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");

  // Permanent delete only of a dissolved group; dissolving tells everyone.
  ExpectError(Post("/api/group/permanent-delete", json::object{{"gid", gid}}), 500, "只能永久删除已解散的群组");
  EXPECT_EQ(Post("/api/group/delete", json::object{{"gid", gid}}).Text("message"), "群组已解散");
  // c was removed earlier and is left out. Each client is read until kind 3 turns up; a timeout
  // gives an empty optional, which ends the loop and fails the assertion after it.
  for (KernelClient* k : {ca, cb, cd}) {
    std::optional<wire::GroupSync> s;
    do s = NextGroupSync(k, gid);
    while (s && s->kind != 3);
    ASSERT_TRUE(s) << k->DecodeFaults();
  }
  json::value dissolved = Data(Get("/api/group/list?deleted=1&pageSize=0&page=-3"));
  // Out-of-range paging is corrected, not refused: pageSize=0 becomes 20 and page=-3 becomes 1.
  EXPECT_EQ(dissolved.at("total").to_number<int64_t>(), 1);
  EXPECT_EQ(dissolved.at("pageSize").to_number<int64_t>(), 20);
  EXPECT_EQ(dissolved.at("page").to_number<int64_t>(), 1);
  EXPECT_EQ(Post("/api/group/permanent-delete", json::object{{"gid", gid}}).Text("message"), "群组已永久删除");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_group WHERE gid = ?", {gid}), 0);
  // An empty result is expected because the group's message table itself is gone, so the query
  // can't even return a count of 0.
  EXPECT_FALSE(db_->QueryI64(fmt::format("SELECT COUNT(*) FROM vorn_msg_group_{}", gid)));
  ExpectError(Post("/api/group/permanent-delete", json::object{{"gid", gid}}), 500, "群组不存在或者已经解散");

  // The default limit of new groups, applied to the live ones.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Post("/api/group/create", json::object{{"name", fmt::format("g{}", i)}, {"root_uid", a->Uid()}}).status, 200);
  }
  r = Post("/api/group/setting/maxuser", json::object{{"default_max_user", 300}, {"apply_all", true}});
  // The two are g0 and g1. The first group no longer counts, since it was permanently deleted
  // above.
  EXPECT_EQ(r.body, "{\"affected\":2,\"message\":\"保存成功\",\"status\":\"ok\"}\n");
  EXPECT_EQ(Data(Get("/api/group/setting/maxuser")), json::parse(R"({"default_max_user":300,"limit":3500,"min":2})"));
  // The default must also reach the ini file on disk, not just the running server's answer.
  EXPECT_EQ(ParseIni(ReadFile(server_->Folder() + "/config/kestrovasvr.ini"))["group"]["default_max_user"], "300");
}

TEST_F(ConsoleDirectory, GroupFailureTable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // 4294967297 is 2^32 + 1 and would turn into 1 if it were cut to 32 bits, so it has to be
  // refused as invalid. Unlike for departments, -1 in the path is a 400 here, not a failed lookup.
  ExpectFailures({
      {"GET", "/api/group/abc", "", 400, "无效的群组ID"},
      {"GET", "/api/group/4294967297", "", 400, "无效的群组ID"},
      {"GET", "/api/group/-1/members", "", 400, "无效的群组ID"},
      {"GET", "/api/group/x/disk-used", "", 400, "无效的群组ID"},
      {"GET", "/api/group/77777", "", 404, "群组不存在或者已经解散"},
      {"POST", "/api/group/create", "{", 400, "请求参数错误"},
      {"POST", "/api/group/create", R"({"name":"x","members":[-1]})", 400, "请求参数错误"},
      {"POST", "/api/group/create", R"({"root_uid":1})", 400, "群名称不能为空"},
      {"POST", "/api/group/update", "[", 400, "请求参数错误"},
      {"POST", "/api/group/update", R"({"gid":77777,"name":"x"})", 500, "群组不存在或者已经解散"},
      {"POST", "/api/group/delete", "x", 400, "请求参数错误"},
      {"POST", "/api/group/member/add", R"({"gid":"1"})", 400, "请求参数错误"},
      {"POST", "/api/group/member/add", R"({"gid":77777,"uids":[1]})", 500, "添加成员失败"},
      {"POST", "/api/group/member/remove", "", 400, "请求参数错误"},
      {"POST", "/api/group/member/remove", R"({"gid":77777,"uids":[1]})", 500, "移除成员失败"},
      {"POST", "/api/group/set-owner", "{]", 400, "请求参数错误"},
      {"POST", "/api/group/set-owner", R"({"gid":77777,"uid":1})", 500, "群组不存在或者已经解散"},
      {"POST", "/api/group/set-manager", R"({"gid":1})", 400, "请求参数错误"},
      {"POST", "/api/group/set-manager", R"({"gid":77777,"uid":1})", 500, "群组不存在或者已经解散"},
      {"POST", "/api/group/update-disksize", "{", 400, "无效的请求"},
      {"POST", "/api/group/update-disksize", R"({"disk_size":1})", 400, "群组ID不能为空"},
      {"POST", "/api/group/update-maxuser", R"({"max_user":10})", 400, "无效的请求"},
      {"POST", "/api/group/update-maxuser", R"({"gid":77777,"max_user":10})", 400, "群组不存在或者已经解散"},
      {"POST", "/api/group/setting/maxuser", "nope", 400, "无效的请求"},
      {"POST", "/api/group/setting/maxuser", R"({"default_max_user":1})", 400, "人数上限范围为 2 ~ 3500"},
      {"POST", "/api/group/permanent-delete", "{", 400, "请求参数错误"},
      {"POST", "/api/group/permanent-delete", "{}", 400, "群组ID不能为空"},
  });

  // Dissolving a group that does not exist is done (and logged under its number).
  EXPECT_EQ(Post("/api/group/delete", json::object{{"gid", 77777}}).Text("message"), "群组已解散");
  // The empty list also shows that none of the refused create requests left a group behind.
  EXPECT_EQ(Data(Get("/api/group/list")), json::parse(R"({"list":[],"page":1,"pageSize":20,"total":0})"));
}

TEST_F(ConsoleDirectory, VisibilityRules) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto a = NewUser("vis_a"), b = NewUser("vis_b"), c = NewUser("vis_c");
  ASSERT_TRUE(a && b && c);
  auto rule = [&](uint32_t uid) {
    auto row = db_->QueryRow("SELECT permission FROM vorn_user WHERE uid = ?", {uid});
    return row ? row->Text(size_t{0}) : std::string("<none>");
  };
  Reply r = Post("/api/visibility/user/update", json::object{{"uid", a->Uid()}, {"mode", 1},
                                                            {"visible_users", json::array{5, 7}},
                                                            {"hidden_users", json::array{9}}});
  EXPECT_EQ(r.Text("message"), "更新成功") << r.body;
  // The stored form is the mode followed by the uids of the list that mode uses. Mode 1 keeps the
  // visible users 5 and 7; the hidden 9 sent along is dropped and so comes back as an empty list.
  EXPECT_EQ(rule(a->Uid()), "1,5,7");
  json::value got = Data(Get(fmt::format("/api/visibility/user/{}", a->Uid())));
  EXPECT_EQ(json::serialize(got), fmt::format(R"({{"uid":{},"account":"vis_a","name":"vis_a","mode":1,)"
                                              R"("visible_users":[5,7],"hidden_users":[]}})",
                                              a->Uid()));
  ASSERT_EQ(Post("/api/visibility/user/update", json::object{{"uid", b->Uid()}, {"mode", 2}, {"hidden_users", json::array()}}).status,
            200);
  // An empty list leaves just the mode, with no comma after it.
  EXPECT_EQ(rule(b->Uid()), "2");
  ASSERT_EQ(Post("/api/visibility/user/update", json::object{{"uid", c->Uid()}, {"mode", 1}, {"visible_users", json::array{8}}}).status,
            200);
  // A rule for a uid without a user is "updated".
  EXPECT_EQ(Post("/api/visibility/user/update", json::object{{"uid", 999999}, {"mode", 1}}).Text("message"), "更新成功");

  // The answer for users whose modes differ: mode 0, no identity and no lists.
  const std::string mixed = R"({"uid":0,"account":"","name":"","mode":0,"visible_users":[],"hidden_users":[]})";
  // Each case pairs the uids asked for with the exact data expected. One uid returns that user's
  // own identity; several return blank identity fields. For modes 1,1,1 the list is a's 5 and 7,
  // and c's 8 is not merged in.
  struct Case {
    const char* name;
    json::array uids;
    std::string data;
  } cases[] = {
      {"none", json::array{}, "null"},
      {"one", json::array{b->Uid()},
       fmt::format(R"({{"uid":{},"account":"vis_b","name":"vis_b","mode":2,"visible_users":[],"hidden_users":[]}})", b->Uid())},
      {"modes 1,1,2", json::array{a->Uid(), c->Uid(), b->Uid()}, mixed},
      {"modes 1,1,1", json::array{a->Uid(), c->Uid(), a->Uid()},
       R"({"uid":0,"account":"","name":"","mode":1,"visible_users":[5,7],"hidden_users":[]})"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Reply got = Post("/api/visibility/user/batch-get", json::object{{"uids", cs.uids}});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(json::serialize(Data(got)), cs.data);
  }

  // Departments.
  Reply d = Post("/api/dept/create", json::object{{"name", "可见部"}, {"parent_id", 0}});
  int64_t did = Data(d).at("id").to_number<int64_t>();
  // The -4 is kept and returned below, so hidden department ids are stored as signed numbers and
  // need not name an existing department.
  EXPECT_EQ(Post("/api/visibility/dept/batch/update", json::object{{"dids", json::array{did}}, {"mode", 2},
                                                                   {"hidden_depts", json::array{did, -4}}})
                .Text("message"),
            "批量更新成功");
  EXPECT_EQ(json::serialize(Data(Get(fmt::format("/api/visibility/dept/{}", did)))),
            fmt::format(R"({{"did":{},"name":"可见部","mode":2,"visible_depts":[],"hidden_depts":[{},-4]}})", did, did));

  // A null dids counts as an empty selection and gets the "choose something" message, whereas a
  // fraction or a string in place of the list is a malformed request. An unknown id is a 404 on
  // the single route but a 500 in a batch.
  ExpectFailures({
      {"GET", "/api/visibility/user/abc", "", 400, "无效的用户ID"},
      {"GET", "/api/visibility/user/4294967297", "", 400, "无效的用户ID"},
      {"GET", "/api/visibility/user/999999", "", 404, "用户不存在"},
      {"POST", "/api/visibility/user/update", "{", 400, "请求参数错误"},
      {"POST", "/api/visibility/user/update", R"({"mode":1})", 400, "用户ID不能为空"},
      {"POST", "/api/visibility/user/batch-update", "[", 400, "请求参数错误"},
      {"POST", "/api/visibility/user/batch-update", R"({"uids":[]})", 400, "请选择要更新的用户"},
      {"POST", "/api/visibility/user/batch-get", R"({"uids":"1"})", 400, "请求参数错误"},
      {"POST", "/api/visibility/user/batch-get", R"({"uids":[999999]})", 500, "获取失败"},
      {"GET", "/api/visibility/dept/abc", "", 400, "无效的部门ID"},
      {"GET", "/api/visibility/dept/-1", "", 404, "部门不存在"},
      {"POST", "/api/visibility/dept/update", "{", 400, "请求参数错误"},
      {"POST", "/api/visibility/dept/update", R"({"mode":1})", 400, "部门ID不能为空"},
      {"POST", "/api/visibility/dept/batch/update", R"({"dids":null})", 400, "请选择要更新的部门"},
      {"POST", "/api/visibility/dept/batch/get", R"({"dids":[1.5]})", 400, "请求参数错误"},
      {"POST", "/api/visibility/dept/batch/get", R"({"dids":[999999]})", 500, "获取失败"},
  });


  // Nothing is pushed: the rule reaches the user in its next login's
  // relation snapshot, which ends with the department rule and the user's own.
  ASSERT_EQ(a->LoginFull(), "");
  const json::value* data = a->LoginReply().Get("base64Data");
  ASSERT_TRUE(data && data->is_string());
  auto packed = platform::crypto::Base64Decode(std::string(data->as_string()));
  // The first four bytes come before the compressed data and are skipped below. The size check
  // makes sure there is something left to decompress.
  ASSERT_TRUE(packed && packed->size() > 4);
  auto raw = platform::brotli::Decompress(std::string_view(*packed).substr(4));
  ASSERT_TRUE(raw) << raw.error();
  // The NUL is appended as a character because one written inside the literal would end the string
  // there and be lost.
  const std::string tail = std::string("1,5,7") + '\0';
  // Must hold before the subtraction below, which is unsigned and would wrap around for a snapshot
  // shorter than the tail.
  ASSERT_GE(raw->size(), tail.size());
  EXPECT_EQ(raw->substr(raw->size() - tail.size()), tail);
}

}  // namespace
}  // namespace e2e
