/*
 * Builds and runs the SQL for cloud folders and files, with one folder table and one file table
 * per scope. AreaOf turns the scope and the three owner arguments into a CloudScope, which
 * supplies the table names and the owner condition; FileListConds does this for file listings,
 * where the filter also depends on the kind. Conditions collects the WHERE text and its arguments
 * together, so both stay in the same order. The column lists of DirInsert and FileInsert must
 * match the value lists in AppendCloudDir and AppendCloudFile position by position.
 */
#include "server/db/dao_cloud.h"

#include <limits>
#include <set>
#include <unordered_set>

#include "platform/sql/sql_text.h"
#include "server/config/config.h"
#include "server/db/dao_cloud_admin.h"
#include "server/db/dao_conn.h"
#include "server/db/db_tables.h"

namespace db {

namespace sql = platform::sql;
using comm::Any;

namespace {

constexpr int64_t kDefaultPublicQuotaMB = 8192;
constexpr std::string_view kBadTarget = "目标文件夹无效";

// The area an operation works on: scope numbers other than 0..3 act as 0.
CloudScope AreaOf(int scope, uint32_t uid, uint32_t did, uint32_t gid) {
  switch (scope) {
    case 1:
      return {1, did};
    case 2:
      return {2, 0};
    case 3:
      return {3, gid};
    default:
      return {0, uid};
  }
}

std::string TableOf(const CloudScope& area, bool isDir) { return isDir ? area.DirTable() : area.FileTable(); }

// True once the statement ran, whether or not it matched a row.
comm::Result<bool> Ran(const comm::Error& err) {
  if (err) return std::unexpected(err);
  return true;
}

// "SELECT id FROM <table> WHERE pid = ? AND name = ? [AND owner = ?]", lowest id.
comm::Result<int64_t> FindByName(bool isDir, int scope, int64_t pid, std::string_view name, uint32_t uid, uint32_t did,
                                 uint32_t gid, Conn* conn) {
  CloudScope area = AreaOf(scope, uid, did, gid);
  Conditions q;
  q.Add("pid = ?", {pid}).Add("name = ?", {name});
  area.whereOwner(q);
  OpConn c(conn);
  if (!c) return c.fail();
  // Names need not be unique within a folder, so the order by id makes the answer the same on each
  // call when several rows match.
  auto row = c->QueryRow(
      "SELECT id FROM " + TableOf(area, isDir) + q.Where() + " ORDER BY id " + sql::LimitOffset(c.engine(), 1, 0),
      q.args());
  if (!row) return std::unexpected(row.error());
  return row->I64(size_t{0});
}

// Table and column names of one insert. The values are listed elsewhere, in the Append functions,
// so a column added or moved here needs the same change there.
struct InsertSpec {
  std::string table;
  std::vector<std::string> columns;
};

// User folders alone have no cuser column, since the owner in uid stands for the creator as well.
InsertSpec DirInsert(int scope) {
  switch (scope) {
    case 1:
      return {"vorn_cloud_dept_dir", {"pid", "did", "name", "cuser", "date"}};
    case 2:
      return {"vorn_cloud_public_dir", {"pid", "name", "cuser", "date"}};
    case 3:
      return {"vorn_cloud_group_dir", {"pid", "gid", "name", "cuser", "date"}};
    default:
      return {"vorn_cloud_user_dir", {"pid", "uid", "name", "date"}};
  }
}

// Only the user and group tables have an ftype column. FileListText and LoadCloudFileList rely on
// the same split when they select and read it.
InsertSpec FileInsert(int scope) {
  switch (scope) {
    case 1:
      return {"vorn_cloud_dept_file", {"pid", "did", "hash", "name", "cuser", "size", "date"}};
    case 2:
      return {"vorn_cloud_public_file", {"pid", "hash", "name", "cuser", "size", "date"}};
    case 3:
      return {"vorn_cloud_group_file", {"pid", "gid", "hash", "name", "ftype", "cuser", "size", "date"}};
    default:
      return {"vorn_cloud_user_file", {"pid", "uid", "hash", "name", "ftype", "cuser", "size", "date"}};
  }
}

// The rows of one file listing kind, in the order the listing and its page
// count share.
Conditions FileListConds(int scope, int kind, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid) {
  Conditions q;
  switch (scope) {
    case 1:
      q.Add("did = ?", {did}).Add("pid = ?", {pid});
      break;
    case 2:
      q.Add("pid = ?", {pid});
      break;
    case 3:
      // Group kinds do not map one to one to ftype: 0 is the content of one folder, 2 is each
      // ftype 3 row of the group, and 3 narrows those to the rows whose cuser is uid. Kinds other
      // than 0 ignore pid.
      if (kind == 0) {
        q.Add("ftype = ?", {0}).Add("gid = ?", {gid}).Add("pid = ?", {pid});
      } else if (kind == 2) {
        q.Add("ftype = ?", {3}).Add("gid = ?", {gid});
      } else if (kind == 3) {
        q.Add("ftype = ?", {3}).Add("gid = ?", {gid}).Add("cuser = ?", {uid});
      } else {
        q.Add("ftype = ?", {kind}).Add("gid = ?", {gid});
      }
      break;
    default:
      if (kind == 0) {
        // Private (0) and shared (1) files both belong to the folder's content, so sharing a file
        // does not take it out of its folder. Send and receive box rows, ftype 3 and 2, are kept
        // out by the limit.
        q.Add("ftype <= ?", {1}).Add("uid = ?", {uid}).Add("pid = ?", {pid});
      } else {
        // Shared files and box entries are listed across the whole drive, whatever folder they are
        // in, so pid is not used.
        q.Add("ftype = ?", {kind}).Add("uid = ?", {uid});
      }
  }
  return q;
}

int NormalScope(int scope) { return scope >= 0 && scope <= 3 ? scope : 0; }

std::string FileListText(sql::Engine engine, int scope, const Conditions& q, int64_t page) {
  scope = NormalScope(scope);
  std::string cols =
      scope == 0 || scope == 3 ? "id, hash, name, cuser, size, date, ftype" : "id, hash, name, cuser, size, date";
  std::string text = "SELECT " + cols + " FROM " + GetCloudTableName(scope, false) + q.Where() + " ORDER BY id ASC";
  if (page >= 0) {
    // A page far beyond any row stays beyond every row instead of wrapping.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Page 3 gives offset 60. The division tests for overflow before multiplying, because signed
    // overflow is undefined behaviour in C++.
    int64_t offset = page > kMax / kCloudPageSize ? kMax : page * kCloudPageSize;
    text += " " + sql::LimitOffset(engine, kCloudPageSize, static_cast<uint64_t>(offset));
  }
  return text;
}

// The pid and type in the map are the caller's arguments, not columns: scope 7 reads the user
// folder table but still reports type 7. A folder without a cuser value reports the uid argument
// as its user.
Any DirMap(const sql::Row& r, int scope, int64_t pid, uint32_t uid) {
  Any user = r.IsNull("cuser") ? Any(uid) : Any(static_cast<uint32_t>(r.I64("cuser")));
  return Any::Map({{"id", r.I64("id")},
                   {"pid", pid},
                   {"type", scope},
                   {"name", r.Text("name")},
                   {"user", std::move(user)},
                   {"date", TimeJSON(r.Time("date"))}});
}

Any DirMaps(const sql::Rows& rows, int scope, int64_t pid, uint32_t uid) {
  // The null list is what clients get for an empty folder, so it must not become an empty array.
  if (rows.empty()) return Any::NilArray();
  Any out = Any::Array();
  for (const auto& r : rows) out.push_back(DirMap(r, scope, pid, uid));
  return out;
}

// Folders listed in this call whose own listing has been expanded already.
struct Expansion {
  std::set<int64_t> wanted;
  std::set<int64_t> done;
};

// Lists pid and gives each folder found a sublist. A folder in ex.wanted is expanded by recursion,
// another gets a plain list of its children. With folder 2 inside 1 and only 1 wanted, the top
// level shows 1, its sublist shows 2, and 2 carries its direct children without sublists of their
// own.
comm::Result<Any> DirListEx(Conn& c, int scope, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid, Expansion& ex) {
  auto list = LoadCloudDirList(scope, pid, uid, did, gid, &c);
  if (!list) return list;
  for (Any& item : list->Items()) {
    int64_t id = item.Find("id")->AsInt();
    if (id <= 0) continue;
    comm::Result<Any> sub;
    // The insert into done succeeds once per id, so the recursion goes no deeper than the number
    // of distinct wanted ids, even if the parent links form a loop. A folder met again gets the
    // plain list.
    if (ex.wanted.contains(id) && ex.done.insert(id).second) {
      sub = DirListEx(c, scope, id, uid, did, gid, ex);
    } else {
      sub = LoadCloudDirList(scope, id, uid, did, gid, &c);
    }
    // A failure below the first level becomes a null sublist, so one unreadable folder does not
    // lose the rest of the tree.
    item.Set("sublist", sub ? std::move(*sub) : Any::NilArray());
  }
  return list;
}

// The first column of the row the statement finds for id: the not-found
// error when there is none.
template <class T>
comm::Result<T> OneValue(Conn* conn, const std::string& text, const Value& id, T (sql::Row::*read)(size_t) const) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow(text, {id});
  if (!row) return std::unexpected(row.error());
  return ((*row).*read)(0);
}

}  // namespace

