/*
 * Tests the login data functions, first VerifyPassword on fixed vectors without a database, then
 * the queries on rows that each test creates for itself. The TEST_P cases build users through
 * fixture helpers, call the functions and compare the answers or count what is left in the tables.
 * One case closes the database halfway to pin down which checks permit and which refuse when a
 * read fails. Functions that return comm::Error are wrapped in ASSERT_FALSE, because a set error
 * converts to true.
 */
#include "server/db/dao_login.h"

#include <gtest/gtest.h>

#include "server/db/dao_market.h"
#include "server/db/dao_permission.h"
#include "server/db/dao_reg_pending.h"
#include "server/db/directory_test_env.h"

namespace db {
namespace {

TEST(DirectoryPasswordTest, VerifyPasswordVectors) {
  struct Case {
    const char* password;
    const char* digest;
    const char* salt;
    bool ok;
  };
  // Most refused rows change one thing about the first, accepted row, so a failure points at the
  // rule that broke. The third row shows that an empty password is accepted when the digest fits,
  // unlike an empty digest or salt.
  const Case cases[] = {
      {"secret", "443b3a7ecadf8ff2bf73930c57b5eebe", "Ab12Cd", true},
      {"密码", "c25f49f18ee98e7b6bd6bfe9ef1a5f6a", "Ab12Cd", true},
      {"", "b6d22ea8359c790b520bad0d626a68e6", "Ab12Cd", true},
      {"secret", "447E131F099513A8BF03E8D4FC377386", "Ab12Cd", false},  // upper case
      {"secret", "cfe112b54446d076ae9f598cf7b5f272", "Ab12Cd", false},  // salt before password
      {"secret", "443b3a7ecadf8ff2bf73930c57b5eebe", "", false},        // empty salt
      {"", "", "Ab12Cd", false},                                        // empty digest
      {"secret ", "443b3a7ecadf8ff2bf73930c57b5eebe", "Ab12Cd", false}, // not trimmed
      {"secret", "448bf70a502f8185237b8370d791666", "Ab12Cd", false},   // short digest
  };
  // The password and digest are printed because the loop would otherwise not tell which row
  // failed.
  for (const auto& k : cases) EXPECT_EQ(VerifyPassword(k.password, k.digest, k.salt), k.ok) << k.password << k.digest;
}

class DirectoryLoginTest : public testenv::DirectoryDB {};

TEST_P(DirectoryLoginTest, LoginRecordAndDataVersions) {
  // Stores the digest and salt of the first vector above, so that the loaded record can be checked
  // with the password "secret".
  auto uid = CreateUser("bob", "Bob", "443b3a7ecadf8ff2bf73930c57b5eebe", "Ab12Cd", "");
  ASSERT_TRUE(uid);
  auto info = LoadUserLoginInfo("bob");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->UID, *uid);
  // Aver is read from the column aver, not from attrver, which the data version checks further
  // down use.
  EXPECT_EQ(info->Aver, 1u);
  EXPECT_EQ(info->Name, "Bob");
  EXPECT_TRUE(VerifyPassword("secret", info->Password, info->Salt));
  // An unknown account has to come back as NotFound, not as an empty record.
  EXPECT_TRUE(LoadUserLoginInfo("nobody").error().Is(comm::ErrorKind::NotFound));

  ASSERT_FALSE(UpdateUserLoginInfo(*uid, "PC-01 / Linux"));
  EXPECT_EQ(GetPcInfo(*uid).value_or(""), "PC-01 / Linux");
  auto ns = GetUserNameAndShow(*uid);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->name, "Bob");
  EXPECT_TRUE(GetUserNameAndShow(4242).error().Is(comm::ErrorKind::NotFound));

