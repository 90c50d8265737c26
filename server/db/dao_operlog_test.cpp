/*
 * Runs the log queues, writers, clean-up and lists against a real database on every engine the
 * test environment offers. The fixture gives each test a schema, an empty [log] section and short
 * periods; tests then either wait for the background writers with WaitCount or use StopOperLog as
 * a fixed point after which the counts must be exact. Retention tests insert rows with chosen ages
 * directly and call the clean-up themselves. Fault injection is a suite of its own, and the last
 * two tests need no fixture.
 */
#include "server/db/dao_operlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "server/comm/safego.h"
#include "server/config/config.h"
#include "server/db/db_schema.h"
#include "server/db/db_test_env.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using platform::sql::Engine;

// A query with the given filters set.
template <class Q, class F>
Q Query(F set) {
  Q q;
  set(q);
  return q;
}

class OperLogTest : public testenv::FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema();
    LoadConfig("");
    // The short tick makes writes show up quickly; the hour-long cleaner periods keep the
    // background clean-up from deleting rows in the middle of a test.
    SetLogTimingsForTest({.tick = 20ms, .firstClean = 1h, .checkEvery = 1h, .passPause = 1ms});
  }
  void TearDown() override {
    // The writers use the database, so they are stopped before the base class takes it down.
    testenv::StopLogWritersForTest();
    FreshDB::TearDown();
  }
  void LoadConfig(const std::string& logSection) {
    std::string path = dir_ + "/kestrovasvr.ini";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // Load reads it.
    std::ofstream(path) << "[log]\n" << logSection;
    config::Load(path);
  }
  // Waits (bounded) until the query counts `want`.
  bool WaitCount(const std::string& sql, int64_t want) {
    // At most 500 waits of 10 ms, so about 5 s plus the time of the queries.
    for (int i = 0; i < 500; ++i) {
      if (Count(sql) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // DTime is left unset here; the first test checks that stored rows have one all the same.
  static std::unique_ptr<OperLog> Oper(int16_t action, int8_t logType = 1, std::string name = "") {
    auto r = std::make_unique<OperLog>();
    r->Action = action;
    r->LogType = logType;
    r->TargetName = std::move(name);
    return r;
  }
  static std::unique_ptr<LoginLog> Login(int64_t uid, int8_t ertype = 0) {
    auto r = std::make_unique<LoginLog>();
    r->UID = uid;
    r->IP = "127.0.0.1";
    r->ErType = ertype;
    return r;
  }
  // Rows written straight to the table, `age` before now.
  void InsertLogins(int n, std::chrono::seconds age) {
    std::vector<LoginLog> rows(n);
    for (auto& r : rows) {
      r.UID = 1000;
      r.IP = "::1";
      r.DTime = DateTime::FromUnix(DateTime::Now().sec - age.count());
    }
    // Goes round the queues, so the rows are there on return and no writer has to run.
    auto c = Conn();
    // CreateBatch returns an error, so false means success; Create, used further down, is true on
    // success.
    ASSERT_FALSE(CreateBatch(c, rows));
  }
};

TEST_P(OperLogTest, RecordsFromManyThreadsAreAllWritten) {
  InitOperLog();
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t)
    producers.emplace_back([t] {
      // 8 threads * 250 = 2000 operation records; every fifth step adds a login, 8 * 50 = 400.
      // Both stay below the queue's 4096 places, so nothing may be dropped however slow the
      // writers are.
      for (int i = 0; i < 250; ++i) {
        AsyncOperLog(Oper(static_cast<int16_t>(t)));
        if (i % 5 == 0) AsyncLoginLog(Login(1000 + t));
      }
    });
  for (auto& p : producers) p.join();
  AsyncOperLog(nullptr);
  EXPECT_TRUE(WaitCount("SELECT COUNT(*) FROM vorn_operlog", 2000));
  EXPECT_TRUE(WaitCount("SELECT COUNT(*) FROM vorn_loginlog", 400));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_operlog WHERE dtime IS NULL"), 0);
  EXPECT_EQ(GetDroppedLogCount(), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST_P(OperLogTest, StopStoresWhatIsQueuedAndNothingAfter) {
  // With a tick of an hour, only a full batch of 100 or the stop can store anything.
  SetLogTimingsForTest({.tick = 1h, .firstClean = 1h, .checkEvery = 1h, .passPause = 1ms});
  // Queued before the start. At the stop the records may be spread over a stored batch, the
  // writer's unfinished batch and the queue; a total of exactly 150 shows that none is lost or
  // stored twice.
  for (int i = 0; i < 150; ++i) AsyncOperLog(Oper(1));
  InitOperLog();
  for (int i = 0; i < 30; ++i) AsyncLoginLog(Login(1000));
  StopOperLog();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_operlog"), 150);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_loginlog"), 30);
  AsyncOperLog(Oper(2));
  InitOperLog();  // acts once only
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_operlog"), 150);
}

TEST_P(OperLogTest, AFullQueueDropsAndCounts) {
  // `<=` makes 4097 records for 4096 places. No writer runs yet, so exactly one is dropped.
  for (size_t i = 0; i <= kLogQueueSize; ++i) AsyncOperLog(Oper(1));
  // The login queue is separate: this record finds room and its drop count stays 0.
  AsyncLoginLog(Login(1));
  EXPECT_EQ(GetDroppedLogCount(), std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(GetLogStats().DroppedOper, 1);
  InitOperLog();
  // Returns only when everything is stored, so the count below needs no waiting.
  StopOperLog();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_operlog"), static_cast<int64_t>(kLogQueueSize));
}

// Failures are injected with an SQLite trigger.
using OperLogFaultTest = OperLogTest;

TEST_P(OperLogFaultTest, AFailedBatchIsRetriedOnceThenDropped) {
  // ABORT makes the insert statement fail, and 666 marks the records meant to fail; others pass
  // the trigger.
  Exec("CREATE TRIGGER fail_oper BEFORE INSERT ON vorn_operlog WHEN NEW.action = 666 "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  StartLogCapture();
  InitOperLog();
  AsyncOperLog(Oper(666));
  // The "已丢弃" line comes with the second failure, one tick after the first, so both messages are
  // in the log once it appears.
  for (int i = 0; i < 500 && Log().find("已丢弃") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  std::string log = Log();
  EXPECT_NE(log.find("写入 vorn_operlog 失败（1 条，将重试一次）: "), std::string::npos) << log;
  EXPECT_NE(log.find("写入 vorn_operlog 失败（1 条，已丢弃）: "), std::string::npos) << log;
  // The writer goes on.
  AsyncOperLog(Oper(1));
  EXPECT_TRUE(WaitCount("SELECT COUNT(*) FROM vorn_operlog", 1));
  // The counter covers only records refused by a full queue, not batches lost to failed inserts.
  EXPECT_EQ(GetDroppedLogCount().first, 0);
}

TEST_P(OperLogTest, RetentionFollowsTheConfiguredDays) {
  const auto day = std::chrono::hours(24);
  struct Case {
    std::string section;
    std::vector<int> keptAges, deletedAges;  // in days, a half day added
  };
  // Each case puts rows on both sides of the limit: 3 counts as 7, so a row 6.5 days old stays and
  // one of 7.5 days goes. The half day keeps rows 12 hours from the cut-off, out of reach of a
  // clock change or a slow run. 2147483648 is one more than an int holds, and 4294967297 would
  // turn into 1 if cut to 32 bits.
  for (const auto& c : std::vector<Case>{{"login_keep_days = 3\n", {6}, {7}},   // 1..6 count as 7
                                         {"login_keep_days = 10\n", {9}, {10}},
                                         {"login_keep_days = 0\n", {400}, {}},  // off
                                         {"login_keep_days = -5\n", {400}, {}},
                                         {"login_keep_days = abc\n", {89}, {90}},  // default 90
                                         // Beyond any stored time: nothing goes, whatever the width.
                                         {"login_keep_days = 1000000\n", {400, 36500}, {}},
                                         {"login_keep_days = 2147483648\n", {400}, {}},
                                         {"login_keep_days = 4294967297\n", {400}, {}},
                                         {"login_keep_days = 9223372036854775807\n", {400}, {}},
                                         {"", {89}, {90}}}) {
    // Rows kept by the case before would spoil this one's count.
    Exec("DELETE FROM vorn_loginlog");
    LoadConfig(c.section);
    for (int d : c.keptAges) InsertLogins(1, std::chrono::duration_cast<std::chrono::seconds>(d * day + 12h));
    // Two rows here against one kept row, so removing the wrong side gives a different count.
    for (int d : c.deletedAges) InsertLogins(2, std::chrono::duration_cast<std::chrono::seconds>(d * day + 12h));
    cleanupExpiredLogs();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_loginlog"), static_cast<int64_t>(c.keptAges.size())) << c.section;
  }
  // The operation log keeps a year by default.
  auto c = Conn();
  // One day on either side of the default of 365. The last case left the [log] section empty, so
  // that default applies.
  for (int age : {364, 366}) {
    OperLog o;
    o.DTime = DateTime::FromUnix(DateTime::Now().sec - age * 86400);
    ASSERT_TRUE(Create(c, o));
  }
  cleanupExpiredLogs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_operlog"), 1);
}

TEST_P(OperLogTest, CleanupPassesOf5000) {
  // Exactly one full pass: 5000 removed equals the limit, so a second pass must run to find that
  // nothing is left. At 100 days the rows are past the default of 90.
  InsertLogins(5000, std::chrono::hours(24 * 100));
  InsertLogins(3, std::chrono::hours(1));
  StartLogCapture();
  cleanupExpiredLogs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_loginlog"), 3);
  // The pass after a full one deletes nothing and adds no second line.
  EXPECT_EQ(Occurrences(Log(), "[LogCleaner] INFO: 清理 vorn_loginlog 完成"), 1) << Log();
  // Nothing is left to remove, so this run must log nothing and the line count stays 1.
  cleanupExpiredLogs();
  EXPECT_EQ(Occurrences(Log(), "清理 vorn_loginlog 完成"), 1) << Log();

  // Kinds are matched with their case, so the capital letter makes this an unknown one.
  auto [n, err] = CleanupLogsBefore("Oper", DateTime::Now());
  EXPECT_EQ(err.Text(), "未知的日志类型: Oper");
  InsertLogins(12000, std::chrono::hours(2));
  // The cut-off lies 5400 s = 1.5 hours back: the 12,000 rows of 2 hours go in passes of 5000,
  // 5000 and 2000, and the three of 1 hour stay.
  std::tie(n, err) = CleanupLogsBefore("login", DateTime::FromUnix(DateTime::Now().sec - 5400));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 12000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_loginlog"), 3);
}

TEST_P(OperLogTest, ListsStatisticsAndNames) {
  auto c = Conn();
  for (int i = 0; i < 60; ++i) {
    LoginLog l;
    l.UID = 1000;
    l.IP = "10.0.0." + std::to_string(i);
    // Odd numbers count as failed, which gives 30 of the 60.
    l.ErType = static_cast<int8_t>(i % 2);
    // The last row inserted has the highest rid, so it must come first on page one.
    l.Account = i == 59 ? "100%_x" : "bob";
    ASSERT_TRUE(Create(c, l));
  }
  LoginLog old;
  old.UID = 1001;
  old.IP = "::1";
  // Three days old: part of the total, but outside "today" and the last 24 hours.
  old.DTime = DateTime::FromUnix(DateTime::Now().sec - 3 * 86400);
  ASSERT_TRUE(Create(c, old));

  // Both values are out of range: page 0 becomes 1 and size 500 becomes 50, while the total still
  // counts all 60.
  auto page = GetLoginLogList(Query<LoginLogQuery>([](auto& q) { q.uid = 1000u; q.page = 0; q.pageSize = 500; }));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->total, 60);
  ASSERT_EQ(page->rows.size(), 50u);
  EXPECT_GT(page->rows[0].RID, page->rows[1].RID);
  EXPECT_EQ(page->rows[0].Account, "100%_x");
  EXPECT_TRUE(page->rows[0].DTime.has_value());

  auto second = GetLoginLogList(Query<LoginLogQuery>([](auto& q) { q.uid = 1000u; q.page = 2; q.pageSize = 50; }));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows.size(), 10u);
  // The two filters contradict each other and are joined by AND, so nothing matches.
  EXPECT_EQ(GetLoginLogList(Query<LoginLogQuery>([](auto& q) { q.ertype = 0; q.failedOnly = true; }))->total, 0);
  EXPECT_EQ(GetLoginLogList(Query<LoginLogQuery>([](auto& q) { q.failedOnly = true; }))->total, 30);
  EXPECT_EQ(GetLoginLogList(Query<LoginLogQuery>([](auto& q) { q.ip = "10.0.0.5"; }))->total, 11);  // 5, 50..59
  const DateTime dayAgo = DateTime::FromUnix(DateTime::Now().sec - 86400);
  EXPECT_EQ(GetLoginLogList(Query<LoginLogQuery>([&](auto& q) { q.start = dayAgo; }))->total, 60);

  std::vector<OperLog> opers(3);
  opers[0].LogType = 1, opers[0].TargetName = "alpha group";
  opers[1].LogType = 2, opers[1].NewValue = "alpha user";
  opers[2].LogType = 2, opers[2].TargetName = "beta";
  ASSERT_FALSE(CreateBatch(c, opers));
  // The keyword's alternatives stay inside one condition.
  auto typed = GetOperLogList(Query<OperLogQuery>([](auto& q) { q.logType = 2; q.keyword = "alpha"; }));
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->total, 1);
  EXPECT_EQ(typed->rows[0].NewValue, "alpha user");

  auto s = GetLogStats();
  EXPECT_EQ(s.LoginTotal, 61);
  EXPECT_EQ(s.LoginToday, 60);
  EXPECT_EQ(s.LoginFailToday, 30);
  EXPECT_EQ(s.OperTotal, 3);
  EXPECT_EQ(s.GroupOper, 1);
  EXPECT_EQ(s.UserOper, 2);

  // The lookups below rely on the first user getting uid 1000 and the first group gid 50000.
  User u;
  u.Account = "acct";
  u.Name = "Alice";
  ASSERT_TRUE(Create(c, u));
  Group g;
  g.Name = "Team";
  ASSERT_TRUE(Create(c, g));
  EXPECT_EQ(GetUserNameForLog(1000), "Alice");
  EXPECT_EQ(GetUserAccountForLog(1000), "acct");
  EXPECT_EQ(GetGroupNameForLog(50000), "Team");
  EXPECT_EQ(GetUserNameForLog(0), "");
  // No such user: an empty name, not an error.
  EXPECT_EQ(GetUserNameForLog(4242), "");
}

// SQLite alone, because the trigger is written in its dialect; the alias gives these tests a suite
// name that can be instantiated separately.
INSTANTIATE_TEST_SUITE_P(SQLite, OperLogFaultTest,
                         ::testing::Values(platform::sql::testenv::EngineCase{"SQLite", Engine::SQLite}),
                         testenv::EngineCaseName);
INSTANTIATE_TEST_SUITE_P(Engines, OperLogTest, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         testenv::EngineCaseName);

// Pins the texts because DeletePass binds by position: the limit comes first for SQL Server and
// last for the others.
TEST(OperLogSQL, LimitedDeletePerEngine) {
  EXPECT_EQ(buildLimitedDeleteSQL(Engine::SQLServer, "vorn_operlog"),
            "DELETE FROM vorn_operlog WHERE rid IN (SELECT TOP (?) rid FROM vorn_operlog WHERE dtime < ? ORDER BY rid)");
  EXPECT_EQ(buildLimitedDeleteSQL(Engine::MySQL, "vorn_loginlog"),
            "DELETE FROM vorn_loginlog WHERE rid IN (SELECT rid FROM (SELECT rid FROM vorn_loginlog WHERE dtime < ? "
            "ORDER BY rid LIMIT ?) AS tmp)");
  for (auto e : {Engine::SQLite, Engine::Postgres})
    EXPECT_EQ(buildLimitedDeleteSQL(e, "vorn_loginlog"),
              "DELETE FROM vorn_loginlog WHERE rid IN (SELECT rid FROM vorn_loginlog WHERE dtime < ? ORDER BY rid "
              "LIMIT ?)");
}

TEST(OperLogNoDatabase, ListsAndCleanupNeedADatabase) {
  // With no handle, the lists and the manual clean-up report an error, while statistics and names
  // fall back to 0 and "".
  SetDatabaseHandle(nullptr);
  EXPECT_EQ(GetLoginLogList({}).error().Text(), "数据库未初始化");
  EXPECT_EQ(GetOperLogList({}).error().Text(), "数据库未初始化");
  EXPECT_EQ(CleanupLogsBefore("oper", DateTime::Now()).second.Text(), "数据库未初始化");
  EXPECT_EQ(GetLogStats().LoginTotal, 0);
  EXPECT_EQ(GetUserNameForLog(1000), "");
}

}  // namespace
}  // namespace db
