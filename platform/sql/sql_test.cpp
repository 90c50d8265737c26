#include "platform/sql/sql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/sql/schema.h"
#include "platform/sql/sql_test_env.h"
#include "platform/sql/sql_text.h"

namespace platform::sql {
namespace {

// Local time with both daylight-saving halves for every test in this file.
class BerlinTime : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};
const auto* const kTzEnv = ::testing::AddGlobalTestEnvironment(new BerlinTime);

// ---- statement text ----

TEST(BindText, RewritesPlaceholdersOutsideQuotes) {
  struct Case {
    std::string sql;
    Args args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"SELECT a FROM t WHERE b = ? AND c = ?", {1, 2}, "SELECT a FROM t WHERE b = :p1 AND c = :p2"},
      {"SELECT '?' , \"?\" , `?` , [?] FROM t WHERE x = ?", {1}, "SELECT '?' , \"?\" , `?` , [?] FROM t WHERE x = :p1"},
      {"SELECT 'it''s ?' WHERE x = ?", {1}, "SELECT 'it''s ?' WHERE x = :p1"},
      {"DELETE FROM t WHERE id IN ? AND k = ?", {Value::ListOf(std::vector<int>{7, 8, 9}), 4},
       "DELETE FROM t WHERE id IN (:p1, :p2, :p3) AND k = :p4"},
      {"SELECT 1", {}, "SELECT 1"},
  };
  for (const auto& c : cases) {
    auto r = BindText(c.sql, c.args);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].text, c.want);
  }
}

TEST(BindText, SplitsOnlySplittableLongListsIntoRunsOf500) {
  std::vector<uint64_t> ids(1201);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  auto whole = BindText("SELECT COUNT(*) FROM t WHERE id IN ?", {Value::ListOf(ids)});
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].values.size(), ids.size());
  Args args{5, Value::SplitListOf(ids)};
  auto r = BindText("UPDATE t SET v = ? WHERE id IN ?", args);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  size_t seen = 0;
  uint64_t next = 1;
  for (const auto& run : *r) {
    EXPECT_EQ(run.values.front()->AsI64(), 5);  // the scalar goes with every run
    for (size_t i = 1; i < run.values.size(); ++i) EXPECT_EQ(run.values[i]->AsU64(), next++);
    seen += run.values.size() - 1;
  }
  EXPECT_EQ(seen, ids.size());
  EXPECT_EQ((*r)[2].values.size(), 1u + 201u);
}

TEST(BindText, RefusesMismatchedOrEmptyInput) {
  std::vector<int> big(501, 1);
  std::vector<std::pair<std::string, Args>> cases = {
      {"SELECT ? , ?", {1}},
      {"SELECT ?", {1, 2}},
      {"SELECT * FROM t WHERE id IN ?", {Value::List({})}},
      {"SELECT * FROM t WHERE a IN ? AND b IN ?", {Value::SplitListOf(big), Value::SplitListOf(big)}},
  };
  for (const auto& [sql, args] : cases) {
    auto r = BindText(sql, args);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::Internal) << sql;  // the program's fault, not the input's
  }
}

TEST(Numbers, TolerantParsing) {
  struct Case {
    std::string text;
    int64_t i64;
    uint64_t u64;
  };
  std::vector<Case> cases = {
      {"42", 42, 42},          {" 42abc", 42, 42}, {"-5", -5, 0},  {"1.9", 1, 1},       {"-1.9", -1, 0},
      {"abc", 0, 0},           {"", 0, 0},         {"+7", 7, 7},   {"1735689600.75", 1735689600, 1735689600},
      {"18446744073709551615", 0, 18446744073709551615ull},   {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, 0},                 {"18446744073709551616", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseI64(c.text), c.i64) << c.text;
    EXPECT_EQ(ParseU64(c.text), c.u64) << c.text;
  }
}

// ---- date-times ----

