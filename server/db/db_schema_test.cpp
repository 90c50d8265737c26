/*
 * Runs the schema start-up on the engines of the parameter list and checks the result through the
 * catalogue, the ids issued and the captured log. The log carries much of the proof: a migration
 * that acts writes a line, so an empty log after a second Prepare means that no migration found
 * work. Reopen between two Prepare calls plays the part of a restart. The Tables cases at the end
 * need no database; they compare records, statements and the table registry with expected values.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "server/db/db_helper.h"
#include "server/db/db_migrate.h"
#include "server/db/db_schema.h"
#include "server/db/db_tables.h"
#include "server/db/db_test_env.h"

namespace db {
namespace {

using platform::sql::Args;
using platform::sql::Engine;
using platform::sql::ColumnExists;
using platform::sql::IndexExists;
using platform::sql::TableExists;
using testenv::FreshDB;

// Fixture for the cases that need a database; the engine comes from the test parameter.
class Schema : public FreshDB {
 protected:
  void Prepare(int runMode) { RunSchemaStep(runMode); }
  // Every table, column and index of the definitions is in the catalogue.
  void ExpectComplete(const std::vector<const TableDef*>& defs) {
    auto c = Conn();
    for (const auto* d : defs) {
      // A missing table ends the helper at once, since its column and index checks could only
      // repeat the failure. The checks below are EXPECTs, so one run names each missing column and
      // index.
      ASSERT_TRUE(TableExists(c, d->name)) << d->name;
      for (const auto& col : d->columns) EXPECT_TRUE(ColumnExists(c, d->name, col.name)) << d->name << "." << col.name;
      for (const auto& ix : d->indexes) EXPECT_TRUE(IndexExists(c, d->name, ix.name)) << d->name << " " << ix.name;
    }
  }
  // The first id each counter of a new database issues.
  void ExpectFirstIds() {
    // Works once per database, because each Create uses up an id.
    auto c = Conn();
    User u;
    u.Account = "a";
    Group g;
    g.Name = "g";
    // Directory tables are not among the seeds, so this one shows that an unseeded counter begins
    // at 1.
    CloudUserDir dir;
    CloudUserFile uf;
    CloudDeptFile df;
    CloudPublicFile pf;
    CloudGroupFile gf;
    // value_or(0) turns a failed insert into 0, which differs from each expected id.
    EXPECT_EQ(Create(c, u).value_or(0), 1000u);
    // Create also writes the issued id back into the record; later cases rely on that.
    EXPECT_EQ(u.UID, 1000u);
    EXPECT_EQ(Create(c, g).value_or(0), 50000u);
    EXPECT_EQ(Create(c, dir).value_or(0), 1u);
    // The four file tables have separate counters, so each of them issues 500000.
    for (auto id : {Create(c, uf), Create(c, df), Create(c, pf), Create(c, gf)}) EXPECT_EQ(id.value_or(0), 500000u);
  }
};

TEST_P(Schema, FreshDatabaseGetsEveryTableAndIndexAndStartingTwiceChangesNothing) {
  StartLogCapture();
  Prepare(0);
  ExpectComplete(GetSchemaTables(0));
  {
    auto c = Conn();
    // These two indexes come from the migrations after the schema step, not from the table
    // definitions, so they are checked by name here.
    EXPECT_TRUE(IndexExists(c, "vorn_msg_data_user", "idx_recv_post"));
    EXPECT_TRUE(IndexExists(c, "vorn_msg_data_user", "idx_send_post"));
    // Friends and events belong to the market modes, and no definition exists for vorn_msg_clear.
    for (const char* t : {"vorn_friend", "vorn_event", "vorn_msg_clear"}) EXPECT_FALSE(TableExists(c, t)) << t;
  }
  std::string first = Log();
  EXPECT_EQ(Occurrences(first, "[DB] Creating index idx_recv_post on vorn_msg_data_user (recv_uid, recv_post)..."), 1);
  EXPECT_EQ(Occurrences(first, "[DB] Creating index idx_send_post on vorn_msg_data_user (send_uid, send_post)..."), 1);
  EXPECT_EQ(Occurrences(first, "[DB] Note: This may take 10-60 seconds for large tables"), 2);
  EXPECT_EQ(Occurrences(first, "[DB] Successfully created index idx_recv_post in "), 1);
  EXPECT_EQ(Occurrences(first, "[DB] Successfully created index idx_send_post in "), 1);
  // Two indexes with three lines each make 6; a higher count would mean that another migration
  // acted on a new database.
  EXPECT_EQ(Occurrences(first, "[DB]"), 6) << first;

  User u;
  u.Account = "alice";
  {
    // The block ends the connection's life before the database is reopened.
    auto c = Conn();
    ASSERT_TRUE(Create(c, u));
  }
  // A table an earlier build made and this one no longer uses is left as it is.
  Exec("CREATE TABLE vorn_msg_clear (uid BIGINT NOT NULL, peer_uid BIGINT NOT NULL)");
  Exec("INSERT INTO vorn_msg_clear (uid, peer_uid) VALUES (1, 2)");
  Reopen();
  StartLogCapture();
  Prepare(0);
  // Both indexes now exist and nothing is left to migrate, so the second start is silent.
  EXPECT_EQ(Log(), "");
  ExpectComplete(GetSchemaTables(0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE account = 'alice'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_clear"), 1);
}

TEST_P(Schema, FirstIdsOfANewDatabase) {
  // Goes through the real seeding; the next case asks the same of a copied schema.
  Prepare(0);
  ExpectFirstIds();
}

// The cases copy their schema from a template made once per build: the copy
// holds every table, column and index the step makes, and counters that
// issue the first ids.
TEST_P(Schema, TheCopiedSchemaIsTheOneTheStepMakes) {
  for (int runMode : {0, 2}) {
    // Names the run mode in any failure message of this round.
    SCOPED_TRACE(runMode);
    // Each round needs an empty database, so the fixture is taken down and set up again inside the
    // case.
    TearDown();
    SetUp();
    CreateSchema(runMode);
    ExpectComplete(GetSchemaTables(runMode));
    auto c = Conn();
    EXPECT_EQ(TableExists(c, "vorn_friend"), runMode == 2);
  }
  // Another fresh database: the loop ended in run mode 2, and ExpectFirstIds needs counters that
  // have issued nothing.
  TearDown();
  SetUp();
  CreateSchema(0);
  ExpectFirstIds();
}

// Ids of removed users, groups and files are never issued again: a counter
// that has issued ids is not reseeded when its table is empty at a restart.
TEST_P(Schema, CountersOfEmptiedTablesAreNeverReset) {
  Prepare(0);
  {
    auto c = Conn();
    // Three rows per table use up 1000 to 1002, 50000 to 50002 and 500000 to 500002.
    for (int i = 0; i < 3; ++i) {
      User u;
      u.Account = fmt::format("u{}", i);
      ASSERT_TRUE(Create(c, u));
      Group g;
      g.Name = "g";
      ASSERT_TRUE(Create(c, g));
      CloudPublicFile f;
      ASSERT_TRUE(Create(c, f));
    }
  }
  // With the rows gone, the highest key no longer holds back the seed; the check for a counter
  // that has issued ids is what prevents a reseed.
  Exec("DELETE FROM vorn_user");
  Exec("DELETE FROM vorn_group");
  Exec("DELETE FROM vorn_cloud_public_file");
  Reopen();
  Prepare(0);
  auto c = Conn();
  User u;
  u.Account = "next";
  Group g;
  g.Name = "g";
  CloudPublicFile f;
  // A reseeded counter would give 1000, 50000 and 500000 here instead of the fourth id.
  EXPECT_EQ(Create(c, u).value_or(0), 1003u);
  EXPECT_EQ(Create(c, g).value_or(0), 50003u);
  EXPECT_EQ(Create(c, f).value_or(0), 500003u);
}

TEST_P(Schema, RunModeSelectsTheOrganisationTables) {
  // run_mode 2 is a market mode: friends and events, no departments.
  Prepare(2);
  {
    auto c = Conn();
    EXPECT_TRUE(TableExists(c, "vorn_friend"));
    EXPECT_TRUE(TableExists(c, "vorn_event"));
    EXPECT_FALSE(TableExists(c, "vorn_dept"));
  }
  // An office database started later in market mode keeps its departments.
  Exec("DROP TABLE vorn_friend");
  Exec("DROP TABLE vorn_event");
  Prepare(0);
  Prepare(1);
  // Lists tables of both kinds, which no single run mode provides, to show that the schema step
  // adds tables and drops none.
  ExpectComplete({&Dept::Def(), &DeptUser::Def(), &Friend::Def(), &Event::Def()});
}

TEST_P(Schema, RecordsCreatedWithDefaultsOrExplicitly) {
  Prepare(0);
  auto c = Conn();

  Limit lim;
  lim.UID = 1;
  // No fill argument: fields left unset take the column defaults.
  ASSERT_TRUE(Create(c, lim));
  UserLimit zero;
  zero.UID = 2;
  // Explicit fill stores the record's own zeros in place of the defaults. Limit and UserLimit both
  // write to vorn_limit, which is why the query below finds two rows.
  ASSERT_TRUE(Create(c, zero, Fill::Explicit));
  // Sorting by uid puts the defaulted row first and the explicit one second, as the loop expects.
  auto rows = c.Query("SELECT * FROM vorn_limit ORDER BY uid");
  ASSERT_TRUE(rows && rows->size() == 2);
  for (const auto& col : Limit::Def().columns) {
    if (col.name == "uid") continue;
    // The columns default to 1, apart from linux_pc_only and the speed columns, which default to
    // 0.
    int64_t want = (col.name == "linux_pc_only" || col.name.ends_with("_speed")) ? 0 : 1;
    EXPECT_EQ((*rows)[0].I64(col.name), want) << col.name;
    EXPECT_EQ((*rows)[1].I64(col.name), 0) << col.name;
  }

  Device dev;
  dev.UID = 7;
  ASSERT_TRUE(Create(c, dev));
  // The insert-or-update form applies the same record rules.
  Device dev2;
  dev2.UID = 8;
  // An Error converts to true when something failed, hence ASSERT_FALSE on success. Here uid is
  // the key and devtoken the column to update on a conflict.
  ASSERT_FALSE(InsertOrUpdate(Device::Def(), RecordInsertMap(dev2), {"uid"}, {"devtoken"}, &c));
  for (int uid : {7, 8}) {
    auto d = c.QueryRow("SELECT ioslang, pushhost, previewtxt, updated FROM vorn_device WHERE uid = ?", {uid});
    ASSERT_TRUE(d) << uid;
    EXPECT_EQ(d->Text("ioslang"), "en");
    EXPECT_EQ(d->Text("pushhost"), "google");
    EXPECT_EQ(d->I64("previewtxt"), 1);
    EXPECT_FALSE(d->IsNull("updated"));
  }

  LoginLog ll;
  ll.IP = "127.0.0.1";
  ASSERT_TRUE(Create(c, ll));
  auto l = c.QueryRow("SELECT * FROM vorn_loginlog");
  ASSERT_TRUE(l);
  for (const char* col : {"account", "name", "location", "appver", "pcinfo", "remark"}) {
    // Unset text must be stored as an empty string; a NULL would also read as missing, so both are
    // checked.
    EXPECT_FALSE(l->IsNull(col)) << col;
    EXPECT_EQ(l->Text(col), "") << col;
  }
  EXPECT_FALSE(l->IsNull("dtime"));

  MsgDataUser m;
  m.SendUID = 1000;
  m.RecvUID = 1001;
  m.Content = "hi";
  ASSERT_TRUE(Create(c, m));
  // Unlike the text columns above, an unset reference stays NULL.
  EXPECT_TRUE(c.QueryRow("SELECT ref_mid FROM vorn_msg_data_user")->IsNull("ref_mid"));

  MsgStatusUser st;
  // The id that Create wrote back into the message links the status row to it.
  st.MID = m.MID;
  st.SendUID = 1000;
  st.RecvUID = 1001;
  st.Status = 2;
  ASSERT_TRUE(Create(c, st));
  auto s = c.QueryRow("SELECT * FROM vorn_msg_status_user");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->IsNull("sent_time"));
  // Creation stamps the sending time alone; the other times stay NULL although the status is
  // already 2.
  for (const char* col : {"delivered_time", "read_time", "edited_time", "revoked_time", "deleted_time"})
    EXPECT_TRUE(s->IsNull(col)) << col;

  // Unique keys hold.
  GroupUser gu;
  gu.GID = 50000;
  gu.UID = 1000;
  ASSERT_TRUE(Create(c, gu));
  // Create had filled in the issued rid. Clearing it makes the engine issue a new one, so the
  // refusal comes from the repeated gid and uid and not from the primary key.
  gu.RID = 0;
  EXPECT_FALSE(Create(c, gu));

  // Save by key rewrites the row and keeps its creation time.
  auto before = c.QueryRow("SELECT createtime FROM vorn_groupuser")->Time("createtime");
  auto stored = RecordFromRow<GroupUser>(*c.QueryRow("SELECT * FROM vorn_groupuser"));
  stored.Nickname = "nick";
  // The record no longer carries a creation time, so the equality below shows that Save left the
  // stored one in place.
  stored.CreateTime.reset();
  ASSERT_FALSE(Save(c, stored));
  auto after = c.QueryRow("SELECT nickname, createtime FROM vorn_groupuser");
  EXPECT_EQ(after->Text("nickname"), "nick");
  EXPECT_EQ(after->Time("createtime"), before);

  // Batched insert of records with engine-issued keys.
  std::vector<OperLog> logs(250);
  // Distinct actions tell the 250 records apart; their keys are left to the engine.
  for (size_t i = 0; i < logs.size(); ++i) logs[i].Action = static_cast<int16_t>(i);
  ASSERT_FALSE(CreateBatch(c, logs));
  // Counting distinct keys shows both that no record was lost and that no key was used twice.
  EXPECT_EQ(c.QueryI64("SELECT COUNT(DISTINCT rid) FROM vorn_operlog").value_or(0), 250);
}

TEST_P(Schema, GroupMessageTablesPerGroup) {
  Prepare(0);
  auto c = Conn();
  // Two tasks preparing the same group at once both succeed.
  comm::Error errs[2];
  std::thread other([&] {
    // The second task uses its own connection and its own element of errs, so the two threads
    // share no variable they write.
    auto c2 = Conn();
    errs[1] = CreateGroupMessageTables(c2, 50000);
  });
  errs[0] = CreateGroupMessageTables(c, 50000);
  // Joining first makes it valid to read errs[1] below.
  other.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  // The index names contain the table name, and so the group id, which keeps the indexes of
  // different groups apart.
  for (auto [table, index] : {std::pair{"vorn_msg_group_50000", "idx_vorn_msg_group_50000_send_uid"},
                              {"vorn_msg_group_50000", "idx_vorn_msg_group_50000_send_time"},
                              {"vorn_msg_group_50000_status", "idx_vorn_msg_group_50000_status_recv_uid"}})
    EXPECT_TRUE(IndexExists(c, table, index)) << index;
  MsgDataGroup m;
  m.GID = 50000;
  m.SendUID = 1000;
  m.Content = "x";
  // The general definition has no group id in its table name, so the instantiated one is passed to
  // Create.
  auto def = MsgDataGroup::Def().Instantiate(m.GID);
  // Group message counters have no seed, so a new group starts at 1.
  EXPECT_EQ(Create(c, m, Fill::Defaults, &def).value_or(0), 1u);
}

// Layouts of earlier versions are brought in line before the schema step.
TEST_P(Schema, OlderLayoutsAreMigrated) {
  const bool sqlite = engine() == Engine::SQLite;
  // Spells a self-numbering primary key for each engine, because the old tables below are written
  // by hand and not from the definitions.
  const std::string intKey = sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                             : engine() == Engine::MySQL ? "BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY"
                                                         : "BIGSERIAL PRIMARY KEY";
  // Has no type column, so MigrateGroupUserType has something to add; the row shows which value
  // existing members receive.
  Exec("CREATE TABLE vorn_groupuser (rid " + intKey + ", gid BIGINT NOT NULL, uid BIGINT NOT NULL)");
  Exec("INSERT INTO vorn_groupuser (gid, uid) VALUES (50000, 1000)");
  // Lacks both speed columns, and much else that the schema step has to complete.
  Exec("CREATE TABLE vorn_limit (uid BIGINT PRIMARY KEY, login_login SMALLINT)");
  Exec("INSERT INTO vorn_limit (uid, login_login) VALUES (1000, 1)");
  Exec("CREATE TABLE vorn_remark (rid " + intKey +
       ", uid BIGINT NOT NULL, flag_type SMALLINT NOT NULL, flag_id BIGINT NOT NULL, remark VARCHAR(256) NOT NULL)");
  Exec("CREATE TABLE vorn_mute (rid " + intKey +
       ", uid BIGINT NOT NULL, flag_type SMALLINT NOT NULL, flag_id BIGINT NOT NULL, mute_rule SMALLINT)");
  Exec("CREATE TABLE vorn_friend (lid " + intKey + ", ouid BIGINT, uid BIGINT)");
  // rid 4, 9 and 7 share one key; 5 is alone.
  for (auto [rid, uid] : {std::pair{4, 1}, {9, 1}, {7, 1}, {5, 2}}) {
    // The ids are given explicitly and out of order: 7 is inserted after 9, so keeping 9 proves
    // that the largest id wins and not the last insertion.
    Exec("INSERT INTO vorn_remark (rid, uid, flag_type, flag_id, remark) VALUES (?, ?, 0, 3, 'r')", {rid, uid});
    Exec("INSERT INTO vorn_mute (rid, uid, flag_type, flag_id, mute_rule) VALUES (?, ?, 1, 3, 1)", {rid, uid});
    Exec("INSERT INTO vorn_friend (lid, ouid, uid) VALUES (?, ?, 3)", {rid, uid});
  }
  StartLogCapture();
  // Run mode 1 includes vorn_friend, so the unique index on friend pairs is built as well.
  Prepare(1);
  std::string log = Log();
  // Three rows with one key are one group; keeping the largest id removes two of them. Each line
  // must appear exactly once.
  for (const char* line : {"[DB] Found 1 duplicate remark groups, cleaning up...", "[DB] Cleaned 2 duplicate remark rows",
                           "[DB] Found 1 duplicate mute groups, cleaning up...", "[DB] Cleaned 2 duplicate mute rows",
                           "[DB] Found 1 duplicate friend pairs, cleaning up...", "[DB] Cleaned 2 duplicate friend rows",
                           "[DB] Successfully added column 'type' to vorn_groupuser",
                           "[DB] Added column 'upload_speed' to vorn_limit",
                           "[DB] Added column 'download_speed' to vorn_limit"})
    EXPECT_EQ(Occurrences(log, line), 1) << line << "\n" << log;
  for (const char* t : {"vorn_remark", "vorn_mute"})
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {} WHERE rid IN (5, 9)", t)), 2) << t;
  // Together with the check above: 5 and 9 are there and nothing else is.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_remark"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_friend WHERE lid IN (5, 9)"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser WHERE type = 0"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit WHERE upload_speed = 0 AND download_speed = 0"), 1);
  // The unique indexes are part of the definitions, so finding them here also proves that the
  // duplicates were gone in time.
  ExpectComplete(GetSchemaTables(1));

  Reopen();
  StartLogCapture();
  Prepare(1);
  // Indexes and columns are now present, so each migration stops at its catalogue check.
  EXPECT_EQ(Log(), "");
}

// MySQL-only renames of columns whose old names were reserved words.
using MySQLSchema = Schema;

TEST_P(MySQLSchema, MySQLReservedColumnsAreRenamed) {
  // The value 5 shows later that the rename keeps the data.
  Exec("CREATE TABLE vorn_dept (did BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(256) NOT NULL, `order` INT)");
  Exec("INSERT INTO vorn_dept (name, `order`) VALUES ('d', 5)");
  // Needs two renames on one table, user to cuser and type to ftype.
  Exec("CREATE TABLE vorn_cloud_user_file (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, `user` INT, "
       "`type` INT)");
  // Both old and new column: left alone.
  Exec("CREATE TABLE vorn_cloud_group_dir (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, `user` INT, "
       "cuser BIGINT)");
  StartLogCapture();
  Prepare(0);
  std::string log = Log();
  for (const char* line : {"[DB] Migrated vorn_dept.order \u2192 rorder", "[DB] Migrated vorn_cloud_user_file.user \u2192 cuser",
                           "[DB] Migrated vorn_cloud_user_file.type \u2192 ftype"})
    EXPECT_EQ(Occurrences(log, line), 1) << line << "\n" << log;
  // Neither a success nor a failure may be logged for the table that has both names.
  EXPECT_EQ(Occurrences(log, "vorn_cloud_group_dir"), 0) << log;
  // The query has one row, so Count returns the stored value itself.
  EXPECT_EQ(Count("SELECT rorder FROM vorn_dept"), 5);
  auto c = Conn();
  EXPECT_TRUE(ColumnExists(c, "vorn_cloud_group_dir", "user"));

  Reopen();
  StartLogCapture();
  Prepare(0);
  EXPECT_EQ(Log(), "");
}

// The alias gives the rename case a suite name of its own, so it can be registered for a single
// engine of the MySQL family while using the same fixture.
INSTANTIATE_TEST_SUITE_P(MariaDB, MySQLSchema,
                         ::testing::Values(platform::sql::testenv::EngineCase{"MariaDB", Engine::MySQL}),
                         testenv::EngineCaseName);
INSTANTIATE_TEST_SUITE_P(Engines, Schema, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         testenv::EngineCaseName);

// Every record visits its table's columns, in order: a record that drifts
// from its definition would write values into the wrong columns.
template <class... R>
void ExpectRecordsMatch() {
  (
      [] {
        // The lambda runs once for each record type through the fold over the comma operator, and
        // def.name in the message tells which type failed.
        const auto& def = R::Def();
        std::vector<std::string> want;
        for (const auto& c : def.columns) want.push_back(c.name);
        // Comparing vectors checks number, names and order at once.
        EXPECT_EQ(RecordColumns<R>(), want) << def.name;
      }(),
      ...);
}

TEST(Tables, RecordsMatchTheirDefinitions) {
  ExpectRecordsMatch<User, Limit, UserLimit, Device, Dept, DeptUser, Friend, Event, Group, GroupUser, Remark, Mute,
                     Recent, RegPendingItem, MsgDataUser, MsgStatusUser, MsgActionHistory, MessageSyncMID,
                     MsgDataGroup, MsgStatusGroup, CloudUserDir, CloudUserFile, CloudDeptDir, CloudDeptFile,
                     CloudPublicDir, CloudPublicFile, CloudGroupDir, CloudGroupFile, LoginLog, OperLog, StatsDaily,
                     Broadcast, BroadcastUser, Channel, Migration, Version, IPFilter>();
}

TEST(Tables, RecordsAsJSONUseTheirColumnNames) {
  OperLog o;
  o.LogType = 1;
  o.Action = 108;
  o.OperName = "<admin>";
  auto text = comm::json::Encode(RecordJSON(o));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"rid\":0,\"log_type\":1,\"action\":108,\"oper_src\":0,\"oper_uid\":0,\"oper_name\":\"\\u003cadmin\\u003e\","
            "\"target_id\":0,\"target_name\":\"\",\"old_value\":\"\",\"new_value\":\"\",\"ip\":\"\",\"location\":\"\","
            "\"cli_type\":0,\"remark\":\"\",\"dtime\":\"0001-01-01T00:00:00Z\"}");
  LoginLog l;
  // Seconds and nanoseconds: 1700000000 s ends in second 20 of its minute, and 500000000 ns add
  // the half second.
  l.DTime = DateTime{1700000000, 500000000, false};
  auto login = comm::json::Encode(RecordJSON(l));
  ASSERT_TRUE(login);
  EXPECT_NE(login->find("\"dtime\":\""), std::string::npos);
  EXPECT_NE(login->find(":20.5"), std::string::npos) << *login;  // 2023-11-14T22:13:20.5 in UTC, minutes:seconds kept in any zone
  MsgDataUser m;
  // An unset reference is written as null, not as 0 and not left out.
  EXPECT_NE(comm::json::Encode(RecordJSON(m))->find("\"ref_mid\":null"), std::string::npos);
}

TEST(Tables, SeedingStatementPerEngine) {
  EXPECT_EQ(SeedStatementSQL(Engine::MySQL, "vorn_user", "uid", 1000), "ALTER TABLE vorn_user AUTO_INCREMENT = 1000");
  EXPECT_EQ(SeedStatementSQL(Engine::Postgres, "vorn_group", "gid", 50000),
            "SELECT setval(pg_get_serial_sequence('vorn_group', 'gid'), 50000, false)");
  EXPECT_EQ(SeedStatementSQL(Engine::SQLServer, "vorn_cloud_user_file", "id", 500000),
            "DBCC CHECKIDENT ('vorn_cloud_user_file', RESEED, 500000)");
  // The text does not depend on table or first id, as both are bound when it is executed:
  // vorn_user and 999 in this example.
  EXPECT_EQ(SeedStatementSQL(Engine::SQLite, "vorn_user", "uid", 1000),
            "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)");
}

TEST(Tables, RegistryOrderAndLookup) {
  auto names = [](int mode) {
    std::vector<std::string> out;
    for (const auto* d : GetTablesForMode(mode)) out.push_back(d->name);
    return out;
  };
  auto office = names(0);
  // 30 tables common to the modes, at positions 0 to 29, plus the pair that depends on the mode.
  ASSERT_EQ(office.size(), 32u);
  EXPECT_EQ(office.front(), "vorn_version");
  EXPECT_EQ(office[29], "vorn_migration");
  EXPECT_EQ((std::vector<std::string>{office[30], office[31]}), (std::vector<std::string>{"vorn_dept", "vorn_deptuser"}));
  for (int mode : {1, 2}) {
    auto market = names(mode);
    // The market modes have the same size and put friends and events where the office mode has its
    // departments.
    EXPECT_EQ((std::vector<std::string>{market[30], market[31]}),
              (std::vector<std::string>{"vorn_friend", "vorn_event"}));
  }
  // Backups carry the forum's tables after those of the mode.
  for (int mode : {0, 1}) {
    std::vector<std::string> backup;
    for (const auto* d : GetBackupTables(mode)) backup.push_back(d->name);
    // The expected list starts from the mode's own tables, so the comparison also fixes their
    // order within a backup.
    std::vector<std::string> want = names(mode);
    for (const char* t : {"tw_help", "tw_post", "tw_reply", "tw_session", "tw_poll_option", "tw_poll_vote"})
      want.push_back(t);
    EXPECT_EQ(backup, want);
  }

  std::set<std::string> indexNames;
  // SQLite and PostgreSQL keep index names unique across the tables of a schema, so two tables may
  // not share one. insert reports false in second for a name already seen.
  for (const auto* d : GetBackupTables(0))
    for (const auto& ix : d->indexes) EXPECT_TRUE(indexNames.insert(ix.name).second) << ix.name;

  struct Case {
    const char* name;
    const char* want;  // null: refused
  };
  // A group table name needs a number without leading zero or trailing characters that fits the id
  // type. Refusing 07 leaves each group a single valid name, and the long row of nines exceeds 64
  // bits. Names without a definition give a null pointer, including one with SQL appended.
  for (auto c : {Case{"vorn_user", "vorn_user"}, Case{"vorn_friend", "vorn_friend"},
                 Case{"vorn_msg_group_50000", "vorn_msg_group_50000"},
                 Case{"vorn_msg_group_7_status", "vorn_msg_group_7_status"}, Case{"vorn_msg_group_", nullptr},
                 Case{"vorn_msg_group_07", nullptr}, Case{"vorn_msg_group_1x", nullptr},
                 Case{"vorn_msg_group_99999999999999999999999", nullptr}, Case{"vorn_user; DROP", nullptr},
                 Case{"tw_post", "tw_post"}, Case{"tw_user", nullptr}, Case{"vorn_msg_clear", nullptr}}) {
    const TableDef* d = FindTableDef(c.name);
    if (!c.want) {
      EXPECT_EQ(d, nullptr) << c.name;
    } else {
      // ASSERT ends the case before the null pointer would be dereferenced in the next line.
      ASSERT_NE(d, nullptr) << c.name;
      EXPECT_EQ(d->name, c.want);
    }
  }
  // The index name is built from the group's table name, like the table name itself.
  EXPECT_EQ(FindTableDef("vorn_msg_group_7_status")->indexes.front().name, "idx_vorn_msg_group_7_status_recv_uid");
}

}  // namespace
}  // namespace db
