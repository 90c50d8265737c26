/*
 * Tests friend search, the group rule, friend rows, friend requests and the automatic friends of a
 * new user on rows created per test. Search and the request rule are run on the same groups to
 * show where they differ: search hides a user for any shared group with the ban, while the rule
 * spares owners, managers and dissolved groups. Row counts accompany many calls, because a
 * repeated call must not leave duplicates behind.
 */
#include "server/db/dao_market.h"

#include <gtest/gtest.h>

#include "server/db/dao_login.h"
#include "server/db/directory_test_env.h"

namespace db {
namespace {

class DirectoryMarketTest : public testenv::DirectoryDB {
 protected:
  int RunMode() const override { return 1; }
};

TEST_P(DirectoryMarketTest, FriendSearch) {
  uint32_t me = AddUser("me", "Me");
  uint32_t ann = AddUser("ann", "Ann");
  // Both carry the name "Same"; twin1 is created first and is the expected hit, as search takes
  // the lowest uid.
  uint32_t twin1 = AddUser("twin", "Same"), twin2 = AddUser("twin2", "Same");
  uint32_t banned = AddUser("banned", "Banned"), bannedGone = AddUser("bgone", "BGone"),
           bannedMgr = AddUser("bmgr", "BMgr");
  // The number of one user's account equals another user's uid.
  uint32_t numeric = AddUser(std::to_string(ann), "Numeric");
  // Three groups with the ban follow: one that the searcher owns, one dissolved, and one that the
  // searcher manages. Each hides its other member from search.
  uint32_t g = AddGroup(me, "ban", {banned});
  ASSERT_FALSE(UpdateGroupBanFriend(g, true));
  uint32_t gone = AddGroup(bannedGone, "ban-gone", {me});
  ASSERT_FALSE(UpdateGroupBanFriend(gone, true));
  ASSERT_FALSE(DeleteGroupSoft(gone));
  uint32_t managed = AddGroup(bannedMgr, "ban-managed", {me});
  ASSERT_FALSE(UpdateGroupBanFriend(managed, true));
  ASSERT_FALSE(SetGroupMemberManager(managed, me, true).err);

  struct Case {
    std::string text;
    uint32_t uid;
  };
  // An expected uid of 0 means that nobody is found. The rows with a leading plus or space show
  // that such text is neither trimmed nor read as a number.
  const Case cases[] = {
      {"ann", ann},
      {"Ann", ann},
      {std::to_string(ann), ann},  // the uid (lower) beats the account
      {std::to_string(numeric), numeric},
      {"Same", twin1},
      {"me", 0},
      {"Me", 0},
      {std::to_string(me), 0},
      {"banned", 0},      // shares a ban group
      {"bgone", 0},       // ... even a dissolved one
      {"bmgr", 0},        // ... even one the searcher manages
      {"0", 0},
      {"+" + std::to_string(ann), 0},
      {" " + std::to_string(ann), 0},
      {"nobody", 0},
  };
  for (const auto& k : cases) {
    FriendSearchResult r = SearchFriend(me, k.text);
    EXPECT_EQ(r.uid, k.uid) << "'" << k.text << "'";
    if (k.uid == 0) {
      EXPECT_EQ(r.name, "");
    }
  }
  EXPECT_EQ(SearchFriend(me, "ann").name, "Ann");
  (void)twin2;
  // The request rule is narrower: dissolved groups and managers do not block.
  EXPECT_FALSE(IsBlockedByGroupBanFriend(me, banned));  // me owns that group
  EXPECT_FALSE(IsBlockedByGroupBanFriend(me, bannedGone));
  // The searcher is a manager of this group, and a single member who is not plain is enough to
  // lift the block.
  EXPECT_FALSE(IsBlockedByGroupBanFriend(me, bannedMgr));
}

TEST_P(DirectoryMarketTest, BanFriendRule) {
  uint32_t owner = AddUser("o"), p1 = AddUser("p1"), p2 = AddUser("p2"), mgr = AddUser("mgr");
  uint32_t g = AddGroup(owner, "g", {p1, p2, mgr});
  ASSERT_FALSE(SetGroupMemberManager(g, mgr, true).err);
  struct Case {
    uint32_t a, b;
    bool blocked;
  };
  // Checked before the ban is set, so the later true answers are known to come from the flag and
  // not from the shared group.
  EXPECT_FALSE(IsBlockedByGroupBanFriend(p1, p2));
  ASSERT_FALSE(UpdateGroupBanFriend(g, true));
  // The plain pair is blocked in either order; an owner or manager on one side, the same user
  // twice, or uid 0 is not.
  const Case cases[] = {
      {p1, p2, true}, {p2, p1, true}, {owner, p1, false}, {p1, owner, false}, {mgr, p1, false},
      {p1, p1, false}, {0, p1, false},
  };
  for (const auto& k : cases) EXPECT_EQ(IsBlockedByGroupBanFriend(k.a, k.b), k.blocked) << k.a << "/" << k.b;
  // Dissolving keeps the ban flag's group row but marks it deleted, which the rule excludes.
  ASSERT_FALSE(DeleteGroupSoft(g));
  EXPECT_FALSE(IsBlockedByGroupBanFriend(p1, p2));
}

TEST_P(DirectoryMarketTest, FriendRowsAndRequests) {
  uint32_t a = AddUser("a", "A"), b = AddUser("b", "B");
  ASSERT_FALSE(AddFriendNode(a, b));
  // Repeating the call, and then adding the pair from the other side, must still leave two rows,
  // one per direction.
  ASSERT_FALSE(AddFriendNode(a, b));
  ASSERT_FALSE(AddFriendRelation(b, a));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_friend"), 2);
  ASSERT_FALSE(DelFriendNode(a, b));
  EXPECT_FALSE(IsFriend(a, b));
  EXPECT_TRUE(IsFriend(b, a));
  EXPECT_EQ(GetFriendPureList(b).value_or(std::vector<uint32_t>{}), std::vector<uint32_t>{a});

  auto first = AddFriendEvent(a, b, "call me A", "hi");
  ASSERT_TRUE(first) << first.error().Text();
  // The same pair asks again: the old request is replaced, so one row remains, with a new iid and
  // the new texts.
  auto second = AddFriendEvent(a, b, "A again", "hello");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  auto row = h_->QueryRow("SELECT iid, raccount, rname, rmessage FROM vorn_event");
  ASSERT_TRUE(row);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_event"), 1);
  EXPECT_EQ(row->U64(size_t{0}), *second);
  EXPECT_EQ(row->Text(size_t{1}), "a");
  EXPECT_EQ(row->Text(size_t{2}), "A again");
  EXPECT_EQ(row->Text(size_t{3}), "hello");
  // No user 4242 exists, yet the request is stored, with an empty account.
  ASSERT_TRUE(AddFriendEvent(4242, b, "?", "?"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_event WHERE raccount = ''"), 1);
  ASSERT_FALSE(DelFriendEvent(a, b));
  // The row left over is the one from 4242; the delete matches requester and asked user together.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_event"), 1);

  // No schema creates vorn_mem_state: everybody reads as unconnected.
  EXPECT_EQ(GetUserState(a), 7);
}

TEST_P(DirectoryMarketTest, AutomaticFriendsAndProfileTargets) {
  uint32_t a = AddUser("a"), me = AddUser("me"), nine = AddUser("nine"), twelve = AddUser("twelve");
  LoadConfig(fmt::format("[register]\nauto_friend = true\nauto_friends = {0}, {1} ,x,0,{2},,4294967296,{0}\n", a, nine,
                         me));
  // Dropped from the list are x, the empty entry, 0, the new user's own uid and 4294967296, one
  // more than 32 bits can hold. The blanks around the second entry do no harm, and the repeated a
  // stays in the result.
  auto made = AutoAddFriendsForNewUser(me);
  EXPECT_EQ(made, (std::vector<uint32_t>{a, nine, a}));
  // The pair key keeps one row per direction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_friend"), 4);
  // a is made a friend twice but its version rises only once, from 1 to 2; the new user's own
  // version stays at 1.
  EXPECT_EQ(GetUserDataVersion(a), 2);
  EXPECT_EQ(GetUserDataVersion(nine), 2);
  EXPECT_EQ(GetUserDataVersion(me), 1);

  LoadConfig(fmt::format("[register]\nauto_friend = false\nauto_friends = {}\n", a));
  // With auto_friend off, the configured list has no effect.
  EXPECT_TRUE(AutoAddFriendsForNewUser(twelve).empty());

  // Friends first, then the peers of live groups; no repeats, no self.
  AddGroup(twelve, "g", {me, nine});
  // nine is both a friend and a group peer but appears once, in its place as a friend; twelve
  // comes in through the group alone.
  EXPECT_EQ(GetProfileSyncTargets(me), (std::vector<uint32_t>{a, nine, twelve}));
}

KV_DIRECTORY_ENGINES(DirectoryMarketTest);

}  // namespace
}  // namespace db
