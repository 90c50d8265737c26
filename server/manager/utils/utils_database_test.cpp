// The console's database tasks on real databases: a migration chain
// SQLite -> MariaDB -> PostgreSQL -> SQLite that switches the server's own
// settings and restarts on each target; restores with their safety backup,
// maintenance and restart; failures that end in exactly one "error: "
// event and leave the live database, maintenance and the password's
// secrecy as they were; the backup list and its fallbacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/archive/archive.h"
#include "platform/ini/ini.h"
#include "server/backup/backup_test_util.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/panic.h"
#include "server/comm/safego.h"
#include "server/comm/safego_test_util.h"
#include "server/config/config.h"
#include "server/db/db_init.h"
#include "server/db/db_test_env.h"
#include "server/manager/utils/utils_database.h"
#include "server/manager/utils/utils_maintenance.h"

namespace manager {
namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;
namespace sqltest = platform::sql::testenv;
namespace testutil = backup::testutil;
using sql::Engine;

// Every event of the tasks run while it lives.
class Listener {
 public:
  // The callback holds this object's address, so the destructor must unsubscribe before the
  // members go. The mutex member also forbids copying, which would leave the copy without a
  // subscription.
  Listener() {
    id_ = SubscribeProgress([this](const ProgressMessage& m) {
      std::lock_guard lock(mu_);
      events_.push_back(m);
      return true;
    });
  }
  ~Listener() { UnsubscribeProgress(id_); }
  std::vector<ProgressMessage> Take() {
    std::lock_guard lock(mu_);
    // Leaves an empty list behind, so one listener can serve several tasks in a row: the restore
    // test takes the backup's events first and then sees only those of the restore.
    return std::exchange(events_, {});
  }

 private:
  SubscriptionID id_;
  std::mutex mu_;
  std::vector<ProgressMessage> events_;
};

// section -> key -> value of the configuration file.
std::map<std::string, std::map<std::string, std::string>> IniValues(const std::string& text) {
  // Reading a missing key with [] gives an empty string and adds the key. Where absence itself is
  // the point, a test has to ask contains() instead.
  std::map<std::string, std::map<std::string, std::string>> out;
  auto doc = platform::ini::Document::Parse(text);
  EXPECT_TRUE(doc);
  if (!doc) return out;
  for (const auto& s : doc->Sections()) {
    for (const auto& e : s.entries) out[s.name][e.key] = doc->Get(s.name, e.key).value_or("");
  }
  return out;
}

std::vector<std::string> Messages(const std::vector<ProgressMessage>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Message);
  return out;
}

// The one final event of a task: exactly one "done" or "error: " and it is last.
std::string Outcome(const std::vector<ProgressMessage>& events) {
  // The count shows that there is one final event, and the return value is the last message
  // whatever it says. Only together with the caller's comparison with "done" or an error text is
  // it proved that the final event came last.
  int finals = 0;
  for (const auto& e : events) finals += e.Message == "done" || e.Message.starts_with("error: ");
  EXPECT_EQ(finals, 1) << ::testing::PrintToString(Messages(events));
  return events.empty() ? "" : events.back().Message;
}

class DatabaseTasks : public testutil::ConfiguredDB {
 protected:
  void SetUp() override {
    ConfiguredDB::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the half-made fixture is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Counts the restarts instead of doing them. Without this hook a successful restore would call
    // RestartServer two seconds later, from inside the test process.
    SetRestartAfterRestore([this] { ++restarts_; });
    // Maintenance is state of the whole process, so a test that ran before may have left it on.
    DisableMaintenance();
  }
  void TearDown() override {
    DisableMaintenance();
    // An empty function brings the default restart back; the counter lives in this object and must
    // not be called after it is gone.
    SetRestartAfterRestore({});
    for (auto& [params, name] : extraDBs_) DropDatabase(params, name);
    ConfiguredDB::TearDown();
  }