// The owner is set to 0 because only the table name is used, and that depends on the scope alone.
std::string GetCloudTableName(int scope, bool isDir) { return TableOf(CloudScope{NormalScope(scope), 0}, isDir); }

// ---- name tests and single rows ----

comm::Result<int64_t> CheckDirExistByOwner(int scope, int64_t pid, std::string_view name, uint32_t uid, uint32_t did,
                                           uint32_t gid, Conn* conn) {
  return FindByName(true, scope, pid, name, uid, did, gid, conn);
}

comm::Result<int64_t> CheckDirExist(int scope, int64_t pid, std::string_view name, uint32_t uid, uint32_t did,
                                    uint32_t gid, Conn* conn) {
  return CheckDirExistByOwner(scope, pid, name, uid, did, gid, conn);
}

comm::Result<int64_t> CheckFileExistByName(int scope, int64_t pid, std::string_view name, uint32_t uid, uint32_t did,
                                           uint32_t gid, Conn* conn) {
  return FindByName(false, scope, pid, name, uid, did, gid, conn);
}

comm::Result<int64_t> GetCloudItemPID(int scope, bool isDir, int64_t id, Conn* conn) {
  return OneValue<int64_t>(conn, "SELECT pid FROM " + GetCloudTableName(scope, isDir) + " WHERE id = ?", id,
                           &sql::Row::I64);
}

