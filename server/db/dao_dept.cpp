/*
 * Reads and writes the rows of vorn_dept and vorn_deptuser and builds a department's JSON.
 * Functions with several steps hold an OpConn for the whole call and pass its error on when it has
 * no connection, while the single updates go through ExecOn. Counts share CountOn, and AnyOf turns
 * a count into a yes or no. To move a department, a caller opens a transaction, reads the tree
 * with LockDeptParents, decides, then calls SetDeptParent on that same connection.
 */
#include "server/db/dao_dept.h"

#include "server/db/dao_conn.h"

namespace db {

comm::Result<std::vector<Dept>> GetAllDepartments(Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query("SELECT did, pdid, name, rorder, regswitch FROM vorn_dept ORDER BY rorder ASC, did ASC");
  if (!rows) return std::unexpected(rows.error());
  return RecordsFromRows<Dept>(*rows);
}

comm::Result<Dept> GetDeptByID(int64_t did, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow(
      "SELECT did, pdid, name, rorder, regswitch, disksize, permission FROM vorn_dept WHERE did = ? ORDER BY did",
      {did});
  if (!row) return std::unexpected(row.error());
  return RecordFromRow<Dept>(*row);
}

std::string LockDeptParentsSQL(Engine engine) {
  switch (engine) {
    case Engine::SQLite: return "SELECT did, pdid FROM vorn_dept";
    // SQL Server takes these locks through table hints, not FOR UPDATE: UPDLOCK makes a second
    // reader of this kind wait, and HOLDLOCK keeps the locks to the end of the transaction.
    case Engine::SQLServer: return "SELECT did, pdid FROM vorn_dept WITH (UPDLOCK, HOLDLOCK) ORDER BY did";
    default: return "SELECT did, pdid FROM vorn_dept ORDER BY did FOR UPDATE";
  }
}

comm::Result<DeptParents> LockDeptParents(Conn& conn) {
  // Outside a transaction the locks would be released as soon as the statement ended, so another
  // move could change the tree before the caller writes its own.
  if (!conn.InTransaction()) return comm::Fail(comm::ErrorKind::Internal, "LockDeptParents: not in a transaction");
  auto rows = conn.Query(LockDeptParentsSQL(conn.engine()));
  if (!rows) return std::unexpected(rows.error());
  DeptParents parents;
  parents.reserve(rows->size());
  for (const auto& r : *rows) parents.emplace(r.I64(size_t{0}), r.I64(size_t{1}));
  return parents;
}

// Stores the link without looking at the tree, so a test against cycles belongs before it, on the
// map from LockDeptParents.
comm::Error SetDeptParent(int64_t did, int64_t pdid, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_dept SET pdid = ? WHERE did = ?", {pdid, did});
}

comm::Error UpdateDeptRegSwitch(int64_t did, int8_t value, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_dept SET regswitch = ? WHERE did = ?", {value, did});
}

comm::Error UpdateDeptDiskSize(int64_t did, uint64_t sizeMiB, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_dept SET disksize = ? WHERE did = ?", {sizeMiB, did});
}

namespace {

comm::Result<int64_t> CountOn(Conn* conn, std::string_view sql, const platform::sql::Args& args = {}) {
  OpConn c(conn);
  if (!c) return c.fail();
  return c->QueryI64(sql, args);
}

// Keeps a failed count as an error instead of folding it into false, so a deletion guard can't
// mistake an unreadable table for an empty department.
comm::Result<bool> AnyOf(comm::Result<int64_t> n) {
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace

comm::Result<int64_t> GetDeptCount(Conn* conn) { return CountOn(conn, "SELECT COUNT(*) FROM vorn_dept"); }

comm::Result<int64_t> GetDeptUserCount(Conn* conn) { return CountOn(conn, "SELECT COUNT(*) FROM vorn_deptuser"); }

comm::Result<int64_t> GetDeptMemberCount(int64_t did, Conn* conn) {
  return CountOn(conn, "SELECT COUNT(*) FROM vorn_deptuser WHERE did = ?", {did});
}

comm::Result<bool> HasChildDepts(int64_t did, Conn* conn) {
  return AnyOf(CountOn(conn, "SELECT COUNT(*) FROM vorn_dept WHERE pdid = ?", {did}));
}

comm::Result<bool> HasDeptUsers(int64_t did, Conn* conn) {
  return AnyOf(CountOn(conn, "SELECT COUNT(*) FROM vorn_deptuser WHERE did = ?", {did}));
}

comm::Result<int64_t> GetDeptDiskUsed(int64_t did, Conn* conn) {
  return DiskUsedMiB(conn, "vorn_cloud_dept_file", "did", static_cast<uint64_t>(did));
}

comm::Error AddUserToDept(uint32_t uid, int64_t did, int16_t rorder, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  DeptUser du;
  du.UID = uid;
  du.DID = did;
  du.ROrder = rorder;
  return ErrorOf(Create(*c, du));
}

comm::Any DeptJSON(const Dept& d) {
  return comm::Any::Record({{"DID", d.DID},
                            {"PDID", d.PDID},
                            {"Name", d.Name},
                            {"ROrder", d.ROrder},
                            {"RegSwitch", d.RegSwitch},
                            {"DiskSize", d.DiskSize},
                            {"Permission", d.Permission}});
}

}  // namespace db