  // Data versions: raised once per listed user, negative values read as 0.
  uint32_t other = AddUser("other");
  // The connection is held in a variable so that its statement counter can be compared before and
  // after the call with an empty list.
  auto c = Conn();
  const uint64_t before = c.StatementCount();
  ASSERT_FALSE(IncrementUserDataVersion({}, &c));
  EXPECT_EQ(c.StatementCount(), before);
  // The same uid twice and one without a row: the version goes from 1 to 2, not to 3, and the
  // unknown 4242 does not make the call fail.
  ASSERT_FALSE(IncrementUserDataVersion({*uid, *uid, 4242}, &c));
  EXPECT_EQ(GetUserDataVersion(*uid), 2);
  EXPECT_EQ(GetUserDataVersion(other), 1);
  // Set by direct SQL, since IncrementUserDataVersion only ever adds 1.
  Exec("UPDATE vorn_user SET attrver = -3 WHERE uid = ?", {other});
  EXPECT_EQ(GetUserDataVersion(other), 0);
  EXPECT_EQ(GetUserDataVersion(4242), 0);

  // The oldest membership decides the department.
  AddDeptUser(*uid, 9);
  // The second membership has the smaller department number, so the expected 9 shows that the
  // order of joining decides, not the number.
  AddDeptUser(*uid, 4);
  EXPECT_EQ(GetUserDeptID(*uid), 9);
  EXPECT_EQ(GetUserDeptID(other), 0);
}

TEST_P(DirectoryLoginTest, LoginRightsAndAccountStates) {
  uint32_t noRow = AddUser("norow"), off = AddUser("off"), two = AddUser("two"), pending = AddUser("pending"),
           nameLocked = AddUser("locked");
  ASSERT_FALSE(SetUserLoginLogin(off, 0));
  ASSERT_FALSE(SetUserLoginLogin(two, 2));
  // This user gets login_login 0 and a pending registration, which lets the table show that
  // Pending wins over Disabled.
  ASSERT_FALSE(SetUserLoginLogin(pending, 0));
  ASSERT_FALSE(InsertRegPending(pending, "pending", "P"));
  ASSERT_FALSE(SaveUserLimit(nameLocked));
  // The row saved just before keeps its login right on; only these three fields move, which is why
  // this user stays Allowed but may not edit the name.
  ASSERT_FALSE(UpdateUserLimitFields(nameLocked, {{"edit_name", 0}, {"linux_pc_only", 1}, {"login_hide", 0}}));
  ASSERT_FALSE(SaveUserLimit(777));  // a rights row without a user

  struct Case {
    uint32_t uid;
    bool allowed;         // CheckUserLoginAllowed
    bool loginSwitch;     // GetUserLoginPermission().LoginLogin
    AccountState state;
    bool editName;
  };
  // For 777 the rights row alone answers GetUserLoginPermission and CanUserEditName, which do not
  // look at vorn_user; the two functions that do read it refuse.
  const Case cases[] = {
      {noRow, true, true, AccountState::Allowed, true},
      {off, false, false, AccountState::Disabled, true},
      {two, true, false, AccountState::Allowed, true},  // 2 is not 0, but not 1 either
      {pending, false, false, AccountState::Pending, true},
      {nameLocked, true, true, AccountState::Allowed, false},
      {777, false, true, AccountState::Missing, true},
  };
  for (const auto& k : cases) {
    LoginAllowed a = CheckUserLoginAllowed(k.uid);
    // A refusal or a missing rights row is an answer, not a failure, so err stays unset for every
    // case.
    EXPECT_FALSE(a.err) << k.uid;
    EXPECT_EQ(a.allowed, k.allowed) << k.uid;
    EXPECT_EQ(GetUserLoginPermission(k.uid).LoginLogin, k.loginSwitch) << k.uid;
    EXPECT_EQ(AccountLoginState(k.uid), k.state) << k.uid;
    EXPECT_EQ(CanUserEditName(k.uid), k.editName) << k.uid;
  }
  // Two switches moved away from their defaults and one left alone: a mix-up of column positions
  // would show here.
  LoginPermission p = GetUserLoginPermission(nameLocked);
  EXPECT_TRUE(p.LinuxPCOnly);
  EXPECT_FALSE(p.LoginHide);
  EXPECT_TRUE(p.LoginMultiple);
  LoginPermission d = GetUserLoginPermission(noRow);
  EXPECT_FALSE(d.LinuxPCOnly);
  EXPECT_TRUE(d.LoginFromNat && d.LoginFromApp && d.LoginHide && d.LoginMultiple);
  EXPECT_EQ(AccountStateName(AccountState::Pending), "pending");
}

