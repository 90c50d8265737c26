#include "server/db/db_init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/db/dao_message_group.h"
#include "server/db/dao_operlog.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {
namespace {

namespace fs = std::filesystem;

// Names the tree of the test that started a death test to the process that
// runs the death test again.
constexpr const char* kOuterTreeEnv = "KV_TEST_DATA_TREE";

// A data tree in a temporary folder with the given configuration, made the
// working directory (the base folder of the tree).
class DataTree : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // A death test runs the test again in a new process that ends without
    // TearDown: its tree goes inside the tree of the test that started it,
    // which that test removes.
    if (const char* outer = std::getenv(kOuterTreeEnv); outer != nullptr && *outer != '\0') {
      dir_ = fs::path(outer) / ("death-" + std::to_string(getpid()));
    } else {
      std::string tmpl = (fs::temp_directory_path() / "kvdbinit.XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      ::setenv(kOuterTreeEnv, tmpl.c_str(), 1);
      owner_ = true;
    }
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "imdata");
    fs::current_path(dir_);
  }
  void TearDown() override {
    CloseDB();
    SetDatabaseHandle(nullptr);
    config::ResetForTest();
    fs::current_path(old_);
    if (owner_) {
      ::unsetenv(kOuterTreeEnv);
      fs::remove_all(dir_);
    }
  }
  void Configure(const std::string& ini) {
    std::ofstream(dir_ / "config" / "kestrovasvr.ini") << ini;
    config::Load("config/kestrovasvr.ini");
  }

  fs::path old_, dir_;
  bool owner_ = false;
};

