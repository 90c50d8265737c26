/*
 * Runs the statements behind group membership, group fields and group removal. Most functions open
 * an OpConn, stop when it has no connection, and run one query; single updates go through ExecOn.
 * Id lists share ReadUIDs, member details share kMemberJoin and MemberFromRow, and composed
 * functions pass c.get() on so that their helpers use the same connection. Some list reads return
 * an empty or partial result instead of an error. Creating a group writes just its row, so members
 * are added by a separate call, while PermanentDeleteGroup removes dependent data before the group
 * row.
 */
#include "server/db/dao_group.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/sql/schema.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_user.h"
#include "server/db/db_cache.h"
#include "server/db/db_tables.h"

namespace db {

using platform::sql::Engine;
using platform::sql::Rows;
using platform::sql::Value;

namespace {

// The column order is a contract with MemberFromRow, which reads by position. The text ends in the
// WHERE clause so that an ORDER BY or a page limit can be appended.
constexpr const char* kMemberJoin =
    "SELECT gu.uid, gu.nickname, u.name, u.aver FROM vorn_groupuser AS gu "
    "INNER JOIN vorn_user AS u ON gu.uid = u.uid WHERE gu.gid = ?";

// The avatar version is cut to its low 16 bits, so a stored 65537 comes out as 1.
GroupMemberInfo MemberFromRow(const platform::sql::Row& r) {
  return {r.U32(size_t{0}), r.Text(size_t{1}), r.Text(size_t{2}), static_cast<uint16_t>(r.U64(size_t{3}))};
}

// Expects a connection the caller has already tested, and a statement that selects one id column;
// GetUserGroupSet uses it for gids too.
comm::Result<std::vector<uint32_t>> ReadUIDs(OpConn& c, std::string_view sql, const platform::sql::Args& args) {
  auto rows = c->Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  return U32Column(*rows);
}

}  // namespace

comm::Any GroupMemberInfoJSON(const GroupMemberInfo& m) {
  return comm::Any::Record({{"uid", m.UID}, {"nickname", m.Nickname}, {"name", m.Name}, {"aver", m.Aver}});
}

comm::Any ManageableGroupJSON(const ManageableGroup& g) {
  return comm::Any::Record(
      {{"gid", g.GID}, {"name", g.Name}, {"member_count", g.MemberCount}, {"max_user", g.MaxUser}});
}

comm::Any UIDListJSON(const std::vector<uint32_t>& uids) {
  comm::Any out = comm::Any::Array();
  for (uint32_t u : uids) out.push_back(u);
  return out;
}

// ---- reads ----

comm::Result<int64_t> GetGroupsCount(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  return c->QueryI64(
      "SELECT COUNT(*) FROM vorn_groupuser AS gu INNER JOIN vorn_group AS g ON gu.gid = g.gid "
      "WHERE gu.uid = ? AND g.deleted = 0",
      {uid});
}

comm::Result<std::vector<GroupInfo>> GetUserGroupsForLogin(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query(
      "SELECT g.gid, g.rootuid, g.name, g.shows, g.aver, gu.firstmid, gu.syncmid FROM vorn_groupuser AS gu "
      "INNER JOIN vorn_group AS g ON gu.gid = g.gid WHERE gu.uid = ? AND g.deleted = 0",
      {uid});
  if (!rows) return std::unexpected(rows.error());
  std::vector<GroupInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Fields are filled by position, so the SELECT list and the GroupInfo member order have to
    // change together.
    out.push_back({r.U32(size_t{0}), r.U32(size_t{1}), r.Text(size_t{2}), r.Text(size_t{3}),
                   static_cast<uint16_t>(r.U64(size_t{4})), r.U64(size_t{5}), r.U64(size_t{6})});
  }
  return out;
}

comm::Result<std::vector<uint32_t>> GetGroupUsers(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  return ReadUIDs(c, "SELECT uid FROM vorn_groupuser WHERE gid = ?", {gid});
}

comm::Result<std::vector<uint32_t>> GetAllGroupMembers(uint32_t gid, Conn* conn) { return GetGroupUsers(gid, conn); }

comm::Result<GroupMembers> LoadGroupMembers(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto members = ReadUIDs(c, "SELECT uid FROM vorn_groupuser WHERE gid = ?", {gid});
  if (!members) return std::unexpected(members.error());
  GroupMembers out{std::move(*members), {}};
  // flag_type 1 marks rules on groups, the same value PermanentDeleteGroup clears; without it a
  // rule of another type with an equal flag_id would match.
  auto muted =
      ReadUIDs(c, "SELECT uid FROM vorn_mute WHERE flag_type = ? AND flag_id = ? AND mute_rule = ?", {1, gid, 2});
  if (muted) out.muted = std::move(*muted);
  return out;
}

