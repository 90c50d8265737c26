/*
 * Checks the SQL texts that the database helpers build for each engine, and what those helpers do
 * against real databases. The first tests run with no handle installed, so they cover text
 * building, refusals and value conversion without a server. The live tests take a fresh database
 * per engine, create a table from a definition, act through the helpers and read the result back
 * with plain queries. Both groups depend on the process-wide handle: the helpers find their
 * connection through it, so each fixture has to put it in the state its tests expect.
 */
#include "server/db/db_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/sql/sql_test_env.h"
#include "server/comm/comm_log.h"
#include "server/db/db_init.h"
#include "server/db/db_tables.h"
#include "server/db/db_test_env.h"

namespace db {
namespace {

namespace sql = platform::sql;

// Statement texts per engine, and operations that refuse before any statement.
class NoHandle : public ::testing::Test {
 protected:
  // The handle is shared by the whole process, so it is cleared before each test here. A helper
  // that reached for the database would then find none.
  void SetUp() override { SetDatabaseHandle(nullptr); }
};

TEST_F(NoHandle, GoldenTextPerEngine) {
  // upsert1 has one conflict column and two updated ones, upsert3 has three conflict columns and
  // one updated. SQL Server expects an empty suffix for both, which leaves BuildUpsertSQL with a
  // plain INSERT there.
  struct Case {
    Engine engine;
    std::string fromUnix, toUnix, upsert1, upsert3, upsertSQL;
  };
  std::vector<Case> cases = {
      {Engine::MySQL, "FROM_UNIXTIME(?)", "UNIX_TIMESTAMP(send_time)",
       " ON DUPLICATE KEY UPDATE devtoken = VALUES(devtoken), devtype = VALUES(devtype)",
       " ON DUPLICATE KEY UPDATE mute_rule = VALUES(mute_rule)",
       "INSERT INTO vorn_device (devtoken, devtype, uid) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE devtoken = "
       "VALUES(devtoken), devtype = VALUES(devtype)"},
      {Engine::SQLite, "datetime(?, 'unixepoch')", "strftime('%s', send_time)",
       " ON CONFLICT(uid) DO UPDATE SET devtoken = excluded.devtoken, devtype = excluded.devtype",
       " ON CONFLICT(uid, flag_type, flag_id) DO UPDATE SET mute_rule = excluded.mute_rule",
       "INSERT INTO vorn_device (devtoken, devtype, uid) VALUES (?, ?, ?) ON CONFLICT(uid) DO UPDATE SET devtoken = "
       "excluded.devtoken, devtype = excluded.devtype"},
      {Engine::SQLServer, "DATEADD(SECOND, ?, '1970-01-01')", "DATEDIFF_BIG(SECOND, '1970-01-01', send_time)", "", "",
       "INSERT INTO vorn_device (devtoken, devtype, uid) VALUES (?, ?, ?)"},
      {Engine::Postgres, "to_timestamp(?)", "CAST(FLOOR(EXTRACT(EPOCH FROM send_time)) AS BIGINT)",
       " ON CONFLICT(uid) DO UPDATE SET devtoken = excluded.devtoken, devtype = excluded.devtype",
       " ON CONFLICT(uid, flag_type, flag_id) DO UPDATE SET mute_rule = excluded.mute_rule",
       "INSERT INTO vorn_device (devtoken, devtype, uid) VALUES (?, ?, ?) ON CONFLICT(uid) DO UPDATE SET devtoken = "
       "excluded.devtoken, devtype = excluded.devtype"},
  };
  // uid is written first here but comes last in the expected statements. The column order must
  // therefore not follow this list, and the bound values have to follow the order in the text.
  ValueMap device{{"uid", 7}, {"devtoken", "tok"}, {"devtype", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(sql::EngineName(c.engine));
    EXPECT_EQ(GetFromUnixTimeExpr(c.engine, "?"), c.fromUnix);
    EXPECT_EQ(GetUnixTimestampExpr(c.engine, "send_time"), c.toUnix);
    EXPECT_EQ(GetUpsertSuffix(c.engine, "uid", {"devtoken", "devtype"}), c.upsert1);
    EXPECT_EQ(GetUpsertSuffixMultiCol(c.engine, {"uid", "flag_type", "flag_id"}, {"mute_rule"}), c.upsert3);
    EXPECT_EQ(BuildUpsertSQL(c.engine, "vorn_device", device, {"uid"}, {"devtoken", "devtype"}), c.upsertSQL);
  }
}

TEST_F(NoHandle, IndexCreationPerEngine) {
  // MySQL and SQL Server have no IF NOT EXISTS for CREATE INDEX, so their text fails when the
  // index is already there. A caller has to allow for that.
  std::vector<std::pair<Engine, std::string>> cases = {
      {Engine::MySQL, "CREATE INDEX idx_vorn_msg_group_50001_send_uid ON vorn_msg_group_50001(send_uid)"},
      {Engine::SQLServer, "CREATE INDEX idx_vorn_msg_group_50001_send_uid ON vorn_msg_group_50001(send_uid)"},
      {Engine::SQLite, "CREATE INDEX IF NOT EXISTS idx_vorn_msg_group_50001_send_uid ON vorn_msg_group_50001(send_uid)"},
      {Engine::Postgres,
       "CREATE INDEX IF NOT EXISTS idx_vorn_msg_group_50001_send_uid ON vorn_msg_group_50001(send_uid)"},
  };
  for (const auto& [e, want] : cases)
    EXPECT_EQ(CreateIndexIfNotExistsSQL(e, "vorn_msg_group_50001", "idx_vorn_msg_group_50001_send_uid", "send_uid"),
              want);
}

TEST_F(NoHandle, MergeLayoutForSQLServer) {
  ValueMap v{{"uid", 7}, {"devtoken", "tok"}};
  // The two parameters are bound in the order of the SOURCE columns, devtoken before uid. The key
  // column uid is matched on and inserted but never updated, and SQL Server requires the closing
  // semicolon after MERGE.
  EXPECT_EQ(BuildMergeSQL("vorn_device", v, {"uid"}, {"devtoken"}),
            "\n\t\tMERGE INTO vorn_device AS TARGET"
            "\n\t\tUSING (SELECT ? AS devtoken, ? AS uid) AS SOURCE"
            "\n\t\tON TARGET.[uid] = SOURCE.[uid]"
            "\n\t\tWHEN MATCHED THEN"
            "\n\t\t\tUPDATE SET TARGET.[devtoken] = SOURCE.[devtoken]"
            "\n\t\tWHEN NOT MATCHED THEN"
            "\n\t\t\tINSERT ([devtoken], [uid]) VALUES (SOURCE.[devtoken], SOURCE.[uid]);");
  // With a key of several columns every part must be joined by AND. Dropping one would match rows
  // that belong to another flag of the same user.
  EXPECT_NE(BuildMergeSQL("vorn_mute", {{"uid", 1}, {"flag_type", 0}, {"flag_id", 2}, {"mute_rule", 1}},
                          {"uid", "flag_type", "flag_id"}, {"mute_rule"})
                .find("ON TARGET.[uid] = SOURCE.[uid] AND TARGET.[flag_type] = SOURCE.[flag_type] AND "
                      "TARGET.[flag_id] = SOURCE.[flag_id]"),
            std::string::npos);
}

TEST_F(NoHandle, SQLServerRefusesTheRecordForms) {
  sql::TableDef def;
  def.name = "vorn_device";
  // The definition has a name and no columns, which is enough because the engine is refused first.
  // These builders return a result that is false when it holds an error.
  auto upsert = BuildInsertOrUpdateSQL(Engine::SQLServer, def, {"uid"}, {"uid"}, {"uid"});
  ASSERT_FALSE(upsert);
  EXPECT_EQ(upsert.error().Text(), "InsertOrUpdate 不支持 SQL Server，请使用 ExecuteUpsert");
  auto ignore = BuildInsertIgnoreForm(Engine::SQLServer, {"uid"});
  ASSERT_FALSE(ignore);
  EXPECT_EQ(ignore.error().Text(), "BatchInsertIgnore 不支持 SQL Server，请逐条使用 ExecuteInsertIgnore");
}

TEST_F(NoHandle, UpsertRefusesIdentifiersOutsideTheDefinitions) {
  // With no handle installed, getting the identifier message shows that names are checked before a
  // connection is needed. Table and column names cannot be bound as parameters, so this check is
  // what keeps foreign text out of the statement.
  EXPECT_EQ(ExecuteUpsert("vorn_device; DROP TABLE x", {{"uid", 1}}, {"uid"}, {"uid"}).Text(),
            "非法的标识符: vorn_device; DROP TABLE x");
  EXPECT_EQ(ExecuteUpsert("vorn_device", {{"uid", 1}, {"uid) --", 2}}, {"uid"}, {"uid"}).Text(),
            "非法的标识符: uid) --");
  // "nope" is well formed and is still refused, so a name has to be a known one and not merely
  // free of special characters.
  EXPECT_EQ(ExecuteUpsert("vorn_device", {{"uid", 1}}, {"uid"}, {"nope"}).Text(), "非法的标识符: nope");
  EXPECT_FALSE(CheckDBConnection());
}

TEST(Values, InClauseAndNumbersFromRows) {
  auto [text, values] = buildInClause({5, 6, 7});
  EXPECT_EQ(text, "(?, ?, ?)");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[2].AsU64(), 7u);
  // An empty list gives "()", which MySQL and PostgreSQL reject after IN, so callers have to deal
  // with an empty list before building the query.
  EXPECT_EQ(buildInClause({}).first, "()");

  struct Case {
    Value v;
    uint32_t u32;
    uint64_t u64;
  };
  // Text is read as leading digits after optional space, so " 42abc" gives 42, while negative text
  // gives 0. Text too large for 32 bits also gives 0 instead of wrapping: 4294967296 is 2^32 and
  // survives only as 64 bits. A stored integer does wrap, so -1 becomes the largest value of
  // either width. Doubles lose their fraction, 3.9 giving 3.
  std::vector<Case> cases = {
      {Value(" 42abc"), 42, 42},
      {Value("-5"), 0, 0},
      {Value("4294967296"), 0, 4294967296ull},
      {Value("abc"), 0, 0},
      {Value(""), 0, 0},
      {Value(9223372036854775808.0), 0, 9223372036854775808ull},
      {Value(3.9), 3, 3},
      {Value(int64_t(-1)), 4294967295u, 18446744073709551615ull},
      {Value(uint64_t(70000)), 70000, 70000},
      {Value(nullptr), 0, 0},
  };
  for (const auto& c : cases) {
    ValueMap row{{"n", c.v}};
    EXPECT_EQ(GetUint32FromMap(row, "n"), c.u32);
    EXPECT_EQ(GetUint64FromMap(row, "n"), c.u64);
    // A missing column reads as 0, just like a null one, so callers cannot tell these apart from a
    // stored zero.
    EXPECT_EQ(GetUint64FromMap(row, "missing"), 0u);
  }
}

// ---- live engines ----

// A fresh database per test on every engine available, installed as the handle.
class LiveHelper : public testenv::FreshDB {
 protected:
  void Create(const sql::TableDef& def) {
    auto lease = Conn();
    // EnsureTable returns an error object, so false means success. A failed ASSERT leaves only
    // this helper, and the test that called it goes on.
    ASSERT_FALSE(sql::EnsureTable(lease, def));
  }

