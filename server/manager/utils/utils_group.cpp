/*
 * Runs the console's group work: paged listing and details, creating, editing, dissolving and
 * erasing groups, size limits, and membership, owner and manager changes. A change first reads the
 * old values it will report, then writes the database and returns early if the main write fails.
 * After that come the follow-up steps it needs: the Kernel's cached group, the users' data
 * versions, the push to clients and the operation record. The batch joins at the end go through
 * AddGroupMembers, so the capacity rule and the follow-up steps live in one place.
 */
#include "server/manager/utils/utils_group.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "server/comm/comm_log.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/db_helper.h"
#include "server/db/dao_group.h"
#include "server/db/dao_login.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_operlog.h"
#include "server/db/db_tables.h"
#include "server/db/oplog_texts.h"
#include "server/kernel/group_list.h"
#include "server/kernel/kernel_push.h"
#include "server/manager/messages.h"
#include "server/manager/utils/utils_operlog.h"

namespace manager {

namespace {

// First argument of every LogManagerOper call below; the second argument is the action number and
// differs by operation.
constexpr uint8_t kLogGroup = 1;
namespace oplog = db::oplog;

// Swaps the text for the "group gone" message but keeps the cause's kind, so a caller can still
// tell a missing row from a database failure by kind.
comm::Error GroupGone(const comm::Error& cause) { return comm::Error(cause.Kind(), std::string(msg::kGroupGone)); }

// Shared by both limit setters, so the bounds in the message are the same constants the checks
// use.
comm::Error RangeError() {
  return comm::Error(comm::ErrorKind::Invalid, fmt::format(msg::kGroupMaxUserRange, kGroupMinUsers, kGroupMaxUsers));
}

// An absent setting counts as 500, and a stored value outside the allowed range is pulled to the
// nearer bound on reading, so callers needn't check it again.
int64_t DefaultMaxUser() {
  return std::clamp<int64_t>(config::GetIntDefault("group", "default_max_user", 500), kGroupMinUsers, kGroupMaxUsers);
}

// The newest messages a new member may read.
int64_t NewMemberHistory() {
  // Clamped to 0..1000: a setting of 5000 acts as 1000 and a negative one as 0.
  return std::clamp<int64_t>(config::GetIntDefault("group", "new_member_history", 100), 0, 1000);
}

// Runs on the caller's connection, so the list loop needs no further one per row. A missing user
// or a failed query gives an empty name, not an error.
std::string OwnerName(platform::sql::Conn& c, uint32_t uid) {
  auto row = c.QueryRow("SELECT name FROM vorn_user WHERE uid = ?", {uid});
  return row ? row->Text(size_t{0}) : std::string();
}

// A database failure also answers false. Callers thus treat the user as a non-member: an owner
// change is refused, while a join goes on to attempt the insert.
bool IsMember(uint32_t gid, uint32_t uid) {
  db::OpConn c(nullptr);
  if (!c) return false;
  auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
  return n && *n > 0;
}

// Snapshot of the row before a change. The update functions compare new values with it to decide
// what really changed, and take the old values of their records from it.
struct LiveGroup {
  std::string name, shows;
  uint32_t rootUID = 0;
  int64_t maxUser = 0;
};
// The live group, or the error "群组不存在或者已经解散".
comm::Result<LiveGroup> LoadLiveGroup(uint32_t gid) {
  // Connection failures and absent or dissolved groups all come back with the same text; only the
  // kind differs.
  db::OpConn c(nullptr);
  if (!c) return std::unexpected(GroupGone(c.error()));
  auto row = c->QueryRow("SELECT name, shows, rootuid, maxuser FROM vorn_group WHERE gid = ? AND deleted = 0", {gid});
  if (!row) return std::unexpected(GroupGone(row.error()));
  return LiveGroup{row->Text(size_t{0}), row->Text(size_t{1}), row->U32(size_t{2}), row->I64(size_t{3})};
}

// The result is dropped on purpose: the change itself is already stored by then, and a failed
// version raise must not turn it into an error.
void RaiseDataVersion(const std::vector<uint32_t>& uids) {
  if (!uids.empty()) (void)db::IncrementUserDataVersion(uids);
}

// A failed read looks like a group without members, so the caller goes on with nobody to raise or
// notify.
std::vector<uint32_t> Members(uint32_t gid) { return db::GetGroupUsers(gid).value_or(std::vector<uint32_t>{}); }

comm::Any UIDs(const std::vector<uint32_t>& ids) {
  // Starting from an explicit array makes an empty id list come out as an empty array.
  comm::Any list = comm::Any::Array();
  for (uint32_t id : ids) list.push_back(id);
  return list;
}

}  // namespace

comm::Any GroupListItemJSON(const GroupListItem& g) {
  return comm::Any::Record({{"gid", g.GID},
                            {"name", g.Name},
                            {"root_uid", g.RootUID},
                            {"owner_name", g.OwnerName},
                            {"member_count", comm::Any::Int(g.MemberCount)},
                            {"shows", g.Shows},
                            {"disk_size", g.DiskSize}});
}

comm::Any GroupDetailJSON(const GroupDetail& g) {
  return comm::Any::Record({{"gid", g.GID},
                            {"name", g.Name},
                            {"root_uid", g.RootUID},
                            {"owner_name", g.OwnerName},
                            {"shows", g.Shows},
                            {"max_user", comm::Any::Int(g.MaxUser)},
                            {"member_count", comm::Any::Int(g.MemberCount)},
                            {"disk_size", g.DiskSize},
                            {"create_time", ""}});
}

comm::Any GroupMaxUserConfigJSON(const GroupMaxUserConfig& c) {
  return comm::Any::Record({{"default_max_user", comm::Any::Int(c.DefaultMaxUser)},
                            {"limit", comm::Any::Int(c.Limit)},
                            {"min", comm::Any::Int(c.Min)}});
}

comm::Any GroupMemberInfoJSON(const GroupMemberInfo& m) {
  return comm::Any::Record(
      {{"uid", m.UID}, {"account", m.Account}, {"name", m.Name}, {"is_owner", m.IsOwner}, {"is_manager", m.IsManager}});
}

comm::Any JoinGroupsResultJSON(const JoinGroupsResult& r) {
  return comm::Any::Record(
      {{"added", UIDs(r.added)}, {"already", UIDs(r.already)}, {"full", UIDs(r.full)}, {"failed", UIDs(r.failed)}});
}

comm::Any BatchJoinGroupItemJSON(const BatchJoinGroupItem& item) {
  return comm::Any::Record({{"gid", item.GID},
                            {"name", item.Name},
                            {"status", item.Status},
                            {"added", comm::Any::Int(item.Added)},
                            {"already", comm::Any::Int(item.Already)}});
}

// The deleted value picks the set: 0 lists live groups, 1 dissolved ones. Both queries share the
// same conditions and arguments, so the total counts exactly the filter that is being paged.
comm::Result<GroupListPage> GetGroupList(int64_t page, int64_t pageSize, std::string_view keyword, int64_t deleted) {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  db::Conditions where;
  where.Add("deleted = ?", {deleted});
  // The keyword matches inside the name or inside the decimal gid: "12" finds group 3124 as well
  // as a name containing "12". The pattern is passed twice because the clause has two
  // placeholders.
  if (!keyword.empty()) {
    std::string pattern = "%" + std::string(keyword) + "%";
    where.Add("(name LIKE ? OR " + db::IntegerTextExpr(c.engine(), "gid") + " LIKE ?)", {pattern, pattern});
  }
  GroupListPage out;
  // A failed count gives a total of 0 and the listing goes on; only a failing row query is
  // returned as an error.
  out.total = c->QueryI64("SELECT COUNT(*) FROM vorn_group" + where.Where(), where.args()).value_or(0);
  // page and pageSize are clamped by the caller; the offset cannot overflow.
  const uint64_t offset = static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(page - 1);
  // Page 3 with a size of 20 skips 40 rows. Descending gid puts the highest gid first and gives
  // pages a fixed order, as gid identifies one group.
  auto rows = c->Query("SELECT gid, name, rootuid, shows, disksize FROM vorn_group" + where.Where() +
                           " ORDER BY gid DESC " +
                           platform::sql::LimitOffset(c.engine(), static_cast<uint64_t>(pageSize), offset),
                       where.args());
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    GroupListItem g;
    g.GID = r.U32(size_t{0});
    g.Name = r.Text(size_t{1});
    g.RootUID = r.U32(size_t{2});
    g.Shows = r.Text(size_t{3});
    g.DiskSize = r.U64(size_t{4});
    g.OwnerName = OwnerName(*c, g.RootUID);
    g.MemberCount = db::GetGroupMemberCount(g.GID, c.get()).value_or(0);
    out.list.push_back(std::move(g));
  }
  return out;
}