  // A new empty database on the test server of an engine (dropped at the end).
  std::optional<sql::ConnParams> NewDatabase(Engine e) {
    std::string why;
    auto p = sqltest::ParamsFor(e, dir_, &why);
    if (!p) return std::nullopt;
    // The process id keeps two test runs on the same server apart and the serial separates the
    // databases of one run, as in kvmig_4711_1 and kvmig_4711_2.
    static int serial = 0;
    const std::string name = fmt::format("kvmig_{}_{}", getpid(), ++serial);
    auto admin = sql::Handle::Open(*p, db::testenv::Silent());
    EXPECT_TRUE(admin) << admin.error().Text();
    if (!admin) return std::nullopt;
    EXPECT_TRUE((*admin)->Exec("CREATE DATABASE " + sql::QuoteIdent(name, e)));
    (*admin)->Close();
    // Stored before p->database is replaced below: the later drop must connect to the server's
    // original database, not to the one it is about to remove.
    extraDBs_.emplace_back(*p, name);
    p->database = name;
    return p;
  }
  static void DropDatabase(const sql::ConnParams& server, const std::string& name) {
    // A cleanup that cannot connect is passed over in silence, since the test's own result is
    // already known. On PostgreSQL the drop adds FORCE, because the server refuses to drop a
    // database that still has open sessions.
    auto admin = sql::Handle::Open(server, db::testenv::Silent());
    if (!admin) return;
    (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + sql::QuoteIdent(name, server.engine) +
                         (server.engine == Engine::Postgres ? " WITH (FORCE)" : ""));
    (*admin)->Close();
  }

  // What a restart does to the database: the configured one opened anew.
  void RestartOnConfiguredDatabase() {
    // The global handle is cleared before the old one is closed, so no code picks up a closed
    // handle. The new one is opened from the settings as they stand now, which is how a changed
    // configuration takes effect.
    db::SetDatabaseHandle(nullptr);
    if (h_) h_->Close();
    auto h = sql::Handle::Open(db::ConnParamsFrom(config::GetDBParams()), db::testenv::Silent());
    ASSERT_TRUE(h) << h.error().Text();
    h_ = *h;
    db::SetDatabaseHandle(h_);
  }

  std::vector<std::pair<sql::ConnParams, std::string>> extraDBs_;
  std::atomic<int> restarts_{0};
};

// The type is given apart from the parameters because one engine has several accepted spellings;
// the tests use both "postgres" and "postgresql".
MigrateDBConfig TargetOf(const sql::ConnParams& p, std::string type) {
  return {std::move(type), p.host, p.port, p.user, p.password, p.database};
}

// Rows of every table but vorn_msg_sync, which a migration seeds.
testutil::Dump WithoutSync(testutil::Dump d) {
  d.erase("vorn_msg_sync");
  return d;
}