TEST_F(DataTree, DefaultsOpenAPrivateSQLiteFile) {
  Configure("[server]\n");
  OpenDatabase();
  ASSERT_NE(DatabaseHandle(), nullptr);
  EXPECT_EQ(DatabaseHandle()->engine(), platform::sql::Engine::SQLite);
  struct stat st {};
  ASSERT_EQ(::stat("imdata/kestrova_office.db", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(CheckDBConnection());
  CloseDB();
  EXPECT_NE(DatabaseHandle(), nullptr);  // kept, but closed
  EXPECT_FALSE(CheckDBConnection());
  EXPECT_FALSE(DatabaseHandle()->Exec("SELECT 1"));
}

TEST_F(DataTree, PoolLimitsBelowOneTakeTheDefaults) {
  struct Case {
    std::string open, idle;
    int wantOpen, wantIdle;
  };
  std::vector<Case> cases = {{"0", "0", 100, 10}, {"-5", "3", 100, 3}, {"20", "-1", 20, 10}};
  for (const auto& c : cases) {
    Configure("[database]\nmax_open_conns = " + c.open + "\nmax_idle_conns = " + c.idle + "\n");
    auto l = PoolLimitsFromConfig();
    EXPECT_EQ(l.maxOpen, c.wantOpen) << c.open;
    EXPECT_EQ(l.maxIdle, c.wantIdle) << c.idle;
    EXPECT_EQ(l.maxLife, std::chrono::hours(1));
    EXPECT_EQ(l.maxIdleTime, std::chrono::minutes(30));
    config::ResetForTest();
  }
}

TEST_F(DataTree, FatalSettingsEndTheProcess) {
  struct Case {
    std::string ini, message;
  };
  std::vector<Case> cases = {
      {"[database]\ntype = Postgres\n", "不支持的数据库类型: Postgres"},
      {"[database]\ndb_office = kv:office\n", "数据库名称无效: kv:office"},
      // Nothing listens on port 1: the maintenance connection is logged, the open is fatal.
      {"[database]\ntype = postgres\nhost = 127.0.0.1\nport = 1\nuser = u\npassword = pw-never-shown\n",
       "无法连接数据库服务器以创建数据库: "},
      {"[database]\ntype = postgres\nhost = 127.0.0.1\nport = 1\nuser = u\npassword = pw-never-shown\n",
       "数据库连接失败 [postgres]: "},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          Configure(c.ini);
          OpenDatabase();
          std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        ::testing::AllOf(::testing::HasSubstr(c.message), ::testing::Not(::testing::HasSubstr("pw-never-shown"))))
        << c.ini;
  }
}

// ---- InitDB: schema, migrations and first ids ----

TEST_F(DataTree, RunModesAndFirstIdsOfTheDefaultSQLiteDatabase) {
  struct Case {
    std::string ini;
    const char* present;
    const char* absent;
  };
  for (const auto& c : {Case{"[server]\n", "vorn_dept", "vorn_friend"},
                        // run_mode 2: the office database name, the market tables
                        Case{"[runtime]\nrun_mode = 2\n", "vorn_friend", "vorn_dept"}}) {
    fs::remove_all(dir_ / "imdata");
    fs::create_directories(dir_ / "imdata");
    Configure(c.ini);
    InitDB();
    ASSERT_TRUE(fs::exists("imdata/kestrova_office.db")) << c.ini;
    auto lease = DatabaseHandle()->Acquire();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(platform::sql::TableExists(*lease, c.present)) << c.ini;
    EXPECT_FALSE(platform::sql::TableExists(*lease, c.absent)) << c.ini;
    User u;
    u.Account = "first";
    Group g;
    g.Name = "first";
    EXPECT_EQ(Create(*lease, u).value_or(0), 1000u);
    EXPECT_EQ(Create(*lease, g).value_or(0), 50000u);
    CloseDB();
    SetDatabaseHandle(nullptr);
    config::ResetForTest();
  }
}

// A group's tables are made on SQLite's kept table-making connection. A
// pooled connection that read the schema before they existed stores, marks
// and reads the group's messages; what either connection writes the other
// reads; and operation records, written through the table maker, reach
// pooled readers.
TEST_F(DataTree, GroupTablesMadeByTheTableMakerServeEveryConnection) {
  Configure("[server]\n");
  InitDB();
  ASSERT_NE(TableMakerHandle(), nullptr);
  auto lease = DatabaseHandle()->Acquire();
  ASSERT_TRUE(lease);
  Conn& pooled = *lease;
  Group g;
  g.Name = "late tables";
  const uint32_t gid = Create(pooled, g).value_or(0);
  ASSERT_NE(gid, 0u);
  const std::string data = GetGroupMessageTableName(gid), status = GetGroupMessageStatusTableName(gid);
  EXPECT_FALSE(platform::sql::TableExists(pooled, data));

  ASSERT_FALSE(PrepareGroupDataTable(gid));
  EXPECT_TRUE(platform::sql::TableExists(pooled, data));
  EXPECT_TRUE(platform::sql::TableExists(pooled, status));
  EXPECT_TRUE(platform::sql::IndexExists(pooled, data, "idx_" + data + "_send_uid"));
  auto first = SaveGroupMessageData(gid, 1000, "from the pool", "", 1700000000, 0, &pooled);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, 1u);
  ASSERT_FALSE(UpdateGroupMessageStatus({*first}, gid, 1001, 4, &pooled));

  comm::Error inMaker = OnGroupTableMaker([&](Conn& maker) -> comm::Error {
    EXPECT_EQ(GetGroupMaxMID(gid, &maker).value_or(0), 1u);
    EXPECT_EQ(*maker.QueryI64("SELECT status FROM " + status + " WHERE mid = 1 AND recv_uid = 1001"), 4);
    auto second = SaveGroupMessageData(gid, 1001, "from the maker", "", 1700000001, *first, &maker);
    EXPECT_EQ(second.value_or(0), 2u);
    return {};
  });
  ASSERT_FALSE(inMaker);
  EXPECT_EQ(GetGroupMaxMID(gid, &pooled).value_or(0), 2u);
  EXPECT_EQ(*pooled.QueryI64("SELECT ref_mid FROM " + data + " WHERE mid = 2"), 1);

  InitOperLog();
  auto rec = std::make_unique<OperLog>();
  rec->LogType = oplog::kTypeGroup;
  rec->Action = oplog::kGroupCreate;
  rec->TargetID = gid;
  AsyncOperLog(std::move(rec));
  StopOperLog();
  ResetOperLogForTest();
  EXPECT_EQ(*pooled.QueryI64("SELECT COUNT(*) FROM vorn_operlog WHERE target_id = ?", {gid}), 1);
}