comm::Result<int64_t> GetGroupMemberCount(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  return c->QueryI64("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid});
}

comm::Result<std::vector<GroupMemberInfo>> GetGroupMemberList(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query(kMemberJoin, {gid});
  if (!rows) return std::unexpected(rows.error());
  std::vector<GroupMemberInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(MemberFromRow(r));
  return out;
}

std::string Get13GroupUserInfoSQL(Engine engine) {
  // SQL Server pages only after an ORDER BY; there is no order to keep here.
  std::string order = engine == Engine::SQLServer ? " ORDER BY (SELECT NULL)" : "";
  return std::string(kMemberJoin) + order + " " + platform::sql::LimitOffset(engine, 13);
}

comm::Result<std::vector<comm::Any>> Get13GroupUserInfo(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query(Get13GroupUserInfoSQL(c.engine()), {gid});
  if (!rows) return std::unexpected(rows.error());
  std::vector<comm::Any> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    GroupMemberInfo m = MemberFromRow(r);
    out.push_back(comm::Any::Map({{"uid", m.UID}, {"nickname", m.Nickname}, {"name", m.Name}, {"aver", m.Aver}}));
  }
  return out;
}

comm::Result<std::string> GetGroupMyNickname(uint32_t gid, uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow("SELECT nickname FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
  if (!row) return std::unexpected(row.error());
  return row->Text(size_t{0});
}

comm::Result<comm::Any> GetGroupBasicInfo(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row =
      c->QueryRow("SELECT name, shows, ban_speak, hide_member, ban_friend FROM vorn_group WHERE gid = ?", {gid});
  if (!row) return std::unexpected(row.error());
  return comm::Any::Map({{"name", row->Text(size_t{0})},
                         {"shows", row->Text(size_t{1})},
                         {"ban_speak", row->I64(size_t{2})},
                         {"hide_member", row->I64(size_t{3})},
                         {"ban_friend", row->I64(size_t{4})}});
}

// Starts from the user's member rows, so an owner without one isn't listed. One count query
// follows for each group that passes the filter.
std::vector<ManageableGroup> GetManageableGroups(uint32_t uid, bool includeManaged, Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  auto rows = c->Query(
      "SELECT g.gid, g.name, g.rootuid, g.maxuser, gu.type FROM vorn_groupuser gu "
      "JOIN vorn_group g ON g.gid = gu.gid WHERE gu.uid = ? AND g.deleted = 0",
      {uid});
  if (!rows) return {};
  std::vector<ManageableGroup> out;
  for (const auto& r : *rows) {
    // Ownership comes from rootuid and not from the row's type: a row of type 2 whose uid isn't
    // the rootuid counts as neither owner nor manager.
    bool owner = r.U64(size_t{2}) == uid;
    bool manager = includeManaged && r.I64(size_t{4}) == 1;
    if (!owner && !manager) continue;
    uint32_t gid = r.U32(size_t{0});
    auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid});
    // A count that can't be read shows as 0 and doesn't drop the group.
    out.push_back({gid, r.Text(size_t{1}), n.value_or(0), r.U64(size_t{3})});
  }
  return out;
}

std::unordered_set<uint32_t> GetUserGroupSet(uint32_t uid, const std::vector<uint32_t>& gids, Conn* conn) {
  // With no gids the answer is known, so neither a connection nor an IN over an empty list is
  // needed.
  if (gids.empty()) return {};
  OpConn c(conn);
  if (!c) return {};
  auto uids = ReadUIDs(c, "SELECT gid FROM vorn_groupuser WHERE uid = ? AND gid IN ?", {uid, Value::SplitListOf(gids)});
  if (!uids) return {};
  return {uids->begin(), uids->end()};
}

// Reads the matching members in one query, then walks uids itself, which is what keeps order and
// repeats. With uids {5, 7, 5} and 5 the only member, want gives {5, 5} and !want gives {7}. After
// a failed read want gives nothing and !want gives all of uids.
std::vector<uint32_t> FilterGroupMembership(uint32_t gid, const std::vector<uint32_t>& uids, bool want, Conn* conn) {
  if (uids.empty()) return {};
  std::unordered_set<uint32_t> members;
  OpConn c(conn);
  if (c) {
    auto found =
        ReadUIDs(c, "SELECT uid FROM vorn_groupuser WHERE gid = ? AND uid IN ?", {gid, Value::SplitListOf(uids)});
    if (found) members.insert(found->begin(), found->end());
  }
  std::vector<uint32_t> out;
  for (uint32_t u : uids)
    if (members.contains(u) == want) out.push_back(u);
  return out;
}

