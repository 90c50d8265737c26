// Friends in market mode over loopback HTTP with Kernel clients: search,
// requests to an online answerer, answers, removal, and the Kernel's friend
// sets after each.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/db/dao_market.h"
#include "server/kernel/user_list.h"
#include "server/login/login_hooks_test_env.h"

namespace login {
namespace {

using comm::Any;
using namespace login::testing;
namespace ptl = kernel::ptl;

// Market-mode fixture. A test posts to the HTTP endpoints and then checks four places that must
// agree: the reply text, the friend and event tables, the Kernel's friend sets, and the frames
// that Kernel clients received. Being based on the hooked fixture, it lets clients log in as
// registered users.
class MarketTest : public HookedLoginTest {
 protected:
  int RunMode() const override { return 1; }

  // A friendship is two rows, one per direction, so a mutual one shows as Friends(a, b) +
  // Friends(b, a) == 2.
  int64_t Friends(uint32_t owner, uint32_t uid) {
    return Count("SELECT COUNT(*) FROM vorn_friend WHERE ouid = ? AND uid = ?", {owner, uid});
  }
  int64_t Requests(uint32_t ruid, uint32_t auid) {
    return Count("SELECT COUNT(*) FROM vorn_event WHERE ruid = ? AND auid = ?", {ruid, auid});
  }
  // Looks at the Kernel's in-memory set, not the table, so a test notices when only one of the two
  // was updated.
  static bool Cached(uint32_t owner, uint32_t uid) {
    auto f = kernel::UserList().GetFriends(owner);
    return std::find(f.begin(), f.end(), uid) != f.end();
  }
  // Each call drains the connection up to a probe's answer and drops frames of other commands. A
  // second call therefore sees only newer frames, and an empty result means nothing had been
  // queued before that answer.
  static std::vector<ptl::PtlMarketRequest> RequestsTo(kernel::testing::TestClient& c) {
    std::vector<ptl::PtlMarketRequest> out;
    for (const Bytes& f : Received(c, ptl::kCmdMarketRequest)) {
      auto p = protocol::NewPacketFromBytes(Bytes(f));
      out.emplace_back().Unpack(p);
    }
    return out;
  }
  static std::vector<ptl::PtlMarketResponse> AnswersTo(kernel::testing::TestClient& c) {
    std::vector<ptl::PtlMarketResponse> out;
    for (const Bytes& f : Received(c, ptl::kCmdMarketResponse)) {
      auto p = protocol::NewPacketFromBytes(Bytes(f));
      out.emplace_back().Unpack(p);
    }
    return out;
  }
  // ruid made the request and auid answers it; allow 1 accepts and 2 refuses. The default astate
  // does not fit in a byte: 263 = 256 + 7, so the frame carries 7.
  Answer Respond(uint32_t ruid, uint32_t auid, int allow, int astate = 263) {
    return Post("market/response", Any::Map({{"action", 3}, {"ruid", ruid}, {"auid", auid}, {"astate", astate},
                                             {"aname", "Bob"}, {"allow", allow}}));
  }
};

TEST_P(MarketTest, SearchFindsOneUserUnlessRequestsAreForbidden) {
  uint32_t a = AddUser("alice"), b = AddUser("bob", "pw", "Bob");
  auto search = [&](const char* keyword) {
    return Post("market/search", Any::Map({{"action", 1}, {"uid", a}, {"keyword", keyword}})).text;
  };
  EXPECT_EQ(search("bob"), fmt::format(R"({{"action":1,"code":200,"result":{{"name":"Bob","uid":{}}}}})", b));
  // The decimal uid and the display name lead to the same reply.
  EXPECT_EQ(search(std::to_string(b).c_str()), search("Bob"));
  // A miss is still code 200, marked by uid 0 and an empty name.
  EXPECT_EQ(search("nobody"), R"({"action":1,"code":200,"result":{"name":"","uid":0}})");
  EXPECT_EQ(search(""), R"({"code":400,"error":"keyword required"})");
  Configure("[register]\nforbid_auto_add_friend = true\n");
  // The same keyword matched above; under the ban the result is an empty array instead of an
  // object.
  EXPECT_EQ(search("bob"), R"({"action":1,"code":200,"forbid":true,"result":[]})");
}

TEST_P(MarketTest, ARequestIsStoredAndReachesTheOnlineAnswerer) {
  uint32_t a = AddUser("alice"), b = AddUser("bob"), c = AddUser("carol");
  auto& bc = Connect(b);
  auto request = [&](uint32_t from, uint32_t to, const char* name, const char* message) {
    return Post("market/request", Any::Map({{"action", 2}, {"uid", from}, {"answer_uid", to}, {"request_name", name},
                                            {"request_message", message}}))
        .text;
  };

  // The second round repeats the pair with a new message. The event id is read from the table
  // again each time, since the stored row may have changed.
  for (const char* message : {"hi", "hi again"}) {
    EXPECT_EQ(request(a, b, "Alice", message), R"({"action":2,"code":200})");
    auto got = RequestsTo(bc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].EventID, Count("SELECT iid FROM vorn_event WHERE ruid = ? AND auid = ?", {a, b}));
    EXPECT_EQ(got[0].RequestUID, a);
    EXPECT_EQ(got[0].AnswerUID, b);
    EXPECT_EQ(got[0].RequestName, "Alice");
    EXPECT_EQ(got[0].RequestMessage, message);
    EXPECT_EQ(Requests(a, b), 1);  // the new request replaces the old
  }
  EXPECT_EQ(request(c, a, "Carol", ""), R"({"action":2,"code":200})");  // stored for an offline answerer
  EXPECT_EQ(Requests(c, a), 1);