// Each step migrates the database on which the previous step ended, while the expected rows come
// from the first one. A value lost or altered by one engine therefore still shows after the later
// steps.
TEST_P(DatabaseTasks, MigrationChainSwitchesTheServerToEachTarget) {
  auto mysql = NewDatabase(Engine::MySQL);
  auto pg = NewDatabase(Engine::Postgres);
  // Asked before the fixture is built: the chain makes sense only with both servers, and without
  // them the test is skipped rather than failed.
  if (!mysql || !pg) GTEST_SKIP() << "needs the MariaDB and PostgreSQL of scripts/test-services.sh";
  testutil::Fixture f;
  testutil::Dump want;
  std::vector<std::string> syncRows;
  {
    auto c = Conn();
    f = testutil::BuildFixture(c);
    want = testutil::DumpAll(c);
    syncRows = want["vorn_msg_sync"];
  }
  struct Step {
    std::string name;
    MigrateDBConfig target;
    std::string iniType;
  };
  // The SQLite step leaves host, user and name empty because its path comes from the settings. The
  // settings must keep the type as the request spelled it, so "postgresql" is expected back and
  // not "postgres".
  const Step steps[] = {
      {"to MariaDB", TargetOf(*mysql, "mysql"), "mysql"},
      {"to PostgreSQL", TargetOf(*pg, "postgresql"), "postgresql"},
      {"to SQLite", MigrateDBConfig{"sqlite", "", 0, "", "", ""}, "sqlite"},
  };
  // Holds the server ids of the previous step. It starts empty, so the first step shows only that
  // ids exist; from the second on, each migration must have made new ones.
  std::string lastIDs;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Listener l;
    // StartMigrate frees the flag but does not claim it, so the test claims it as a route would.
    // The call runs on this thread, and the flag must be clear again when it returns.
    ASSERT_TRUE(claimTask());
    StartMigrate({step.target, true});
    EXPECT_FALSE(IsBackupRunning());
    auto events = l.Take();
    // The run also takes a safety backup and fills the target, yet the events of both have to
    // carry the phase of the migration.
    for (const auto& e : events) EXPECT_EQ(e.Phase, "migrate_db");
    ASSERT_EQ(Outcome(events), "done") << ::testing::PrintToString(Messages(events));
    auto msgs = Messages(events);
    EXPECT_EQ(msgs.front(), "正在备份当前数据库...");
    for (const char* m : {"正在连接目标数据库...", "正在向目标数据库写入数据...", "正在创建目标库表结构...",
                          "正在初始化消息同步位置...", "正在重新生成服务器标识...", "数据迁移完成", "正在更新配置文件..."}) {
      EXPECT_NE(std::find(msgs.begin(), msgs.end(), m), msgs.end()) << m;
    }
    // Maintenance stays on until the server runs on the target.
    EXPECT_TRUE(comm::IsMaintenanceMode());
    auto ini = IniValues(Ini());
    EXPECT_EQ(ini["database"]["type"], step.iniType);
    EXPECT_NE(ini["server"]["id_office"], "");
    EXPECT_NE(ini["server"]["id_office"] + ini["server"]["id_market"], lastIDs);
    lastIDs = ini["server"]["id_office"] + ini["server"]["id_market"];
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/config/kestrovasvr.ini").c_str(), &st), 0);
    // The file may now hold the target's password, so rewriting it must not open it to other
    // users.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Conn() has to reach the target from here on, so the configured database is opened anew
    // before maintenance ends and the rows are compared.
    RestartOnConfiguredDatabase();
    DisableMaintenance();
    auto c = Conn();
    // Guards against a comparison of the old database with itself: had the switch not worked, the
    // rows would match all the same.
    ASSERT_EQ(c.engine(), step.iniType == "mysql" ? Engine::MySQL
                           : step.iniType == "sqlite" ? Engine::SQLite
                                                      : Engine::Postgres);
    auto got = testutil::DumpAll(c);
    testutil::ExpectSameRows(WithoutSync(want), WithoutSync(got));
    // The archive's sync rows stay; every other user with messages gets one.
    for (const auto& row : syncRows) {
      EXPECT_NE(std::find(got["vorn_msg_sync"].begin(), got["vorn_msg_sync"].end(), row), got["vorn_msg_sync"].end())
          << row;
    }
    // Strictly more rows, so the fixture must contain users with messages but no sync row;
    // otherwise the seeding would go untested.
    EXPECT_GT(got["vorn_msg_sync"].size(), syncRows.size());

    // The next ids follow the copied ones.
    auto uid = db::CreateUser("next", "下一个", "x", "y", "", &c);
    ASSERT_TRUE(uid) << uid.error().Text();
    // The copy writes rows with their ids given, which does not by itself move every engine's
    // counter. One left behind would hand out an id already in use; the next user must get the
    // largest copied uid plus one.
    EXPECT_EQ(*uid, f.bigUID + 1);
    auto gid = db::GroupCreate(f.users[0], "下一个群", &c);
    ASSERT_TRUE(gid) << gid.error().Text();
    EXPECT_EQ(*gid, f.groups.back() + 1);
    // Taken before the insert, because the next id has to be compared with the largest one the
    // migration copied.
    const int64_t maxFile = Count("SELECT MAX(id) FROM vorn_cloud_group_file");
    ASSERT_TRUE(db::AppendCloudFile(3, f.users[0], 1, f.groups[0], 0, std::string(64, 'b'), 0, 5, "n.txt", f.users[0], &c));
    EXPECT_EQ(Count("SELECT MAX(id) FROM vorn_cloud_group_file"), maxFile + 1);
    const int64_t maxMid = Count("SELECT MAX(mid) FROM vorn_msg_data_user");
    auto mid = db::SaveUserMessageData(f.users[0], f.users[1], 500, 500, "迁移后", 1735900000, 0, &c);
    ASSERT_TRUE(mid) << mid.error().Text();
    EXPECT_EQ(static_cast<int64_t>(*mid), maxMid + 1);
    // Back to the fixture for the next step.
    Exec("DELETE FROM vorn_user WHERE uid = ?", {*uid});
    // Creating the user also wrote a row here, as creating the group did in vorn_groupuser.
    // Everything has to go again, since the next step expects f.bigUID + 1 once more.
    Exec("DELETE FROM vorn_limit WHERE uid = ?", {*uid});
    Exec("DELETE FROM vorn_groupuser WHERE gid = ?", {*gid});
    Exec("DELETE FROM vorn_group WHERE gid = ?", {*gid});
    Exec("DELETE FROM vorn_cloud_group_file WHERE id = ?", {maxFile + 1});
    Exec("DELETE FROM vorn_msg_data_user WHERE mid = ?", {*mid});
    // The sync rows seeded by this step are part of the data the next step copies, so they become
    // expected rows. The full comparison after it shows that the cleanup left nothing behind.
    want["vorn_msg_sync"] = testutil::DumpAll(c)["vorn_msg_sync"];
    testutil::ExpectSameRows(want, testutil::DumpAll(c));
  }
}