comm::Result<std::string> GetCloudItemName(int scope, bool isDir, int64_t id, Conn* conn) {
  return OneValue<std::string>(conn, "SELECT name FROM " + GetCloudTableName(scope, isDir) + " WHERE id = ?", id,
                               &sql::Row::Text);
}

// ---- inserts ----

std::string CloudDirInsertSQL(sql::Engine engine, int scope) {
  // Uses the same InsertSpec as AppendCloudDir, so the text shown here follows any change to the
  // columns.
  InsertSpec s = DirInsert(scope);
  return sql::InsertIdSQL(engine, s.table, s.columns, "id");
}

std::string CloudFileInsertSQL(sql::Engine engine, int scope) {
  InsertSpec s = FileInsert(scope);
  return sql::InsertIdSQL(engine, s.table, s.columns, "id");
}

comm::Result<uint64_t> AppendCloudDir(int scope, uint32_t uid, uint32_t did, uint32_t gid, int64_t pid,
                                      std::string_view name, uint32_t cuser, Conn* conn) {
  InsertSpec s = DirInsert(scope);
  DateTime now = DateTime::Now();
  Args values;
  // The order in each case is the column order of DirInsert. In scope 0 cuser is dropped, as that
  // table has no column for it.
  switch (NormalScope(scope)) {
    case 1:
      values = {pid, did, name, cuser, now};
      break;
    case 2:
      values = {pid, name, cuser, now};
      break;
    case 3:
      values = {pid, gid, name, cuser, now};
      break;
    default:
      values = {pid, uid, name, now};
  }
  OpConn c(conn);
  if (!c) return c.fail();
  return c->InsertId(s.table, s.columns, values, "id");
}