  EXPECT_EQ(request(0, b, "x", ""), R"({"code":400,"error":"invalid params"})");
  EXPECT_EQ(request(a, b, "", ""), R"({"code":400,"error":"invalid params"})");
  // Alice and Bob share a group that bans friend requests among its members.
  uint32_t gid = AddGroup(c, {a, b});
  Exec("UPDATE vorn_group SET ban_friend = 1 WHERE gid = ?", {gid});
  EXPECT_EQ(request(a, b, "Alice", ""),
            R"({"action":2,"code":403,"error":"Group members are not allowed to add each other"})");
  Configure("[register]\nforbid_auto_add_friend = true\n");
  // The group ban still holds here, yet the administrator's message is returned, so the global
  // switch takes precedence.
  EXPECT_EQ(request(a, b, "Alice", ""), R"({"action":2,"code":403,"error":"管理员已禁止自主添加好友"})");
  // Covers all the refused requests to Bob since the loop: none of them sent him a frame.
  EXPECT_TRUE(RequestsTo(bc).empty());
}

TEST_P(MarketTest, AnAcceptedRequestBefriendsBothSides) {
  uint32_t a = AddUser("alice"), b = AddUser("bob");
  auto& ac = Connect();
  // Logs in with state 4, which the reply's rstate and the friend's entry in the fast login must
  // show.
  ac.Login(a, 4);
  ASSERT_TRUE(db::AddFriendEvent(a, b, "Alice", "hi"));
  // A request in the opposite direction is pending too; accepting one must clear both.
  ASSERT_TRUE(db::AddFriendEvent(b, a, "Bob", "hi"));
  const int64_t va = DataVersion(a), vb = DataVersion(b);

  EXPECT_EQ(Respond(a, b, 1).text, fmt::format(R"({{"action":3,"code":200,"rstate":4,"ruid":{}}})", a));
  auto got = AnswersTo(ac);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RequestUID, a);
  EXPECT_EQ(got[0].AnswerUID, b);
  EXPECT_EQ(got[0].AnswerState, 7);  // 263 in its low 8 bits
  EXPECT_TRUE(got[0].Allow);
  EXPECT_EQ(got[0].AnswerName, "Bob");
  EXPECT_EQ(Friends(a, b) + Friends(b, a), 2);
  EXPECT_TRUE(Cached(a, b));
  EXPECT_TRUE(Cached(b, a));
  EXPECT_EQ(Requests(a, b) + Requests(b, a), 0);
  EXPECT_EQ(DataVersion(a), va + 1);
  EXPECT_EQ(DataVersion(b), vb + 1);
  // The answerer's next fast login lists the new friend with its state.
  Answer fast = Post("app/login/fast", Any::Map({{"action", 9}, {"uid", b}}));
  const Any* states = fast.json.Find("states");
  ASSERT_NE(states, nullptr) << fast.text;
  EXPECT_EQ(Encode(*states->Find("states")), fmt::format(R"([{{"aver":{},"state":4,"uid":{}}}])",
                                                         Count("SELECT aver FROM vorn_user WHERE uid = ?", {a}), a));