std::vector<uint32_t> GetGroupPeerUIDs(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  // DISTINCT is needed because a peer may share several groups with the user. The first uid picks
  // the groups, the second leaves the user out.
  auto peers = ReadUIDs(c,
                        "SELECT DISTINCT uid FROM vorn_groupuser WHERE gid IN (SELECT gu.gid FROM vorn_groupuser gu "
                        "JOIN vorn_group g ON g.gid = gu.gid AND g.deleted = 0 WHERE gu.uid = ?) AND uid <> ?",
                        {uid, uid});
  return peers.value_or(std::vector<uint32_t>{});
}

std::vector<uint32_t> GetProfileSyncTargets(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  // Office mode has no friends (and its databases no friend table to read).
  std::vector<uint32_t> friends;
  // The read is skipped in run_mode 0, which is also the default when the setting is absent. A
  // failed friend read leaves the list empty, and the peers are still used.
  if (config::GetIntDefault("runtime", "run_mode", 0) != 0)
    friends = GetFriendPureList(uid, c.get()).value_or(std::vector<uint32_t>{});
  std::vector<uint32_t> peers = GetGroupPeerUIDs(uid, c.get());
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> taken;
  for (const auto* list : {&friends, &peers}) {
    for (uint32_t u : *list) {
      // insert comes last in the test, so 0 and the user's own uid never enter taken. Friends {7,
      // 0} and peers {9, 7} give {7, 9}: the second 7 is refused by the set.
      if (u == 0 || u == uid || !taken.insert(u).second) continue;
      out.push_back(u);
    }
  }
  return out;
}

comm::Result<int64_t> GetGroupDiskUsed(uint64_t gid, Conn* conn) {
  return DiskUsedMiB(conn, "vorn_cloud_group_file", "gid", gid);
}

// ---- writes ----

comm::Result<uint32_t> GroupCreate(uint32_t rootUID, std::string_view name, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  // Clamped while still signed: a configured -1 becomes 2, where casting first would give a huge
  // number. 10000 becomes 3500.
  int64_t maxUser = std::clamp<int64_t>(config::GetIntDefault("group", "default_max_user", 500), 2, 3500);
  Group g;
  g.Name = std::string(name);
  g.RootUID = rootUID;
  g.MaxUser = static_cast<uint64_t>(maxUser);
  auto id = Create(*c, g);
  if (!id) return std::unexpected(id.error());
  return static_cast<uint32_t>(*id);
}

comm::Error AddGroupUserData(uint32_t gid, uint32_t uid, uint64_t firstMID, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  GroupUser m;
  m.GID = gid;
  m.UID = uid;
  m.FirstMID = firstMID;
  return ErrorOf(Create(*c, m));
}

std::string GroupMemberInsertSQL(Engine engine) {
  std::vector<std::string> cols;
  // The columns are taken from a blank record, so the statement follows the record's definition;
  // the values are ignored.
  for (const auto& [col, v] : RecordInsertMap(GroupUser{})) cols.push_back(col);
  return PlainInsertSQL(engine, GroupUser::Def().name, cols);
}

comm::Error BatchAddGroupMembers(uint32_t gid, const std::vector<uint32_t>& uids, uint64_t firstMID, Conn* conn) {
  if (uids.empty()) return {};
  OpConn c(conn);
  if (!c) return c.error();
  std::vector<ValueMap> rows;
  rows.reserve(uids.size());
  for (uint32_t uid : uids) {
    GroupUser m;
    m.GID = gid;
    m.UID = uid;
    m.FirstMID = firstMID;
    rows.push_back(RecordInsertMap(m));
  }
  // The pair (gid, uid) decides what counts as present, so a repeated call can't reset a member's
  // firstmid or read mark.
  return InsertUnlessPresent(*c, GroupUser::Def(), rows, {"gid", "uid"});
}

comm::Error AddGroupUserDataEx(uint32_t gid, const std::vector<uint32_t>& uids, uint64_t firstMID, uint32_t skipUID,
                               Conn* conn) {
  std::vector<uint32_t> rest;
  // If skipUID was the sole entry, rest is empty and BatchAddGroupMembers returns success without
  // opening a connection.
  std::copy_if(uids.begin(), uids.end(), std::back_inserter(rest), [&](uint32_t u) { return u != skipUID; });
  return BatchAddGroupMembers(gid, rest, firstMID, conn);
}

comm::Error BatchDeleteGroupMembers(uint32_t gid, const std::vector<uint32_t>& uids, Conn* conn) {
  if (uids.empty()) return {};
  OpConn c(conn);
  if (!c) return c.error();
  return ErrorOf(c->Exec("DELETE FROM vorn_groupuser WHERE gid = ? AND uid IN ?", {gid, Value::SplitListOf(uids)}));
}