// The query has no deleted condition, so details of a dissolved group can be read too until its
// row is erased.
comm::Result<GroupDetail> GetGroupDetail(uint32_t gid) {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  auto row = c->QueryRow("SELECT gid, name, rootuid, shows, maxuser, disksize FROM vorn_group WHERE gid = ?", {gid});
  if (!row) return std::unexpected(row.error());
  GroupDetail g;
  g.GID = row->U32(size_t{0});
  g.Name = row->Text(size_t{1});
  g.RootUID = row->U32(size_t{2});
  g.Shows = row->Text(size_t{3});
  g.MaxUser = row->I64(size_t{4});
  g.DiskSize = row->U64(size_t{5});
  g.OwnerName = OwnerName(*c, g.RootUID);
  g.MemberCount = db::GetGroupMemberCount(gid, c.get()).value_or(0);
  return g;
}

// Only a failure to create the group row aborts. The later steps are best effort and aren't rolled
// back, so the gid is returned even if a member row or the message table could not be made.
comm::Result<uint32_t> CreateGroup(std::string_view name, uint32_t ownerUID, const std::vector<uint32_t>& members) {
  auto created = db::GroupCreate(ownerUID, name);
  if (!created) return std::unexpected(created.error());
  const uint32_t gid = *created;
  if (comm::Error err = db::PrepareGroupDataTable(gid)) {
    comm::LogWarn("manager", fmt::format("建群时准备群消息表失败 gid={}: {}", gid, err.Text()));
  }
  // Row inserts that fail (a repeated uid meets the unique pair) are skipped.
  std::vector<uint32_t> notice;
  // The owner's row is built by hand because it needs type 2, which SyncGroupOwnerType would
  // otherwise see to on an owner change. With ownerUID 0 the group starts without an owner row.
  if (ownerUID != 0) {
    db::OpConn c(nullptr);
    if (c) {
      db::GroupUser owner;
      owner.GID = gid;
      owner.UID = ownerUID;
      owner.Type = 2;
      (void)db::Create(*c, owner);
    }
    notice.push_back(ownerUID);
  }
  for (uint32_t uid : members) {
    // The owner already has a row with the owner type; adding them again as an ordinary member
    // would only meet the unique pair and list them twice in notice.
    if (uid == 0 || uid == ownerUID) continue;
    (void)db::AddGroupUserData(gid, uid, 0);
    notice.push_back(uid);
  }
  // Follows the inserts, so a client that reacts to the raised version or to the push can already
  // read its membership.
  RaiseDataVersion(notice);
  kernel::NotifyGroupSync(5, gid, ownerUID, 0, name, notice, notice);
  LogManagerOper(kLogGroup, 100, gid, name, "",
                 fmt::format(oplog::kOplogGroupCreatedWithOwner, name, logUserNameOf(ownerUID), members.size() + 1));
  return gid;
}