TEST(DBTime, CanonicalTextPerEngine) {
  // 2025-01-02 15:04:05.5 CET (+01:00) and 2025-07-01 12:00:00 CEST (+02:00).
  DateTime winter{1735826645, 500'000'000, false};
  DateTime summer{1751364000, 0, false};
  DateTime fine{1735826645, 123'456'789, false};
  struct Case {
    DateTime t;
    Engine e;
    std::string want;
  };
  std::vector<Case> cases = {
      {winter, Engine::SQLite, "2025-01-02 15:04:05.5+01:00"},
      {winter, Engine::Postgres, "2025-01-02 15:04:05.5+01:00"},
      {winter, Engine::MySQL, "2025-01-02 15:04:05.500"},
      {winter, Engine::SQLServer, "2025-01-02 15:04:05.5000000 +01:00"},
      {summer, Engine::SQLite, "2025-07-01 12:00:00+02:00"},
      {summer, Engine::MySQL, "2025-07-01 12:00:00"},
      {summer, Engine::SQLServer, "2025-07-01 12:00:00 +02:00"},
      {fine, Engine::SQLite, "2025-01-02 15:04:05.123456+01:00"},
      {fine, Engine::MySQL, "2025-01-02 15:04:05.123"},
      {fine, Engine::SQLServer, "2025-01-02 15:04:05.1234567 +01:00"},
      {summer.Utc(), Engine::SQLite, "2025-07-01 10:00:00+00:00"},
      {summer.Utc(), Engine::MySQL, "2025-07-01 10:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDBTime(c.t, c.e), c.want) << EngineName(c.e);
}

TEST(DBTime, ParsesEveryStoredForm) {
  struct Case {
    std::string text;
    Engine e;
    int64_t sec;
    int32_t nsec;
  };
  std::vector<Case> cases = {
      {"2025-01-02 15:04:05.5+01:00", Engine::SQLite, 1735826645, 500'000'000},
      {"2025-01-02T14:04:05Z", Engine::SQLite, 1735826645, 0},
      {"2025-01-02 15:04:05 +0100", Engine::Postgres, 1735826645, 0},
      {"2025-01-02 15:04:05+01", Engine::Postgres, 1735826645, 0},
      {"2025-01-02 09:04:05.123456789-05:00", Engine::Postgres, 1735826645, 123'456'789},
      {"2025-01-02 15:04:05.5000000 +01:00", Engine::SQLServer, 1735826645, 500'000'000},
      // no zone: UTC on SQLite (its own functions write UTC), local elsewhere
      {"2025-01-02 14:04:05", Engine::SQLite, 1735826645, 0},
      {"2025-01-02 15:04:05.500", Engine::MySQL, 1735826645, 500'000'000},
      {"2025-07-01 12:00:00", Engine::MySQL, 1751364000, 0},
      {"2025-01-02", Engine::SQLite, 1735776000, 0},
      {"2025-01-02 14:04", Engine::SQLite, 1735826640, 0},
      {"2025-01-02T15:04+01:00", Engine::SQLite, 1735826640, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseDBTime(c.text, c.e);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->sec, c.sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
  }
  for (std::string bad : {"", "2025-13-01", "2025-01-02 25:00:00", "2025/01/02", "2025-01-02 15:4", "2025-01-02 15:04:", "x"})
    EXPECT_FALSE(ParseDBTime(bad, Engine::SQLite)) << bad;
}

TEST(DBTime, UnixSecondsOfReadValues) {
  EXPECT_EQ(DBTimeToUnix(std::nullopt), 0);
  EXPECT_EQ(DBTimeToUnix(ParseDBTime("1970-06-01 00:00:00", Engine::SQLite)), 0);
  EXPECT_EQ(DBTimeToUnix(ParseDBTime("0001-01-01 00:00:00+00:00", Engine::SQLite)), 0);
  EXPECT_EQ(DBTimeToUnix(ParseDBTime("2025-01-02 15:04:05.9+01:00", Engine::SQLite)), 1735826645);
  EXPECT_EQ(DateTime::FromUnixClamped(INT64_MAX).sec, 253402300799);
  EXPECT_EQ(FormatDBTime(DateTime::FromUnixClamped(INT64_MIN).Utc(), Engine::SQLite), "0001-01-01 00:00:00+00:00");
}

// ---- connection texts, paging, DDL ----

TEST(ConnectText, QuotesEveryValue) {
  ConnParams p;
  p.host = "db.example";
  p.port = 5432;
  p.user = "u";
  p.password = "a b'c\\d";
  p.database = "kv";
  p.engine = Engine::Postgres;
  EXPECT_EQ(ConnectString(p),
            "host='db.example' port='5432' user='u' password='a b\\'c\\\\d' dbname='kv' sslmode='disable' "
            "connect_timeout='10'");
  p.engine = Engine::MySQL;
  p.port = 3306;
  EXPECT_EQ(ConnectString(p),
            "host='db.example' port=3306 user='u' password='a b\\'c\\\\d' db='kv' charset='utf8mb4' "
            "connect_timeout=10");
  p.engine = Engine::SQLServer;
  p.port = 1433;
  p.password = "x;y}z";
  p.odbcDriver = "/lib/tds.so";
  EXPECT_EQ(ConnectString(p),
            "DRIVER=/lib/tds.so;SERVER=db.example;PORT=1433;DATABASE=kv;UID=u;PWD={x;y}}z};TDS_Version=7.4;"
            "ClientCharset=UTF-8");
}

TEST(Dialect, PagingAndTextCast) {
  struct Case {
    Engine e;
    std::string page, offsetOnly, cast;
  };
  std::vector<Case> cases = {
      {Engine::SQLite, "LIMIT 20 OFFSET 40", "LIMIT -1 OFFSET 5", "CAST(uid AS TEXT)"},
      {Engine::MySQL, "LIMIT 20 OFFSET 40", "LIMIT 18446744073709551615 OFFSET 5", "CAST(uid AS CHAR)"},
      {Engine::Postgres, "LIMIT 20 OFFSET 40", "OFFSET 5", "CAST(uid AS TEXT)"},
      {Engine::SQLServer, "OFFSET 40 ROWS FETCH NEXT 20 ROWS ONLY", "OFFSET 5 ROWS", "CAST(uid AS VARCHAR(20))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LimitOffset(c.e, 20, 40), c.page);
    EXPECT_EQ(LimitOffset(c.e, std::nullopt, 5), c.offsetOnly);
    EXPECT_EQ(CastToText(c.e, "uid"), c.cast);
  }
}

TableDef SampleDef() {
  TableDef d;
  d.name = "vorn_sample";
  d.columns = {
      {.name = "id", .kind = ColKind::U64},
      {.name = "uid", .kind = ColKind::U32, .notNull = true},
      {.name = "name", .kind = ColKind::Text, .length = 64, .defaultValue = Value("")},
      {.name = "body", .kind = ColKind::Text},
      {.name = "flag", .kind = ColKind::I8, .defaultValue = Value(1)},
      {.name = "at", .kind = ColKind::DateTime, .setOnCreate = true},
  };
  d.key = {KeyShape::AutoIncrement, {"id"}};
  d.indexes = {{"idx_sample_uid", {"uid"}, false}, {"idx_sample_name", {"name", "uid"}, true}};
  return d;
}

TEST(DDL, GoldenTextPerEngine) {
  TableDef d = SampleDef();
  struct Case {
    Engine e;
    std::string create, addColumn, index;
  };
  std::vector<Case> cases = {
      {Engine::SQLite,
       "CREATE TABLE IF NOT EXISTS \"vorn_sample\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"uid\" INTEGER NOT "
       "NULL, \"name\" TEXT DEFAULT '', \"body\" TEXT, \"flag\" INTEGER DEFAULT 1, \"at\" DATETIME)",
       "ALTER TABLE \"vorn_sample\" ADD COLUMN \"uid\" INTEGER NOT NULL DEFAULT 0",
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_sample_name\" ON \"vorn_sample\" (\"name\", \"uid\")"},
      {Engine::MySQL,
       "CREATE TABLE IF NOT EXISTS `vorn_sample` (`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, `uid` "
       "INT UNSIGNED NOT NULL, `name` VARCHAR(64) DEFAULT '', `body` LONGTEXT, `flag` TINYINT DEFAULT 1, `at` "
       "DATETIME(3)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
       "ALTER TABLE `vorn_sample` ADD COLUMN `uid` INT UNSIGNED NOT NULL DEFAULT 0",
       "CREATE UNIQUE INDEX `idx_sample_name` ON `vorn_sample` (`name`, `uid`)"},
      {Engine::Postgres,
       "CREATE TABLE IF NOT EXISTS \"vorn_sample\" (\"id\" BIGSERIAL PRIMARY KEY, \"uid\" BIGINT NOT NULL, \"name\" "
       "VARCHAR(64) DEFAULT '', \"body\" TEXT, \"flag\" SMALLINT DEFAULT 1, \"at\" TIMESTAMPTZ)",
       "ALTER TABLE \"vorn_sample\" ADD COLUMN \"uid\" BIGINT NOT NULL DEFAULT 0",
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_sample_name\" ON \"vorn_sample\" (\"name\", \"uid\")"},
      {Engine::SQLServer,
       "CREATE TABLE [vorn_sample] ([id] BIGINT IDENTITY(1,1) PRIMARY KEY, [uid] BIGINT NOT NULL, [name] "
       "NVARCHAR(64) DEFAULT '', [body] NVARCHAR(MAX), [flag] SMALLINT DEFAULT 1, [at] DATETIMEOFFSET)",
       "ALTER TABLE [vorn_sample] ADD [uid] BIGINT NOT NULL DEFAULT 0",
       "CREATE UNIQUE INDEX [idx_sample_name] ON [vorn_sample] ([name], [uid])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateTableSQL(d, c.e), c.create);
    EXPECT_EQ(AddColumnSQL(d, d.columns[1], c.e), c.addColumn);
    EXPECT_EQ(CreateIndexSQL(d, d.indexes[1], c.e), c.index);
  }
}

TEST(DDL, KeysAndPerIdTables) {
  TableDef status;
  status.nameFn = [](uint64_t gid) { return fmt::format("vorn_msg_group_{}_status", gid); };
  status.columns = {{.name = "mid", .kind = ColKind::U64},
                    {.name = "recv_uid", .kind = ColKind::U32},
                    {.name = "status", .kind = ColKind::U32, .notNull = true, .defaultValue = Value(0)}};
  status.key = {KeyShape::Composite, {"mid", "recv_uid"}};
  status.indexes = {{"idx_%s_recv_uid", {"recv_uid"}, false}};
  TableDef one = status.Instantiate(50001);
  EXPECT_EQ(one.name, "vorn_msg_group_50001_status");
  EXPECT_EQ(one.indexes[0].name, "idx_vorn_msg_group_50001_status_recv_uid");
  EXPECT_EQ(CreateTableSQL(one, Engine::Postgres, false),
            "CREATE TABLE \"vorn_msg_group_50001_status\" (\"mid\" BIGINT NOT NULL, \"recv_uid\" BIGINT NOT NULL, "
            "\"status\" BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (\"mid\", \"recv_uid\"))");
  // Indexes inside CREATE TABLE on MySQL only; the others make them apart.
  one.indexes.push_back({"uq_%s_status", {"status", "mid"}, true});
  one.indexes.back().name = "uq_vorn_msg_group_50001_status_status";
  EXPECT_EQ(CreateTableSQL(one, Engine::MySQL, true, true),
            "CREATE TABLE IF NOT EXISTS `vorn_msg_group_50001_status` (`mid` BIGINT UNSIGNED NOT NULL, `recv_uid` INT "
            "UNSIGNED NOT NULL, `status` INT UNSIGNED NOT NULL DEFAULT 0, PRIMARY KEY (`mid`, `recv_uid`), INDEX "
            "`idx_vorn_msg_group_50001_status_recv_uid` (`recv_uid`), UNIQUE INDEX "
            "`uq_vorn_msg_group_50001_status_status` (`status`, `mid`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
            "COLLATE=utf8mb4_unicode_ci");
  for (Engine e : {Engine::SQLite, Engine::Postgres, Engine::SQLServer})
    EXPECT_EQ(CreateTableSQL(one, e, true, true), CreateTableSQL(one, e, true)) << int(e);

  TableDef sync;
  sync.name = "vorn_msg_sync";
  sync.columns = {{.name = "uid", .kind = ColKind::U32}, {.name = "syncmid", .kind = ColKind::U64}};
  sync.key = {KeyShape::Supplied, {"uid"}};
  EXPECT_EQ(CreateTableSQL(sync, Engine::SQLite),
            "CREATE TABLE IF NOT EXISTS \"vorn_msg_sync\" (\"uid\" INTEGER NOT NULL PRIMARY KEY, \"syncmid\" INTEGER)");
  EXPECT_EQ(CreateTableSQL(sync, Engine::MySQL),
            "CREATE TABLE IF NOT EXISTS `vorn_msg_sync` (`uid` INT UNSIGNED NOT NULL PRIMARY KEY, `syncmid` BIGINT "
            "UNSIGNED) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  EXPECT_EQ(QuoteIdent("a]b", Engine::SQLServer), "[a]]b]");
  EXPECT_EQ(QuoteIdent("a`b", Engine::MySQL), "`a``b`");
  EXPECT_EQ(QuoteIdent("a\"b", Engine::Postgres), "\"a\"\"b\"");
}

TEST(DDL, CatalogueProbeTextPerEngine) {
  struct Case {
    Engine e;
    std::string table, column, index;
  };
  std::vector<Case> cases = {
      {Engine::MySQL,
       "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
       "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? AND "
       "column_name = ?",
       "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? AND "
       "index_name = ?"},
      {Engine::Postgres,
       "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?",
       "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = ? AND "
       "column_name = ?",
       "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ? AND indexname = ?"},
      {Engine::SQLServer, "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = ?",
       "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = ? AND COLUMN_NAME = ?",
       "SELECT COUNT(*) FROM sys.indexes WHERE object_id = OBJECT_ID(?) AND name = ?"},
      {Engine::SQLite, "SELECT COUNT(*) FROM pragma_table_info(?)", "PRAGMA table_info(\"vorn_user\")",
       "SELECT COUNT(*) FROM pragma_index_list(?) WHERE name = ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TableExistsSQL(c.e), c.table);
    EXPECT_EQ(ColumnExistsSQL(c.e, "vorn_user"), c.column);
    EXPECT_EQ(IndexExistsSQL(c.e), c.index);
  }
}

TEST(DDL, InsertReturningTheKey) {
  std::vector<std::pair<Engine, std::string>> cases = {
      {Engine::SQLite, "INSERT INTO \"vorn_user\" (\"account\", \"name\") VALUES (?, ?) RETURNING \"uid\""},
      {Engine::Postgres, "INSERT INTO \"vorn_user\" (\"account\", \"name\") VALUES (?, ?) RETURNING \"uid\""},
      {Engine::MySQL, "INSERT INTO `vorn_user` (`account`, `name`) VALUES (?, ?)"},
      {Engine::SQLServer, "INSERT INTO [vorn_user] ([account], [name]) OUTPUT INSERTED.[uid] VALUES (?, ?)"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(InsertIdSQL(e, "vorn_user", {"account", "name"}, "uid"), want);
  EXPECT_EQ(InsertIdSQL(Engine::SQLServer, "t", {}, "id"), "INSERT INTO [t] OUTPUT INSERTED.[id] DEFAULT VALUES");
  EXPECT_EQ(InsertIdSQL(Engine::MySQL, "t", {}, "id"), "INSERT INTO `t` () VALUES ()");
}

TEST(Engines, ConfiguredTypeNames) {
  EXPECT_EQ(ParseEngine("postgresql"), Engine::Postgres);
  EXPECT_EQ(ParseEngine("mssql"), Engine::SQLServer);
  for (std::string bad : {"Postgres", "SQLite", "MySQL", "", "oracle"}) EXPECT_FALSE(ParseEngine(bad)) << bad;
}

// ---- live engines ----

class LiveDB : public ::testing::TestWithParam<testenv::EngineCase> {
 protected:
  void SetUp() override {
    dir_ = testenv::TempDir();
    std::string why;
    auto p = testenv::ParamsFor(GetParam().engine, dir_, &why);
    if (!p) GTEST_SKIP() << why;
    params_ = *p;
    auto h = Handle::Open(params_);
    ASSERT_TRUE(h) << h.error().Text();
    db_ = *h;
    table_ = fmt::format("t_sql_{}_{}", getpid(), ++serial_);
  }
  void TearDown() override {
    SetLogFdForTest(-1);
    SetLogSink({});
    SetSlowThresholdForTest(std::chrono::seconds(1));
    if (db_) {
      for (const auto& t : created_) db_->Exec(DropTableSQL(t, db_->engine()));
      db_->Close();
    }
    std::filesystem::remove_all(dir_);
  }

  // A table with one column of every kind.
  TableDef Make(std::string suffix = "") {
    TableDef d;
    d.name = table_ + suffix;
    d.columns = {
        {.name = "id", .kind = ColKind::U64},         {.name = "u", .kind = ColKind::U64},
        {.name = "i", .kind = ColKind::I64},          {.name = "s", .kind = ColKind::Text, .length = 200},
        {.name = "body", .kind = ColKind::Text},      {.name = "at", .kind = ColKind::DateTime},
        {.name = "k", .kind = ColKind::I64, .defaultValue = Value(0)},
    };
    d.key = {KeyShape::AutoIncrement, {"id"}};
    d.indexes = {{"idx_" + d.name + "_k", {"k"}, true}};
    auto lease = db_->Acquire();
    EXPECT_TRUE(lease);
    EXPECT_FALSE(EnsureTable(*lease, d));
    created_.push_back(d.name);
    return d;
  }

  // Reads everything written to the access-layer log meanwhile.
  struct LogCapture {
    std::string path;
    int fd;
    explicit LogCapture(const std::string& dir) : path(dir + "/sql.log") {
      fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      SetLogFdForTest(fd);
    }
    ~LogCapture() {
      SetLogFdForTest(-1);
      ::close(fd);
    }
    std::string Text() const {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
  };

  static inline int serial_ = 0;
  std::string dir_;
  ConnParams params_;
  std::shared_ptr<Handle> db_;
  std::string table_;
  std::vector<std::string> created_;
};

TEST_P(LiveDB, ValuesRoundTrip) {
  TableDef d = Make();
  const std::string awkward = "it's \"q\" \\ : ? % 😀 中文";
  struct Case {
    Value u, i, s;
    uint64_t wantU;
    int64_t wantI;
    std::optional<std::string> wantS;
  };
  std::vector<Case> cases = {
      {Value(uint64_t(1) << 63), Value(INT64_MIN), Value(awkward), uint64_t(INT64_MAX), INT64_MIN, awkward},
      {Value(UINT64_MAX), Value(INT64_MAX), Value(""), uint64_t(INT64_MAX), INT64_MAX, std::string()},
      {Value(uint64_t(42)), Value(-1), Value(nullptr), 42, -1, std::nullopt},
  };
  int k = 0;
  for (const auto& c : cases) {
    auto id = db_->InsertId(d.name, {"u", "i", "s", "k"}, {c.u, c.i, c.s, ++k}, "id");
    ASSERT_TRUE(id) << id.error().Text();
    auto row = db_->QueryRow("SELECT u, i, s, at, body FROM " + d.name + " WHERE id = ?", {*id});
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->U64("u"), c.wantU);
    EXPECT_EQ(row->I64(1), c.wantI);
    EXPECT_EQ(row->Cell(2), c.wantS);
    EXPECT_TRUE(row->IsNull("at"));
    EXPECT_FALSE(row->Time("at"));
    EXPECT_EQ(row->UnixTime("at"), 0);
  }
  auto f = db_->QueryRow("SELECT ? + 0.25 AS x FROM " + d.name + " WHERE k = 1", {Value(1.5)});
  if (GetParam().engine != Engine::Postgres) {  // PostgreSQL cannot type an untyped select-list parameter
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_DOUBLE_EQ(f->F64("x"), 1.75);
  }
}

TEST_P(LiveDB, DateTimesRoundTripInLocalTime) {
  TableDef d = Make();
  std::vector<DateTime> times = {
      {1735826645, 500'000'000, false},  // winter, with a fraction
      {1751364000, 0, false},            // summer
      {1743297000, 250'000'000, false},  // 2025-03-30 03:10 CEST, just after the spring gap
  };
  if (GetParam().engine != Engine::MySQL) {
    // Both halves of the repeated hour: only engines that store the offset can tell them apart.
    times.push_back({1761438600, 0, false});  // 2025-10-26 02:30 CEST
    times.push_back({1761442200, 0, false});  // 2025-10-26 02:30 CET
  }
  int k = 0;
  for (const auto& t : times) {
    auto id = db_->InsertId(d.name, {"at", "k"}, {t, ++k}, "id");
    ASSERT_TRUE(id) << id.error().Text();
    auto row = db_->QueryRow("SELECT at FROM " + d.name + " WHERE id = ?", {*id});
    ASSERT_TRUE(row);
    auto back = row->Time(0);
    ASSERT_TRUE(back) << row->Text(0);
    EXPECT_EQ(back->sec, t.sec) << row->Text(0);
    int32_t wantNs = GetParam().engine == Engine::MySQL ? t.nsec / 1'000'000 * 1'000'000 : t.nsec / 1000 * 1000;
    EXPECT_EQ(back->nsec, wantNs) << row->Text(0);
  }
  // Ordered comparisons with bound values work on the stored form.
  auto n = db_->QueryI64("SELECT COUNT(*) FROM " + d.name + " WHERE at >= ?", {DateTime{1751364000, 0, false}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<int64_t>(times.size()) - 2);
}

TEST_P(LiveDB, NotFoundIsDistinctAndNeverLogged) {
  TableDef d = Make();
  LogCapture log(dir_);
  SetSlowThresholdForTest(std::chrono::hours(1));
  auto row = db_->QueryRow("SELECT id FROM " + d.name + " WHERE id = ?", {12345});
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().Kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(row.error().Text(), "record not found");
  EXPECT_EQ(log.Text(), "");

  // An error is logged once, with the placeholders and never the value.
  auto bad = db_->Exec("INSERT INTO " + d.name + "_missing (s) VALUES (?)", {"secret-value"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), base::ErrorKind::Internal);
  std::string text = log.Text();
  EXPECT_NE(text.find("SQL ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("_missing (s) VALUES (?)"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
  EXPECT_EQ(bad.error().Text().find("secret-value"), std::string::npos) << bad.error().Text();
}

TEST_P(LiveDB, SlowStatementsAreLoggedWithoutValues) {
  TableDef d = Make();
  LogCapture log(dir_);
  SetSlowThresholdForTest(std::chrono::milliseconds(0));
  SetLogSink({.timeText = [] { return std::string("2001/02/03 04:05:06"); }});  // the program's clock text
  ASSERT_TRUE(db_->Exec("UPDATE " + d.name + " SET s = ? WHERE k = ?", {"hidden-text", 7}));
  std::string text = log.Text();
  EXPECT_TRUE(text.starts_with("\r\n2001/02/03 04:05:06 SLOW SQL >= 1s [")) << text;
  EXPECT_NE(text.find("[rows:0] UPDATE " + d.name + " SET s = ? WHERE k = ?"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden-text"), std::string::npos);
}

TEST_P(LiveDB, DuplicateKeysAreRecognisedWithoutTheValue) {
  TableDef d = Make();
  // A value no table name or error code can contain by chance.
  ASSERT_TRUE(db_->InsertId(d.name, {"s", "k"}, {"first", 987654321}, "id"));
  auto dup = db_->InsertId(d.name, {"s", "k"}, {"second", 987654321}, "id");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Kind(), base::ErrorKind::Duplicate) << dup.error().Text();
  EXPECT_EQ(dup.error().Text().find("987654321"), std::string::npos) << dup.error().Text();
}

TEST_P(LiveDB, InsertIdsFromTwoThreadsStayApart) {
  TableDef d = Make();
  constexpr int kEach = 40;
  std::vector<std::vector<std::pair<uint64_t, int>>> got(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        int k = t * 1000 + n;
        auto id = db_->InsertId(d.name, {"i", "k"}, {t, k}, "id");
        if (id) got[t].push_back({*id, k});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> ids;
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(got[t].size(), size_t(kEach));
    for (auto [id, k] : got[t]) {
      ids.insert(id);
      auto row = db_->QueryRow("SELECT k FROM " + d.name + " WHERE id = ?", {id});
      ASSERT_TRUE(row);
      EXPECT_EQ(row->I64(0), k);
    }
  }
  EXPECT_EQ(ids.size(), size_t(2 * kEach));
}

TEST_P(LiveDB, TransactionsCommitAndRollBack) {
  TableDef d = Make();
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {1}));
    // ends without Commit: rolled back
  }
  auto err = db_->Transact([&](Transaction& tx) -> base::Error {
    auto r = tx.Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {2});
    if (!r) return r.error();
    return "stop";
  });
  EXPECT_EQ(err.Text(), "stop");
  err = db_->Transact([&](Transaction& tx) -> base::Error {
    auto id = tx.InsertId(d.name, {"k"}, {3}, "id");
    if (!id) return id.error();
    auto r = tx.Exec("UPDATE " + d.name + " SET s = ? WHERE id = ?", {"in tx", *id});
    return r ? base::Error() : r.error();
  });
  EXPECT_FALSE(err) << err.Text();
  auto rows = db_->Query("SELECT k, s FROM " + d.name + " ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].I64("k"), 3);
  EXPECT_EQ((*rows)[0].Text("s"), "in tx");
  // Transact on a leased connection: rolled back on error, committed
  // otherwise; inside an open transaction it joins it.
  auto insertK = [&](Conn& c, int k) -> base::Error {
    auto r = c.Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {k});
    return r ? base::Error() : r.error();
  };
  {
    auto lease = db_->Acquire();
    ASSERT_TRUE(lease);
    err = lease->Transact([&](Conn& c) -> base::Error {
      EXPECT_TRUE(c.InTransaction());
      auto r = c.Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {4});
      return r ? base::Error("stop") : r.error();
    });
    EXPECT_EQ(err.Text(), "stop");
    EXPECT_FALSE(lease->InTransaction());
    EXPECT_FALSE(lease->Transact([&](Conn& c) { return insertK(c, 5); }));
  }
  err = db_->Transact([&](Transaction& tx) -> base::Error {
    auto inner = tx.Transact([&](Conn& c) { return insertK(c, 6); });
    EXPECT_FALSE(inner) << inner.Text();
    EXPECT_TRUE(tx.InTransaction());
    return "outer fails";
  });
  EXPECT_EQ(err.Text(), "outer fails");
  EXPECT_EQ(*db_->QueryI64("SELECT COUNT(*) FROM " + d.name + " WHERE k IN (4, 5, 6)"), 1);
  EXPECT_EQ(*db_->QueryI64("SELECT COUNT(*) FROM " + d.name + " WHERE k = 5"), 1);
  // The pool took every connection back, none stuck inside a transaction.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->Commit());
  EXPECT_TRUE(tx->Commit());  // a second commit is an error, not a crash
}

// A watch hears of a write to what it watches when the write takes effect
// for other connections: at once outside a transaction, and again when the
// transaction ends, by commit or rollback (a rollback to a savepoint does
// not end it).
TEST_P(LiveDB, ChangeWatchHearsWritesWhenTheyTakeEffect) {
  TableDef d = Make();
  TableDef other = Make("_o");
  int notices = 0;
  SetChangeWatch({[&](std::string_view sql) { return sql.find(d.name + " ") != std::string_view::npos; },
                  [&] { ++notices; }});
  auto lease = db_->Acquire();
  ASSERT_TRUE(lease);
  const std::string insert = "INSERT INTO " + d.name + " (k) VALUES (1)";
  struct Step {
    std::string sql;
    int heard;  // notices so far
  };
  const std::vector<Step> steps = {
      {"SELECT COUNT(*) FROM " + d.name + " WHERE k = 0", 0},
      {"INSERT INTO " + other.name + " (k) VALUES (1)", 0},
      {insert, 1},
      {"UPDATE " + d.name + " SET k = 2 WHERE k = 1", 2},
      {"BEGIN", 2},
      {"SAVEPOINT sp", 2},
      {insert, 3},
      {"ROLLBACK TO SAVEPOINT sp", 3},
      {"RELEASE SAVEPOINT sp", 3},
      {"COMMIT", 4},
      {"BEGIN", 4},
      {"COMMIT", 4},
      {"BEGIN", 4},
      {"DELETE FROM " + d.name + " WHERE k = 2", 5},
      {"ROLLBACK", 6},
  };
  for (const Step& s : steps) {
    const bool reads = s.sql.starts_with("SELECT");
    const bool ok = reads ? lease->Query(s.sql).has_value() : lease->Exec(s.sql).has_value();
    EXPECT_TRUE(ok) << s.sql;
    EXPECT_EQ(notices, s.heard) << s.sql;
  }
  // Through the transaction helpers: the write, then the commit or rollback.
  notices = 0;
  auto insertK = [&](Conn& c, int k) { return c.Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {k}).has_value(); };
  EXPECT_FALSE(lease->Transact([&](Conn& c) { return insertK(c, 7) ? base::Error() : base::Error("no"); }));
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(db_->Transact([&](Transaction& tx) { return insertK(tx, 8) ? base::Error("undo") : base::Error("no"); })
                .Text(),
            "undo");
  EXPECT_EQ(notices, 4);
  SetChangeWatch({});
}

TEST_P(LiveDB, ConcurrentReadThenWriteTransactionsAllSucceed) {
  TableDef d = Make();
  // Each transaction reads, then writes: on SQLite a deferred BEGIN would
  // fail such writers at once with "database is locked".
  constexpr int kThreads = 4, kEach = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        auto err = db_->Transact([&](Transaction& tx) -> base::Error {
          auto top = tx.QueryI64("SELECT COALESCE(MAX(k), 0) FROM " + d.name);
          if (!top) return top.error();
          auto r = tx.Exec("INSERT INTO " + d.name + " (k, i) VALUES (?, ?)", {*top + 1, t});
          return r ? base::Error() : r.error();
        });
        if (err) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (GetParam().engine == Engine::SQLite) {
    // One writer at a time: every read-then-write saw the latest row.
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(*db_->QueryI64("SELECT MAX(k) FROM " + d.name), kThreads * kEach);
  }
  EXPECT_EQ(*db_->QueryI64("SELECT COUNT(*) FROM " + d.name), kThreads * kEach - failed);
}

TEST_P(LiveDB, BatchedInsertsUseFewStatements) {
  TableDef d = Make();
  std::vector<Args> rows;
  for (int n = 0; n < 250; ++n) rows.push_back({n, fmt::format("row {}", n)});
  auto lease = db_->Acquire();
  ASSERT_TRUE(lease);
  uint64_t before = lease->StatementCount();
  auto affected = lease->InsertRows(d.name, {"k", "s"}, rows, 100);
  ASSERT_TRUE(affected) << affected.error().Text();
  EXPECT_EQ(*affected, 250u);
  // 100, 100, then the rest: on SQLite in statements of a few fixed lengths
  // (16, 16, 16, 1, 1), which stay prepared for the next run; elsewhere in
  // one, a round trip.
  EXPECT_EQ(lease->StatementCount() - before, GetParam().engine == Engine::SQLite ? 7u : 3u);
  auto n = lease->QueryI64("SELECT COUNT(*) FROM " + d.name);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 250);
  // A conflicting batch skips the duplicates with the engine's ignore form.
  const char* verb = GetParam().engine == Engine::SQLite ? "INSERT OR IGNORE"
                     : GetParam().engine == Engine::MySQL ? "INSERT IGNORE"
                                                          : "INSERT";
  std::string tail = GetParam().engine == Engine::Postgres ? " ON CONFLICT DO NOTHING" : "";
  ASSERT_TRUE(lease->InsertRows(d.name, {"k", "s"}, {{249, "dup"}, {250, "new"}}, 100, verb, tail));
  EXPECT_EQ(*lease->QueryI64("SELECT COUNT(*) FROM " + d.name), 251);
  // Rows that fit one statement go in all or none, also when they run as
  // several (4 and 1 on SQLite): a last row that fails leaves none of the five.
  EXPECT_FALSE(lease->InsertRows(d.name, {"k", "s"}, {{300, "a"}, {301, "b"}, {302, "c"}, {303, "d"}, {0, "dup"}}, 100));
  EXPECT_FALSE(lease->InTransaction());
  EXPECT_EQ(*lease->QueryI64("SELECT COUNT(*) FROM " + d.name), 251);
}

// Each row gets the key the engine gave it, whatever the run of rows is cut
// into (64, 16, 4 and 1 per statement), and keys already issued to another
// connection in between do not shift them.
TEST_P(LiveDB, MultiRowInsertGivesEachRowItsKey) {
  TableDef d = Make();
  auto lease = db_->Acquire();
  ASSERT_TRUE(lease);
  int k = 0;
  for (size_t n : {1u, 3u, 6u, 21u, 85u, 150u}) {
    SCOPED_TRACE(n);
    std::vector<Args> rows;
    for (size_t i = 0; i < n; ++i) rows.push_back({static_cast<int64_t>(++k), fmt::format("row {}", k)});
    ASSERT_TRUE(db_->InsertId(d.name, {"k", "s"}, {-k, "between"}, "id"));  // another connection's key
    const uint64_t before = lease->StatementCount();
    auto ids = lease->InsertIds(d.name, {"k", "s"}, rows, "id");
    ASSERT_TRUE(ids) << ids.error().Text();
    ASSERT_EQ(ids->size(), n);
    if (GetParam().engine != Engine::SQLServer && n == 150u) EXPECT_LE(lease->StatementCount() - before, 8u);
    for (size_t i = 0; i < n; ++i) {
      auto row = lease->QueryRow("SELECT k, s FROM " + d.name + " WHERE id = ?", {(*ids)[i]});
      ASSERT_TRUE(row) << row.error().Text();
      EXPECT_EQ(row->I64(size_t{0}), rows[i][0].AsI64());
      EXPECT_EQ(row->Text(size_t{1}), fmt::format("row {}", rows[i][0].AsI64()));
    }
  }
  // A row the table refuses fails the insert: nothing of its statement stays.
  auto dup = lease->InsertIds(d.name, {"k", "s"}, {{Value(int64_t{9000}), "a"}, {Value(int64_t{9000}), "b"},
                                                 {Value(int64_t{9001}), "c"}, {Value(int64_t{9002}), "d"}},
                              "id");
  EXPECT_FALSE(dup);
  EXPECT_EQ(*lease->QueryI64("SELECT COUNT(*) FROM " + d.name + " WHERE k >= 9000"), 0);
}

TEST_P(LiveDB, ListParametersAndPaging) {
  TableDef d = Make();
  std::vector<Args> rows;
  for (int n = 1; n <= 1200; ++n) rows.push_back({n});
  ASSERT_TRUE(db_->InsertRows(d.name, {"k"}, rows, 500));
  std::vector<int64_t> ks;
  for (int n = 1; n <= 1200; n += 2) ks.push_back(n);  // 600 odd ones: two runs where splittable
  for (const Value& list : {Value::ListOf(ks), Value::SplitListOf(ks)}) {
    auto found = db_->Query("SELECT k FROM " + d.name + " WHERE k IN ? AND k > ?", {list, 0});
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->size(), 600u);
  }
  auto changed = db_->Exec("UPDATE " + d.name + " SET s = ? WHERE k IN ?", {"odd", Value::SplitListOf(ks)});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(*changed, 600u);
  // Rows matched, not rows changed: the same update again still counts 600.
  changed = db_->Exec("UPDATE " + d.name + " SET s = ? WHERE k IN ?", {"odd", Value::SplitListOf(ks)});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 600u);
  EXPECT_EQ(*db_->QueryI64("SELECT COUNT(*) FROM " + d.name + " WHERE s = ?", {"odd"}), 600);

  // Streamed rows are those Query reads, over every run, NULL cells included
  // (the one row handed out is refilled for each).
  std::vector<int64_t> all;
  for (int n = 1; n <= 1200; ++n) all.push_back(n);
  const std::string both = "SELECT k, s FROM " + d.name + " WHERE k IN ?";
  auto held = db_->Query(both, {Value::SplitListOf(all)});
  ASSERT_TRUE(held);
  std::multiset<std::string> want, got;
  for (const auto& r : *held) want.insert(r.Text(0) + (r.IsNull(1) ? "|null" : "|" + r.Text(1)));
  auto lease = db_->Acquire();
  ASSERT_TRUE(lease);
  ASSERT_FALSE(lease->QueryEach(both, {Value::SplitListOf(all)}, [&](const Row& r) {
    got.insert(r.Text(0) + (r.IsNull(1) ? "|null" : "|" + r.Text(1)));
  }));
  EXPECT_EQ(got.size(), 1200u);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(lease->QueryEach("SELECT nothing FROM " + d.name, {}, [](const Row&) {}));

  // A list that may not be split stays in one statement, so counts,
  // aggregates, orders and pages hold over all of it.
  std::vector<int64_t> ids;
  for (int n = 1; n <= 1201; ++n) ids.push_back(n);  // 1,201 ids: 1,200 rows and one that is not there
  struct Whole {
    std::string sql;
    std::string want;
  } wholes[] = {
      {"SELECT COUNT(*) FROM " + d.name + " WHERE k IN ?", "1200"},
      {"SELECT SUM(k) FROM " + d.name + " WHERE k IN ?", "720600"},
      {"SELECT MAX(k) FROM " + d.name + " WHERE k IN ?", "1200"},
      {"SELECT k FROM " + d.name + " WHERE k IN ? ORDER BY k DESC " + LimitOffset(db_->engine(), 2, 0), "1200"},
  };
  for (const auto& w : wholes) {
    auto r = db_->Query(w.sql, {Value::ListOf(ids)});
    ASSERT_TRUE(r) << w.sql << ": " << r.error().Text();
    ASSERT_FALSE(r->empty()) << w.sql;
    EXPECT_EQ(r->front().Text(0), w.want) << w.sql;
    EXPECT_EQ(r->size(), w.sql.find("ORDER") == std::string::npos ? 1u : 2u) << w.sql;
  }
  // More values than the engine binds in one statement: refused, not split.
  std::vector<int64_t> tooMany(MaxBoundValues(db_->engine()) + 1, 1);
  auto refused = db_->Query("SELECT COUNT(*) FROM " + d.name + " WHERE k IN ?", {Value::ListOf(tooMany)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind(), base::ErrorKind::Invalid) << refused.error().Text();

  auto page = db_->Query("SELECT k FROM " + d.name + " ORDER BY k " + LimitOffset(db_->engine(), 3, 10));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].I64(0), 11);
  auto tail = db_->Query("SELECT k FROM " + d.name + " ORDER BY k " + LimitOffset(db_->engine(), std::nullopt, 1195));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 5u);
}

