#include "server/db/mem_relation.h"

#include <optional>
#include <string_view>

#include "platform/brotli/brotli.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_dept.h"
#include "server/db/dao_group.h"

namespace db {

using platform::sql::Row;
using platform::sql::Rows;
using platform::sql::Value;
using protocol::MemWriter;

namespace {

constexpr int kSnapshotQuality = 6;

// The 33 rights in the order clients read them: 21 basic, 8 cloud-drive,
// 3 view rights, linux_pc_only.
const std::string& RightsSelect() {
  static const std::string sql = [] {
    std::string cols;
#define KV_RIGHT_COL(col, field) cols += std::string(cols.empty() ? "" : ", ") + col;
    KV_LIMIT_SWITCHES(KV_RIGHT_COL)
#undef KV_RIGHT_COL
    return "SELECT " + cols + ", linux_pc_only FROM vorn_limit WHERE uid = ?";
  }();
  return sql;
}
constexpr size_t kBasicRights = 21, kDiskRights = 8, kAllRights = 33;

// The user's rights row; none when the user has no row.
comm::Result<std::optional<Row>> ReadRights(Conn& c, uint32_t uid) {
  auto rows = c.Query(RightsSelect(), {uid});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

comm::Result<Rows> ReadUsers(Conn& c) { return c.Query("SELECT uid, account, name, aver FROM vorn_user"); }
comm::Result<Rows> ReadDeptUsers(Conn& c) { return c.Query("SELECT uid, did, rorder FROM vorn_deptuser"); }
comm::Result<Rows> ReadRemarks(Conn& c, uint32_t uid) {
  return c.Query("SELECT flag_type, flag_id, remark FROM vorn_remark WHERE uid = ? AND flag_id > 0", {uid});
}
comm::Result<std::vector<uint32_t>> ReadFriendUIDs(Conn& c, uint32_t uid) {
  auto rows = c.Query("SELECT uid FROM vorn_friend WHERE ouid = ?", {uid});
  if (!rows) return std::unexpected(rows.error());
  return U32Column(*rows);
}
// The user rows of the friends (a friend without one is left out).
comm::Result<Rows> ReadFriendUsers(Conn& c, const std::vector<uint32_t>& friends) {
  if (friends.empty()) return Rows{};
  return c.Query("SELECT uid, account, name, aver FROM vorn_user WHERE uid IN ?", {Value::ListOf(friends)});
}

// Entries of the user and friend lists: u32 uid, account, name, u16 aver.
void WriteUserList(MemWriter& w, const Rows& rows) {
  const uint16_t n = ListCount(rows.size());
  w.PutUint16(n);
  for (size_t i = 0; i < n; ++i) {
    const Row& r = rows[i];
    w.PutUint32(r.U32(size_t{0}));
    w.PutString(r.Text(size_t{1}));
    w.PutString(r.Text(size_t{2}));
    w.PutUint16(static_cast<uint16_t>(r.U64(size_t{3})));
  }
}

void WriteDeptUserList(MemWriter& w, const Rows& rows) {
  const uint16_t n = ListCount(rows.size());
  w.PutUint16(n);
  for (size_t i = 0; i < n; ++i) {
    const Row& r = rows[i];
    w.PutUint32(static_cast<uint32_t>(r.I64(size_t{0})));
    w.PutUint32(static_cast<uint32_t>(r.I64(size_t{1})));
    w.PutUint16(static_cast<uint16_t>(r.I64(size_t{2})));
  }
}

void WriteGroupList(MemWriter& w, const std::vector<GroupInfo>& groups) {
  const uint16_t n = ListCount(groups.size());
  w.PutUint16(n);
  for (size_t i = 0; i < n; ++i) {
    const GroupInfo& g = groups[i];
    w.PutUint32(g.GID);
    w.PutUint32(g.RootUID);
    w.PutString(g.Name);
    w.PutString(g.Shows);
    w.PutUint16(g.Aver);
    w.PutUint64(g.FirstMID);
    w.PutUint64(g.SyncMID);
  }
}

void WriteRemarkList(MemWriter& w, const Rows& rows) {
  const uint16_t n = ListCount(rows.size());
  w.PutUint16(n);
  for (size_t i = 0; i < n; ++i) {
    const Row& r = rows[i];
    w.PutUint08(static_cast<uint8_t>(r.I64(size_t{0})));
    w.PutUint32(static_cast<uint32_t>(r.U64(size_t{1})));
    w.PutString(r.Text(size_t{2}));
  }
}

void WriteRights(MemWriter& w, const std::optional<Row>& rights, bool diskRights) {
  if (!rights) {
    w.PutUint08(0);
    return;
  }
  w.PutUint08(1);
  for (size_t i = 0; i < kAllRights; ++i) {
    const bool disk = i >= kBasicRights && i < kBasicRights + kDiskRights;
    if (disk && !diskRights) continue;
    w.PutUint08(static_cast<uint8_t>(rights->I64(i)));
  }
}

// The header: organisation, sticker address, the user's name and signature.
void writeBasicConfig(MemWriter& w, std::string_view name, std::string_view shows) {
  w.PutString(config::GetStringDefault("runtime", "organization", "Kestrova"));
  w.PutString(config::GetString("version", "sticker_url"));
  w.PutString(name);
  w.PutString(shows);
}

template <class F>
comm::Result<Bytes> Generate(Conn* conn, size_t reserve, F&& fill) {
  OpConn c(conn);
  if (!c) return c.fail();
  MemWriter w(reserve);
  if (auto err = fill(*c, w)) return std::unexpected(err);
  return w.TakeBuffer();
}

}  // namespace

RelationCache NewRelationCache() { return RelationCache(); }

comm::Error RelationCache::CreateCacheFile(uint32_t uid, bool diskRights, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  if (config::GetIntDefault("runtime", "run_mode", 0) == 0) return createOfficeModeCache(uid, diskRights, *c);
  return createMarketModeCache(uid, diskRights, *c);
}

comm::Result<std::string> RelationCache::getDeptPermission(uint32_t uid, Conn& conn) {
  // GetUserDeptID's read, but a failure here fails the build.
  auto rows = conn.Query("SELECT did FROM vorn_deptuser WHERE uid = ? ORDER BY iid ASC", {uid});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::string();
  return NearestDeptRule(rows->front().I64(size_t{0}), &conn);
}

comm::Error RelationCache::createOfficeModeCache(uint32_t uid, bool diskRights, Conn& conn) {
  // Everything is read first, so the raw buffer is reserved once from the
  // real sizes.
  auto self = conn.Query("SELECT name, shows, permission FROM vorn_user WHERE uid = ?", {uid});
  if (!self) return self.error();
  auto depts = GetAllDepartments(&conn);
  if (!depts) return depts.error();
  auto users = ReadUsers(conn);
  if (!users) return users.error();
  auto members = ReadDeptUsers(conn);
  if (!members) return members.error();
  auto groups = GetUserGroupsForLogin(uid, &conn);
  if (!groups) return groups.error();
  auto remarks = ReadRemarks(conn, uid);
  if (!remarks) return remarks.error();
  auto rights = ReadRights(conn, uid);
  if (!rights) return rights.error();
  auto deptRule = getDeptPermission(uid, conn);
  if (!deptRule) return deptRule.error();

  // A missing user row gives empty texts.
  const bool known = !self->empty();
  MemWriter w(198 * users->size() + 266 * groups->size() + 12 * members->size() + 138 * depts->size() + 2048);
  writeBasicConfig(w, known ? self->front().Text(size_t{0}) : "", known ? self->front().Text(size_t{1}) : "");
  WriteDeptList(w, *depts);
  WriteUserList(w, *users);
  WriteDeptUserList(w, *members);
  WriteGroupList(w, *groups);
  WriteRemarkList(w, *remarks);
  WriteRights(w, *rights, diskRights);
  w.PutString(*deptRule);
  w.PutString(known ? self->front().Text(size_t{2}) : "");
  return compressAndFinalize(w.GetBuffer(), w.GetBuffer().size());
}

comm::Error RelationCache::createMarketModeCache(uint32_t uid, bool diskRights, Conn& conn) {
  auto self = conn.Query("SELECT name, shows FROM vorn_user WHERE uid = ?", {uid});
  if (!self) return self.error();
  auto friends = ReadFriendUIDs(conn, uid);
  if (!friends) return friends.error();
  auto groups = GetUserGroupsForLogin(uid, &conn);
  if (!groups) return groups.error();
  const bool lists = !friends->empty() || !groups->empty();
  Rows friendUsers, remarks;
  if (lists) {
    auto fu = ReadFriendUsers(conn, *friends);
    if (!fu) return fu.error();
    friendUsers = std::move(*fu);
    auto rm = ReadRemarks(conn, uid);
    if (!rm) return rm.error();
    remarks = std::move(*rm);
  }
  auto rights = ReadRights(conn, uid);
  if (!rights) return rights.error();

  const bool known = !self->empty();
  MemWriter w(198 * friends->size() + 266 * groups->size() + 2560);
  writeBasicConfig(w, known ? self->front().Text(size_t{0}) : "", known ? self->front().Text(size_t{1}) : "");
  if (lists) {
    WriteUserList(w, friendUsers);
    WriteGroupList(w, *groups);
    WriteRemarkList(w, remarks);
  } else {
    // A friend count and a group count of 0, and no remark list.
    w.PutUint32(0);
  }
  WriteRights(w, *rights, diskRights);
  return compressAndFinalize(w.GetBuffer(), w.GetBuffer().size());
}

comm::Error RelationCache::compressAndFinalize(const Bytes& raw, size_t rawLength) {
  if (rawLength == 0) return {};
  auto packed = platform::brotli::Compress(
      std::string_view(reinterpret_cast<const char*>(raw.data()), rawLength), kSnapshotQuality,
      platform::brotli::kDefaultWindow);
  if (!packed) return comm::Error::Internal(packed.error());
  if (packed->empty()) return {};
  MemWriter w(4 + packed->size());
  w.PutUint32(static_cast<uint32_t>(rawLength));
  w.PutMemory(*packed);
  data_ = w.TakeBuffer();
  return {};
}

// ---- the parts alone ----

comm::Result<Bytes> GenerateGroupListBuffer(uint32_t uid, Conn* conn) {
  return Generate(conn, 1024, [&](Conn& c, MemWriter& w) -> comm::Error {
    auto groups = GetUserGroupsForLogin(uid, &c);
    if (!groups) return groups.error();
    WriteGroupList(w, *groups);
    return {};
  });
}

comm::Result<Bytes> GenerateUserListBuffer(Conn* conn) {
  return Generate(conn, 512, [&](Conn& c, MemWriter& w) -> comm::Error {
    auto users = ReadUsers(c);
    if (!users) return users.error();
    WriteUserList(w, *users);
    return {};
  });
}

comm::Result<Bytes> GenerateDeptUserListBuffer(Conn* conn) {
  return Generate(conn, 512, [&](Conn& c, MemWriter& w) -> comm::Error {
    auto members = ReadDeptUsers(c);
    if (!members) return members.error();
    WriteDeptUserList(w, *members);
    return {};
  });
}

comm::Result<Bytes> GenerateRemarkListBuffer(uint32_t uid, Conn* conn) {
  return Generate(conn, 512, [&](Conn& c, MemWriter& w) -> comm::Error {
    auto remarks = ReadRemarks(c, uid);
    if (!remarks) return remarks.error();
    WriteRemarkList(w, *remarks);
    return {};
  });
}

comm::Result<Bytes> GenerateFriendListBuffer(uint32_t uid, Conn* conn) {
  return Generate(conn, 512, [&](Conn& c, MemWriter& w) -> comm::Error {
    auto friends = ReadFriendUIDs(c, uid);
    if (!friends) return friends.error();
    auto users = ReadFriendUsers(c, *friends);
    if (!users) return users.error();
    WriteUserList(w, *users);
    return {};
  });
}

Bytes GenerateUserPermissionBuffer(uint32_t uid, bool diskRights, Conn* conn) {
  auto block = Generate(conn, 256, [&](Conn& c, MemWriter& w) -> comm::Error {
    auto rights = ReadRights(c, uid);
    if (!rights) return rights.error();
    WriteRights(w, *rights, diskRights);
    return {};
  });
  return block ? *block : Bytes{0};
}

comm::Result<Bytes> GetUserVisiblePermission(uint32_t uid, Conn* conn) {
  return PermissionTextBytes("SELECT permission FROM vorn_user WHERE uid = ?", uid, conn);
}

comm::Result<int64_t> GetUserCount(Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  return c->QueryI64("SELECT COUNT(*) FROM vorn_user");
}

}  // namespace db