  // Already friends: answered the same way; an offline requester shows as 7.
  clients_.clear();
  // The Kernel notices a closed connection in its own time. Without this wait the reply could
  // still carry state 4.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !kernel::IsUserOnline(a); }));
  EXPECT_EQ(Respond(a, b, 1).text, fmt::format(R"({{"action":3,"code":200,"rstate":7,"ruid":{}}})", a));
  EXPECT_EQ(Friends(a, b) + Friends(b, a), 2);
  // The version rises again although no friend row was added.
  EXPECT_EQ(DataVersion(a), va + 2);
}

TEST_P(MarketTest, RefusalsAndBlockedAnswers) {
  uint32_t a = AddUser("alice"), b = AddUser("bob"), c = AddUser("carol");
  auto& ac = Connect(a);
  ASSERT_TRUE(db::AddFriendEvent(a, b, "Alice", ""));
  // A refusal answers 204 without rstate, but the requester is still told, with Allow false.
  EXPECT_EQ(Respond(a, b, 2).text, R"({"action":3,"code":204})");
  auto got = AnswersTo(ac);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Allow);
  EXPECT_EQ(Requests(a, b), 0);
  EXPECT_EQ(Friends(a, b), 0);

  uint32_t gid = AddGroup(c, {a, b});
  Exec("UPDATE vorn_group SET ban_friend = 1 WHERE gid = ?", {gid});
  // The refusal removed the first request, so a new one is needed.
  ASSERT_TRUE(db::AddFriendEvent(a, b, "Alice", ""));
  EXPECT_EQ(Respond(a, b, 1).text, R"({"action":3,"code":403,"error":"Group members are not allowed to add each other"})");
  // A blocked acceptance also uses up the request, though no friendship results and the requester
  // hears nothing.
  EXPECT_EQ(Requests(a, b), 0);
  EXPECT_EQ(Friends(a, b), 0);
  EXPECT_TRUE(AnswersTo(ac).empty());
  EXPECT_EQ(Respond(0, b, 1).text, R"({"code":400,"error":"invalid params"})");
}

TEST_P(MarketTest, ADeleteRemovesOneDirection) {
  uint32_t a = AddUser("alice"), b = AddUser("bob");
  ASSERT_FALSE(db::AddFriendNode(a, b));
  // Fills the Kernel's sets as well, so that the checks on Cached below start from a known
  // friendship.
  kernel::UpdateFriendRelation(a, {b}, true, false, "");
  const int64_t va = DataVersion(a), vb = DataVersion(b);
  auto del = [&](uint32_t uid, uint32_t f) {
    return Post("market/delete", Any::Map({{"action", 4}, {"uid", uid}, {"friend", f}})).text;
  };
  EXPECT_EQ(del(a, b), R"({"action":4,"code":200})");
  EXPECT_EQ(Friends(a, b), 0);
  EXPECT_EQ(Friends(b, a), 1);
  EXPECT_FALSE(Cached(a, b));
  EXPECT_TRUE(Cached(b, a));
  EXPECT_EQ(DataVersion(a), va + 1);
  // Bob's version rises too, although his own row for Alice stays.
  EXPECT_EQ(DataVersion(b), vb + 1);
  EXPECT_EQ(del(a, 0), R"({"code":400,"error":"invalid params"})");
}

// Alice and Bob are neither friends nor in a common group, so the notice does not depend on a
// relation.
TEST_P(MarketTest, ARenameReachesEveryConnectedClient) {
  uint32_t a = AddUser("alice"), b = AddUser("bob");
  auto& bc = Connect(b);
  Post("edit/setting", Any::Map({{"action", 1}, {"uid", a}, {"type", 101}, {"value", "Al"}}));
  auto frames = Received(bc, ptl::kCmdSyncUser);
  ASSERT_EQ(frames.size(), 1u);
  auto p = protocol::NewPacketFromBytes(Bytes(frames[0]));
  ptl::PtlSyncDeptUser head;
  head.Unpack(p);
  EXPECT_EQ(head.Kind, ptl::kUserSyncRename);
  EXPECT_EQ(head.UID, a);
  // The new name follows the head in the same packet, so the head must be unpacked first to move
  // the read position up to it.
  EXPECT_EQ(p.ReadString(), "Al");
}

KV_LOGIN_SQLITE(MarketTest);

}  // namespace
}  // namespace login