TEST_P(DatabaseTasks, MigrationWithoutConfigUpdateKeepsSettings) {
  auto pg = NewDatabase(Engine::Postgres);
  if (!pg) GTEST_SKIP() << "needs the PostgreSQL of scripts/test-services.sh";
  {
    auto c = Conn();
    testutil::BuildFixture(c);
  }
  Listener l;
  ASSERT_TRUE(claimTask());
  StartMigrate({TargetOf(*pg, "postgres"), false});
  auto events = l.Take();
  EXPECT_EQ(Outcome(events), "done");
  auto msgs = Messages(events);
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "正在更新配置文件..."), msgs.end());
  // Without the switch of settings the server goes on using its own database, so the task has no
  // reason to turn maintenance on.
  EXPECT_FALSE(comm::IsMaintenanceMode());
  auto after = IniValues(Ini());
  EXPECT_EQ(after["database"]["type"], "sqlite");
  // Absence is tested, not an empty value: the target's host must not have been written to the
  // file at all.
  EXPECT_FALSE(after["database"].contains("host"));
  EXPECT_NE(after["server"]["id_office"], "");
  EXPECT_EQ(after["server"]["id_office"].size(), 32u);
}

// Every failure: one "error: " event with the text, the live database
// unchanged, maintenance as before, the password nowhere.
TEST_P(DatabaseTasks, FailuresEndWithOneErrorAndChangeNothing) {
  testutil::Dump want;
  {
    auto c = Conn();
    testutil::BuildFixture(c);
    want = testutil::DumpAll(c);
  }
  // Started before the first case, so the final search for the password covers what each of them
  // logged.
  StartLogCapture();
  // Quotes, separators and a space have a meaning in connection strings. A password passed on
  // without proper quoting would be split and could appear in an error text.
  const std::string secret = "p' ;@= x";
  // A port where nothing listens.
  int closedPort = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and getsockname tells which. The socket
    // never listens and is closed again, so a connection to that port is refused at once instead
    // of waiting for a timeout.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    closedPort = ntohs(a.sin_port);
    ::close(fd);
  }
  // Empty when the variable is not set; the case with the wrong password is then left out and the
  // others still run.
  std::optional<sql::ConnParams> mysql = sqltest::FromEnv("KV_TEST_MYSQL", Engine::MySQL);

  struct Case {
    std::string name;
    // Stored as a function because it must run later, after the loop has set maintenance,
    // subscribed the listener and claimed the flag for this case.
    std::function<void()> run;
    std::string want;  // whole text, or its beginning when it ends in "…"
    bool maintenanceBefore = false;
  };
  // The unreachable target comes three ways. Without the settings switch maintenance is not
  // touched; with it and maintenance already on, it must stay on; with it and maintenance off, the
  // task turns it on and has to turn it off again.
  std::vector<Case> cases = {
      {"unreachable", [&] { StartMigrate({{"postgres", "127.0.0.1", closedPort, "u", secret, "db"}, false}); },
       "error: 连接目标数据库失败: …"},
      {"unreachable, maintenance on", [&] { StartMigrate({{"mysql", "127.0.0.1", closedPort, "u", secret, "db"}, true}); },
       "error: 连接目标数据库失败: …", true},
      {"unreachable, switching", [&] { StartMigrate({{"mysql", "127.0.0.1", closedPort, "u", secret, "db"}, true}); },
       "error: 连接目标数据库失败: …"},
      {"same database", [&] { StartMigrate({{"sqlite", "", 0, "", "", ""}, true}); },
       "error: 连接目标数据库失败: 目标数据库与当前数据库相同"},
      {"unknown type", [&] { StartMigrate({{"oracle", "h", 1, "u", secret, "db"}, false}); },
       "error: 连接目标数据库失败: 不支持的数据库类型: oracle"},
      {"restore of a missing archive", [&] { StartRestore(dir_ + "/backup/none.zip"); },
       "error: 备份文件不存在: " + dir_ + "/backup/none.zip"},
      {"restore of a damaged archive",
       [&] {
         std::ofstream(dir_ + "/backup/bad.zip") << "PK not really";
         StartRestore(dir_ + "/backup/bad.zip");
       },
       "error: 数据库还原失败: 从 ZIP 提取数据库失败: 打开 ZIP 文件失败 [" + dir_ + "/backup/bad.zip]: …"},
  };
  if (mysql) {
    // A real server refusing the password.
    cases.push_back({"wrong password", [&] {
                       StartMigrate({{"mysql", mysql->host, mysql->port, mysql->user, secret, mysql->database}, false});
                     },
                     "error: 连接目标数据库失败: …"});
  }
  // An output stream does not create folders, and the damaged archive is written here before any
  // code under test would make the folder.
  fs::create_directories(dir_ + "/backup");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.maintenanceBefore) {
      EnableMaintenance();
    } else {
      DisableMaintenance();
    }
    Listener l;
    ASSERT_TRUE(claimTask());
    c.run();
    EXPECT_FALSE(IsBackupRunning());
    auto events = l.Take();
    const std::string out = Outcome(events);
    if (c.want.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8, so its length is taken from the
      // string; cutting a single byte would leave a broken head that matches nothing.
      const std::string head = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(out.starts_with(head)) << out;
      // More text than the prefix is required: the reason given by the driver or the archive
      // reader must reach the user.
      EXPECT_GT(out.size(), head.size()) << out;
    } else {
      EXPECT_EQ(out, c.want);
    }
    // All events are searched, not only the last, since progress texts go to the same listeners.
    for (const auto& e : events) EXPECT_EQ(e.Message.find(secret), std::string::npos) << e.Message;
    EXPECT_EQ(comm::IsMaintenanceMode(), c.maintenanceBefore);
    EXPECT_EQ(restarts_, 0);
    auto conn = Conn();
    // Compared after each case and not once at the end, so that a changed row points to the case
    // that changed it.
    testutil::ExpectSameRows(want, testutil::DumpAll(conn));
  }
  EXPECT_EQ(Log().find(secret), std::string::npos);
  EXPECT_EQ(Ini().find(secret), std::string::npos);
}