  // A small table with a generated key and a unique uid.
  static sql::TableDef Members() {
    sql::TableDef d;
    d.name = "t_helper";
    d.columns = {{.name = "id", .kind = sql::ColKind::U64},
                 {.name = "uid", .kind = sql::ColKind::U64, .notNull = true},
                 {.name = "name", .kind = sql::ColKind::Text, .length = 64, .defaultValue = Value("")},
                 {.name = "note", .kind = sql::ColKind::Text, .length = 64, .defaultValue = Value("")}};
    d.key = {sql::KeyShape::AutoIncrement, {"id"}};
    // The unique index is what lets the engines detect a conflict on uid. Without it an ON
    // CONFLICT(uid) clause is an error, and MySQL would insert a second row.
    d.indexes = {{"idx_helper_uid", {"uid"}, true}};
    return d;
  }
};

TEST_P(LiveHelper, ExecuteUpsertInsertsThenUpdates) {
  const sql::TableDef* device = FindTableDef("vorn_device");
  ASSERT_NE(device, nullptr);
  Create(*device);
  ASSERT_FALSE(ExecuteUpsert("vorn_device", {{"uid", 7}, {"devtoken", "a"}, {"devtype", 1}}, {"uid"},
                             {"devtoken", "devtype"}));
  // The same uid again, now with both kinds of quote and a question mark in the value. It must
  // come back unchanged, which holds only if it is bound and its "?" is not counted as a parameter
  // marker.
  ASSERT_FALSE(ExecuteUpsert("vorn_device", {{"uid", 7}, {"devtoken", "b'\"?"}, {"devtype", 2}}, {"uid"},
                             {"devtoken", "devtype"}));
  auto rows = h_->Query("SELECT devtoken, devtype FROM vorn_device WHERE uid = ?", {7});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), "b'\"?");
  EXPECT_EQ((*rows)[0].I64(1), 2);
}