TEST_P(LiveDB, SchemaStepAddsWhatIsMissing) {
  TableDef d = Make("_s");
  auto lease = db_->Acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {1}));
  TableDef wider = d;
  wider.columns.push_back({.name = "extra", .kind = ColKind::I8, .notNull = true, .defaultValue = Value(5)});
  wider.columns.push_back({.name = "note", .kind = ColKind::Text, .length = 32});
  wider.indexes.push_back({"idx_" + d.name + "_extra", {"extra", "k"}, false});
  EXPECT_FALSE(EnsureTable(*lease, wider));
  EXPECT_TRUE(ColumnExists(*lease, d.name, "extra"));
  EXPECT_FALSE(ColumnExists(*lease, d.name, "EXTRA_X"));
  EXPECT_TRUE(IndexExists(*lease, d.name, "idx_" + d.name + "_extra"));
  EXPECT_EQ(*lease->QueryI64("SELECT extra FROM " + d.name + " WHERE k = 1"), 5);
  EXPECT_FALSE(EnsureTable(*lease, wider));  // a second run changes nothing
  // What a concurrent creation made first is a duplicate, which the schema
  // step counts as done.
  const Engine e = GetParam().engine;
  std::vector<std::string> again = {CreateTableSQL(wider, e, false), AddColumnSQL(wider, wider.columns.back(), e)};
  if (e == Engine::MySQL) again.push_back(CreateIndexSQL(wider, wider.indexes.back(), e));  // the others say IF NOT EXISTS
  for (const std::string& sql : again) {
    auto r = lease->Exec(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::Duplicate) << sql << ": " << r.error().Text();
  }
  // Table names by prefix: "_" compares as itself, not as a wildcard.
  TableDef other = Make("xs");
  auto names = TablesWithPrefix(*lease, table_ + "_");
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, std::vector<std::string>{d.name});
  names = TablesWithPrefix(*lease, table_);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
  EXPECT_FALSE(DropTable(*lease, d.name));
  EXPECT_FALSE(TableExists(*lease, d.name));
}