// Empty arguments differ in meaning: an empty name or an ownerUID of 0 keeps the stored value,
// while an empty shows clears the notice.
comm::Error UpdateGroup(uint32_t gid, std::string_view name, std::string_view shows, uint32_t ownerUID) {
  auto g = LoadLiveGroup(gid);
  if (!g) return g.error();
  const bool ownerChanges = ownerUID != 0 && ownerUID != g->rootUID;
  // Checked before any write, so a refused owner leaves the name and notice untouched as well.
  if (ownerChanges && !IsMember(gid, ownerUID)) return comm::Error::Invalid(std::string(msg::kGroupNotMember));

  // Built in step with args, since placeholders are filled by position. With a name and an owner
  // it becomes "name = ?, shows = ?, rootuid = ? WHERE gid = ?". The name part may end in a comma
  // because shows always follows it.
  std::string sql = "UPDATE vorn_group SET ";
  platform::sql::Args args;
  if (!name.empty()) {
    sql += "name = ?, ";
    args.push_back(std::string(name));
  }
  sql += "shows = ?";
  args.push_back(std::string(shows));
  if (ownerUID != 0) {
    sql += ", rootuid = ?";
    args.push_back(ownerUID);
  }
  sql += " WHERE gid = ?";
  args.push_back(gid);
  if (comm::Error err = db::ExecOn(nullptr, sql, args)) return err;

  // g still holds the values from before the update, so saving a form with unchanged fields writes
  // no record and pushes no text edit.
  const bool renamed = !name.empty() && name != g->name;
  if (renamed) LogManagerOper(kLogGroup, 102, gid, name, g->name, name);
  // The name in force after the update, used by the later records and the push.
  const std::string current = name.empty() ? g->name : std::string(name);
  const bool noticeChanged = shows != g->shows;
  if (noticeChanged) LogManagerOper(kLogGroup, 103, gid, current, g->shows, shows);
  if (ownerChanges) {
    // Everything here needs both the old and the new owner, so the old one comes from the
    // snapshot; the row already holds the new one.
    kernel::NotifyGroupOwnerChange(gid, g->rootUID, ownerUID);
    db::SyncGroupOwnerType(gid, g->rootUID, ownerUID);
    bumpGroupMembersVersion(gid);
    LogManagerOper(kLogGroup, 107, gid, current, logUserNameOf(g->rootUID), logUserNameOf(ownerUID));
  }
  // Name and notice edits are gathered so that changing both sends one push, name first, rather
  // than two.
  std::vector<kernel::ptl::GroupTextEdit> edits;
  if (renamed) edits.push_back({104, std::string(name)});
  if (noticeChanged) edits.push_back({105, std::string(shows)});
  if (!edits.empty()) {
    if (auto members = db::GetGroupUsers(gid); members && !members->empty()) {
      kernel::NotifyGroupTextEdit(gid, ownerUID != 0 ? ownerUID : g->rootUID, current, edits, *members);
    }
  }
  return {};
}