TEST_P(LiveHelper, InsertOrUpdateAndBatchInsertIgnore) {
  sql::TableDef d = Members();
  Create(d);
  auto first = h_->InsertId(d.name, {"uid", "name", "note"}, {5, "a", "kept"}, "id");
  ASSERT_TRUE(first);
  // The record leaves out note, and that shows how each engine resolves the conflict: a replaced
  // row loses the old note, an updated row keeps it.
  ASSERT_FALSE(InsertOrUpdate(d, {{"uid", 5}, {"name", "b"}}, {"uid"}, {"name"}));
  auto row = h_->QueryRow("SELECT id, name, note FROM " + d.name + " WHERE uid = ?", {5});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text("name"), "b");
  if (GetParam().engine == sql::Engine::SQLite) {
    // OR REPLACE swaps the whole row: a new key, other columns from the new record.
    EXPECT_NE(row->U64("id"), *first);
    EXPECT_EQ(row->Text("note"), "");
  } else {
    EXPECT_EQ(row->U64("id"), *first);
    EXPECT_EQ(row->Text("note"), "kept");
  }

  // uid 5 exists already, so its record is skipped without an error and without stopping the two
  // after it. Three rows remain, and the first still has the name "b".
  ASSERT_FALSE(BatchInsertIgnore(d, {{{"uid", 5}, {"name", "dup"}}, {{"uid", 6}, {"name", "new"}}, {{"uid", 7}, {"name", "x"}}},
                                 {"uid"}));
  auto all = h_->Query("SELECT uid, name FROM " + d.name + " ORDER BY uid");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Text("name"), "b");
  EXPECT_EQ((*all)[1].Text("name"), "new");
}

