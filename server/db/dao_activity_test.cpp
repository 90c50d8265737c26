/*
 * Checks the activity times against real databases: recording and flushing, retry of failed
 * chunks, the background writer with its final stamp, and the one-off backfill. Most tests call
 * the internal steps directly, with intervals of an hour so that the background tasks do not
 * interfere. The pending maps, timings and running state are process-wide, so the fixture sets
 * them up and resets them around each test.
 */
#include "server/db/dao_activity.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/comm/safego.h"
#include "server/db/db_schema.h"
#include "server/db/db_tables.h"
#include "server/db/db_test_env.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using platform::sql::Engine;

class ActivityTest : public testenv::FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema();
    SetActivityTimingsForTest({.flushEvery = 1h, .markEvery = 1h, .backfillDelay = 1h});
  }
  // Shutdown is signalled before the stop and the wait, so background tasks can end within the 5
  // s. The database goes last because StopUserActivity still flushes into it, and the reset lets
  // the next test start the writer again.
  void TearDown() override {
    comm::Shutdown();
    StopUserActivity();
    EXPECT_TRUE(comm::WaitForShutdown(5s));
    comm::ResetShutdownForTest();
    ResetUserActivityForTest();
    SetActivityTimingsForTest({});
    FreshDB::TearDown();
  }
  // Users 1000 .. 1000+n-1.
  void AddUsers(int n) {
    std::vector<User> users(n);
    for (int i = 0; i < n; ++i) users[i].Account = "u" + std::to_string(i);
    auto c = Conn();
    ASSERT_FALSE(CreateBatch(c, users));
  }
  int64_t Column(const char* col, uint32_t uid) {
    return Count(fmt::format("SELECT {} FROM vorn_user WHERE uid = {}", col, uid));
  }
  static int64_t Now() { return DateTime::Now().sec; }
};

TEST_P(ActivityTest, EventsAreWrittenForwardOnly) {
  AddUsers(3);
  RecordUserOnline(1000);
  RecordUserOnline(1000);
  RecordUserMessage(1001);
  RecordUserOnline(0);
  // Two events for user 1000 share one entry and uid 0 is dropped, which leaves a size of 1.
  EXPECT_EQ(PendingOnlineForTest().size(), 1u);
  int64_t before = Now();
  flushUserActivity();
  EXPECT_GE(Column("lastonline", 1000), before);
  EXPECT_GE(Column("lastmsg", 1001), before);
  EXPECT_EQ(Column("lastmsg", 1000), 0);
  EXPECT_TRUE(PendingOnlineForTest().empty());

  // A stored time later than the event is kept; this is no failure.
  Exec("UPDATE vorn_user SET lastonline = ? WHERE uid = 1000", {Now() + 1000});
  RecordUserOnline(1000);
  flushUserActivity();
  EXPECT_EQ(Column("lastonline", 1000), Now() + 1000);
  // The update matched no row, and this must not be taken for a failure, or the entry would be
  // retried forever.
  EXPECT_TRUE(PendingOnlineForTest().empty());
}

// Failures are injected with an SQLite trigger.
using ActivityFaultTest = ActivityTest;