comm::Error DeleteGroup(uint32_t gid) {
  // Name, count and member list are taken before the group is dissolved; the push and the record
  // below must describe it as it was.
  const std::string logName = logGroupNameOf(gid);
  const int64_t count = db::GetGroupMemberCount(gid).value_or(0);
  const std::vector<uint32_t> members = Members(gid);
  // Stays 0 if the row can't be read; that only affects the push and does not stop the deletion.
  uint32_t owner = 0;
  {
    db::OpConn c(nullptr);
    if (c) {
      if (auto row = c->QueryRow("SELECT rootuid FROM vorn_group WHERE gid = ?", {gid})) owner = row->U32(size_t{0});
    }
  }
  if (comm::Error err = db::DeleteGroupSoft(gid)) return err;
  // The cached group is dropped only after the database accepted the deletion, so a failed one
  // leaves the Kernel's view as it was.
  kernel::GroupList().RemoveGroup(gid);
  RaiseDataVersion(members);
  kernel::NotifyGroupSync(3, gid, owner, 0, logName, {}, members);
  LogManagerOper(kLogGroup, 101, gid, logName, fmt::format(oplog::kOplogGroupMembers, logName, count), "");
  return {};
}

comm::Error PermanentDeleteGroup(uint32_t gid) {
  std::string name;
  {
    db::OpConn c(nullptr);
    if (!c) return GroupGone(c.error());
    auto row = c->QueryRow("SELECT deleted, name FROM vorn_group WHERE gid = ?", {gid});
    if (!row) return GroupGone(row.error());
    // Erasing is the second step after DeleteGroup: a live group is refused, so its members have
    // been through the dissolve notice first.
    if (row->I64(size_t{0}) != 1) return comm::Error::Invalid(std::string(msg::kGroupOnlyDissolved));
    // Kept for the record, as the row can no longer be asked for it after the erase.
    name = row->Text(size_t{1});
  }
  if (comm::Error err = db::PermanentDeleteGroup(gid)) return err;
  kernel::GroupList().RemoveGroup(gid);
  LogManagerOper(kLogGroup, 113, gid, name, name, "");
  return {};
}

comm::Error UpdateGroupDiskSize(uint32_t gid, uint64_t sizeMiB) {
  // Only used for the record: if the old size can't be read, the record shows "0 MB" and the
  // update still runs.
  uint64_t old = 0;
  {
    db::OpConn c(nullptr);
    if (c) {
      if (auto row = c->QueryRow("SELECT disksize FROM vorn_group WHERE gid = ?", {gid})) old = row->U64(size_t{0});
    }
  }
  if (comm::Error err = db::UpdateGroupDiskSize(gid, sizeMiB)) return err;
  LogManagerOper(kLogGroup, 112, gid, logGroupNameOf(gid), fmt::format("{} MB", old), fmt::format("{} MB", sizeMiB));
  return {};
}

