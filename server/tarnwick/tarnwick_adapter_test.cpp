/*
 * Runs the chat-user store against a database on each SQL engine the test environment lists. Users
 * are created through the chat's own functions and then read and edited through the store, so both
 * sides have to agree on vorn_user. Rights and login locks are changed by direct SQL on
 * vorn_limit, since the store has no method for them.
 */
#include "server/tarnwick/tarnwick_adapter.h"

#include <gtest/gtest.h>

#include "server/db/dao_login.h"
#include "server/db/dao_user.h"
#include "server/db/db_test_env.h"

namespace tarnwick {
namespace {

namespace sqltest = platform::sql::testenv;

class UserStoreTest : public db::testenv::FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so this one has
    // to stop by itself before it creates the schema.
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema(0);
  }
  // An Error tests true when it holds a failure, hence EXPECT_FALSE for success. ASSERT macros
  // cannot be used in a function that returns a value, so a failed creation is recorded and 0 is
  // returned.
  uint32_t NewUser(const std::string& account, const std::string& name, const std::string& shows) {
    auto uid = db::CreateUser(account, name, "ABCDEF0123", "s4lt00", shows);
    EXPECT_TRUE(uid) << uid.error().Text();
    if (!uid) return 0;
    EXPECT_FALSE(db::EnsureUserLimitExists(*uid));
    return *uid;
  }
  KestrovaUserStore store_;
};

TEST_P(UserStoreTest, ReadsTheChatUsers) {
  const uint32_t a = NewUser("alice", "Alice", "hi"), b = NewUser("bob", "Bob", "");
  auto u = store_.GetByAccount("alice");
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->UID, a);
  EXPECT_EQ((*u)->Name, "Alice");
  EXPECT_EQ((*u)->Shows, "hi");
  EXPECT_EQ((*u)->Password, "ABCDEF0123");
  EXPECT_EQ((*u)->Salt, "s4lt00");
  EXPECT_TRUE((*u)->JoinedAt.has_value());
  // A miss is a success without a user: the outer result is true and the inner optional is empty.
  for (auto missing : {store_.GetByAccount("nobody"), store_.GetByUID(999999)}) {
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
  }
  EXPECT_EQ(store_.CountUsers(), 2);
  EXPECT_TRUE(store_.GetAverByUIDs({}).empty());
  // Two of the three uids exist, so the map has two entries; the unknown one must not appear with
  // a 0.
  auto avers = store_.GetAverByUIDs({a, b, 424242});
  EXPECT_EQ(avers.size(), 2u);
  EXPECT_FALSE(avers.contains(424242));

  // Avatar versions count every raise; an unknown uid gives 0.
  const int64_t before = avers[a];
  EXPECT_EQ(store_.UpdateAvatarVer(a).value(), before + 1);
  EXPECT_EQ(store_.UpdateAvatarVer(424242).value(), 0);

  EXPECT_EQ(store_.AccountLoginState(a), AccountState::Allowed);
  EXPECT_EQ(store_.AccountLoginState(424242), AccountState::Missing);
  // Clearing this one flag for b is enough to turn the state from Allowed to Disabled.
  Exec("UPDATE vorn_limit SET login_login = 0 WHERE uid = ?", {b});
  EXPECT_EQ(store_.AccountLoginState(b), AccountState::Disabled);

  // The database gone: a count of 0, and the lookups report the error.
  h_->Close();
  EXPECT_EQ(store_.CountUsers(), 0);
  EXPECT_FALSE(store_.GetByUID(a));
}

TEST_P(UserStoreTest, ProfileEditsKeepWhatIsEmptyAndFollowTheNameRight) {
  const uint32_t a = NewUser("alice", "Alice", "hi");
  // Later checks count from this value, so they do not depend on which version a new user starts
  // with.
  const int64_t ver = db::GetUserDataVersion(a);
  EXPECT_FALSE(store_.UpdateProfile(a, "", ""));
  EXPECT_EQ(db::GetUserDataVersion(a), ver) << "nothing to change touches nothing";
  EXPECT_FALSE(store_.UpdateProfile(a, "Alicia", ""));
  auto u = store_.GetByUID(a).value();
  EXPECT_EQ(u->Name, "Alicia");
  EXPECT_EQ(u->Shows, "hi");
  EXPECT_EQ(db::GetUserDataVersion(a), ver + 1) << "chat clients learn of the change";

  // Without the chat's name right the name stays; the signature may change.
  Exec("UPDATE vorn_limit SET edit_name = 0 WHERE uid = ?", {a});
  // The name check comes before the UPDATE, so a refusal stops the whole edit and the new
  // signature is not written either.
  auto refused = store_.UpdateProfile(a, "Other", "new sign");
  EXPECT_TRUE(refused.Is(platform::base::ErrorKind::Invalid));
  EXPECT_EQ(store_.GetByUID(a).value()->Name, "Alicia");
  EXPECT_FALSE(store_.UpdateProfile(a, "Alicia", "new sign")) << "an unchanged name needs no right";
  EXPECT_EQ(store_.GetByUID(a).value()->Shows, "new sign");

  EXPECT_FALSE(store_.UpdatePassword(a, "hash", "salt01"));
  EXPECT_EQ(store_.GetByUID(a).value()->Salt, "salt01");
  // An unknown uid changes no row, which is not reported as an error.
  EXPECT_FALSE(store_.UpdatePassword(424242, "x", "y"));
}

// The TEST_P bodies run only through this instantiation, once for each engine.
INSTANTIATE_TEST_SUITE_P(Engines, UserStoreTest, ::testing::ValuesIn(sqltest::AllEngines()), db::testenv::EngineCaseName);

}  // namespace
}  // namespace tarnwick