// A connection that did not make a table (and read the catalogue before it
// existed) finds it, its columns and its index, reads and writes it, and
// finds it gone once another connection dropped it.
TEST_P(LiveDB, CatalogueProbesSeeWhatAnotherConnectionChanged) {
  auto a = db_->Acquire();
  auto b = db_->Acquire();
  ASSERT_TRUE(a && b);
  TableDef d;
  d.name = table_ + "_late";
  d.columns = {{.name = "id", .kind = ColKind::U64}, {.name = "k", .kind = ColKind::I64, .defaultValue = Value(0)}};
  d.key = {KeyShape::AutoIncrement, {"id"}};
  d.indexes = {{"idx_" + d.name + "_k", {"k"}, false}};
  const std::string index = d.indexes[0].name;
  EXPECT_FALSE(TableExists(*a, d.name));
  EXPECT_FALSE(IndexExists(*a, d.name, index));

  ASSERT_FALSE(EnsureTable(*b, d));
  created_.push_back(d.name);
  EXPECT_TRUE(TableExists(*a, d.name));
  EXPECT_TRUE(IndexExists(*a, d.name, index));
  EXPECT_FALSE(IndexExists(*a, d.name, index + "_other"));
  EXPECT_TRUE(ColumnExists(*a, d.name, "k"));
  ASSERT_TRUE(a->Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {7}));
  EXPECT_EQ(*b->QueryI64("SELECT k FROM " + d.name), 7);
  ASSERT_TRUE(b->Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {8}));
  EXPECT_EQ(*a->QueryI64("SELECT SUM(k) FROM " + d.name), 15);
  EXPECT_FALSE(EnsureTable(*a, d));  // all there: nothing to add

  ASSERT_FALSE(DropTable(*b, d.name));
  EXPECT_FALSE(TableExists(*a, d.name));
  EXPECT_FALSE(IndexExists(*a, d.name, index));
  EXPECT_FALSE(a->Exec("INSERT INTO " + d.name + " (k) VALUES (?)", {9}));
}