// The limit isn't compared with the present member count. A group of 60 may be set to 50: nobody
// is removed, but further joins are refused until it shrinks.
comm::Error UpdateGroupMaxUser(uint32_t gid, int64_t limit) {
  if (limit < kGroupMinUsers || limit > kGroupMaxUsers) return RangeError();
  auto g = LoadLiveGroup(gid);
  if (!g) return g.error();
  // An unchanged limit succeeds without a write or a record.
  if (limit == g->maxUser) return {};
  if (comm::Error err = db::ExecOn(nullptr, "UPDATE vorn_group SET maxuser = ? WHERE gid = ?", {limit, gid})) {
    return err;
  }
  LogManagerOper(kLogGroup, 116, gid, g->name, fmt::format("{}", g->maxUser), fmt::format("{}", limit));
  return {};
}

// Only the default is filled in; the remaining fields keep the values given by the struct itself.
GroupMaxUserConfig GetGroupMaxUserConfig() { return GroupMaxUserConfig{DefaultMaxUser()}; }

// Returns how many group rows the bulk update reported, 0 without applyAll. The setting is saved
// before the groups are touched, so an error from the bulk update leaves the new default in force.
comm::Result<int64_t> SaveGroupDefaultMaxUser(int64_t value, bool applyAll) {
  if (value < kGroupMinUsers || value > kGroupMaxUsers) return std::unexpected(RangeError());
  // Read before the setting is replaced, as the record needs the former value. It is the clamped
  // one, the value that was in effect.
  const int64_t old = DefaultMaxUser();
  config::SetNoSave("group", "default_max_user", value);
  if (comm::Error err = config::Save()) return std::unexpected(err);
  int64_t changed = 0;
  if (applyAll) {
    db::OpConn c(nullptr);
    if (!c) return c.fail();
    auto n = c->Exec("UPDATE vorn_group SET maxuser = ? WHERE deleted = 0", {value});
    if (!n) return std::unexpected(n.error());
    changed = static_cast<int64_t>(*n);
  }
  std::string now = fmt::format("{}", value);
  if (applyAll) now = fmt::format(oplog::kOplogLimitApplied, now, changed);
  // Target 0 stands for no single group here; the record carries a fixed target text instead of a
  // group name.
  LogManagerOper(kLogGroup, 116, 0, oplog::kOplogDefaultLimitTarget, fmt::format("{}", old), now);
  return changed;
}

void bumpGroupMembersVersion(uint32_t gid) {
  if (auto members = db::GetGroupUsers(gid); members) RaiseDataVersion(*members);
}

// ---- membership ----

const comm::Error& ErrGroupFull() {
  // Built once on first use, which the language makes thread-safe, and shared by reference so the
  // batch joins can compare a returned error with it.
  static const comm::Error err(comm::ErrorKind::Invalid, std::string(msg::kGroupFull));
  return err;
}

comm::Result<std::vector<GroupMemberInfo>> GetGroupMembers(uint32_t gid) {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  // Ownership is judged by the group row's rootuid and not by the member row's type.
  uint32_t owner = 0;
  if (auto row = c->QueryRow("SELECT rootuid FROM vorn_group WHERE gid = ?", {gid})) owner = row->U32(size_t{0});
  // Members without a user row are left out by the join.
  auto rows = c->Query(
      "SELECT gu.uid, gu.type, u.account, u.name FROM vorn_groupuser gu JOIN vorn_user u ON u.uid = gu.uid "
      "WHERE gu.gid = ? ORDER BY gu.rid",
      {gid});
  if (!rows) return std::unexpected(rows.error());
  std::vector<GroupMemberInfo> out;
  for (const auto& r : *rows) {
    GroupMemberInfo m;
    m.UID = r.U32(size_t{0});
    m.Account = r.Text(size_t{2});
    m.Name = r.Text(size_t{3});
    m.IsOwner = m.UID == owner;
    // The owner is excluded, so at most one of the two flags is set and the ranks below don't
    // overlap.
    m.IsManager = !m.IsOwner && r.I64(size_t{1}) == 1;
    out.push_back(std::move(m));
  }
  auto rank = [](const GroupMemberInfo& m) { return m.IsOwner ? 0 : m.IsManager ? 1 : 2; };
  // Stable, so the rid order from the query survives within each rank: member A, manager B, owner
  // C, member D becomes C, B, A, D.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return out;
}

