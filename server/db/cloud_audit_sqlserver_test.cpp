// Statement texts of the cloud drive, the audit and the console search on
// SQL Server (which cannot run here), beside the other engines' forms, typed
// from the documented statements.
#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "server/db/dao_audit.h"
#include "server/db/dao_cloud.h"

namespace db {
namespace {

using platform::sql::Engine;

// Pages are numbered from 0 and hold 20 files, so page 2 starts at 2 * 20 = 40 and page 5 at 100.
// Each base text is shared by its cases, which leaves only the paging tail to differ between
// engines.
TEST(CloudAuditSQLServer, FilePagesPerEngine) {
  const std::string user =
      "SELECT id, hash, name, cuser, size, date, ftype FROM vorn_cloud_user_file WHERE ftype <= ? "
      "AND uid = ? AND pid = ? ORDER BY id ASC";
  const std::string dept =
      "SELECT id, hash, name, cuser, size, date FROM vorn_cloud_dept_file WHERE did = ? AND pid "
      "= ? ORDER BY id ASC";
  const std::string box =
      "SELECT id, hash, name, cuser, size, date, ftype FROM vorn_cloud_group_file WHERE ftype = ? "
      "AND gid = ? AND cuser = ? ORDER BY id ASC";
  struct Case {
    Engine engine;
    int scope, kind;
    int64_t page;
    std::string want;
  };
  // The department text has no ftype condition, so kinds 3 and 0 both expect it unchanged. Page -1
  // asks for the whole list and must produce no paging tail.
  const Case cases[] = {
      {Engine::SQLServer, 0, 0, 0, user + " OFFSET 0 ROWS FETCH NEXT 20 ROWS ONLY"},
      {Engine::SQLServer, 0, 0, 2, user + " OFFSET 40 ROWS FETCH NEXT 20 ROWS ONLY"},
      {Engine::SQLServer, 1, 3, 1, dept + " OFFSET 20 ROWS FETCH NEXT 20 ROWS ONLY"},
      {Engine::SQLServer, 3, 3, 5, box + " OFFSET 100 ROWS FETCH NEXT 20 ROWS ONLY"},
      {Engine::SQLServer, 0, 0, -1, user},
      {Engine::MySQL, 0, 0, 2, user + " LIMIT 20 OFFSET 40"},
      {Engine::Postgres, 1, 0, 1, dept + " LIMIT 20 OFFSET 20"},
      {Engine::SQLite, 3, 3, 0, box + " LIMIT 20 OFFSET 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadCloudFileListSQL(c.engine, c.scope, c.kind, c.page), c.want);
}

// Besides the key clause, these texts pin the identifier quoting: brackets for SQL Server,
// backticks for MySQL, double quotes for Postgres and SQLite. Column order matters as much as the
// names, because the values are bound by position.
TEST(CloudAuditSQLServer, InsertsReturningTheID) {
  // SQL Server returns the key from inside the INSERT (one result set).
  EXPECT_EQ(
      CloudDirInsertSQL(Engine::SQLServer, 0),
      "INSERT INTO [vorn_cloud_user_dir] ([pid], [uid], [name], [date]) OUTPUT INSERTED.[id] VALUES (?, ?, ?, ?)");
  EXPECT_EQ(CloudDirInsertSQL(Engine::SQLServer, 3),
            "INSERT INTO [vorn_cloud_group_dir] ([pid], [gid], [name], [cuser], [date]) OUTPUT INSERTED.[id] VALUES "
            "(?, ?, ?, ?, ?)");
  EXPECT_EQ(CloudFileInsertSQL(Engine::SQLServer, 0),
            "INSERT INTO [vorn_cloud_user_file] ([pid], [uid], [hash], [name], [ftype], [cuser], [size], [date]) "
            "OUTPUT INSERTED.[id] VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  // Scope 2 has no owner column, neither uid, did nor gid, so it binds six values where the user
  // table binds eight.
  EXPECT_EQ(CloudFileInsertSQL(Engine::SQLServer, 2),
            "INSERT INTO [vorn_cloud_public_file] ([pid], [hash], [name], [cuser], [size], [date]) OUTPUT "
            "INSERTED.[id] VALUES (?, ?, ?, ?, ?, ?)");
  // The MySQL text ends after VALUES, so the new id has to be obtained outside the statement.
  EXPECT_EQ(CloudDirInsertSQL(Engine::MySQL, 1),
            "INSERT INTO `vorn_cloud_dept_dir` (`pid`, `did`, `name`, `cuser`, `date`) VALUES (?, ?, ?, ?, ?)");
  EXPECT_EQ(CloudFileInsertSQL(Engine::Postgres, 1),
            "INSERT INTO \"vorn_cloud_dept_file\" (\"pid\", \"did\", \"hash\", \"name\", \"cuser\", \"size\", "
            "\"date\") VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING \"id\"");
  EXPECT_EQ(CloudDirInsertSQL(Engine::SQLite, 7),  // another scope number: the user table
            "INSERT INTO \"vorn_cloud_user_dir\" (\"pid\", \"uid\", \"name\", \"date\") VALUES (?, ?, ?, ?) RETURNING "
            "\"id\"");
}

TEST(CloudAuditSQLServer, AuditRowLimit) {
  AuditRange r;
  r.BeforeMID = 900;
  // The epoch still counts as a set lower bound: the send_time condition is expected below.
  r.Since = platform::sql::DateTime::FromUnix(0);
  r.RowLimit = 51;
  struct Case {
    Engine engine;
    bool ascending;
    std::string tail;
  };
  const Case cases[] = {
      {Engine::SQLServer, false, " ORDER BY mid DESC OFFSET 0 ROWS FETCH NEXT 51 ROWS ONLY"},
      {Engine::SQLServer, true, " ORDER BY mid ASC OFFSET 0 ROWS FETCH NEXT 51 ROWS ONLY"},
      {Engine::MySQL, false, " ORDER BY mid DESC LIMIT 51 OFFSET 0"},
      {Engine::Postgres, true, " ORDER BY mid ASC LIMIT 51 OFFSET 0"},
  };
  for (const Case& c : cases) {
    // apply adds its conditions to q, so each case needs a fresh one; a shared q would collect the
    // mid and send_time conditions again on every pass.
    Conditions q;
    q.Add("send_uid = ?", {7});
    r.Ascending = c.ascending;
    // The call returns only the ordering and paging tail. The filters end up in q, behind the
    // condition that was already there, which is why Text is checked after it.
    EXPECT_EQ(r.apply(q, c.engine), c.tail);
    EXPECT_EQ(q.Text(), "send_uid = ? AND mid < ? AND send_time >= ?");
  }
  // A limit of 0 means no paging clause at all. The order is ASC because r still carries Ascending
  // from the last case in the loop.
  r.RowLimit = 0;
  Conditions q;
  EXPECT_EQ(r.apply(q, Engine::SQLServer), " ORDER BY mid ASC");
}

}  // namespace
}  // namespace db
