/*
 * Runs the SQL for administering cloud-drive areas: owner and usage lists, folder and file
 * listings, and a delete that takes whole folder trees. Statements on the drive tables start from
 * a CloudScope, which turns DType into table names and an owner column; Conditions then gathers
 * the where clause with its bound values, so text and arguments stay in the same order. An OpConn
 * made from the optional conn argument supplies the connection, and a failure there ends the call
 * early. CloudDeleteItems joins the parts: it reads folders, lets CloudSubtree expand the roots,
 * sums file sizes, then runs deleteByIDs inside one transaction.
 */
#include "server/db/dao_cloud_admin.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "server/comm/comm.h"
#include "server/comm/strconv.h"
#include "server/db/dao_conn.h"

namespace db {

namespace sql = platform::sql;

namespace {

// Also the point where CloudDeleteItems stops listing folder ids and reads the owner's files in
// one go, so a change here moves both limits.
constexpr size_t kIDsPerStatement = 500;

CloudDirRow DirFromRow(const sql::Row& r) { return {r.U64("id"), r.U64("pid"), r.Text("name"), r.Time("date")}; }

CloudFileRow FileFromRow(const sql::Row& r) {
  CloudFileRow f;
  f.ID = r.U64("id");
  f.PID = r.U64("pid");
  f.Hash = r.Text("hash");
  f.Name = r.Text("name");
  // Read as signed 64 bits and narrowed: a stored value outside 32 bits wraps, so -1 becomes
  // 4294967295.
  f.CUser = static_cast<uint32_t>(r.I64("cuser"));
  f.Size = r.I64("size");
  f.Date = r.Time("date");
  f.FType = r.I64("ftype");  // a missing column reads as 0
  return f;
}

// Runs one select and turns each row into a T; no rows gives an empty vector, not an error.
// convert is a plain function pointer, so a lambda handed in must capture nothing, and such
// callers name T themselves because it can't be deduced from a lambda.
template <class T>
comm::Result<std::vector<T>> ReadAll(Conn* conn, const std::string& text, const Args& args,
                                     T (*convert)(const sql::Row&)) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query(text, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(convert(r));
  return out;
}

// Files of the area whose `column` is in ids, 500 ids per statement.
comm::Result<std::vector<CloudFileRow>> FilesWhereIn(const CloudScope& scope, std::string_view column,
                                                     const std::vector<uint64_t>& ids, std::string_view order,
                                                     Conn* conn) {
  if (ids.empty()) return std::vector<CloudFileRow>{};
  OpConn c(conn);
  if (!c) return c.fail();
  std::vector<CloudFileRow> out;
  auto err = ForEachChunk(ids, kIDsPerStatement, [&](const std::vector<uint64_t>& chunk) -> comm::Error {
    Conditions q;
    scope.whereOwner(q);
    q.Add(std::string(column) + " IN ?", {Value::ListOf(chunk)});
    auto rows = c->Query(
        "SELECT " + scope.fileColumns() + " FROM " + scope.FileTable() + q.Where() + std::string(order), q.args());
    if (!rows) return rows.error();
    for (const auto& r : *rows) out.push_back(FileFromRow(r));
    return {};
  });
  if (err) return std::unexpected(err);
  return out;
}

}  // namespace

// ---- CloudScope ----

bool CloudScope::Valid() const {
  switch (DType) {
    case 0:
    case 1:
    case 3:
      return Owner != 0;
    case 2:
      return true;
    default:
      return false;
  }
}

std::string CloudScope::DirTable() const {
  switch (DType) {
    case 1:
      return "vorn_cloud_dept_dir";
    case 2:
      return "vorn_cloud_public_dir";
    case 3:
      return "vorn_cloud_group_dir";
    default:
      return "vorn_cloud_user_dir";
  }
}

std::string CloudScope::FileTable() const {
  switch (DType) {
    case 1:
      return "vorn_cloud_dept_file";
    case 2:
      return "vorn_cloud_public_file";
    case 3:
      return "vorn_cloud_group_file";
    default:
      return "vorn_cloud_user_file";
  }
}

std::string CloudScope::ownerCol() const {
  // DType 0 needs its own case here, unlike in the table names: DType 4 gets the user tables but
  // no owner column, and Valid refuses it.
  switch (DType) {
    case 0:
      return "uid";
    case 1:
      return "did";
    case 3:
      return "gid";
    default:
      return "";
  }
}

void CloudScope::whereOwner(Conditions& q) const {
  std::string col = ownerCol();
  if (!col.empty()) q.Add(col + " = ?", {Owner});
}

std::string CloudScope::fileColumns() const {
  return HasFType() ? "id, pid, hash, name, cuser, size, date, ftype" : "id, pid, hash, name, cuser, size, date";
}

Conditions CloudFileQuery::base() const {
  // CloudCountFiles and CloudListFiles both start here, so a total and its pages filter alike.
  // Offset and MaxRows are left out; CloudListFiles applies them.
  Conditions q;
  Scope.whereOwner(q);
  if (PID >= 0) q.Add("pid = ?", {PID});
  if (Scope.HasFType()) {
    if (FType >= 0) {
      q.Add("ftype = ?", {FType});
    } else if (MaxFType >= 0) {
      q.Add("ftype <= ?", {MaxFType});
    }
  }
  if (std::string pattern = CloudLikePattern(Keyword); !pattern.empty())
    q.Add("LOWER(name) LIKE ? ESCAPE '!'", {pattern});
  return q;
}

// ---- owners and usage ----

std::string CloudLikePattern(std::string_view keyword) {
  std::string k = comm::ToLower(comm::TrimSpace(keyword));
  if (k.empty()) return {};
  std::string out = "%";
  for (char ch : k) {
    // The escape character is escaped too, or a typed "!" would change the meaning of what follows
    // it. For " A_b!c " the loop sees "a_b!c" and gives "%a!_b!!c%". Going byte by byte is fine
    // for UTF-8, whose multi-byte characters contain no ASCII bytes.
    if (ch == '!' || ch == '%' || ch == '_') out += '!';
    out += ch;
  }
  out += '%';
  return out;
}

comm::Result<std::map<uint32_t, CloudUsage>> CloudUsageByOwner(int dtype, Conn* conn) {
  CloudScope scope{dtype, 0};
  std::string col = scope.ownerCol();
  // Without an owner column the text selects a constant 0 and has no GROUP BY, so SQL returns one
  // row even for an empty table: owner 0 with 0 bytes and 0 files. With GROUP BY, an owner without
  // files has no row and so no entry.
  std::string text = "SELECT " + (col.empty() ? std::string("0") : col) +
                     " AS oid, COALESCE(SUM(size), 0) AS used, COUNT(*) AS cnt FROM " + scope.FileTable();
  if (!col.empty()) text += " GROUP BY " + col;
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query(text);
  if (!rows) return std::unexpected(rows.error());
  std::map<uint32_t, CloudUsage> out;
  for (const auto& r : *rows) {
    uint32_t owner = r.U32("oid");
    out[owner] = CloudUsage{owner, r.I64("used"), r.I64("cnt")};
  }
  return out;
}

CloudUsage CloudUsageOf(const CloudScope& scope, Conn* conn) {
  Conditions q;
  scope.whereOwner(q);
  OpConn c(conn);
  if (!c) return {};
  // An aggregate without GROUP BY gives one row even when nothing matches; SUM is then NULL, which
  // COALESCE turns into 0.
  auto row = c->QueryRow(
      "SELECT 0 AS oid, COALESCE(SUM(size), 0) AS used, COUNT(*) AS cnt FROM " + scope.FileTable() + q.Where(),
      q.args());
  if (!row) return {};
  return CloudUsage{0, row->I64("used"), row->I64("cnt")};
}

comm::Result<std::vector<CloudOwnerUser>> CloudOwnerUsers(std::string_view keyword, Conn* conn) {
  Conditions q;
  if (std::string p = CloudLikePattern(keyword); !p.empty())
    q.Add("(LOWER(name) LIKE ? ESCAPE '!' OR LOWER(account) LIKE ? ESCAPE '!')", {p, p});
  return ReadAll<CloudOwnerUser>(
      conn, "SELECT uid, name, account, disksize FROM vorn_user" + q.Where() + " ORDER BY uid ASC", q.args(),
      [](const sql::Row& r) {
        return CloudOwnerUser{r.U32("uid"), r.Text("name"), r.Text("account"), r.I64("disksize")};
      });
}

comm::Result<std::vector<CloudOwnerDept>> CloudOwnerDepts(Conn* conn) {
  return ReadAll<CloudOwnerDept>(
      conn, "SELECT did, pdid, name, rorder, disksize FROM vorn_dept ORDER BY rorder ASC, did ASC", {},
      [](const sql::Row& r) {
        return CloudOwnerDept{r.U32("did"), r.U32("pdid"), r.Text("name"), r.I64("rorder"), r.I64("disksize")};
      });
}

comm::Result<std::vector<CloudOwnerGroup>> CloudOwnerGroups(std::string_view keyword, Conn* conn) {
  Conditions q;
  q.Add("deleted = 0");
  if (std::string p = CloudLikePattern(keyword); !p.empty()) {
    // A keyword of 1 to 10 digits may also be the gid itself.
    std::string_view k = comm::TrimSpace(keyword);
    // Measured after trimming. Ten digits suffice for the largest 32-bit value, 4294967295; a
    // longer zero-padded form such as 00000000042 is searched as a name, and so is 4294967296,
    // which has ten digits but doesn't fit.
    std::optional<uint32_t> gid = k.size() <= 10 ? comm::ParseDecimal<uint32_t>(k) : std::nullopt;
    if (gid) {
      // The parentheses matter: AND binds tighter than OR, so without them a gid match would bring
      // back a group whose deleted flag is set.
      q.Add("(LOWER(name) LIKE ? ESCAPE '!' OR gid = ?)", {p, *gid});
    } else {
      q.Add("LOWER(name) LIKE ? ESCAPE '!'", {p});
    }
  }
  return ReadAll<CloudOwnerGroup>(
      conn, "SELECT gid, name, disksize, groupdisk FROM vorn_group" + q.Where() + " ORDER BY gid ASC", q.args(),
      [](const sql::Row& r) {
        return CloudOwnerGroup{r.U32("gid"), r.Text("name"), r.I64("disksize"), r.I64("groupdisk")};
      });
}

std::string CloudOwnerName(int dtype, uint32_t id, Conn* conn) {
  std::string text;
  switch (dtype) {
    case 0:
      text = "SELECT name FROM vorn_user WHERE uid = ?";
      break;
    case 1:
      text = "SELECT name FROM vorn_dept WHERE did = ?";
      break;
    case 3:
      text = "SELECT name FROM vorn_group WHERE gid = ?";
      break;
    default:
      return "";
  }
  OpConn c(conn);
  if (!c) return "";
  auto row = c->QueryRow(text, {id});
  return row ? row->Text(size_t{0}) : "";
}

// ---- folders, boxes and files ----

comm::Result<std::vector<CloudDirRow>> CloudListDirs(const CloudScope& scope, Conn* conn) {
  Conditions q;
  scope.whereOwner(q);
  return ReadAll<CloudDirRow>(conn,
                              "SELECT id, pid, name, date FROM " + scope.DirTable() + q.Where() + " ORDER BY id ASC",
                              q.args(), DirFromRow);
}

std::map<int64_t, int64_t> CloudBoxCounts(const CloudScope& scope, Conn* conn) {
  std::map<int64_t, int64_t> out;
  if (!scope.HasFType()) return out;
  Conditions q;
  scope.whereOwner(q);
  OpConn c(conn);
  if (!c) return out;
  auto rows =
      c->Query("SELECT ftype, COUNT(*) AS cnt FROM " + scope.FileTable() + q.Where() + " GROUP BY ftype", q.args());
  if (rows)
    for (const auto& r : *rows) out[r.I64("ftype")] = r.I64("cnt");
  return out;
}

comm::Result<int64_t> CloudCountFiles(const CloudFileQuery& q, Conn* conn) {
  Conditions w = q.base();
  OpConn c(conn);
  if (!c) return c.fail();
  return c->QueryI64("SELECT COUNT(*) FROM " + q.Scope.FileTable() + w.Where(), w.args());
}

comm::Result<std::vector<CloudFileRow>> CloudListFiles(const CloudFileQuery& q, Conn* conn) {
  Conditions w = q.base();
  std::string column = q.Sort == "name" || q.Sort == "size" ? q.Sort : "date";
  std::string dir = q.Desc ? " DESC" : " ASC";
  // id follows in the same direction to settle ties; without it, rows of equal size or date could
  // change places between two pages, and one be shown twice or missed.
  std::string text = "SELECT " + q.Scope.fileColumns() + " FROM " + q.Scope.FileTable() + w.Where() + " ORDER BY " +
                     column + dir + ", id" + dir;
  // Taken before the text is finished because LimitOffset needs the engine; ReadAll then gets this
  // same connection.
  OpConn c(conn);
  if (!c) return c.fail();
  if (q.Offset > 0 || q.MaxRows > 0) {
    std::optional<uint64_t> limit;
    if (q.MaxRows > 0) limit = static_cast<uint64_t>(q.MaxRows);
    text += " " + sql::LimitOffset(c.engine(), limit, q.Offset > 0 ? static_cast<uint64_t>(q.Offset) : 0);
  }
  return ReadAll<CloudFileRow>(c.get(), text, w.args(), FileFromRow);
}

comm::Result<std::vector<CloudFileRow>> CloudFilesByIDs(const CloudScope& scope, const std::vector<uint64_t>& ids,
                                                        Conn* conn) {
  return FilesWhereIn(scope, "id", ids, "", conn);
}

comm::Result<std::vector<CloudFileRow>> CloudFilesInDirs(const CloudScope& scope, const std::vector<uint64_t>& dirIDs,
                                                         Conn* conn) {
  return FilesWhereIn(scope, "pid", dirIDs, " ORDER BY id ASC", conn);
}

// ---- subtree and delete ----

std::vector<uint64_t> CloudSubtree(const std::vector<CloudDirRow>& dirs, const std::vector<uint64_t>& roots) {
  std::vector<uint64_t> out;
  if (roots.empty()) return out;
  std::unordered_set<uint64_t> exists;
  std::unordered_map<uint64_t, std::vector<uint64_t>> children;
  exists.reserve(dirs.size());
  for (const auto& d : dirs) {
    exists.insert(d.ID);
    // A PID that is no folder, such as the 0 of top-level rows, gets a key too but is never looked
    // up, since the queue holds only ids found in dirs.
    children[d.PID].push_back(d.ID);
  }
  std::unordered_set<uint64_t> seen;
  std::deque<uint64_t> queue;
  // An id is marked seen when it is queued, not when it is taken out, so it can't be queued twice.
  for (uint64_t r : roots)
    if (exists.contains(r) && seen.insert(r).second) queue.push_back(r);
  // Roots {4, 1} with 1 above 2 and 3, 2 above 4, 4 above 5: taking 4 queues 5, taking 1 queues 2
  // and 3, and taking 2 finds 4 already seen. The result is 4, 1, 5, 2, 3, and a cycle ends the
  // same way.
  while (!queue.empty()) {
    uint64_t id = queue.front();
    queue.pop_front();
    out.push_back(id);
    if (auto it = children.find(id); it != children.end())
      for (uint64_t child : it->second)
        if (seen.insert(child).second) queue.push_back(child);
  }
  return out;
}

comm::Error deleteByIDs(Conn& tx, int dtype, uint32_t owner, std::string_view table, const std::vector<uint64_t>& ids) {
  std::string col = CloudScope{dtype, owner}.ownerCol();
  std::string text = "DELETE FROM " + std::string(table) + " WHERE id IN ?";
  Args args{Value::SplitListOf(ids)};
  // Repeats the owner condition of the reads, so an id from another area deletes nothing. The
  // owner is bound after the id list because its placeholder comes second.
  if (!col.empty()) {
    text += " AND " + col + " = ?";
    args.emplace_back(owner);
  }
  auto r = tx.Exec(text, args);
  return r ? comm::Error() : r.error();
}

comm::Result<CloudDeleted> CloudDeleteItems(const CloudScope& scope, const std::vector<uint64_t>& dirIDs,
                                            const std::vector<uint64_t>& fileIDs, Conn* conn) {
  // Must come before anything else: an unknown DType maps to the user tables with no owner
  // condition, and the deletes below would then reach rows of other users.
  if (!scope.Valid()) return CloudDeleted{};
  OpConn c(conn);
  if (!c) return c.fail();
  // Everything is read before the transaction opens; only the deletes share
  // it. The reads take only what the delete needs: ids, parents and sizes.
  std::vector<uint64_t> subtree;
  if (!dirIDs.empty()) {
    Conditions q;
    scope.whereOwner(q);
    auto rows = c->Query("SELECT id, pid FROM " + scope.DirTable() + q.Where() + " ORDER BY id ASC", q.args());
    if (!rows) return std::unexpected(rows.error());
    std::vector<CloudDirRow> dirs;
    dirs.reserve(rows->size());
    for (const auto& r : *rows) dirs.push_back({r.U64(size_t{0}), r.U64(size_t{1}), "", std::nullopt});
    subtree = CloudSubtree(dirs, dirIDs);
  }
  std::map<uint64_t, int64_t> sizes;  // a file met twice counts once
  // Adds the id and size of each row to sizes. With parents set, a row counts only if its pid is
  // in that set, and the select must then include pid; with nullptr, pid is never read.
  auto collect = [&](const std::string& text, const Args& args, const std::unordered_set<uint64_t>* parents) {
    auto rows = c->Query(text, args);
    if (!rows) return rows.error();
    for (const auto& r : *rows)
      if (!parents || parents->contains(r.U64("pid"))) sizes[r.U64("id")] = r.I64("size");
    return comm::Error();
  };
  auto inList = [&](std::string_view column, const std::vector<uint64_t>& ids) {
    return ForEachChunk(ids, kIDsPerStatement, [&](const std::vector<uint64_t>& chunk) {
      Conditions q;
      scope.whereOwner(q);
      q.Add(std::string(column) + " IN ?", {Value::ListOf(chunk)});
      return collect("SELECT id, size FROM " + scope.FileTable() + q.Where(), q.args(), nullptr);
    });
  };
  if (subtree.size() > kIDsPerStatement) {
    // The file tables have no index on pid: every "pid IN" run would read
    // the whole table, so a large subtree reads the owner's files once and
    // keeps those whose folder is in it.
    std::unordered_set<uint64_t> inTree(subtree.begin(), subtree.end());
    Conditions q;
    scope.whereOwner(q);
    if (auto err = collect("SELECT id, pid, size FROM " + scope.FileTable() + q.Where(), q.args(), &inTree))
      return std::unexpected(err);
  } else if (auto err = inList("pid", subtree)) {
    return std::unexpected(err);
  }
  // Runs after the folders' files are collected, into the same map. Ids outside the area match no
  // row and drop out of both the delete and the totals.
  if (auto err = inList("id", fileIDs)) return std::unexpected(err);
  CloudDeleted out;
  std::vector<uint64_t> files;
  files.reserve(sizes.size());
  for (const auto& [id, size] : sizes) {
    files.push_back(id);
    out.Bytes += size;
  }
  auto del = [&](Conn& tx, const std::string& table, const std::vector<uint64_t>& ids) {
    return ForEachChunk(ids, kIDsPerStatement, [&](const std::vector<uint64_t>& chunk) {
      return deleteByIDs(tx, scope.DType, scope.Owner, table, chunk);
    });
  };
  auto err = c->Transact([&](Conn& tx) -> comm::Error {
    if (auto e = del(tx, scope.FileTable(), files)) return e;
    return del(tx, scope.DirTable(), subtree);
  });
  if (err) return std::unexpected(err);
  // Counts are taken from the lists read before the transaction, and reach the caller only when it
  // succeeded.
  out.Folders = static_cast<int64_t>(subtree.size());
  out.Files = static_cast<int64_t>(files.size());
  return out;
}

}  // namespace db
