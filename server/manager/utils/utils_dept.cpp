/*
 * Stores departments in vorn_dept and serves them to the console. Reading goes from rows to a flat
 * list, from the list to a nested tree, and from the tree to JSON; building the tree queries again
 * for member counts and, on request, members. Each change is written first and passed to
 * kernel::NotifyDeptChange after the write succeeded, with 4 for a new department, 1 for a rename
 * or move and 5 for a deletion. A move alone needs a transaction, because its loop check and its
 * write must see the same tree.
 */
#include "server/manager/utils/utils_dept.h"

#include <unordered_set>

#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_dept.h"
#include "server/kernel/kernel_push.h"
#include "server/manager/messages.h"

namespace manager {

namespace {

// Runs on a connection of its own and hands back open and query errors alike. The caller decides
// what a failure means: GetDeptStats passes it on, CreateDept reads it as 0.
comm::Result<int64_t> Count(std::string_view sql, const platform::sql::Args& args = {}) {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  auto n = c->QueryI64(sql, args);
  if (!n) return std::unexpected(n.error());
  return *n;
}

// Scans the whole list once per level entered, so sibling order is list order. The seen set is
// shared by the whole recursion: with a stored loop x -> y -> x and parentID x, y is placed, x
// below it, and y is then refused, which ends the descent.
void AppendChildren(const std::vector<db::Dept>& depts, int64_t parentID, bool withUsers,
                    std::unordered_set<int64_t>& seen, std::vector<DeptTreeNode>& out) {
  for (const db::Dept& d : depts) {
    // The parent is compared before the insert, so a department is marked as seen when it is
    // placed. Inserting first would mark departments of other parents and lose them.
    if (d.PDID != parentID || !seen.insert(d.DID).second) continue;
    DeptTreeNode n;
    n.ID = d.DID;
    n.Name = d.Name;
    n.ParentID = d.PDID;
    n.Sort = d.ROrder;
    n.DiskSize = d.DiskSize;
    n.RegSwitch = d.RegSwitch;
    for (const db::Dept& c : depts) n.ChildCount += c.PDID == d.DID ? 1 : 0;
    // A count that cannot be read shows as 0 and does not stop the tree.
    n.UserCount = db::GetDeptMemberCount(d.DID).value_or(0);
    AppendChildren(depts, d.DID, withUsers, seen, n.Children);
    if (withUsers) {
      // A failed read leaves Users empty, which DeptTreeJSON renders just like a department
      // without members.
      if (auto users = GetDeptUsers(d.DID)) n.Users = std::move(*users);
    }
    out.push_back(std::move(n));
  }
}

}  // namespace

comm::Any DeptStatsJSON(const DeptStats& s) {
  return comm::Any::Record({{"dept_count", comm::Any::I64(s.DeptCount)}, {"user_count", comm::Any::I64(s.UserCount)}});
}

comm::Any DeptUserInfoJSON(const DeptUserInfo& u) {
  return comm::Any::Record({{"uid", u.UID}, {"account", u.Account}, {"name", u.Name}, {"avatar", u.Avatar},
                            {"order", comm::Any::Int(u.Order)}});
}

comm::Any DeptTreeJSON(const std::vector<DeptTreeNode>& nodes) {
  comm::Any list = comm::Any::Array();
  for (const DeptTreeNode& n : nodes) {
    comm::Any rec = comm::Any::Record({{"id", comm::Any::Int(n.ID)},
                                       {"name", n.Name},
                                       {"parent_id", comm::Any::Int(n.ParentID)},
                                       {"sort", comm::Any::Int(n.Sort)},
                                       {"disk_size", n.DiskSize},
                                       {"reg_switch", comm::Any(n.RegSwitch)},
                                       {"child_count", comm::Any::Int(n.ChildCount)},
                                       {"user_count", comm::Any::I64(n.UserCount)}});
    if (!n.Children.empty()) rec.Add("children", DeptTreeJSON(n.Children));
    if (!n.Users.empty()) {
      comm::Any users = comm::Any::Array();
      for (const DeptUserInfo& u : n.Users) users.push_back(DeptUserInfoJSON(u));
      rec.Add("users", std::move(users));
    }
    list.push_back(std::move(rec));
  }
  return list;
}

comm::Result<DeptStats> GetDeptStats() {
  DeptStats s;
  auto depts = Count("SELECT COUNT(*) FROM vorn_dept");
  if (!depts) return std::unexpected(depts.error());
  s.DeptCount = *depts;
  auto users = Count("SELECT COUNT(*) FROM vorn_user");
  if (!users) return std::unexpected(users.error());
  s.UserCount = *users;
  return s;
}

comm::Result<std::vector<db::Dept>> GetAllDepts() {
  if (!config::IsOfficeMode()) return std::vector<db::Dept>{};
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  // The did breaks ties of rorder, so equal orders still give a stable list and a stable tree.
  auto rows = c->Query(
      "SELECT did, pdid, name, rorder, regswitch, disksize, permission FROM vorn_dept ORDER BY rorder ASC, did ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<db::Dept> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(db::RecordFromRow<db::Dept>(r));
  return out;
}

comm::Result<std::vector<DeptUserInfo>> GetDeptUsers(int64_t did) {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  auto rows = c->Query(
      "SELECT du.uid, u.account, u.name, u.aver, du.rorder AS sort_order FROM vorn_deptuser du "
      "LEFT JOIN vorn_user u ON u.uid = du.uid WHERE du.did = ? ORDER BY du.rorder ASC, du.uid ASC",
      {did});
  if (!rows) return std::unexpected(rows.error());
  std::vector<DeptUserInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // The first four columns are read by position and must keep the order of the SELECT; the last
    // is read by its alias.
    out.push_back(DeptUserInfo{r.U32(size_t{0}), r.Text(size_t{1}), r.Text(size_t{2}), r.U64(size_t{3}),
                               r.I64("sort_order")});
  }
  return out;
}

std::vector<DeptTreeNode> BuildDeptTreeWithUsers(const std::vector<db::Dept>& depts, int64_t parentID,
                                                 bool withUsers) {
  std::vector<DeptTreeNode> out;
  std::unordered_set<int64_t> seen;
  AppendChildren(depts, parentID, withUsers, seen, out);
  return out;
}

comm::Result<db::Dept> CreateDept(std::string_view name, int64_t parentID) {
  // With two rows stored the new department gets order 3; an unreadable count gives 1.
  const int64_t count = Count("SELECT COUNT(*) FROM vorn_dept").value_or(0);
  db::Dept d;
  d.PDID = parentID;
  d.Name = std::string(name);
  d.ROrder = count + 1;
  d.DiskSize = 8192;
  {
    // The connection lives in this block and is released before the announcement.
    db::OpConn c(nullptr);
    if (!c) return c.fail();
    auto id = c->InsertId("vorn_dept", {"pdid", "name", "rorder", "regswitch", "disksize", "permission"},
                          {d.PDID, d.Name, d.ROrder, 0, d.DiskSize, ""}, "did");
    if (!id) return std::unexpected(id.error());
    d.DID = static_cast<int64_t>(*id);
  }
  kernel::NotifyDeptChange(4, static_cast<uint32_t>(d.DID), static_cast<uint32_t>(d.PDID), d.Name,
                           static_cast<uint16_t>(d.ROrder));
  return d;
}

comm::Error UpdateDept(int64_t did, std::string_view name, int64_t rorder) {
  // Supplies the parent for the announcement and ends the call for an unknown did before anything
  // is written.
  auto d = db::GetDeptByID(did);
  if (!d) return d.error();
  if (auto err = db::ExecOn(nullptr, "UPDATE vorn_dept SET name = ?, rorder = ? WHERE did = ?",
                            {std::string(name), rorder, did})) {
    return err;
  }
  kernel::NotifyDeptChange(1, static_cast<uint32_t>(did), static_cast<uint32_t>(d->PDID), name,
                           static_cast<uint16_t>(rorder));
  return {};
}

const comm::Error& ErrDeptMoveUnderChild() {
  static const comm::Error err(comm::ErrorKind::Invalid, std::string(msg::kDeptMoveUnderChild));
  return err;
}

comm::Error UpdateDeptParent(int64_t did, int64_t newParentID) {
  // A refused move must not look like a done one: nothing is written or sent.
  if (newParentID == did) return ErrDeptMoveUnderChild();
  db::OpConn c(nullptr);
  if (!c) return c.error();
  db::Dept d;
  // The ancestors are read with the tree locked and the parent written in
  // the same transaction: of two opposite moves at once, the second sees
  // the first and is refused instead of closing a loop.
  comm::Error err = c->Transact([&](platform::sql::Conn& tx) -> comm::Error {
    auto parents = db::LockDeptParents(tx);
    if (!parents) return parents.error();
    // Walks up from the new parent: with 3 under 2 under 1, moving 1 below 3 meets 2, then 1, and
    // is refused.
    if (isDescendant(*parents, did, newParentID)) return ErrDeptMoveUnderChild();
    auto row = db::GetDeptByID(did, &tx);
    if (!row) return row.error();
    d = std::move(*row);
    return db::SetDeptParent(did, newParentID, &tx);
  });
  if (err) return err;
  kernel::NotifyDeptChange(1, static_cast<uint32_t>(did), static_cast<uint32_t>(newParentID), d.Name,
                           static_cast<uint16_t>(d.ROrder));
  return {};
}

// Compares stored parent values, so a is found even if it has no row itself.
bool isDescendant(const db::DeptParents& parents, int64_t a, int64_t b) {
  std::unordered_set<int64_t> seen;
  while (b != 0 && seen.insert(b).second) {
    auto it = parents.find(b);
    if (it == parents.end()) return false;
    if (it->second == a) return true;
    b = it->second;
  }
  return false;
}

// Works on an unlocked reading of the table, so the answer may be outdated at once;
// UpdateDeptParent uses the locked parents instead.
bool isDescendant(int64_t a, int64_t b) {
  auto depts = db::GetAllDepartments();
  if (!depts) return false;
  db::DeptParents parents;
  for (const db::Dept& d : *depts) parents.emplace(d.DID, d.PDID);
  return isDescendant(parents, a, b);
}

comm::Error DeleteDept(int64_t did) {
  // Read before the DELETE, since the announcement needs the parent, name and order of the row
  // that is about to go.
  auto d = db::GetDeptByID(did);
  if (!d) return d.error();
  if (auto err = db::ExecOn(nullptr, "DELETE FROM vorn_dept WHERE did = ?", {did})) return err;
  kernel::NotifyDeptChange(5, static_cast<uint32_t>(did), static_cast<uint32_t>(d->PDID), d->Name,
                           static_cast<uint16_t>(d->ROrder));
  return {};
}

}  // namespace manager