TEST_P(DirectoryLoginTest, ChecksOnAClosedDatabaseGiveTheirDocumentedAnswers) {
  uint32_t a = AddUser("a"), b = AddUser("b");
  uint32_t g = AddGroup(a, "g", {b});
  // The speaking ban and the pending registration are stored before the close, so the false
  // answers below come from the failed reads, not from missing rows.
  ASSERT_FALSE(UpdateGroupBanSpeak(g, true));
  ASSERT_FALSE(InsertRegPending(b, "b", "B"));
  h_->Close();

  // No friendship was stored for a and b; true is the answer to the failed read.
  EXPECT_TRUE(IsFriend(a, b));
  EXPECT_TRUE(CanUserEditName(a));
  EXPECT_FALSE(IsRegPending(b));
  EXPECT_FALSE(IsBlockedByGroupBanFriend(a, b));
  EXPECT_FALSE(IsGroupBanSpeak(g));
  EXPECT_EQ(GetGroupMemberRole(g, a), -1);
  // The pair matters: allowed alone looks like a normal yes, and only err reveals that nothing was
  // read.
  LoginAllowed allowed = CheckUserLoginAllowed(a);
  EXPECT_TRUE(allowed.allowed);
  EXPECT_TRUE(allowed.err);
  // Sign-in refuses instead.
  EXPECT_EQ(AccountLoginState(a), AccountState::Error);
  EXPECT_EQ(GetUserState(a), 7);
  EXPECT_TRUE(GetGroupManagerUIDs(g).empty());
}

KV_DIRECTORY_ENGINES(DirectoryLoginTest);

// A fixture of its own, because the run mode is chosen by a virtual function and so holds for all
// tests of a class.
class DirectoryAccountRemovalTest : public testenv::DirectoryDB {
 protected:
  int RunMode() const override { return 1; }
};

TEST_P(DirectoryAccountRemovalTest, EachStepRemovesItsRows) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c");
  ASSERT_FALSE(AddFriendRelation(a, b));
  // b is a friend of both a and c, so removing a must leave the pair b and c untouched.
  ASSERT_FALSE(AddFriendRelation(b, c));
  ASSERT_FALSE(SaveUserLimit(a));
  Exec("INSERT INTO vorn_device (uid, devtoken, updated) VALUES (?, 't', ?)", {a, platform::sql::DateTime::Now()});
  EXPECT_EQ(GetFriendsCount(b).value_or(-1), 2);

  ASSERT_FALSE(DeleteAccount(a));
  ASSERT_FALSE(DeleteAccountLimit(a));
  ASSERT_FALSE(DeleteAccountFriendship(a));
  ASSERT_FALSE(DeleteAccountDevice(a));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE uid = ?", {a}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit WHERE uid = ?", {a}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_device WHERE uid = ?", {a}), 0);
  // Looks at both columns, since the row that b owned about a has to go as well.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_friend WHERE ouid = ? OR uid = ?", {a, a}), 0);
  // Down from 2 to 1: b's row about a is gone, the one about c remains.
  EXPECT_EQ(GetFriendsCount(b).value_or(-1), 1);
  EXPECT_EQ(GetFriendsCount(c).value_or(-1), 1);
}

KV_DIRECTORY_ENGINES(DirectoryAccountRemovalTest);

}  // namespace
}  // namespace db