TEST_P(LiveHelper, IdsProbesAndCounters) {
  sql::TableDef d = Members();
  Create(d);
  {
    auto lease = h_->Acquire();
    ASSERT_TRUE(lease);
    auto id = lease->InsertId(d.name, {"uid"}, {1}, "id");
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, *lease->QueryI64("SELECT MAX(id) FROM " + d.name));

    // Rows copied in with explicit ids: the counter follows them.
    ASSERT_TRUE(lease->Exec("INSERT INTO " + d.name + " (id, uid) VALUES (?, ?), (?, ?)", {40, 2, 41, 3}));
    // Explicit ids do not advance a PostgreSQL sequence, so the next generated id could collide
    // with a copied row. After the reset the counter follows the highest id, 41, and the next
    // insert gets 42.
    ASSERT_FALSE(ResetAutoIncrement(*lease, d));
    auto next = lease->InsertId(d.name, {"uid"}, {4}, "id");
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(*next, 42u);
  }
  EXPECT_TRUE(TableExists(d.name));
  EXPECT_FALSE(TableExists(d.name + "_no"));
  EXPECT_TRUE(ColumnExists(d.name, "uid"));
  EXPECT_FALSE(ColumnExists(d.name, "UID_no"));
  // SQLite itself ignores case in column names, but this probe compares them exactly.
  if (GetParam().engine == sql::Engine::SQLite) EXPECT_FALSE(ColumnExists(d.name, "UID"));

  std::string ix = "idx_helper_name";
  EXPECT_FALSE(IndexExists(d.name, ix));
  createIndexIfNotExists(d.name, ix, "name, uid");
  // The second call must leave the index in place, also on engines whose statement has no IF NOT
  // EXISTS.
  createIndexIfNotExists(d.name, ix, "name, uid");
  EXPECT_TRUE(IndexExists(d.name, ix));
  EXPECT_TRUE(CheckDBConnection());
  // CloseDB closes the pool but leaves the handle installed, so the check below must fail on a
  // closed handle, not on a null one.
  CloseDB();
  EXPECT_FALSE(CheckDBConnection());
}