TEST_P(DatabaseTasks, RestoreTakesSafetyBackupAndRestarts) {
  testutil::Fixture f;
  testutil::Dump want;
  {
    auto c = Conn();
    f = testutil::BuildFixture(c);
    want = testutil::DumpAll(c);
  }
  Listener l;
  ASSERT_TRUE(claimTask());
  StartBackup();
  auto backupEvents = l.Take();
  ASSERT_EQ(Outcome(backupEvents), "done");
  for (const auto& e : backupEvents) EXPECT_EQ(e.Phase, "backup_db");
  auto list = GetBackupList();
  ASSERT_TRUE(list && list->size() == 1);
  const std::string archive = BackupFilePath(list->front().Filename);

  // Makes the live data differ from the archive by one user, so the restore has something to bring
  // back and the safety backup can be told from the first one.
  Exec("DELETE FROM vorn_user WHERE uid = ?", {f.users[2]});
  // Names sort by second: the safety backup must get a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bool maintenanceDuringCopy = false;
  // The flag is overwritten by each event that names vorn_user, so it ends with the state at the
  // last of them. A second listener is needed because maintenance has to be read while the task
  // runs, not from the collected events.
  const SubscriptionID watch = SubscribeProgress([&](const ProgressMessage& m) {
    if (m.TableName == "vorn_user") maintenanceDuringCopy = comm::IsMaintenanceMode();
    return true;
  });
  ASSERT_TRUE(claimTask());
  StartRestore(archive);
  // Done before the local variable that the callback refers to can go out of scope.
  UnsubscribeProgress(watch);
  auto events = l.Take();
  for (const auto& e : events) EXPECT_EQ(e.Phase, "restore_db");
  EXPECT_EQ(Outcome(events), "done");
  auto msgs = Messages(events);
  // A message that did not come gets msgs.size(), one past the last index, so it fails wherever it
  // stands on the left of a comparison.
  const auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  // The safety backup runs after the archive was checked and before the first drop.
  EXPECT_LT(at("正在解压备份文件..."), at("正在备份当前数据库..."));
  EXPECT_LT(at("正在备份当前数据库..."), at("正在清空目标数据库..."));
  EXPECT_LT(at("数据库还原完成"), at("done"));
  EXPECT_TRUE(maintenanceDuringCopy);
  // The hook runs within StartRestore, on this thread, so the count is final here without waiting.
  EXPECT_EQ(restarts_, 1);
  auto after = GetBackupList();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  // The safety backup holds the state before the restore (one user fewer).
  EXPECT_EQ(after->front().TotalRows, list->front().TotalRows - 1);
  auto c = Conn();
  testutil::ExpectSameRows(want, testutil::DumpAll(c));
}