comm::Result<uint64_t> AppendCloudFile(int scope, uint32_t uid, uint32_t did, uint32_t gid, int64_t pid,
                                       std::string_view hash, int64_t ftype, uint64_t size, std::string_view name,
                                       uint32_t cuser, Conn* conn) {
  InsertSpec s = FileInsert(scope);
  DateTime now = DateTime::Now();
  Args values;
  // The order in each case is the column order of FileInsert. Department and public files drop the
  // ftype argument, so a caller's value has no effect there.
  switch (NormalScope(scope)) {
    case 1:
      values = {pid, did, hash, name, cuser, size, now};
      break;
    case 2:
      values = {pid, hash, name, cuser, size, now};
      break;
    case 3:
      values = {pid, gid, hash, name, ftype, cuser, size, now};
      break;
    default:
      values = {pid, uid, hash, name, ftype, cuser, size, now};
  }
  OpConn c(conn);
  if (!c) return c.fail();
  return c->InsertId(s.table, s.columns, values, "id");
}

// ---- listings ----

comm::Result<Any> LoadCloudDirList(int scope, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid, Conn* conn) {
  CloudScope area = AreaOf(scope, uid, did, gid);
  Conditions q;
  area.whereOwner(q);
  q.Add("pid = ?", {pid});
  // User folders have no creator column: their "user" is the uid argument.
  std::string cols = area.DType == 0 ? "id, name, date" : "id, name, cuser, date";
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query("SELECT " + cols + " FROM " + area.DirTable() + q.Where() + " ORDER BY id ASC", q.args());
  if (!rows) return std::unexpected(rows.error());
  // Passes the scope as the caller gave it, not area.DType, so that the maps echo the caller's
  // number.
  return DirMaps(*rows, scope, pid, uid);
}

comm::Result<Any> LoadCloudDirListEx(int scope, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid,
                                     const std::vector<int64_t>& expandIDs, Conn* conn) {
  // Repeated ids in expandIDs collapse in the set. The whole recursion shares this one Expansion
  // and one connection, which is what makes the once-per-call rule hold across branches.
  Expansion ex;
  ex.wanted.insert(expandIDs.begin(), expandIDs.end());
  OpConn c(conn);
  if (!c) return c.fail();
  return DirListEx(*c, scope, pid, uid, did, gid, ex);
}

std::string LoadCloudFileListSQL(sql::Engine engine, int scope, int kind, int64_t page) {
  // Only the text is wanted here. The zeros stand in for pid and owners, which are bound as
  // arguments and do not appear in the statement.
  return FileListText(engine, scope, FileListConds(NormalScope(scope), kind, 0, 0, 0, 0), page);
}