// Reads what the process logger wrote meanwhile.
std::string CaptureLog(const std::string& dir, const std::function<void()>& fn) {
  std::string path = dir + "/log.txt";
  // Truncating matters because one test captures twice into the same path, and the second text
  // must not contain the first.
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  comm::SetLogFdForTest(fd);
  fn();
  // The logger has to let go of the descriptor before it is closed, or later entries would go to a
  // closed or reused number.
  comm::SetLogFdForTest(-1);
  ::close(fd);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(LiveHelper, EnsureDatabaseCreatesAMissingDatabaseOnce) {
  if (GetParam().engine == sql::Engine::SQLite) GTEST_SKIP() << "SQLite creates its file on open";
  bool mysql = GetParam().engine == sql::Engine::MySQL;
  config::DBParams p;
  p.type = mysql ? "mysql" : "postgresql";
  p.engine = GetParam().engine;
  p.host = params_.host;
  p.port = params_.port;
  p.user = params_.user;
  p.password = params_.password;
  // The process id keeps parallel runs apart. With id 123 on PostgreSQL the name is
  // kv_ens_123_a"b, which has to be quoted as "kv_ens_123_a""b".
  p.name = "kv_ens_" + std::to_string(getpid()) + (mysql ? "_a`b" : "_a\"b");  // the quote must be doubled
  std::string log = CaptureLog(dir_, [&] {
    ensureDatabaseWith(p);
    ensureDatabaseWith(p);  // exists now: nothing changes
  });
  EXPECT_EQ(log, "");
  // ensureDatabaseWith discards the result of its CREATE statement, so an empty log does not prove
  // the database exists. Opening it by name does.
  auto open = sql::Handle::Open(ConnParamsFrom(p), {.silent = true});
  ASSERT_TRUE(open) << open.error().Text();
  (*open)->Close();
  // PostgreSQL refuses to drop a database that still has connections, so the handle opened above
  // is closed first and the drop runs through the test's own handle.
  auto drop = h_->Exec("DROP DATABASE " + sql::QuoteIdent(p.name, GetParam().engine));
  EXPECT_TRUE(drop) << drop.error().Text();

  // A server that refuses the maintenance connection: one line, no exit.
  p.password += "-wrong";
  log = CaptureLog(dir_, [&] { ensureDatabaseWith(p); });
  EXPECT_NE(log.find("[DB] 无法连接数据库服务器以创建数据库: "), std::string::npos) << log;
  // The password must not reach the log, even as part of the server's error text.
  EXPECT_EQ(log.find(p.password), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Each live test runs once for every engine that AllEngines returns, with the engine as its
// parameter.
INSTANTIATE_TEST_SUITE_P(Engines, LiveHelper, ::testing::ValuesIn(sql::testenv::AllEngines()),
                         testenv::EngineCaseName);

}  // namespace
}  // namespace db
