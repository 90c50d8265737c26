// Member roles, managers, owner transfer, capacity and speaking checks, and
// the per-user mute rules of conversations.
#include <functional>

#include <fmt/format.h>

#include "server/db/dao_conn.h"
#include "server/db/dao_group.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {

using platform::sql::Engine;

namespace {

// Holds the callback that TransferGroupOwnerByOwner runs just before its write. The function-local
// static is returned by reference, so the setter and the transfer share one slot. It starts empty
// and is then skipped. Nothing locks it, so set it before starting threads that transfer and clear
// it after they have joined.
std::function<void()>& TransferHook() {
  static std::function<void()> hook;
  return hook;
}

// The three columns that identify one mute rule. Both write paths of UpdateMuteRule pass them as
// the conflict key, so a second write for the same triple replaces the rule instead of adding a
// row.
const std::vector<std::string> kMuteKey = {"uid", "flag_type", "flag_id"};

ValueMap MuteValues(uint32_t uid, int flagType, uint32_t flagID, int rule) {
  return {{"uid", uid}, {"flag_type", flagType}, {"flag_id", flagID}, {"mute_rule", rule}};
}

}  // namespace

// Passing nullptr empties the slot again, and transfers then run straight through.
void SetTransferGuardHookForTest(std::function<void()> hook) { TransferHook() = std::move(hook); }