comm::Result<Any> LoadCloudFileList(int scope, int kind, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid,
                                    int64_t page, Conn* conn) {
  Conditions q = FileListConds(NormalScope(scope), kind, pid, uid, did, gid);
  // Must agree with the column choice in FileListText: ftype is read only where it was selected,
  // and the other scopes report 0.
  bool hasFType = NormalScope(scope) == 0 || NormalScope(scope) == 3;
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query(FileListText(c.engine(), scope, q, page), q.args());
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Any::NilArray();
  Any out = Any::Array();
  for (const auto& r : *rows) {
    // The pid here is the caller's argument. For kinds that do not filter by folder it can differ
    // from the pid stored in the row.
    out.push_back(Any::Map({{"id", r.I64("id")},
                            {"pid", pid},
                            {"hash", r.Text("hash")},
                            {"dtype", scope},
                            {"user", r.I64("cuser")},
                            {"name", r.Text("name")},
                            {"size", r.I64("size")},
                            {"date", TimeJSON(r.Time("date"))},
                            {"ftype", hasFType ? r.I64("ftype") : int64_t{0}}}));
  }
  return out;
}

comm::Result<int64_t> GetBoxListCount(int scope, int kind, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid,
                                      Conn* conn) {
  // Shares its conditions with LoadCloudFileList, so the page count and the pages describe the
  // same rows.
  Conditions q = FileListConds(NormalScope(scope), kind, pid, uid, did, gid);
  OpConn c(conn);
  if (!c) return c.fail();
  auto n = c->QueryI64("SELECT COUNT(id) AS cnt FROM " + GetCloudTableName(scope, false) + q.Where(), q.args());
  if (!n) return n;
  // Rounds up to whole pages: 0 rows give 0, 20 give (20 + 19) / 20 = 1, and 21 give 40 / 20 = 2.
  return (*n + kCloudPageSize - 1) / kCloudPageSize;
}

comm::Result<Any> GetFileInfoList(std::string_view table, const std::vector<int64_t>& ids, Conn* conn) {
  static const std::set<std::string_view> kFileTables = {"vorn_cloud_user_file", "vorn_cloud_dept_file",
                                                         "vorn_cloud_public_file", "vorn_cloud_group_file"};
  // A table name cannot be bound as an argument and has to be joined into the text, so only these
  // four names are let through.
  if (!kFileTables.contains(table)) return comm::Fail(comm::ErrorKind::Invalid, fmt::format("非法的标识符: {}", table));
  // Answers without taking a connection. Unlike the listings, this function returns an empty array
  // rather than null when it has nothing to list.
  if (ids.empty()) return Any::Array();
  OpConn c(conn);
  if (!c) return c.fail();
  // No order is asked for, so rows may come back in another order than ids, and an id without a
  // row is simply absent. Callers should match by the id in each map.
  auto rows =
      c->Query("SELECT id, name, hash, size FROM " + std::string(table) + " WHERE id IN ?", {Value::SplitListOf(ids)});
  if (!rows) return std::unexpected(rows.error());
  Any out = Any::Array();
  for (const auto& r : *rows)
    out.push_back(
        Any::Map({{"id", r.I64("id")}, {"name", r.Text("name")}, {"hash", r.Text("hash")}, {"size", r.I64("size")}}));
  return out;
}

// ---- quota and usage ----

comm::Result<int64_t> GetUserDiskSize(uint32_t uid, Conn* conn) {
  return OneValue<int64_t>(conn, "SELECT disksize FROM vorn_user WHERE uid = ?", uid, &sql::Row::I64);
}
comm::Result<int64_t> GetDeptDiskSize(uint32_t did, Conn* conn) {
  return OneValue<int64_t>(conn, "SELECT disksize FROM vorn_dept WHERE did = ?", did, &sql::Row::I64);
}
comm::Result<int64_t> GetGroupDiskSize(uint32_t gid, Conn* conn) {
  return OneValue<int64_t>(conn, "SELECT disksize FROM vorn_group WHERE gid = ?", gid, &sql::Row::I64);
}

