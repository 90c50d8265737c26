// The backup and restore engines on real databases: a realistic fixture
// built through the database layer is backed up, checked with independent
// tools (unzip, the sqlite3 program), changed and restored, on every engine
// the test script started; damaged and foreign archives leave the live
// database as it was.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "platform/archive/archive.h"
#include "server/backup/backup.h"
#include "server/backup/backup_test_util.h"
#include "server/backup/backup_internal.h"
#include "server/backup/messages.h"
#include "server/backup/table_copy.h"
#include "server/comm/comm_version.h"
#include "server/config/config.h"
#include "server/db/db_test_env.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
namespace sqltest = platform::sql::testenv;
namespace sql = platform::sql;
using sql::Engine;

std::string TypeOf(Engine e) {
  switch (e) {
    case Engine::MySQL:
      return "mysql";
    case Engine::Postgres:
      return "postgres";
    default:
      return "sqlite";
  }
}

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A ZIP made by hand from (name, bytes) entries.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  auto w = platform::archive::ZipWriter::Create(path, 0600);
  ASSERT_TRUE(w) << w.error().Text();
  for (const auto& [name, bytes] : entries) {
    ASSERT_FALSE((*w)->Begin(name, bytes.size(), std::nullopt));
    ASSERT_FALSE((*w)->Write(bytes));
  }
  ASSERT_FALSE((*w)->Close());
}

class BackupEngine : public testutil::ConfiguredDB {
 protected:
  std::string DefaultIni() override { return IniFor(0); }
  std::string IniFor(int runMode) {
    return fmt::format("[runtime]\nrun_mode = {}\n[database]\ntype = {}\n", runMode, TypeOf(this->engine()));
  }

  // Every event of a run, in order.
  ProgressFunc Record() {
    return [this](const Progress& p) { events_.push_back(p); };
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Message);
    return out;
  }

  std::vector<Progress> events_;
};