// Only SQLite serves as the live database of these tests; the other engines take part as targets
// that NewDatabase creates.
INSTANTIATE_TEST_SUITE_P(SQLite, DatabaseTasks, ::testing::Values(sqltest::EngineCase{"SQLite", Engine::SQLite}),
                         db::testenv::EngineCaseName);

// The list: sidecar first, then the archive's meta.json, then name and
// size; only ".zip" names (what an interrupted backup leaves is not listed),
// newest name first; none gives an empty list.
TEST(BackupList, FallbacksAndOrder) {
  const std::string dir = sqltest::TempDir();
  // The working directory belongs to the whole process. The test moves into a folder of its own,
  // so that the backup folder is made there, and goes back at the end for the tests that follow.
  const fs::path old = fs::current_path();
  fs::create_directories(dir + "/config");
  std::ofstream(dir + "/config/kestrovasvr.ini") << "";
  fs::current_path(dir);
  config::Load(dir + "/config/kestrovasvr.ini");
  // The first call finds no backup folder: it has to create one, open to the owner only, and
  // return an empty list instead of an error.
  auto empty = GetBackupList();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string folder = dir + "/backup/";
  auto zipWith = [](const std::string& path, const std::string& meta) {
    auto w = platform::archive::ZipWriter::Create(path, 0600);
    ASSERT_TRUE(w);
    // These calls return an error value that is true when something failed, so false means the
    // step went well.
    ASSERT_FALSE((*w)->Begin("meta.json", meta.size(), std::nullopt));
    ASSERT_FALSE((*w)->Write(meta));
    ASSERT_FALSE((*w)->Close());
  };
  // a: sidecar (its values win over meta.json); b: meta.json only; c: neither.
  zipWith(folder + "kestrova_backup_20250101_000000.zip", R"({"filename":"inner.zip","total_rows":1})");
  // The two sources disagree on purpose: the archive says one row, the sidecar seven, so a listed
  // 7 proves which was read. The size of 1 is wrong as well and must give way to the size on disk.
  std::ofstream(folder + "kestrova_backup_20250101_000000.meta.json")
      << R"({"filename":"kestrova_backup_20250101_000000.zip","file_size":1,"backup_time":"2025-01-01T00:00:00Z","server_ver":"1","source_db":"mysql","run_mode":0,"table_count":40,"total_rows":7})";
  zipWith(folder + "kestrova_backup_20250102_000000.zip",
          R"({"filename":"x","file_size":0,"backup_time":"t","server_ver":"v","source_db":"postgres","run_mode":1,"table_count":3,"total_rows":9})");
  // Its name fits but it has neither sidecar nor readable metadata, so it must still appear, with
  // name and size alone.
  std::ofstream(folder + "hand.zip") << "not a zip at all";
  // From here on nothing may be listed: two names with other endings, one whose ending is in
  // capitals, and a folder that merely looks like an archive by name.
  std::ofstream(folder + "kestrova_backup_20250103_000000.zip.part") << "partial";
  std::ofstream(folder + "kestrova_backup_20250103_000000.db") << "partial";
  std::ofstream(folder + "UPPER.ZIP") << "x";
  fs::create_directories(folder + "dir.zip");

  auto list = GetBackupList();
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.Filename);
  // Has to be fatal, because the checks below index the list.
  ASSERT_EQ(list->size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(list->at(0).Filename, "kestrova_backup_20250102_000000.zip");
  EXPECT_EQ(list->at(0).SourceDB, "postgres");
  EXPECT_EQ(list->at(0).TotalRows, 9);
  EXPECT_EQ(list->at(0).FileSize, static_cast<int64_t>(fs::file_size(folder + "kestrova_backup_20250102_000000.zip")));
  EXPECT_EQ(list->at(1).Filename, "kestrova_backup_20250101_000000.zip");
  EXPECT_EQ(list->at(1).TotalRows, 7);
  EXPECT_EQ(list->at(1).SourceDB, "mysql");
  EXPECT_EQ(list->at(1).FileSize, static_cast<int64_t>(fs::file_size(folder + "kestrova_backup_20250101_000000.zip")));
  // Plain text order puts it last, since "h" sorts before "k" and the list runs downwards.
  EXPECT_EQ(list->at(2).Filename, "hand.zip");
  // The text written above is 16 bytes long, so the size can only come from the file itself.
  EXPECT_EQ(list->at(2).FileSize, 16);
  EXPECT_EQ(list->at(2).SourceDB, "");

  // Deleting takes the sidecar along; a missing name succeeds.
  EXPECT_FALSE(DeleteBackupFile("kestrova_backup_20250101_000000.zip"));
  EXPECT_FALSE(fs::exists(folder + "kestrova_backup_20250101_000000.meta.json"));
  EXPECT_FALSE(DeleteBackupFile("never.zip"));

  // The process leaves the folder before it is deleted, and the settings loaded from it are
  // dropped too.
  fs::current_path(old);
  config::ResetForTest();
  fs::remove_all(dir);
}