// On SQLite, stored messages are committed on the table-making connection:
// it made every group table itself, so a batch right after a new group
// never reads the whole schema again. With a few hundred groups, each batch
// after a group's creation runs on that connection (its statement count
// grows, and is read under the maker's lock, so no batch runs meanwhile),
// and every message lands in its group's table, visible to pooled readers.
TEST_F(DataTree, MessageBatchesRunOnTheTableMakerAfterEachNewGroup) {
  Configure("[server]\n");
  InitDB();
  ASSERT_NE(TableMakerHandle(), nullptr);
  const auto makerStatements = [] {
    uint64_t n = 0;
    EXPECT_FALSE(OnGroupTableMaker([&](Conn& maker) {
      n = maker.StatementCount();
      return comm::Error();
    }));
    return n;
  };
  const auto newGroup = [](int i) -> uint32_t {
    uint32_t gid = 0;
    EXPECT_FALSE(OnGroupTableMaker([&](Conn& maker) -> comm::Error {
      Group g;
      g.Name = "group " + std::to_string(i);
      gid = Create(maker, g).value_or(0);
      return gid ? PrepareGroupDataTable(gid, &maker) : comm::Error::Internal("no group");
    }));
    return gid;
  };
  std::vector<uint32_t> gids;
  for (int i = 0; i < 300; ++i) gids.push_back(newGroup(i));
  ASSERT_NE(gids.back(), 0u);

  auto lease = DatabaseHandle()->Acquire();
  ASSERT_TRUE(lease);
  for (int round = 0; round < 3; ++round) {
    const uint32_t gid = newGroup(1000 + round);
    ASSERT_NE(gid, 0u);
    const uint64_t before = makerStatements();
    auto mid = SaveGroupMessageData(gid, 1000 + round, "right after the group", "", 1700000000, 0);
    ASSERT_TRUE(mid) << mid.error().Text();
    EXPECT_EQ(*mid, 1u);
    EXPECT_GT(makerStatements(), before) << "round " << round;
    // An older group's table takes the batch on the same connection too.
    auto older = SaveGroupMessageData(gids[round * 100], 2000 + round, "to an older group", "", 1700000001, 0);
    ASSERT_TRUE(older) << older.error().Text();
    EXPECT_EQ(*older, 1u);
    EXPECT_EQ(*lease->QueryI64("SELECT send_uid FROM " + GetGroupMessageTableName(gid) + " WHERE mid = 1"),
              1000 + round);
    EXPECT_EQ(*lease->QueryI64("SELECT send_uid FROM " + GetGroupMessageTableName(gids[round * 100]) +
                               " WHERE mid = 1"),
              2000 + round);
  }
}

// Work on the table maker that stores a message (or nests) while other
// threads' sends queue for a batch, which needs the maker too: the message
// is stored on the maker at once instead of waiting for that batch, nothing
// waits forever, and every send is stored.
TEST_F(DataTree, AMessageStoredWhileHoldingTheTableMakerDoesNotWaitForABatch) {
  Configure("[server]\n");
  InitDB();
  ASSERT_NE(TableMakerHandle(), nullptr);
  std::atomic<bool> holding{false};
  std::atomic<int> stored{0};
  uint32_t gid = 0;
  std::vector<std::thread> senders;
  comm::Error err = OnGroupTableMaker([&](Conn& maker) -> comm::Error {
    Group g;
    g.Name = "made with its first message";
    gid = Create(maker, g).value_or(0);
    if (auto e = PrepareGroupDataTable(gid, &maker)) return e;
    holding = true;
    for (uint32_t t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        for (uint32_t i = 0; i < 5; ++i)
          if (SaveGroupMessageData(gid, 3000 + t, "beside the maker", "", 1700000000, 0)) ++stored;
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let their batch wait for the maker
    auto first = SaveGroupMessageData(gid, 1000, "group made", "", 1700000000, 0);
    if (!first) return first.error();
    return OnGroupTableMaker([&](Conn& nested) -> comm::Error {
      EXPECT_EQ(&nested, &maker);
      return {};
    });
  });
  for (auto& t : senders) t.join();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(holding);
  EXPECT_EQ(stored, 20);
  auto lease = DatabaseHandle()->Acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease->QueryI64("SELECT COUNT(*) FROM " + GetGroupMessageTableName(gid)), 21);
  EXPECT_EQ(*lease->QueryI64("SELECT send_uid FROM " + GetGroupMessageTableName(gid) + " WHERE mid = 1"), 1000);
}

TEST_F(DataTree, AFailingSchemaStepEndsTheProcess) {
  {
    platform::sql::ConnParams p;
    p.path = (dir_ / "imdata" / "kestrova_office.db").string();
    auto h = platform::sql::Handle::Open(p, {.silent = true});
    ASSERT_TRUE(h);
    // A view cannot take the table's indexes.
    ASSERT_TRUE((*h)->Exec("CREATE VIEW vorn_user AS SELECT 1 AS uid, '' AS account"));
    (*h)->Close();
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Configure("[server]\n");
        InitDB();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("自动建表失败: "));
}

}  // namespace
}  // namespace db