// Switches on the raw scope, so 7 gives 0 here while the other operations would treat it as a user
// drive.
comm::Result<int64_t> GetDiskSize(int scope, uint32_t uid, uint32_t did, uint32_t gid, Conn* conn) {
  switch (scope) {
    case 0:
      return GetUserDiskSize(uid, conn);
    case 1:
      return GetDeptDiskSize(did, conn);
    case 3:
      return GetGroupDiskSize(gid, conn);
    case 2: {
      int64_t mb = config::GetInt("cloud", "public_cloud_size_mb");
      return mb > 0 ? mb : kDefaultPublicQuotaMB;
    }
    default:
      return 0;
  }
}

comm::Result<int64_t> GetAllCloudSize(int scope, uint32_t uid, uint32_t did, uint32_t gid, Conn* conn) {
  CloudScope area = AreaOf(scope, uid, did, gid);
  Conditions q;
  area.whereOwner(q);
  OpConn c(conn);
  if (!c) return c.fail();
  // SUM over no rows is NULL, hence the COALESCE. There is no ftype condition, so send and receive
  // box rows count toward a user's total. The result is in bytes and GetDiskSize answers in MB, so
  // convert before comparing them.
  return c->QueryI64("SELECT COALESCE(SUM(size), 0) AS total_size FROM " + area.FileTable() + q.Where(), q.args());
}

// ---- delete, rename, move, share ----

comm::Result<bool> DeleteCloud(bool isDir, int64_t id, int scope, uint32_t uid, uint32_t did, uint32_t gid,
                               Conn* conn) {
  CloudScope area = AreaOf(scope, uid, did, gid);
  Conditions q;
  q.Add("id = ?", {id});
  // With the owner in the condition, an id that belongs to someone else matches no row and the
  // call still returns true.
  area.whereOwner(q);
  return Ran(ExecOn(conn, "DELETE FROM " + TableOf(area, isDir) + q.Where(), q.args()));
}

comm::Result<bool> RenameCloud(bool isDir, int64_t id, int scope, uint32_t uid, uint32_t did, uint32_t gid,
                               std::string_view name, Conn* conn) {
  CloudScope area = AreaOf(scope, uid, did, gid);
  Conditions q;
  q.Add("id = ?", {id});
  area.whereOwner(q);
  // Arguments are bound in the order of the placeholders: the SET value comes first, then the id
  // and owner from the WHERE part.
  Args args{name};
  args.insert(args.end(), q.args().begin(), q.args().end());
  return Ran(ExecOn(conn, "UPDATE " + TableOf(area, isDir) + " SET name = ?" + q.Where(), args));
}

comm::Result<bool> MoveItem(int scope, bool isDir, int64_t id, int64_t newPID, uint32_t uid, uint32_t did, uint32_t gid,
                            Conn* conn) {
  CloudScope area = AreaOf(scope, uid, did, gid);
  OpConn c(conn);
  if (!c) return c.fail();
  // The target must be 0 or a folder of this area, and a folder must not go
  // into itself or below itself: that would cut it off from the top. Walking
  // up from the target meets the moved folder if it lies above.
  if (newPID < 0) return comm::Fail(comm::ErrorKind::Invalid, std::string(kBadTarget));
  std::unordered_set<int64_t> seen;
  // Moving folder 3 into 5, where 5 lies in 3: cur starts at 5, its pid makes cur 3, and that
  // equals id, so the move is refused. A target of 0 skips the loop, and seen ends the walk if the
  // stored parents already form a loop.
  for (int64_t cur = newPID; cur > 0 && seen.insert(cur).second;) {
    if (isDir && cur == id) return comm::Fail(comm::ErrorKind::Invalid, std::string(kBadTarget));
    Conditions q;
    q.Add("id = ?", {cur});
    area.whereOwner(q);
    auto row = c->QueryRow("SELECT pid FROM " + area.DirTable() + q.Where(), q.args());
    if (!row) {
      // Only a missing row has a meaning for the walk; another database error is returned, since
      // the check could not be completed.
      if (!row.error().Is(comm::ErrorKind::NotFound)) return std::unexpected(row.error());
      // A missing target is refused, and a folder of another owner counts as missing because of
      // the owner condition. If a folder further up is missing, the chain just ends there and the
      // move goes on.
      if (cur == newPID) return comm::Fail(comm::ErrorKind::Invalid, std::string(kBadTarget));
      break;
    }
    if (!isDir) break;  // a file only needs its target to exist
    cur = row->I64(size_t{0});
  }
  Conditions q;
  q.Add("id = ?", {id});
  area.whereOwner(q);
  // The new pid fills the SET placeholder, so it has to come before the id and owner arguments.
  Args args{newPID};
  args.insert(args.end(), q.args().begin(), q.args().end());
  return Ran(ErrorOf(c->Exec("UPDATE " + TableOf(area, isDir) + " SET pid = ?" + q.Where(), args)));
}