TEST(BackupNames, ValidNamesAndTargets) {
  struct {
    std::string name;
    bool ok;
  } names[] = {{"kestrova_backup_20250102_150405.zip", true}, {"a.zip", true}, {"", false}, {"..", false},
               {"backup..zip", false}, {"a/b.zip", false}, {"/etc/passwd", false}, {"a\\b.zip", false},
               {"X.ZIP", true}, {"x.db.gz", true}};
  for (const auto& n : names) EXPECT_EQ(validBackupName(n.name), n.ok) << n.name;

  struct {
    MigrateDBConfig c;
    bool ok;
  } targets[] = {{{"mysql", "h", 3306, "u", "' ; @ = ", "db"}, true},
                 {{"mysql", "h", 3306, "u", "a\nb", "db"}, false},
                 {{"mysql", "h\t", 3306, "u", "p", "db"}, false},
                 {{"postgres", "h", 5432, "u", "p", "d:b"}, false},
                 {{"postgres", "h", 5432, "u\x7f", "p", "db"}, false}};
  // Punctuation in a password is allowed; a line break, a tab, the byte 0x7f or a colon in the
  // database name is not. The first row holds the former, the other four one of the latter each.
  for (const auto& t : targets) EXPECT_EQ(ValidMigrateDBConfig(t.c), t.ok) << t.c.Password;

  // The key is written "Config" here and "config" below, and both must reach the same field: the
  // decoder does not mind case in keys.
  auto req = DecodeMigrateRequest(
      R"({"Config":{"type":"mysql","host":"h","port":3306,"user":"u","password":"p","name":"n"},"update_config":true})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Config.DBName, "n");
  EXPECT_EQ(req->Config.Port, 3306);
  EXPECT_TRUE(req->UpdateConfig);
  // Strict about types: a port given as text is refused and not converted, as are a list in place
  // of a record and an empty body.
  EXPECT_FALSE(DecodeMigrateRequest(R"({"config":{"port":"3306"}})"));
  EXPECT_FALSE(DecodeMigrateRequest(R"({"config":[]})"));
  EXPECT_FALSE(DecodeMigrateRequest(""));
}

// A task body that throws is a fault of that task only: it leaves one panic
// record, the process goes on, and the flag is free for the next task.
TEST(DatabaseTaskLaunch, AThrowingTaskLeavesAPanicRecordAndFreesTheFlag) {
  kvtest::TempDir crash;
  // The thrown errors leave crash records, which go to a temporary folder; the empty path at the
  // end undoes this.
  comm::SetCrashDirForTest(crash.Path());
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("disk gone"); }, "disk gone"},
      {"foreign type", [] { throw 7; }, "unknown exception"},
  };
  // The second body throws a plain int, which carries no text to record, so a fixed message stands
  // in. It also shows that catching only std::exception would not be enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = comm::GetPanicRecords().size();
    ASSERT_TRUE(LaunchTask(c.body));
    // LaunchTask returns while the body runs on its own thread, so the flag is polled, for ten
    // seconds at most.
    EXPECT_TRUE(kvtest::WaitUntil([] { return !IsBackupRunning(); }, std::chrono::seconds(10)));
    auto records = comm::GetPanicRecords();
    // Compared with the count taken before, because records of earlier cases remain in the
    // process; the newest stands at the front.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.front().Module, "DatabaseTask");
    EXPECT_EQ(records.front().Message, c.message);
  }
  // The next task claims the flag and runs.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(LaunchTask([&] { ran = true; }));
  // Waits for the flag as well as for ran: the closure refers to a local variable, so the task
  // must be over before the test returns.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ran && !IsBackupRunning(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(comm::WaitForShutdown(std::chrono::seconds(10)));
  comm::SetCrashDirForTest({});
}

}  // namespace
}  // namespace manager