TEST_P(LiveDB, PoolWaitsForAFreeConnection) {
  db_->SetLimits({.maxOpen = 2, .maxIdle = 2});
  auto a = db_->Acquire();
  auto b = db_->Acquire();
  ASSERT_TRUE(a && b);
  std::atomic<bool> got{false};
  std::thread third([&] {
    auto c = db_->Acquire();
    got = c.has_value();
  });
  for (int i = 0; i < 200 && db_->Stats().waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(db_->Stats().waiting, 1);
  EXPECT_FALSE(got);
  { auto release = std::move(*a); }
  third.join();
  EXPECT_TRUE(got);
  EXPECT_LE(db_->Stats().open, 2);
}

// With none idle and some out, a caller first waits a while for one to come
// back instead of opening another (which a burst would close again on its
// return); when none comes back in that time, it opens one.
TEST_P(LiveDB, PoolWaitsBrieflyForAConnectionBeforeOpeningAnother) {
  using namespace std::chrono_literals;
  for (bool comesBack : {true, false}) {
    SCOPED_TRACE(comesBack ? "one comes back" : "none comes back");
    db_->SetLimits({.maxOpen = 8, .maxIdle = 8, .waitBeforeOpen = comesBack ? std::chrono::microseconds(30s) : 20ms});
    std::vector<Lease> held;
    do {
      auto lease = db_->Acquire();
      ASSERT_TRUE(lease) << lease.error().Text();
      held.push_back(std::move(*lease));
    } while (db_->Stats().idle > 0);
    const int open = db_->Stats().open;
    std::atomic<bool> got{false};
    std::thread another([&] {
      auto lease = db_->Acquire();
      got = lease.has_value();
    });
    if (comesBack) {
      for (int i = 0; i < 400 && db_->Stats().waiting == 0; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(db_->Stats().waiting, 1);
      EXPECT_EQ(db_->Stats().open, open);
      held.pop_back();
    }
    another.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(db_->Stats().open, comesBack ? open : open + 1);
  }
}

// Statements run again and again on one connection: a kept statement runs
// with new values of its kinds, far more distinct statements than are kept
// push older ones out (a PostgreSQL session then holds a bounded number of
// server statements), a failed transaction leaves the connection usable,
// and a column added by a schema change is seen by the same text.
TEST_P(LiveDB, RepeatedStatementsStayRightAndBounded) {
  TableDef d = Make();
  auto lease = db_->Acquire();
  ASSERT_TRUE(lease);
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(lease->Exec("INSERT INTO " + d.name + " (k, s) VALUES (?, ?)", {k, "v" + std::to_string(k)}));
  const std::string byK = "SELECT s FROM " + d.name + " WHERE k = ?";
  for (int round = 0; round < 3; ++round) {
    for (int k = 1; k <= 3; ++k) {
      auto rows = lease->Query(byK, {k});
      ASSERT_TRUE(rows) << rows.error().Text();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].Text(size_t{0}), "v" + std::to_string(k));
    }
    // Many distinct texts, each twice (kept on its second run).
    for (int n = 0; n < 150; ++n) {
      const std::string text = "SELECT COUNT(*) + " + std::to_string(n) + " FROM " + d.name + " WHERE k > ?";
      for (int twice = 0; twice < 2; ++twice) {
        auto v = lease->QueryI64(text, {0});
        ASSERT_TRUE(v) << v.error().Text();
        EXPECT_EQ(*v, 3 + n);
      }
    }
    // A transaction that fails halfway, with statements kept inside it.
    auto err = lease->Transact([&](Conn& c) -> base::Error {
      for (int n = 0; n < 80; ++n) {
        const std::string text = "SELECT k + " + std::to_string(n) + " FROM " + d.name + " WHERE k = ?";
        (void)c.QueryI64(text, {1});
        (void)c.QueryI64(text, {1});
      }
      auto bad = c.Exec("INSERT INTO no_such_table_" + table_ + " (k) VALUES (?)", {1});
      if (bad) return "the insert should have failed";
      (void)c.QueryI64(byK, {1});  // refused by PostgreSQL after the failure
      return bad.error();
    });
    EXPECT_TRUE(err);
  }
  if (GetParam().engine == Engine::Postgres) {
    auto held = lease->QueryI64("SELECT COUNT(*) FROM pg_prepared_statements");
    ASSERT_TRUE(held);
    EXPECT_LE(*held, 70);
  }
  d.columns.push_back({.name = "extra", .kind = ColKind::I64, .defaultValue = Value(7)});
  ASSERT_FALSE(EnsureTable(*lease, d));
  const std::string withExtra = "SELECT extra FROM " + d.name + " WHERE k = ?";
  auto v = lease->QueryI64(withExtra, {2});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, 7);
}