// Capacity is all or nothing, the inserts are not: a request that would exceed the limit adds
// nobody, but once accepted, a uid whose insert fails is skipped and the rest still join.
comm::Error AddGroupMembers(uint32_t gid, const std::vector<uint32_t>& uids) {
  auto g = LoadLiveGroup(gid);
  if (!g) return g.error();
  // A maxUser of 0 means no limit.
  if (g->maxUser != 0) {
    const int64_t present = db::GetGroupMemberCount(gid).value_or(0);
    // Each requested entry counts by itself, repeats included.
    const auto newcomers = static_cast<int64_t>(db::FilterGroupMembership(gid, uids, false).size());
    // With a limit of 100 and 98 present, two newcomers fit and three are refused. The test for
    // newcomers lets a request naming only existing members pass even when the group is already
    // over its limit.
    if (newcomers > 0 && present + newcomers > g->maxUser) return ErrGroupFull();
  }
  // Worked out once before the inserts, so everyone added by this call starts reading at the same
  // message.
  const uint64_t firstMID = db::GetNewMemberFirstMID(gid, NewMemberHistory());
  std::vector<uint32_t> added;
  kernel::UIDSet addedSet;
  for (uint32_t uid : uids) {
    if (addedSet.contains(uid) || IsMember(gid, uid)) continue;
    if (db::AddGroupUserData(gid, uid, firstMID)) continue;
    addedSet.insert(uid);
    added.push_back(uid);
  }
  if (added.empty()) return {};
  // Only a group the Kernel already holds is patched; others are not loaded for this. The set
  // contains just the stored rows, so the cache doesn't gain a member the database lacks.
  if (kernel::GroupList().HasGroup(gid)) kernel::GroupList().AddMembersBatchFromSet(gid, addedSet);
  RaiseDataVersion(added);
  kernel::NotifyGroupSync(0, gid, g->rootUID, firstMID, g->name, added, added);
  // Read after the inserts, so the newcomers are in it and must be filtered out; they have had
  // their own push above.
  if (auto members = db::GetGroupUsers(gid)) {
    std::vector<uint32_t> others;
    for (uint32_t uid : *members)
      if (!addedSet.contains(uid)) others.push_back(uid);
    kernel::NotifyGroupSync(2, gid, g->rootUID, firstMID, g->name, {}, others);
  }
  // The record names the users that were really added.
  LogManagerOper(kLogGroup, 104, gid, logGroupNameOf(gid), "", db::LogMemberNames(added));
  return {};
}