comm::Error DeleteGroupUser(uint32_t gid, uint32_t uid, Conn* conn) {
  return ExecOn(conn, "DELETE FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
}

comm::Error UpdateGroupName(uint32_t gid, std::string_view name, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_group SET name = ? WHERE gid = ?", {name, gid});
}

comm::Error UpdateGroupShow(uint32_t gid, std::string_view shows, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_group SET shows = ? WHERE gid = ?", {shows, gid});
}

comm::Error UpdateGroupNameAndShow(uint32_t gid, std::string_view name, std::string_view shows, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_group SET name = ?, shows = ? WHERE gid = ?", {name, shows, gid});
}

comm::Error UpdateGroupBoolField(uint32_t gid, std::string_view column, bool value, Conn* conn) {
  // The column name is written into the statement: only these three pass.
  if (column != "ban_speak" && column != "hide_member" && column != "ban_friend")
    return comm::Errorf(comm::ErrorKind::Invalid, "非法的标识符: {}", column);
  // Only the column name is formatted in, since an identifier can't be a bound parameter; the
  // value and gid are still bound.
  return ExecOn(conn, fmt::format("UPDATE vorn_group SET {} = ? WHERE gid = ?", column), {value ? 1 : 0, gid});
}

comm::Error UpdateGroupBanSpeak(uint32_t gid, bool value, Conn* conn) {
  return UpdateGroupBoolField(gid, "ban_speak", value, conn);
}
comm::Error UpdateGroupHideMember(uint32_t gid, bool value, Conn* conn) {
  return UpdateGroupBoolField(gid, "hide_member", value, conn);
}
comm::Error UpdateGroupBanFriend(uint32_t gid, bool value, Conn* conn) {
  return UpdateGroupBoolField(gid, "ban_friend", value, conn);
}

comm::Error UpdateGroupUserNickname(uint32_t gid, uint32_t uid, std::string_view nickname, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_groupuser SET nickname = ? WHERE gid = ? AND uid = ?", {nickname, gid, uid});
}

comm::Error UpdateGroupUserSyncFields(uint32_t gid, uint32_t uid, uint64_t syncMID, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_groupuser SET syncmid = ? WHERE gid = ? AND uid = ?", {syncMID, gid, uid});
}

comm::Error UpdateGroupDiskSize(uint64_t gid, uint64_t sizeMiB, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_group SET disksize = ? WHERE gid = ?", {sizeMiB, gid});
}

comm::Result<uint32_t> IncrementGroupAver(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  return RaiseAvatarVersion(*c, AvatarOwner::Group, gid);
}

comm::Error DeleteGroupSoft(uint64_t gid, Conn* conn) {
  // Only the flag changes, so reads without a deleted = 0 condition, such as GetGroupUsers, still
  // see the group's rows.
  return ExecOn(conn, "UPDATE vorn_group SET deleted = 1 WHERE gid = ?", {gid});
}

comm::Error DeleteGroupByRootUID(uint32_t gid, Conn* conn) { return DeleteGroupSoft(gid, conn); }

comm::Error dropTableIfExists(std::string_view table, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  // A missing table counts as success, which lets a repeated PermanentDeleteGroup pass the tables
  // an earlier run dropped.
  if (!platform::sql::TableExists(*c, table)) return {};
  return platform::sql::DropTable(*c, table);
}

// The steps share one connection but open no transaction here, so their order matters: the group
// row goes last and stays as long as an earlier step fails. On a repeated call the finished steps
// find nothing left to remove.
comm::Error PermanentDeleteGroup(uint64_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  // The type condition spares remarks of another type whose flag_id happens to equal this gid.
  if (auto r = c->Exec("DELETE FROM vorn_remark WHERE flag_type = ? AND flag_id = ?", {1, gid}); !r) return r.error();
  if (auto r = c->Exec("DELETE FROM vorn_mute WHERE flag_type = ? AND flag_id = ?", {1, gid}); !r) return r.error();
  if (auto r = c->Exec("DELETE FROM vorn_groupuser WHERE gid = ?", {gid}); !r) return r.error();
  auto err = dropTableIfExists(GroupStatusTableName(gid), c.get());
  if (!err) err = dropTableIfExists(GroupMsgTableName(gid), c.get());
  // Saves must no longer trust that the tables exist.
  ForgetGroupTables(static_cast<uint32_t>(gid));
  // The error is returned only now, because the first table may already be gone when the second
  // drop fails, and what is remembered about the tables has to be cleared either way.
  if (err) return err;
  return ErrorOf(c->Exec("DELETE FROM vorn_group WHERE gid = ?", {gid}));
}

}  // namespace db