TEST_P(LiveDB, BrokenConnectionsAreDiscarded) {
  if (GetParam().engine == Engine::SQLite) GTEST_SKIP() << "an embedded engine has no connection to lose";
  db_->SetLimits({.maxOpen = 1, .maxIdle = 1});
  {
    auto lease = db_->Acquire();
    ASSERT_TRUE(lease);
    auto kill = GetParam().engine == Engine::MySQL ? lease->Exec("KILL CONNECTION_ID()")
                                                   : lease->Exec("SELECT pg_terminate_backend(pg_backend_pid())");
    (void)kill;
    auto lost = lease->QueryI64("SELECT 1");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().Kind(), base::ErrorKind::Unavailable) << lost.error().Text();
  }
  auto n = db_->QueryI64("SELECT 1");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(db_->Ping());
  db_->Close();
  EXPECT_FALSE(db_->Ping());
  auto closed = db_->Exec("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Kind(), base::ErrorKind::Unavailable);
}

TEST_P(LiveDB, WrongPasswordFailsTheOpen) {
  if (GetParam().engine == Engine::SQLite) GTEST_SKIP() << "no password on an embedded engine";
  ConnParams p = params_;
  p.password += "x";
  auto h = Handle::Open(p, {.silent = true});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Kind(), base::ErrorKind::Unavailable);
  EXPECT_EQ(h.error().Text().find(p.password), std::string::npos) << h.error().Text();
}