// Answers 2 for the owner, 1 for a manager and 0 for an ordinary member. Everything else is -1: a
// zero id, a failed query, a missing or dissolved group, or a user without a member row.
int GetGroupMemberRole(uint32_t gid, uint32_t uid, Conn* conn) {
  if (gid == 0 || uid == 0) return -1;
  OpConn c(conn);
  if (!c) return -1;
  auto group = c->QueryRow("SELECT rootuid FROM vorn_group WHERE gid = ? AND deleted = 0", {gid});
  if (!group) return -1;
  // Ownership is decided by rootuid before the member row is read, so an owner whose own row says
  // type 0 still gets 2.
  if (group->U64(size_t{0}) == uid) return 2;
  auto member = c->QueryRow("SELECT type FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
  if (!member) return -1;
  // Only type 1 counts as manager. A type 2 left on a user who is not rootuid reads as 0.
  return member->I64(size_t{0}) == 1 ? 1 : 0;
}

// Unlike GetGroupMemberRole, neither query filters on deleted. A manager of a dissolved group
// therefore gets true here but -1 there, so the two are not interchangeable.
bool IsGroupManager(uint32_t gid, uint32_t uid, Conn* conn) {
  if (gid == 0 || uid == 0) return false;
  OpConn c(conn);
  if (!c) return false;
  // A dissolved group's owner still counts.
  auto group = c->QueryRow("SELECT rootuid FROM vorn_group WHERE gid = ?", {gid});
  if (group && group->U64(size_t{0}) == uid) return true;
  auto member = c->QueryRow("SELECT type FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
  return member && member->I64(size_t{0}) == 1;
}

// Selects by member type alone, so an owner whose row says 0 or 2 is not listed. A failed query
// gives the same empty list as a group without managers.
std::vector<uint32_t> GetGroupManagerUIDs(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  auto rows = c->Query("SELECT uid FROM vorn_groupuser WHERE gid = ? AND type = ?", {gid, 1});
  if (!rows) return {};
  return U32Column(*rows);
}

// Fills name and rootUID as soon as the group row is read, so later refusals carry them too. The
// changed flag is set only after the update has succeeded, which lets callers tell a real change
// from a repeat.
SetManagerResult SetGroupMemberManager(uint32_t gid, uint32_t uid, bool isManager, Conn* conn) {
  SetManagerResult out;
  OpConn c(conn);
  // A failed read answers as a missing group; the kind tells them apart.
  if (!c) {
    out.err = comm::Error(c.error().Kind(), "群组不存在或者已经解散");
    return out;
  }
  auto group = c->QueryRow("SELECT gid, name, rootuid FROM vorn_group WHERE gid = ? AND deleted = 0", {gid});
  if (!group) {
    out.err = comm::Error(group.error().Kind(), "群组不存在或者已经解散");
    return out;
  }
  out.name = group->Text(size_t{1});
  out.rootUID = group->U32(size_t{2});
  // Applies whichever way isManager points, and comes before the member lookup, so the owner's own
  // row is never rewritten here.
  if (uid == out.rootUID) {
    out.err = comm::Error::Invalid("群主不能设为管理员");
    return out;
  }
  auto member = c->QueryRow("SELECT type FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
  if (!member) {
    out.err = comm::Error(member.error().Kind(), "该用户不是群成员");
    return out;
  }
  const int want = isManager ? 1 : 0;
  // A repeat is a success without a write: type 1 with isManager true returns with changed still
  // false. A leftover type 2 differs from both wanted values, so it is overwritten.
  if (member->I64(size_t{0}) == want) return out;
  if (auto r = c->Exec("UPDATE vorn_groupuser SET type = ? WHERE gid = ? AND uid = ?", {want, gid, uid}); !r) {
    out.err = r.error();
    return out;
  }
  out.changed = true;
  return out;
}

// Brings the member rows in line with a new rootuid and does not touch vorn_group itself. Results
// are discarded, since the role checks above take ownership from rootuid and not from type 2. A
// zero id skips its half of the work.
void SyncGroupOwnerType(uint32_t gid, uint32_t oldOwner, uint32_t newOwner, Conn* conn) {
  OpConn c(conn);
  if (!c) return;
  if (oldOwner != 0 && oldOwner != newOwner) {
    // Only a row that says owner drops back; a manager row stays a manager.
    (void)c->Exec("UPDATE vorn_groupuser SET type = 0 WHERE gid = ? AND uid = ? AND type = ?", {gid, oldOwner, 2});
  }
  if (newOwner != 0) (void)c->Exec("UPDATE vorn_groupuser SET type = 2 WHERE gid = ? AND uid = ?", {gid, newOwner});
}

// Returns the group's name on success. The checks run from cheap to costly, and each has its own
// message, so their order decides which one a caller sees when several would fail.
comm::Result<std::string> TransferGroupOwnerByOwner(uint32_t gid, uint32_t currentOwner, uint32_t newOwner,
                                                    Conn* conn) {
  if (gid == 0 || currentOwner == 0 || newOwner == 0) return comm::Fail(comm::ErrorKind::Invalid, "参数无效");
  if (currentOwner == newOwner) return comm::Fail(comm::ErrorKind::Invalid, "新群主与现任群主相同");
  OpConn c(conn);
  if (!c) return std::unexpected(comm::Errorf(c.error().Kind(), "查询群失败: {}", c.error()));
  // Reads deleted as a column instead of filtering on it, so a dissolved group can be told apart
  // from a missing one.
  auto group = c->QueryRow("SELECT gid, name, rootuid, deleted FROM vorn_group WHERE gid = ? ORDER BY gid", {gid});
  if (!group) return std::unexpected(comm::Errorf(group.error().Kind(), "查询群失败: {}", group.error()));
  if (group->I64(size_t{3}) != 0) return comm::Fail(comm::ErrorKind::NotFound, "群已解散");
  const uint64_t rootUID = group->U64(size_t{2});
  if (rootUID != currentOwner) return comm::Fail(comm::ErrorKind::Invalid, fmt::format("发起者不是现任群主（现任 rootuid={}）", rootUID));
  auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, newOwner});
  if (!n) return std::unexpected(comm::Errorf(n.error().Kind(), "查询群成员失败: {}", n.error()));
  if (*n == 0) return comm::Fail(comm::ErrorKind::Invalid, "新群主不是群成员");
  if (auto& hook = TransferHook()) hook();
  // The expected owner and a live group are part of the condition, so a
  // change between the read above and this write matches no row.
  auto changed = c->Exec("UPDATE vorn_group SET rootuid = ? WHERE gid = ? AND rootuid = ? AND deleted = 0",
                         {newOwner, gid, currentOwner});
  if (!changed) return std::unexpected(changed.error());
  // With A to B and A to C racing, the second update finds rootuid already B and matches nothing.
  // Returning here also keeps the loser from changing member types.
  if (*changed == 0) return comm::Fail(comm::ErrorKind::Invalid, "群主已被并发修改");
  SyncGroupOwnerType(gid, currentOwner, newOwner, c.get());
  return group->Text(size_t{1});
}

// Gives the member count, the limit and an ok flag. A missing or dissolved group leaves ok false,
// so check it before using the numbers.
GroupCapacity GetGroupCapacity(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  auto group = c->QueryRow("SELECT maxuser FROM vorn_group WHERE gid = ? AND deleted = 0", {gid});
  if (!group) return {};
  auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid});
  return {n.value_or(0), group->U64(size_t{0}), true};
}