TEST_P(BackupEngine, BackupRestoreRoundTrip) {
  testutil::Fixture f;
  testutil::Dump want;
  {
    auto c = Conn();
    f = testutil::BuildFixture(c);
    want = testutil::DumpAll(c);
  }
  int64_t rows = 0;
  for (const auto& [t, r] : want) rows += static_cast<int64_t>(r.size());
  const int n = static_cast<int>(db::GetBackupTables(0).size());

  auto zip = RunBackup("", Record());
  ASSERT_TRUE(zip) << zip.error().Text();
  const std::string base = fs::path(*zip).filename().string();
  EXPECT_TRUE(std::regex_match(base, std::regex(R"(kestrova_backup_\d{8}_\d{6}\.zip)"))) << base;
  EXPECT_EQ(fs::path(*zip).parent_path().string(), Folder());
  const std::string side = ExternalMetaJSONPath(*zip);
  // Only the archive and its sidecar remain, private to the server.
  EXPECT_EQ(FolderNames(Folder()), (std::vector<std::string>{fs::path(side).filename().string(), base}));
  EXPECT_EQ(Mode(Folder()), 0700);
  EXPECT_EQ(Mode(*zip), 0600);
  EXPECT_EQ(Mode(side), 0600);

  // Events: the start, one event per empty table or page, the packing, the end.
  for (const auto& e : events_) EXPECT_EQ(e.Phase, "backup_db");
  ASSERT_GE(events_.size(), 4u);
  EXPECT_EQ(events_.front().Message, fmt::format("开始备份，共 {} 个静态表", n));
  EXPECT_EQ(events_.front().TableTotal, n);
  const auto zipSize = static_cast<int64_t>(fs::file_size(*zip));
  EXPECT_EQ(events_.back().Message, fmt::format("备份完成，共 {} 行，文件大小 {}", rows, formatFileSize(zipSize)));
  EXPECT_EQ(events_.back().FileSize, zipSize);
  EXPECT_EQ(events_[events_.size() - 2].Message, "正在压缩备份文件...");
  bool sawEmpty = false, sawUsers = false;
  for (const auto& e : events_) {
    if (e.TableName == "vorn_ipfilter") sawEmpty = e.Message == "空表，跳过" && e.TableIndex == 2 && e.TableTotal == n;
    if (e.TableName == "vorn_user") {
      sawUsers = e.RowsDone == e.RowsTotal && e.RowsTotal == static_cast<int64_t>(f.users.size()) && e.FileSize > 0;
    }
  }
  EXPECT_TRUE(sawEmpty);
  EXPECT_TRUE(sawUsers);

  // The archive as independent tools read it: two Deflate entries in order,
  // a backup.db that sqlite3 opens, with every table of the list, the
  // tables of the two groups that have them, and backup_meta.
  auto tables = testutil::CheckArchive(*zip, dir_);
  std::set<std::string> expectTables{"backup_meta"};
  for (const auto* d : db::GetBackupTables(0)) expectTables.insert(d->name);
  for (size_t g = 0; g < 2; ++g) {
    expectTables.insert(fmt::format("vorn_msg_group_{}", f.groups[g]));
    expectTables.insert(fmt::format("vorn_msg_group_{}_status", f.groups[g]));
  }
  expectTables.insert("sqlite_sequence");
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), expectTables);

  // meta.json inside: key order, two-space indent, no newline, file_size 0;
  // the sidecar says the same with the real size.
  auto sideMeta = ReadExternalMetaJSON(side);
  ASSERT_TRUE(sideMeta) << sideMeta.error().Text();
  auto golden = [&](int64_t size) {
    return fmt::format(
        "{{\n  \"filename\": \"{}\",\n  \"file_size\": {},\n  \"backup_time\": \"{}\",\n  \"server_ver\": \"{}\",\n"
        "  \"source_db\": \"{}\",\n  \"run_mode\": 0,\n  \"table_count\": {},\n  \"total_rows\": {}\n}}",
        base, size, sideMeta->BackupTime, comm::GetVersion(), TypeOf(this->engine()), n + 6, rows);
  };
  EXPECT_EQ(testutil::ReadFileBytes(side), golden(zipSize));
  {
    auto r = platform::archive::Reader::OpenZip(*zip);
    ASSERT_TRUE(r);
    auto e = (*r)->Next();
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->name, "meta.json");
    auto text = (*r)->ReadAll(1 << 16);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, golden(0));
  }
  EXPECT_TRUE(std::regex_match(sideMeta->BackupTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << sideMeta->BackupTime;
  // The backup_meta row, its time in the stored text form.
  {
    auto [code, out] = testutil::Shell("unzip -o -q " + testutil::Quote(*zip) + " backup.db -d " + testutil::Quote(dir_) +
                                       " && sqlite3 -separator '|' " + testutil::Quote(dir_ + "/backup.db") +
                                       " 'SELECT id, backup_time, server_ver, source_db, run_mode, table_count, "
                                       "total_rows, description FROM backup_meta'");
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(std::regex_match(
        out, std::regex(fmt::format(R"(1\|\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{{1,9}})?[+-]\d\d:\d\d\|{}\|{}\|0\|{}\|{}\|)"
                                    R"(Kestrova Server 数据库备份 \({}\)\n)",
                                    comm::GetVersion(), TypeOf(this->engine()), n + 6, rows, TypeOf(this->engine())))))
        << out;
    fs::remove(dir_ + "/backup.db");
  }

  // Change the database: a user gone, a name changed, a group table gone
  // and a new group with tables of its own.
  uint32_t newGroup = 0;
  {
    auto c = Conn();
    Exec("DELETE FROM vorn_user WHERE uid = ?", {f.users[1]});
    Exec("UPDATE vorn_group SET name = 'changed' WHERE gid = ?", {f.groups[0]});
    Exec(fmt::format("DELETE FROM vorn_msg_group_{}", f.groups[1]));
    auto gid = db::GroupCreate(f.users[0], "新群", &c);
    ASSERT_TRUE(gid);
    newGroup = *gid;
    ASSERT_FALSE(db::CreateGroupMessageTables(c, newGroup));
  }
  events_.clear();
  bool changed = false;
  bool hookRan = false;
  comm::Error restoreErr = RunRestore(*zip, Record(), [&] { hookRan = true; return comm::Error(); }, &changed);
  ASSERT_FALSE(restoreErr) << restoreErr.Text();
  EXPECT_TRUE(hookRan);
  EXPECT_TRUE(changed);
  for (const auto& e : events_) EXPECT_EQ(e.Phase, "restore_db");
  auto msgs = Messages();
  ASSERT_GE(msgs.size(), 6u);
  EXPECT_EQ(msgs[0], "正在解压备份文件...");
  EXPECT_EQ(msgs[1], fmt::format("备份信息: 版本={}, 源库={}, 模式=办公模式, 表={}, 行={}", comm::GetVersion(),
                                 TypeOf(this->engine()), n + 6, rows));
  EXPECT_EQ(msgs[2], "正在清空目标数据库...");
  EXPECT_EQ(msgs[3], "正在重建表结构...");
  EXPECT_EQ(msgs[msgs.size() - 2], "正在重设自增值...");
  EXPECT_EQ(msgs.back(), "数据库还原完成");
  EXPECT_EQ(events_[4].TableTotal, n + 6);  // the first table event counts the group tables in
  EXPECT_FALSE(fs::exists(*zip + ".tmp.db"));

  {
    auto c = Conn();
    testutil::ExpectSameRows(want, testutil::DumpAll(c));
    // The next ids follow the restored ones on every engine.
    auto uid = db::CreateUser("after", "之后", "x", "y", "", &c);
    ASSERT_TRUE(uid) << uid.error().Text();
    EXPECT_EQ(*uid, f.bigUID + 1);
    auto gid = db::GroupCreate(f.users[0], "之后", &c);
    ASSERT_TRUE(gid) << gid.error().Text();
    EXPECT_EQ(*gid, f.groups.back() + 1);
    const int64_t maxFile = Count("SELECT MAX(id) FROM vorn_cloud_user_file");
    auto file = db::AppendCloudFile(0, f.users[0], 1, 0, 0, std::string(64, 'a'), 0, 10, "新.txt", f.users[0], &c);
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ(Count("SELECT MAX(id) FROM vorn_cloud_user_file"), maxFile + 1);
    const int64_t maxMid = Count("SELECT MAX(mid) FROM vorn_msg_data_user");
    auto mid = db::SaveUserMessageData(f.users[0], f.users[1], 100, 100, "再来", 1735800000, 0, &c);
    ASSERT_TRUE(mid) << mid.error().Text();
    EXPECT_EQ(static_cast<int64_t>(*mid), maxMid + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, BackupEngine, ::testing::ValuesIn(sqltest::AllEngines()),
                         db::testenv::EngineCaseName);

// Archives that cannot be restored: the failure says why, and the live
// database is exactly as before (nothing dropped).
class RestoreRefusal : public BackupEngine {};

TEST_P(RestoreRefusal, DamagedOrForeignArchivesChangeNothing) {
  testutil::Dump want;
  {
    auto c = Conn();
    testutil::BuildFixture(c);
    want = testutil::DumpAll(c);
  }
  auto zip = RunBackup("", {});
  ASSERT_TRUE(zip) << zip.error().Text();
  const std::string good = testutil::ReadFileBytes(*zip);
  const std::string meta = R"({"filename":"x.zip"})";

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    int runMode;
    std::string want;  // the whole text, or its beginning when it ends in "…"
  };
  const std::string dir = Folder() + "/";
  std::vector<Case> cases = {
      {"truncated", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << good.substr(0, good.size() / 2); },
       0, "数据库还原失败: 从 ZIP 提取数据库失败: 打开 ZIP 文件失败 [" + dir + "truncated.zip]: …"},
      {"flipped",
       [&](const std::string& p) {
         std::string b = good;
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x5a);
         std::ofstream(p, std::ios::binary) << b;
       },
       0, "数据库还原失败: 从 ZIP 提取数据库失败: 解压 backup.db 失败: …"},
      {"nodb", [&](const std::string& p) { WriteZip(p, {{"meta.json", meta}}); }, 0,
       "数据库还原失败: 从 ZIP 提取数据库失败: ZIP 中未找到 backup.db"},
      {"notsqlite",
       [&](const std::string& p) { WriteZip(p, {{"meta.json", meta}, {"backup.db", std::string(8192, 'k')}}); }, 0,
       "数据库还原失败: 读取备份元信息失败（文件可能不是有效的备份文件）: …"},
      {"nometa",
       [&](const std::string& p) {
         // An SQLite file that is no backup: it lacks backup_meta.
         const std::string tmp = dir_ + "/plain.db";
         ASSERT_EQ(testutil::Shell("sqlite3 " + testutil::Quote(tmp) + " 'CREATE TABLE t(x)'").first, 0);
         WriteZip(p, {{"meta.json", meta}, {"backup.db", testutil::ReadFileBytes(tmp)}});
       },
       0, "数据库还原失败: 读取备份元信息失败（文件可能不是有效的备份文件）: …"},
      {"othermode", [&](const std::string& p) { fs::copy_file(*zip, p); }, 1,
       "数据库还原失败: 运行模式不匹配: 备份文件为 办公模式，当前服务器为 运营模式"},
      {"missing", [](const std::string&) {}, 0, "备份文件不存在: " + dir + "missing.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + c.name + ".zip";
    c.make(path);
    Configure(IniFor(c.runMode));
    bool changed = false, hookRan = false;
    comm::Error err = RunRestore(path, {}, [&] { hookRan = true; return comm::Error(); }, &changed);
    ASSERT_TRUE(err);
    if (c.want.ends_with("…")) {
      const std::string head = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(err.Text().starts_with(head)) << err.Text();
      EXPECT_GT(err.Text().size(), head.size()) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_FALSE(changed);
    EXPECT_FALSE(hookRan);
    EXPECT_FALSE(fs::exists(path + ".tmp.db"));
    auto conn = Conn();
    testutil::ExpectSameRows(want, testutil::DumpAll(conn));
  }
  Configure(IniFor(0));
}

INSTANTIATE_TEST_SUITE_P(SQLite, RestoreRefusal, ::testing::Values(sqltest::EngineCase{"SQLite", Engine::SQLite}),
                         db::testenv::EngineCaseName);

// A backup that cannot write a table (a live table whose rows break the
// backup file's key) fails and leaves nothing in the folder; so does a
// group table that cannot be copied.
TEST_P(RestoreRefusal, FailedBackupLeavesNoFile) {
  {
    auto c = Conn();
    testutil::BuildFixture(c);
  }
  for (const std::string table : {"vorn_ipfilter", "group"}) {
    SCOPED_TRACE(table);
    std::string name = table;
    if (table == "group") {
      name = fmt::format("vorn_msg_group_{}_status", h_->QueryI64("SELECT MIN(gid) FROM vorn_group").value_or(0));
    }
    // The same columns without the key: two rows with one key.
    Exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_old", name));
    Exec(fmt::format("CREATE TABLE {0} AS SELECT * FROM {0}_old WHERE 0", name));
    Exec(fmt::format("DROP TABLE {}_old", name));
    const sql::TableDef* def = db::FindTableDef(name);
    ASSERT_TRUE(def);
    std::string colList, vals;
    for (const auto& c : def->columns) {
      colList += (colList.empty() ? "" : ", ") + c.name;
      vals += vals.empty() ? "1" : ", 1";
    }
    Exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", name, colList, vals));
    Exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", name, colList, vals));
    events_.clear();
    auto zip = RunBackup("", Record());
    ASSERT_FALSE(zip);
    EXPECT_TRUE(zip.error().Text().starts_with(
        fmt::format("数据库备份失败: 备份表 [{0}] 失败: 写入备份表 [{0}] 失败 (offset=0): ", name)))
        << zip.error().Text();
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{});
    Exec(fmt::format("DROP TABLE {}", name));
    auto c = Conn();
    ASSERT_FALSE(platform::sql::EnsureTable(c, *def));
  }
}

TEST(BackupNames, SidecarPathAndFileSizes) {
  struct {
    std::string in, want;
  } paths[] = {{"backup/a.b.zip", "backup/a.b.meta.json"},
               {"backup/noext", "backup/noext.meta.json"},
               {"back.up/noext", "back.up/noext.meta.json"},
               {"backup/kestrova_backup_20250102_150405.zip", "backup/kestrova_backup_20250102_150405.meta.json"}};
  for (const auto& p : paths) EXPECT_EQ(ExternalMetaJSONPath(p.in), p.want);
  struct {
    int64_t n;
    std::string want;
  } sizes[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.00 KB"},         {1536, "1.50 KB"},
               {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"}};
  for (const auto& s : sizes) EXPECT_EQ(formatFileSize(s.n), s.want) << s.n;
}

}  // namespace
}  // namespace backup

namespace backup {
namespace {

// Names go by the second: a second backup within the same second waits for
// the next one rather than replacing the first archive.
TEST_P(RestoreRefusal, BackupsInOneSecondKeepBothArchives) {
  auto a = RunBackup("", {});
  auto b = RunBackup("", {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*b));
  EXPECT_EQ(FolderNames(Folder()).size(), 4u);
}

}  // namespace
}  // namespace backup

namespace backup {
namespace {

// An archive made elsewhere: the time texts of backup.db in every form the
// reader accepts restore as the same instants on every engine.
TEST_P(BackupEngine, HandMadeTimeFormsRestore) {
  {
    auto c = Conn();
    testutil::BuildFixture(c);
  }
  auto zip = RunBackup("", {});
  ASSERT_TRUE(zip) << zip.error().Text();
  const std::string db = dir_ + "/backup.db";
  ASSERT_EQ(testutil::Shell("unzip -o -q " + testutil::Quote(*zip) + " backup.db -d " + testutil::Quote(dir_)).first, 0);
  const std::vector<std::string> forms = {"2025-01-02 15:04:05.5+08:00", "2025-01-02T15:04:05+08:00",
                                          "2025-01-02 15:04:05",         "2025-01-02T15:04:05Z",
                                          "2025-01-02 15:04",            "2025-01-02"};
  std::string sqlText;
  for (size_t i = 0; i < forms.size(); ++i) {
    sqlText += fmt::format("UPDATE vorn_loginlog SET dtime = '{}' WHERE rid = {};", forms[i], i + 1);
  }
  auto [code, out] = testutil::Shell("sqlite3 " + testutil::Quote(db) + " " + testutil::Quote(sqlText));
  ASSERT_EQ(code, 0) << out;
  const std::string hand = Folder() + "/hand.zip";
  WriteZip(hand, {{"meta.json", "{}"}, {"backup.db", testutil::ReadFileBytes(db)}});
  comm::Error err = RunRestore(hand, {}, {});
  ASSERT_FALSE(err) << err.Text();
  auto rows = h_->Query("SELECT rid, dtime FROM vorn_loginlog ORDER BY rid");
  ASSERT_TRUE(rows);
  for (size_t i = 0; i < forms.size(); ++i) {
    auto want = sql::ParseDBTime(forms[i], Engine::SQLite);
    auto got = sql::ParseDBTime((*rows)[i].Text(size_t{1}), this->engine());
    ASSERT_TRUE(want && got) << forms[i] << " -> " << (*rows)[i].Text(size_t{1});
    EXPECT_EQ(got->sec * 1000 + got->nsec / 1000000, want->sec * 1000 + want->nsec / 1000000)
        << forms[i] << " -> " << (*rows)[i].Text(size_t{1});
  }
}

// A file made elsewhere may hold a column named like SQLite's row number
// (all NULL here). Pages then go by a name no column takes, or by the
// table's key when every name is taken, and every row of the file arrives:
// vorn_user on one page, vorn_loginlog over several, vorn_dept with rowid,
// _rowid_ and oid all taken.
TEST_P(BackupEngine, ShadowedRowNumberRestoresEveryRow) {
  {
    auto c = Conn();
    testutil::BuildFixture(c);
  }
  auto zip = RunBackup("", {});
  ASSERT_TRUE(zip) << zip.error().Text();
  const std::string db = dir_ + "/backup.db";
  ASSERT_EQ(testutil::Shell("unzip -o -q " + testutil::Quote(*zip) + " backup.db -d " + testutil::Quote(dir_)).first, 0);
  std::string sqlText;
  for (int i = 0; i < 10; ++i) {  // more rows than one page holds
    sqlText +=
        "DROP TABLE IF EXISTS temp.more; CREATE TEMP TABLE more AS SELECT * FROM vorn_loginlog;"
        "UPDATE more SET rid = rid + (SELECT MAX(rid) FROM vorn_loginlog); INSERT INTO vorn_loginlog SELECT * FROM more;";
  }
  sqlText +=
      "ALTER TABLE vorn_user ADD COLUMN rowid INTEGER; ALTER TABLE vorn_loginlog ADD COLUMN ROWID INTEGER;"
      "ALTER TABLE vorn_dept ADD COLUMN rowid INTEGER; ALTER TABLE vorn_dept ADD COLUMN _rowid_ INTEGER;"
      "ALTER TABLE vorn_dept ADD COLUMN oid INTEGER;";
  auto [code, out] = testutil::Shell("sqlite3 " + testutil::Quote(db) + " " + testutil::Quote(sqlText));
  ASSERT_EQ(code, 0) << out;
  const std::string hand = Folder() + "/shadowed.zip";
  WriteZip(hand, {{"meta.json", "{}"}, {"backup.db", testutil::ReadFileBytes(db)}});
  comm::Error err = RunRestore(hand, {}, {});
  ASSERT_FALSE(err) << err.Text();
  struct Case {
    const char* table;
    const char* key;
  } cases[] = {{"vorn_user", "uid"}, {"vorn_loginlog", "rid"}, {"vorn_dept", "did"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto [kc, inFile] = testutil::Shell("sqlite3 " + testutil::Quote(db) + " " +
                                        testutil::Quote(fmt::format("SELECT COUNT(*), SUM({}) FROM {}", c.key, c.table)));
    ASSERT_EQ(kc, 0) << inFile;
    auto live = h_->QueryRow(fmt::format("SELECT COUNT(*), SUM({}) FROM {}", c.key, c.table));
    ASSERT_TRUE(live) << live.error().Text();
    EXPECT_EQ(fmt::format("{}|{}\n", live->I64(size_t{0}), live->I64(size_t{1})), inFile);
  }
  auto pages = h_->QueryI64("SELECT COUNT(*) FROM vorn_loginlog");
  ASSERT_TRUE(pages);
  EXPECT_GT(*pages, detail::kPageRows);
}

// A backup file that gives fewer rows than it counted fails the table,
// whichever copier reads it; a live source may lose rows to deletions while
// it is read, so only the file's count is held to.
TEST(TableCopy, FileGivingFewerRowsThanCountedFails) {
  char tmpl[] = "/tmp/kv_table_copy_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto from = detail::openBackupSQLite(dir + "/from.db");
  auto to = detail::openBackupSQLite(dir + "/to.db");
  ASSERT_TRUE(from && to);
  detail::HandleCloser closeFrom(*from), closeTo(*to);
  sql::TableDef def;
  def.name = "t";
  def.columns = {{.name = "id"}, {.name = "v", .kind = sql::ColKind::Text}};
  def.key.columns = {"id"};
  for (auto* h : {&*from, &*to}) {
    ASSERT_TRUE((*h)->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  }
  ASSERT_TRUE((*from)->Exec("INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  auto srcLease = (*from)->Acquire();
  auto dstLease = (*to)->Acquire();
  ASSERT_TRUE(srcLease && dstLease);
  sql::Conn& src = *srcLease;
  sql::Conn& dst = *dstLease;

  struct Case {
    const char* name;
    detail::ReadOrder order;
    int64_t count;
    bool within;
    bool fails;
  } cases[] = {
      {"file, one connection", detail::ReadOrder::RowID, 4, true, true},
      {"file, two connections", detail::ReadOrder::RowID, 4, false, true},
      {"file, as counted", detail::ReadOrder::RowID, 3, true, false},
      {"file, as counted, two connections", detail::ReadOrder::RowID, 3, false, false},
      {"live source, one connection", detail::ReadOrder::PrimaryKey, 4, true, false},
      {"live source, two connections", detail::ReadOrder::PrimaryKey, 4, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dst.Exec("DELETE FROM t"));
    std::optional<detail::CopyFailure> failure;
    if (c.within) {
      auto attached = detail::AttachedFile::Attach(dst, dir + "/from.db");
      ASSERT_TRUE(attached) << attached.error().Text();
      failure = detail::CopyRowsWithin(dst, detail::kAttached, "main", c.order, def, "t", c.count, {});
    } else {
      failure = detail::CopyRows(src, c.order, dst, def, "t", c.count, {});
    }
    EXPECT_EQ(failure.has_value(), c.fails) << (failure ? failure->err.Text() : "");
    if (failure) {
      EXPECT_TRUE(failure->reading);
      EXPECT_EQ(failure->offset, 3);
      EXPECT_EQ(failure->err.Text(), "copied 3 of 4 rows");
    }
    EXPECT_EQ(dst.QueryI64("SELECT COUNT(*) FROM t").value_or(-1), 3);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace backup