// Accepts dissolved groups too: their rows are removed and recorded, but no push is sent.
comm::Error RemoveGroupMembers(uint32_t gid, const std::vector<uint32_t>& uids) {
  uint32_t owner = 0;
  std::string name;
  bool live = false;
  {
    db::OpConn c(nullptr);
    if (!c) return GroupGone(c.error());
    auto row = c->QueryRow("SELECT rootuid, name, deleted FROM vorn_group WHERE gid = ?", {gid});
    if (!row) return GroupGone(row.error());
    owner = row->U32(size_t{0});
    name = row->Text(size_t{1});
    live = row->I64(size_t{2}) == 0;
  }
  std::vector<uint32_t> removed;
  kernel::UIDSet removedSet;
  for (uint32_t uid : uids) {
    // The owner is passed over without an error, since removing that row would leave rootuid
    // naming a non-member. A request naming only the owner therefore succeeds and changes nothing.
    if (uid == owner || removedSet.contains(uid)) continue;
    db::OpConn c(nullptr);
    if (!c) continue;
    auto n = c->Exec("DELETE FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
    // Zero deleted rows means the user wasn't a member; neither this nor a failed delete stops the
    // remaining uids.
    if (!n || *n == 0) continue;
    removedSet.insert(uid);
    removed.push_back(uid);
  }
  if (removed.empty()) return {};
  if (kernel::GroupList().HasGroup(gid)) kernel::GroupList().DelMembersBatch(gid, removedSet);
  RaiseDataVersion(removed);
  if (live) {
    kernel::NotifyGroupSync(1, gid, owner, 0, name, removed, removed);
    // Read after the deletes, so it holds only those who stay; the removed users were told
    // separately.
    if (auto rest = db::GetGroupUsers(gid); rest && !rest->empty()) {
      kernel::NotifyGroupSync(2, gid, owner, 0, name, {}, *rest);
    }
  }
  // Only users whose row was really removed are named.
  LogManagerOper(kLogGroup, 105, gid, logGroupNameOf(gid), db::LogMemberNames(removed), "");
  return {};
}

comm::Error SetGroupOwner(uint32_t gid, uint32_t uid) {
  auto g = LoadLiveGroup(gid);
  if (!g) return g.error();
  // The new owner must already be a member, because only existing member rows are handed over and
  // none is added here.
  if (!IsMember(gid, uid)) return comm::Error::Invalid(std::string(msg::kGroupNotMember));
  if (comm::Error err = db::ExecOn(nullptr, "UPDATE vorn_group SET rootuid = ? WHERE gid = ?", {uid, gid})) return err;
  // Brings the member rows' types in line with the new rootuid before clients are told, so a
  // client that reloads on the push finds the new roles.
  db::SyncGroupOwnerType(gid, g->rootUID, uid);
  kernel::NotifyGroupOwnerChange(gid, g->rootUID, uid);
  bumpGroupMembersVersion(gid);
  LogManagerOper(kLogGroup, 107, gid, g->name, logUserNameOf(g->rootUID), logUserNameOf(uid));
  return {};
}

comm::Error SetGroupManager(uint32_t gid, uint32_t uid, bool isManager) {
  db::SetManagerResult r = db::SetGroupMemberManager(gid, uid, isManager);
  if (r.err) return r.err;
  // Setting a role the user already has succeeds quietly, with no push and no record.
  if (!r.changed) return {};
  if (auto members = db::GetGroupUsers(gid); members && !members->empty()) {
    kernel::NotifyGroupSync(2, gid, r.rootUID, 0, r.name, {}, *members);
  }
  const std::string who = fmt::format("{}({})", logUserNameOf(uid), uid);
  // Both texts are built and then ordered by direction: promoting "Ann" with uid 42 records
  // "Ann(42)" as member for the old value and as manager for the new one; demoting swaps them.
  const std::string member = fmt::format(oplog::kOplogAsMember, who), manager = fmt::format(oplog::kOplogAsManager, who);
  LogManagerOper(kLogGroup, 115, gid, r.name, isManager ? member : manager, isManager ? manager : member);
  return {};
}

// Each group is tried on its own, so a full or failing one doesn't stop the others. Gids {5, 5, 0,
// 9} are handled as 5 and 9.
JoinGroupsResult AddUserToGroups(uint32_t uid, const std::vector<uint32_t>& gids) {
  JoinGroupsResult out;
  std::unordered_set<uint32_t> handled;
  for (uint32_t gid : gids) {
    if (gid == 0 || !handled.insert(gid).second) continue;
    // Must come before the add: AddGroupMembers also returns success when there is nobody to add,
    // which would count an existing member as added.
    if (IsMember(gid, uid)) {
      out.already.push_back(gid);
      continue;
    }
    comm::Error err = AddGroupMembers(gid, {uid});
    if (!err) out.added.push_back(gid);
    else if (err == ErrGroupFull()) out.full.push_back(gid);
    else out.failed.push_back(gid);
  }
  return out;
}

std::vector<BatchJoinGroupItem> AddUsersToGroups(const std::vector<uint32_t>& uids, const std::vector<uint32_t>& gids) {
  std::vector<BatchJoinGroupItem> out;
  std::unordered_set<uint32_t> handled;
  for (uint32_t gid : gids) {
    if (gid == 0 || !handled.insert(gid).second) continue;
    BatchJoinGroupItem item;
    item.GID = gid;
    {
      db::OpConn c(nullptr);
      if (c) {
        if (auto row = c->QueryRow("SELECT name FROM vorn_group WHERE gid = ?", {gid})) item.Name = row->Text(size_t{0});
      }
    }
    // Narrowed to the users not yet in the group. With five uids of which three are new, Already
    // is 2 and only those three are handed on.
    const std::vector<uint32_t> toAdd = db::FilterGroupMembership(gid, uids, false);
    item.Already = static_cast<int64_t>(uids.size() - toAdd.size());
    if (toAdd.empty()) {
      item.Status = "already";
    } else if (comm::Error err = AddGroupMembers(gid, toAdd); !err) {
      item.Status = "added";
      item.Added = static_cast<int64_t>(toAdd.size());
    } else {
      // A full group takes none of the users, so Added keeps its initial value and only the status
      // tells the two refusals apart.
      item.Status = err == ErrGroupFull() ? "full" : "failed";
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace manager