TEST(Pool, IdleAndOldConnectionsAreReplaced) {
  std::string dir = testenv::TempDir();
  ConnParams p;
  p.path = dir + "/pool.db";
  auto h = Handle::Open(p, {.limits = {.maxOpen = 2, .maxIdle = 1, .maxLife = std::chrono::hours(1),
                                       .maxIdleTime = std::chrono::milliseconds(50)}});
  ASSERT_TRUE(h);
  // A connection's statement counter tells a reused connection from a new one.
  auto used = [&] {
    auto l = (*h)->Acquire();
    EXPECT_TRUE(l);
    uint64_t before = l->StatementCount();
    EXPECT_TRUE(l->QueryI64("SELECT 1"));
    return before;
  };
  used();
  EXPECT_GT(used(), 0u);  // reused while fresh
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(used(), 0u);  // idle too long: closed, a new one opened
  EXPECT_EQ((*h)->Stats().open, 1);

  (*h)->SetLimits({.maxOpen = 2, .maxIdle = 1, .maxLife = std::chrono::milliseconds(0)});
  used();
  EXPECT_EQ((*h)->Stats().open, 0);  // past its life: not returned to the pool
  (*h)->Close();
  std::filesystem::remove_all(dir);
}

// A server host that drops every connection attempt (here: a listener whose
// accept queue is full) ends the open at the connect time-out, not after
// the system's TCP time-out of minutes.
TEST(Open, ServerThatNeverAnswersFailsWithinTheConnectTimeOut) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 0), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  for (Engine e : {Engine::MySQL, Engine::Postgres}) {
    SCOPED_TRACE(std::string(EngineName(e)));
    ConnParams p;
    p.engine = e;
    p.host = "127.0.0.1";
    p.port = ntohs(a.sin_port);
    p.user = "u";
    p.password = "p";
    p.database = "kv";
    p.connectTimeoutSeconds = 2;
    auto t0 = std::chrono::steady_clock::now();
    auto open = std::async(std::launch::async, [p] { return Handle::Open(p, {.silent = true}); });
    bool ended = open.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still connecting after 20 s";
    if (!ended) ::shutdown(silent, SHUT_RDWR);  // refuse, so the attempt ends and the test with it
    auto h = open.get();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Kind(), base::ErrorKind::Unavailable) << h.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
  ::close(filler);
  ::close(silent);
}

TEST(SQLServer, OpenFailsCleanlyWithoutAServer) {
  ConnParams p;
  p.engine = Engine::SQLServer;
  p.host = "127.0.0.1";
  p.port = 1;  // nothing listens here
  p.user = "sa";
  p.password = "never;shown}";
  p.database = "kv";
  auto h = Handle::Open(p, {.silent = true});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Kind(), base::ErrorKind::Unavailable);
  EXPECT_EQ(h.error().Text().find("never"), std::string::npos) << h.error().Text();
}