comm::Result<bool> ShareCloud(int64_t id, int scope, uint32_t uid, bool share, Conn* conn) {
  // Both values written here pass the ftype <= 1 test of FileListConds, so the file stays in its
  // folder listing, and kind 1 shows it only while it is shared.
  return Ran(ExecOn(conn, "UPDATE " + GetCloudTableName(scope, false) + " SET ftype = ? WHERE id = ? AND uid = ?",
                    {share ? 1 : 0, id, uid}));
}

// ---- path, boxes, hashes ----

Any GetPathRoute(int scope, int64_t folderID, Conn* conn) {
  Any out = Any::NilArray();
  std::string text = "SELECT id, pid, name FROM " + GetCloudTableName(scope, true) + " WHERE id = ?";
  if (folderID <= 0) return out;
  OpConn c(conn);
  if (!c) return out;
  std::unordered_set<int64_t> seen;
  for (int64_t id = folderID; id > 0 && seen.insert(id).second;) {
    auto row = c->QueryRow(text, {id});
    // A missing parent and a failed query end the walk alike, so the result may be a path that
    // stops short of the top.
    if (!row) break;
    out.push_back(Any::Map({{"id", id}, {"name", row->Text("name")}}));
    id = row->I64("pid");
  }
  return out;
}

comm::Error AddFileToSendRecvBox(uint32_t sender, uint32_t receiver, std::string_view name, std::string_view hash,
                                 uint64_t size, Conn* conn) {
  DateTime now = DateTime::Now();
  // Values follow the column list of the insert below. In both rows cuser holds the other party:
  // the receiver in the sender's row, the sender in the receiver's. No pid is given, which the box
  // listings do not filter on.
  std::vector<Args> rows = {
      {sender, name, hash, 3, receiver, size, now},  // the sender's send box
      {receiver, name, hash, 2, sender, size, now},  // the receiver's receive box
  };
  OpConn c(conn);
  if (!c) return c.error();
  return ErrorOf(
      c->InsertRows("vorn_cloud_user_file", {"uid", "name", "hash", "ftype", "cuser", "size", "date"}, rows, 2));
}

CloudFileHashes GetAllCloudFileHashes(Conn* conn) {
  CloudFileHashes out;
  // DISTINCT works within one table only; the set also removes hashes shared between tables, such
  // as a file held in both a user and a group drive.
  std::set<std::string> hashes;
  OpConn c(conn);
  if (!c) {
    out.Err = c.error();
    return out;
  }
  for (const char* table :
       {"vorn_cloud_user_file", "vorn_cloud_group_file", "vorn_cloud_dept_file", "vorn_cloud_public_file"}) {
    auto rows = c->Query(std::string("SELECT DISTINCT hash FROM ") + table + " WHERE hash != ''");
    if (!rows) {
      // Keeps the first failure and goes on with the next table, so a non-empty Err can come
      // together with hashes from the tables that were read.
      if (!out.Err) out.Err = rows.error();
      continue;
    }
    for (const auto& r : *rows)
      if (std::string h = r.Text(size_t{0}); h.size() >= 6) hashes.insert(std::move(h));
  }
  out.Hashes.assign(hashes.begin(), hashes.end());
  return out;
}

}  // namespace db