namespace manager {
namespace {

// The connection test of an SQLite target names the file the server would
// use and creates nothing; on an SQLite server it is the live file, refused.
TEST(MigrationTargets, SQLiteTestTouchesNoFile) {
  const std::string dir = sqltest::TempDir();
  const fs::path old = fs::current_path();
  fs::create_directories(dir + "/config");
  fs::current_path(dir);
  // The first two cases differ in run_mode, which picks the office or the market file. Neither
  // names a file in its settings, so the default names are expected.
  struct {
    std::string ini, want;
    bool ok;
  } cases[] = {
      {"[database]\ntype = mysql\nhost = db.example\n", "SQLite (文件: " + dir + "/imdata/kestrova_office.db)", true},
      {"[runtime]\nrun_mode = 1\n[database]\ntype = postgres\n", "SQLite (文件: " + dir + "/imdata/kestrova_market.db)",
       true},
      {"[database]\ntype = sqlite\n", "目标数据库与当前数据库相同", false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir + "/config/kestrovasvr.ini") << c.ini;
    // Loaded anew for each case, since both the live engine and the target path are read from the
    // settings at the time of the call.
    config::Load(dir + "/config/kestrovasvr.ini");
    auto v = TestDBConnection({"sqlite", "", 0, "", "", ""});
    EXPECT_EQ(v.has_value(), c.ok);
    EXPECT_EQ(v ? *v : v.error().Text(), c.want);
    // Not even the folder may exist, which shows that the test stopped short of openTargetDB's
    // preparations.
    EXPECT_FALSE(fs::exists(dir + "/imdata"));
  }
  fs::current_path(old);
  config::ResetForTest();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace manager