TEST(SQLiteFile, PrivateModeAndPragmasOnEveryConnection) {
  std::string dir = testenv::TempDir();
  ConnParams p;
  p.path = dir + "/kv.db";
  auto h = Handle::Open(p);
  ASSERT_TRUE(h);
  struct stat st {};
  ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<Lease> leases;
  for (int i = 0; i < 3; ++i) {
    auto l = (*h)->Acquire();
    ASSERT_TRUE(l);
    leases.push_back(std::move(*l));
  }
  for (auto& l : leases) {
    EXPECT_EQ(l.QueryRow("PRAGMA journal_mode")->Text(0), "wal");
    EXPECT_EQ(*l.QueryI64("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(*l.QueryI64("PRAGMA synchronous"), 1);  // NORMAL
  }
  leases.clear();
  (*h)->Close();
  std::filesystem::remove_all(dir);
}

// A SQLite file of its own in a new folder, opened with room for four
// connections.
struct SQLiteFileDB {
  std::string dir = testenv::TempDir();
  ConnParams params;
  std::shared_ptr<Handle> h;
  SQLiteFileDB() {
    params.path = dir + "/kv.db";
    if (auto opened = Handle::Open(params, {.limits = {.maxOpen = 4, .maxIdle = 4}, .silent = true})) h = *opened;
  }
  ~SQLiteFileDB() {
    if (h) h->Close();
    std::filesystem::remove_all(dir);
  }
};

// A change made through another connection to the file (another process, the
// sqlite3 shell) must show on the very next read of every pooled connection,
// whatever reads those connections ran before: a statement left stepping
// keeps its connection on the old snapshot of the WAL.
TEST(SQLiteFile, EveryPooledConnectionSeesOutsideWritesAtOnce) {
  SQLiteFileDB file;
  ASSERT_TRUE(file.h);
  auto& db = *file.h;
  const ConnParams& p = file.params;
  ASSERT_TRUE(db.Exec("CREATE TABLE post (id INTEGER PRIMARY KEY, title TEXT NOT NULL)"));
  ASSERT_TRUE(db.Exec("INSERT INTO post (id, title) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));

  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(p.path.c_str(), &outside), SQLITE_OK);
  sqlite3_busy_timeout(outside, 5000);
  auto setTitle = [&](const std::string& title) {
    std::string text = "UPDATE post SET title = '" + title + "' WHERE id = 1";
    ASSERT_EQ(sqlite3_exec(outside, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(outside);
  };

  // The kinds of reads the services make, each run on a leased connection.
  struct ReadCase {
    const char* name;
    std::function<void(Lease&)> run;
  };
  const std::vector<ReadCase> reads = {
      {"rows", [](Lease& c) { EXPECT_TRUE(c.Query("SELECT id, title FROM post ORDER BY id")); }},
      {"first row of many", [](Lease& c) { EXPECT_TRUE(c.QueryRow("SELECT title FROM post ORDER BY id")); }},
      {"one number", [](Lease& c) { EXPECT_TRUE(c.QueryI64("SELECT COUNT(*) FROM post")); }},
      {"all columns", [](Lease& c) { EXPECT_TRUE(c.Query("SELECT * FROM post WHERE id > ?", {Value(0)})); }},
      {"no row", [](Lease& c) { EXPECT_FALSE(c.QueryRow("SELECT title FROM post WHERE id = ?", {Value(99)})); }},
      {"each", [](Lease& c) { EXPECT_FALSE(c.QueryEach("SELECT id, title FROM post", {}, [](const Row&) {})); }},
      {"each reading on the same connection",
       [](Lease& c) {
         EXPECT_FALSE(c.QueryEach("SELECT id FROM post", {}, [&](const Row& r) {
           EXPECT_TRUE(c.QueryRow("SELECT title FROM post WHERE id = ?", {Value(r.I64(0))}));
         }));
       }},
      {"failing read", [](Lease& c) { EXPECT_FALSE(c.Query("SELECT nosuch FROM post")); }},
      {"read that fails while stepping",
       [](Lease& c) { EXPECT_FALSE(c.Query("SELECT CASE WHEN id = 2 THEN abs(-9223372036854775807 - 1) ELSE id END FROM post ORDER BY id")); }},
      {"rows read for their effect", [](Lease& c) { EXPECT_TRUE(c.Exec("SELECT id FROM post ORDER BY id")); }},
      {"committed transaction",
       [](Lease& c) {
         EXPECT_FALSE(c.Transact([](Conn& t) {
           auto row = t.QueryRow("SELECT title FROM post WHERE id = 1");
           return row ? base::Error() : row.error();
         }));
       }},
      {"rolled back transaction",
       [](Lease& c) {
         EXPECT_TRUE(c.Transact([](Conn& t) {
           (void)t.Query("SELECT id, title FROM post");
           return base::Error::Internal("give up");
         }));
       }},
      {"insert returning its key",
       [](Lease& c) {
         auto id = c.InsertId("post", {"title"}, {Value("x")}, "id");
         EXPECT_TRUE(id);
         if (id) {
           EXPECT_TRUE(c.Exec("DELETE FROM post WHERE id = ?", {Value(*id)}));
         }
       }},
  };

  const std::string wanted = "\xe6\x96\xb0 title";  // 新
  int round = 0;
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    // Several connections held at once, so that the pool keeps them all.
    std::vector<Lease> leases;
    for (int i = 0; i < 4; ++i) {
      auto l = db.Acquire();
      ASSERT_TRUE(l);
      leases.push_back(std::move(*l));
    }
    for (auto& l : leases) {
      read.run(l);
      read.run(l);
    }
    leases.clear();
    std::string title = wanted + std::to_string(++round);
    setTitle(title);
    for (int i = 0; i < 4; ++i) {
      auto l = db.Acquire();
      ASSERT_TRUE(l);
      leases.push_back(std::move(*l));
    }
    for (size_t i = 0; i < leases.size(); ++i) {
      auto row = leases[i].QueryRow("SELECT title FROM post WHERE id = ?", {Value(1)});
      ASSERT_TRUE(row) << row.error().Text();
      EXPECT_EQ(row->Text(0), title) << "connection " << i;
    }
  }
  sqlite3_close(outside);
}

// A commit that leaves 1000 pages or more in the log copies the log into the
// database holding SQLite's writer lock, so that no other commit can start
// the log over under the copy (a copy without it, as SQLite's own automatic
// checkpoint makes, can lose committed pages). What a test can see of that
// lock: the copy also waits for a reader still on the database as it was
// before the commit, where a copy without the lock copies what it can and
// returns at once. A connection told to leave the copying to its caller
// returns from such a commit at once.
TEST(SQLiteFile, CommitsCopyTheLogHoldingTheWriterLock) {
  using namespace std::chrono_literals;
  for (const bool copyOnCommit : {true, false}) {
    SCOPED_TRACE(copyOnCommit ? "copies on commit" : "leaves copying to its caller");
    SQLiteFileDB file;
    ASSERT_TRUE(file.h);
    auto& db = *file.h;
    ASSERT_TRUE(db.Exec("CREATE TABLE page (id INTEGER PRIMARY KEY, data BLOB NOT NULL)"));
    ASSERT_TRUE(db.Exec("INSERT INTO page (data) VALUES (zeroblob(10))"));
    std::optional<Lease> watcher;
    if (auto l = db.Acquire()) watcher.emplace(std::move(*l));
    ASSERT_TRUE(watcher);

    // The reader stays on the database as it is now until released.
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false, release = false;
    std::thread reader([&] {
      auto lease = db.Acquire();
      ASSERT_TRUE(lease);
      EXPECT_FALSE(lease->QueryEach("SELECT id FROM page", {}, [&](const Row&) {
        std::unique_lock lk(mu);
        reading = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      }));
    });
    {
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return reading; }));
    }

    // About 1100 pages in one commit.
    std::atomic<bool> written{false};
    std::thread writer([&] {
      auto lease = db.Acquire();
      ASSERT_TRUE(lease);
      lease->SetCheckpointOnCommit(copyOnCommit);
      EXPECT_FALSE(lease->Transact([](Conn& tx) -> base::Error {
        for (int i = 0; i < 1100; ++i) {
          auto r = tx.Exec("INSERT INTO page (data) VALUES (zeroblob(4000))");
          if (!r) return r.error();
        }
        return {};
      }));
      written = true;
    });
    // Once the commit shows, the writer is either back (no copy, or a copy
    // that does not wait) or held in the copy until the reader lets go. The
    // wait stays well inside the 5 s a held copy waits at most.
    for (int i = 0; i < 1000 && *watcher->QueryI64("SELECT COUNT(*) FROM page") < 1101; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(*watcher->QueryI64("SELECT COUNT(*) FROM page"), 1101);
    if (copyOnCommit) {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(written) << "the copy did not wait for the reader";
    } else {
      for (int i = 0; i < 600 && !written; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(written) << "the commit waited for a copy it was told to leave";
    }
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    reader.join();
    writer.join();
    EXPECT_TRUE(written);
    // Copied or not, nothing is lost.
    EXPECT_EQ(watcher->QueryRow("PRAGMA integrity_check")->Text(0), "ok");
  }
}

// A copy of the log that does not hold writers back starts only once a
// commit has ended since the last copy ended, whichever handle on the file
// made them: the log then holds frames not yet copied, so no commit can
// start it over under the copy (up to SQLite 3.51.2 that loses committed
// pages). A copy for a caller holding the writer lock, and a restarting one,
// always run; so does the copy a long commit makes itself.
TEST(SQLiteFile, LogCopiesWithoutTheWriterLockFollowACommit) {
  using LC = Conn::LogCopy;
  SQLiteFileDB file;
  ASSERT_TRUE(file.h);
  auto second = Handle::Open(file.params, {.silent = true});  // as the table maker's handle
  ASSERT_TRUE(second);
  auto a = file.h->Acquire();
  auto b = (*second)->Acquire();
  ASSERT_TRUE(a && b);
  const auto runs = [](Lease& on, LC how) {
    auto r = on.CopyLog(how);
    EXPECT_TRUE(r) << r.error().Text();
    return r && r->ran;
  };

  ASSERT_TRUE(a->Exec("CREATE TABLE page (id INTEGER PRIMARY KEY, data BLOB NOT NULL)"));
  EXPECT_TRUE(runs(*b, LC::Passive)) << "a commit through the other handle";
  EXPECT_FALSE(runs(*a, LC::Passive)) << "nothing committed since the last copy";
  ASSERT_TRUE(b->Exec("INSERT INTO page (data) VALUES (zeroblob(100))"));
  auto copied = a->CopyLog(LC::Passive);
  ASSERT_TRUE(copied && copied->ran);
  EXPECT_GT(copied->frames, 0);
  EXPECT_EQ(copied->copied, copied->frames);

  EXPECT_TRUE(runs(*a, LC::PassiveWritersHeld));
  EXPECT_TRUE(runs(*a, LC::Restart));
  EXPECT_FALSE(runs(*b, LC::Passive)) << "a held or restarting copy counts as the last one";

  // A commit of over 1000 pages copies the log itself.
  ASSERT_FALSE(a->Transact([](Conn& tx) -> base::Error {
    for (int i = 0; i < 1100; ++i)
      if (auto r = tx.Exec("INSERT INTO page (data) VALUES (zeroblob(4000))"); !r) return r.error();
    return {};
  }));
  EXPECT_FALSE(runs(*b, LC::Passive)) << "the long commit's own copy counts as the last one";
  ASSERT_TRUE(a->Exec("DELETE FROM page WHERE id = 1"));
  EXPECT_TRUE(runs(*b, LC::Passive));
  EXPECT_EQ(a->QueryRow("PRAGMA integrity_check")->Text(0), "ok");
  (*second)->Close();
}

// Another process on the file (the sqlite3 shell, a backup) that closes its
// connection takes the file's exclusive lock if it can, copies the log into
// the database and deletes it, believing itself the last user. It must not
// be able to while the pool's connections are open: every commit made after
// such a deletion would go to a log no later reader finds. The locks that
// keep it out belong to the process, and closing any descriptor of the file
// in the process lets them all go, so a connection opened later must not
// touch the file outside SQLite.
TEST(SQLiteFile, AnotherProcessClosingLeavesTheLogOfOpenConnections) {
  SQLiteFileDB file;
  ASSERT_TRUE(file.h);
  auto& db = *file.h;
  ASSERT_TRUE(db.Exec("CREATE TABLE post (id INTEGER PRIMARY KEY, title TEXT NOT NULL)"));
  ASSERT_TRUE(db.Exec("INSERT INTO post (title) VALUES ('kept')"));
  const std::string log = file.params.path + "-wal";
  // One connection open, then a second one opened beside it.
  auto first = db.Acquire();
  ASSERT_TRUE(first);
  ASSERT_EQ(*first->QueryI64("SELECT COUNT(*) FROM post"), 1);
  auto second = db.Acquire();
  ASSERT_TRUE(second);
  ASSERT_EQ(*second->QueryI64("SELECT COUNT(*) FROM post"), 1);
  ASSERT_TRUE(std::filesystem::exists(log));

  // The other process: the sqlite3 shell reads and closes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execl("/usr/bin/sqlite3", "sqlite3", file.params.path.c_str(), "SELECT COUNT(*) FROM post;", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(log)) << "the log of open connections was deleted";
  ASSERT_TRUE(first->Exec("INSERT INTO post (title) VALUES ('later')"));

  // What a reader that opens the file now finds.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(file.params.path.c_str(), &reader), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM post", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(reader);
}

INSTANTIATE_TEST_SUITE_P(Engines, LiveDB, ::testing::ValuesIn(testenv::AllEngines()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace platform::sql