// The trigger rejects a single user, 1700, yet the transaction covers 500, so all of 1500-1999
// must stay unwritten. That gives 1200 - 500 = 700 rows after the first flush.
TEST_P(ActivityFaultTest, ChunksOf500AndAFailedChunkIsRetried) {
  AddUsers(1200);
  Exec("CREATE TRIGGER fail_upd BEFORE UPDATE OF lastmsg ON vorn_user WHEN NEW.uid = 1700 "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  for (uint32_t uid = 1000; uid < 2200; ++uid) RecordUserMessage(uid);
  StartLogCapture();
  flushUserActivity();
  // Users in sorted order: 1000-1499, 1500-1999 (fails), 2000-2199.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE lastmsg > 0"), 700);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE lastmsg > 0 AND uid BETWEEN 1500 AND 1999"), 0);
  auto pending = PendingMessageForTest();
  // The failed chunk is back in the map in full, including users whose own update had raised no
  // error.
  EXPECT_EQ(pending.size(), 500u);
  EXPECT_TRUE(pending.contains(1500) && pending.contains(1999));
  EXPECT_NE(Log().find("写入 lastmsg 失败（500 人，稍后重试）: "), std::string::npos) << Log();

  Exec("DROP TRIGGER fail_upd");
  // With the trigger gone, the ordinary next flush writes the remaining 500; no separate retry
  // call exists.
  flushUserActivity();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE lastmsg > 0"), 1200);
  EXPECT_TRUE(PendingMessageForTest().empty());
}

TEST_P(ActivityTest, OnlineUsersAreStampedPeriodicallyAndAtStop) {
  AddUsers(3);
  SetActivityTimingsForTest({.flushEvery = 20ms, .markEvery = 20ms, .backfillDelay = 1h});
  InitUserActivity([] { return std::vector<uint32_t>{1000}; });
  bool stamped = false;
  // Polls for up to 500 * 10 ms = 5 s and ends early once the stamp has reached the database.
  for (int i = 0; i < 500 && !stamped; ++i) {
    std::this_thread::sleep_for(10ms);
    stamped = Column("lastonline", 1000) > 0;
  }
  EXPECT_TRUE(stamped);
  EXPECT_EQ(Column("lastonline", 1001), 0);
  StopUserActivity();

  // At stop every user still online gets the stop time.
  ResetUserActivityForTest();
  SetActivityTimingsForTest({.flushEvery = 1h, .markEvery = 1h, .backfillDelay = 1h});
  InitUserActivity([] { return std::vector<uint32_t>{1001, 1002}; });
  // With both intervals at an hour, the writer cannot have marked or flushed yet, so the times
  // checked below come from the stop itself.
  StopUserActivity();
  EXPECT_GT(Column("lastonline", 1001), 0);
  EXPECT_GT(Column("lastonline", 1002), 0);
  // Events after the final flush stay in memory.
  RecordUserMessage(1000);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(PendingMessageForTest().contains(1000));
  EXPECT_EQ(Column("lastmsg", 1000), 0);
}

TEST_P(ActivityTest, BackfillFromHistoryOnce) {
  AddUsers(4);
  const int64_t t1 = 1700000000, t2 = 1700000500, t3 = 1700001000, t4 = 1700002000;
  auto c = Conn();
  auto login = [&](int64_t uid, int8_t ertype, int64_t at) {
    LoginLog l;
    l.UID = uid;
    l.IP = "::1";
    l.ErType = ertype;
    l.DTime = DateTime::FromUnix(at);
    ASSERT_TRUE(Create(c, l));
  };
  login(1000, 0, t1);
  login(1000, 0, t2);
  login(1001, 3, t4);    // a failed login does not count
  login(1002, 0, 1000);  // 1970: ignored
  MsgDataUser m;
  m.SendUID = 1000;
  m.RecvUID = 1001;
  m.Content = "x";
  m.SendTime = DateTime::FromUnix(t3);
  ASSERT_TRUE(Create(c, m));
  for (uint64_t gid : {50000, 50001}) {
    Group g;
    g.Name = "g";
    ASSERT_TRUE(Create(c, g));
    EXPECT_EQ(g.GID, gid);
  }
  // Only group 50000 has a message table.
  auto gdef = MsgDataGroup::Def().Instantiate(50000);
  // Group 50001 is left without a table, so the backfill has to skip it and report one group
  // table.
  ASSERT_FALSE(platform::sql::EnsureTable(c, gdef));
  MsgDataGroup gm;
  gm.SendUID = 1001;
  gm.Content = "y";
  gm.SendTime = DateTime::FromUnix(t4);
  // The instantiated definition directs the row to the table of group 50000.
  ASSERT_TRUE(Create(c, gm, Fill::Defaults, &gdef));
  if (engine() == Engine::SQLite) {
    // Older SQLite databases hold zone-less UTC texts.
    Exec("INSERT INTO vorn_msg_group_50000 (send_uid, content, send_time) VALUES (1003, 'z', '2024-01-02 03:04:05')");
  }

  // The backfill gives up between steps unless the lifecycle is running. The one-hour delay keeps
  // the automatic backfill asleep, so the direct call below is the one being tested.
  InitUserActivity(nullptr);  // the running state lets the backfill finish
  StartLogCapture();
  runUserActivityBackfill();
  EXPECT_EQ(Column("lastonline", 1000), t2);
  EXPECT_EQ(Column("lastonline", 1001), 0);
  EXPECT_EQ(Column("lastonline", 1002), 0);
  EXPECT_EQ(Column("lastmsg", 1000), t3);
  EXPECT_EQ(Column("lastmsg", 1001), t4);
  // User 1000 comes from the private message and 1001 from the group table; SQLite adds 1003
  // through the raw insert.
  const int msgUsers = engine() == Engine::SQLite ? 3 : 2;
  if (engine() == Engine::SQLite) {
    // 2024-01-02 03:04:05 read as UTC; a local-time reading would differ wherever the zone is not
    // UTC.
    EXPECT_EQ(Column("lastmsg", 1003), 1704164645);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_migration WHERE name = '13.3.4_user_activity_backfill' AND doneat > 0"), 1);
  EXPECT_NE(Log().find(fmt::format("[db] INFO: 最后在线 / 最后发言 历史数据补算完成：1 人 / {} 人，群表 1 个，用时 0s",
                                   msgUsers)),
            std::string::npos)
      << Log();

  // Done once: a later run changes nothing until the marker is removed.
  login(1000, 0, t4);
  // The new login at t4 is later than t2, so a second full run would show in the column. The
  // marker alone keeps it at t2.
  runUserActivityBackfill();
  EXPECT_EQ(Column("lastonline", 1000), t2);
  Exec("DELETE FROM vorn_migration");
  runUserActivityBackfill();
  EXPECT_EQ(Column("lastonline", 1000), t4);
}

// The injected trigger uses SQLite's RAISE, so this suite runs on that engine only. The alias
// gives the same fixture a second suite name, which can then have its own engine list.
INSTANTIATE_TEST_SUITE_P(SQLite, ActivityFaultTest,
                         ::testing::Values(platform::sql::testenv::EngineCase{"SQLite", Engine::SQLite}),
                         testenv::EngineCaseName);
INSTANTIATE_TEST_SUITE_P(Engines, ActivityTest, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         testenv::EngineCaseName);

}  // namespace
}  // namespace db
