/*
 * Checks a user's device row and recent-contact text on each engine case the suite is instantiated
 * with. Each test walks through one history, so its later expectations rest on earlier writes, and
 * it branches on engine() where the stored result differs. Rows for a second user show that a
 * change stays with its own uid.
 */
#include "server/db/dao_device.h"

#include <gtest/gtest.h>

#include "server/db/dao_recent.h"
#include "server/db/msgstore_test_env.h"

namespace db {
namespace {

using platform::sql::Engine;
using testenv::MsgStoreDB;

class MsgStoreDevice : public MsgStoreDB {
 protected:
  // Reads the whole row so a test can look at columns that PushParameter lacks, such as did and
  // appname. A failed read is reported with EXPECT, because ASSERT can't be used in a function
  // that returns a value, and an empty row is handed back.
  platform::sql::Row Device(uint32_t uid) {
    auto r = h_->QueryRow("SELECT * FROM vorn_device WHERE uid = ?", {uid});
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(platform::sql::Row());
  }
};

TEST_P(MsgStoreDevice, OneRowPerUserHoldingTheLatestToken) {
  auto none = GetUserPushParameter(1001);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(comm::ErrorKind::NotFound));

  ASSERT_FALSE(UpdateAppToken(1001, "T1", 6));
  {
    auto p = GetUserPushParameter(1001);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->DevToken, "T1");
    EXPECT_EQ(p->DevType, 6);
    EXPECT_EQ(p->IOSLang, "en");  // column defaults
    EXPECT_EQ(p->PreviewTxt, 1);
    EXPECT_EQ(p->PushHost, "google");
    EXPECT_EQ(p->BadgeCnt, 0);
  }
  const uint64_t did = Device(1001).U64("did");
  // Gives two columns that UpdateAppToken doesn't set values other than their defaults, so the
  // next call shows whether the row was kept or replaced.
  Exec("UPDATE vorn_device SET appname = 'kv', badgecnt = 3 WHERE uid = 1001");
  ASSERT_FALSE(UpdateAppToken(1001, "T2", 1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_device WHERE uid = 1001"), 1);
  auto row = Device(1001);
  EXPECT_EQ(row.Text("devtoken"), "T2");
  EXPECT_EQ(row.I64("devtype"), 1);
  if (engine() == Engine::SQLite) {
    // SQLite replaces the whole row.
    EXPECT_NE(row.U64("did"), did);
    EXPECT_EQ(row.Text("appname"), "");
    EXPECT_EQ(row.I64("badgecnt"), 0);
  } else {
    EXPECT_EQ(row.U64("did"), did);
    EXPECT_EQ(row.Text("appname"), "kv");
    EXPECT_EQ(row.I64("badgecnt"), 3);
  }

  // The relay reports T1 as stale: T2, registered meanwhile, stays.
  struct Case {
    const char* clear;
    const char* want;
  };
  // The cases run in order on one row: stale T1 and the empty token both leave T2, then T2 itself
  // clears it.
  for (const Case& c : {Case{"T1", "T2"}, Case{"", "T2"}, Case{"T2", ""}}) {
    ASSERT_FALSE(ClearUserPushToken(1001, c.clear));
    EXPECT_EQ(GetUserPushParameter(1001).value().DevToken, c.want) << c.clear;
  }

  ASSERT_FALSE(UpdateAppToken(1002, "U1", 7));
  ASSERT_FALSE(DeleteAppDevice(1001));
  EXPECT_FALSE(GetUserPushParameter(1001));
  EXPECT_EQ(GetUserPushParameter(1002).value().DevToken, "U1");
}

TEST_P(MsgStoreDevice, RecentContactsAreOneTextPerUser) {
  // The fallback "?" tells a failed read from the empty text that a user without a row gets.
  EXPECT_EQ(DownloadRecentContacts(1001).value_or("?"), "");
  ASSERT_FALSE(UploadRecentContacts(1001, R"([{"id":1}])", 1'700'000'000));
  ASSERT_FALSE(UploadRecentContacts(1001, R"([{"id":2}])", 1'700'000'100));
  ASSERT_FALSE(UploadRecentContacts(1002, "[]", 1'700'000'200));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_recent WHERE uid = 1001"), 1);
  EXPECT_EQ(DownloadRecentContacts(1001).value_or("?"), R"([{"id":2}])");
  auto row = h_->QueryRow("SELECT lasttime FROM vorn_recent WHERE uid = 1001");
  ASSERT_TRUE(row);
  // Kept as UTC: MySQL holds the UTC wall clock, which reads back as local time.
  if (engine() != Engine::MySQL) EXPECT_EQ(row->UnixTime(size_t{0}), 1'700'000'100);
  if (engine() == Engine::SQLite) EXPECT_TRUE(row->Text(size_t{0}).ends_with("+00:00")) << row->Text(size_t{0});

  // Time 0 removes the list, whatever the text.
  ASSERT_FALSE(UploadRecentContacts(1001, R"([{"id":3}])", 0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_recent WHERE uid = 1001"), 0);
  EXPECT_EQ(DownloadRecentContacts(1001).value_or("?"), "");
  EXPECT_EQ(DownloadRecentContacts(1002).value_or("?"), "[]");
}

INSTANTIATE_TEST_SUITE_P(Engines, MsgStoreDevice, testenv::AllEngineCases(), testenv::EngineCaseName);

}  // namespace
}  // namespace db