bool IsGroupBanSpeak(uint32_t gid, Conn* conn) {
  if (gid == 0) return false;
  OpConn c(conn);
  if (!c) return false;
  auto group = c->QueryRow("SELECT ban_speak FROM vorn_group WHERE gid = ? AND deleted = 0", {gid});
  return group && group->I64(size_t{0}) == 1;
}

// ---- mute rules ----

comm::Any MuteRuleInfoJSON(const MuteRuleInfo& m) {
  return comm::Any::Record({{"flag_type", m.FlagType}, {"flag_id", m.FlagID}, {"mute_rule", m.MuteRule}});
}

// Starting from an array value makes an empty list encode as [] and not as null.
comm::Any MuteRuleListJSON(const std::vector<MuteRuleInfo>& list) {
  comm::Any out = comm::Any::Array();
  for (const auto& m : list) out.push_back(MuteRuleInfoJSON(m));
  return out;
}

// A user without a rule for this target gets a NotFound error, not a default rule, so the caller
// must choose the fallback.
comm::Result<int> GetMuteRule(uint32_t uid, int flagType, uint32_t flagID, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow("SELECT mute_rule FROM vorn_mute WHERE uid = ? AND flag_type = ? AND flag_id = ?",
                         {uid, flagType, flagID});
  if (!row) return std::unexpected(row.error());
  return static_cast<int>(row->I64(size_t{0}));
}

std::string UpdateMuteRuleMergeSQL() { return BuildMergeSQL("vorn_mute", MuteValues(0, 0, 0, 0), kMuteKey, {"mute_rule"}); }

comm::Error UpdateMuteRule(uint32_t uid, int flagType, uint32_t flagID, int rule, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  // SQL Server takes the merge path and other engines go through InsertOrUpdate. Both use the same
  // key and update mute_rule only, so a change to one must be made to the other.
  if (c.engine() == Engine::SQLServer)
    return executeMerge("vorn_mute", MuteValues(uid, flagType, flagID, rule), kMuteKey, {"mute_rule"}, c.get());
  Mute m;
  m.UID = uid;
  // The record stores flag type and rule as 8-bit values, so both must lie within -128 to 127 on
  // this path.
  m.FlagType = static_cast<int8_t>(flagType);
  m.FlagID = flagID;
  m.MuteRule = static_cast<int8_t>(rule);
  return InsertOrUpdate(Mute::Def(), RecordInsertMap(m), kMuteKey, {"mute_rule"}, c.get());
}

comm::Error DeleteMuteRule(uint32_t uid, int flagType, uint32_t flagID, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  return ErrorOf(
      c->Exec("DELETE FROM vorn_mute WHERE uid = ? AND flag_type = ? AND flag_id = ?", {uid, flagType, flagID}));
}

// The query has no ORDER BY, so callers must not rely on the order. No rules is an empty vector,
// while a failed query is an error.
comm::Result<std::vector<MuteRuleInfo>> GetMuteRulesByUID(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query("SELECT flag_type, flag_id, mute_rule FROM vorn_mute WHERE uid = ?", {uid});
  if (!rows) return std::unexpected(rows.error());
  std::vector<MuteRuleInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back({static_cast<int>(r.I64(size_t{0})), r.U32(size_t{1}), static_cast<int>(r.I64(size_t{2}))});
  return out;
}

}  // namespace db
