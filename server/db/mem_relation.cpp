#include "server/db/mem_relation.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/brotli/brotli.h"
#include "server/comm/comm_clock.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_group.h"

namespace db {

using platform::sql::Row;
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
// First sizes of the two long lists' buffers (they grow as needed).
constexpr size_t kUsersReserve = 64 << 10, kMembersReserve = 32 << 10;

// The user's rights row; none when the user has no row.
comm::Result<std::optional<Row>> ReadRights(Conn& c, uint32_t uid) {
  auto rows = c.Query(RightsSelect(), {uid});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

// A text cell without a copy (NULL reads as the empty text).
std::string_view TextOf(const Row& r, size_t i) {
  const auto& cell = r.Cell(i);
  return cell ? std::string_view(*cell) : std::string_view();
}

// One list read and written in one pass: each row's entry goes into the
// list's own buffer as the row arrives, and the count (rows read, cut at
// 65535) is put in front when the list is appended. The largest tables are
// never held as rows.
struct StreamedList {
  MemWriter body;
  size_t rows = 0;

  explicit StreamedList(size_t reserve) : body(reserve) {}

  template <class Entry>
  comm::Error Read(Conn& c, std::string_view sql, const platform::sql::Args& args, Entry entry) {
    return c.QueryEach(sql, args, [&](const Row& r) {
      if (rows++ < kMaxListEntries) entry(body, r);
    });
  }
  void AppendTo(MemWriter& w) const {
    w.PutUint16(ListCount(rows));
    w.PutMemory(body.GetBuffer());
  }
  size_t Size() const { return 2 + body.GetBuffer().size(); }
};

// Entries of the user and friend lists: u32 uid, account, name, u16 aver.
void UserEntry(MemWriter& w, const Row& r) {
  w.PutUint32(r.U32(size_t{0}));
  w.PutString(TextOf(r, 1));
  w.PutString(TextOf(r, 2));
  w.PutUint16(static_cast<uint16_t>(r.U64(size_t{3})));
}

// u32 uid, u32 did, u16 rorder.
void DeptUserEntry(MemWriter& w, const Row& r) {
  w.PutUint32(static_cast<uint32_t>(r.I64(size_t{0})));
  w.PutUint32(static_cast<uint32_t>(r.I64(size_t{1})));
  w.PutUint16(static_cast<uint16_t>(r.I64(size_t{2})));
}

// byte flag_type, u32 flag_id, remark.
void RemarkEntry(MemWriter& w, const Row& r) {
  w.PutUint08(static_cast<uint8_t>(r.I64(size_t{0})));
  w.PutUint32(static_cast<uint32_t>(r.U64(size_t{1})));
  w.PutString(TextOf(r, 2));
}

// Both lists may come in any order; key order (the stored order on SQLite
// and MySQL) keeps a read equal to the next one while the rows are the same,
// also on PostgreSQL, where an updated row moves.
comm::Error ReadUsers(Conn& c, StreamedList& list) {
  return list.Read(c, "SELECT uid, account, name, aver FROM vorn_user ORDER BY uid", {}, UserEntry);
}
comm::Error ReadDeptUsers(Conn& c, StreamedList& list) {
  return list.Read(c, "SELECT uid, did, rorder FROM vorn_deptuser ORDER BY iid", {}, DeptUserEntry);
}
comm::Error ReadRemarks(Conn& c, uint32_t uid, StreamedList& list) {
  return list.Read(c, "SELECT flag_type, flag_id, remark FROM vorn_remark WHERE uid = ? AND flag_id > 0", {uid},
                   RemarkEntry);
}
comm::Result<std::vector<uint32_t>> ReadFriendUIDs(Conn& c, uint32_t uid) {
  auto rows = c.Query("SELECT uid FROM vorn_friend WHERE ouid = ?", {uid});
  if (!rows) return std::unexpected(rows.error());
  return U32Column(*rows);
}
// The friends' user rows (a friend without one is left out).
comm::Error ReadFriendUsers(Conn& c, const std::vector<uint32_t>& friends, StreamedList& list) {
  if (friends.empty()) return {};
  return list.Read(c, "SELECT uid, account, name, aver FROM vorn_user WHERE uid IN ?", {Value::SplitListOf(friends)},
                   UserEntry);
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

std::string RelationCache::getDeptPermission(int64_t did, const std::vector<Dept>& depts) {
  std::unordered_map<int64_t, const Dept*> byID;
  byID.reserve(depts.size());
  for (const auto& d : depts) byID.emplace(d.DID, &d);
  // A missing department or a cycle in the parent links ends the walk.
  std::unordered_set<int64_t> visited;
  while (did != 0 && visited.insert(did).second) {
    auto it = byID.find(did);
    if (it == byID.end()) break;
    if (!it->second->Permission.empty()) return it->second->Permission;
    did = it->second->PDID;
  }
  return std::string();
}

comm::Result<std::shared_ptr<DirectoryLists>> ReadDirectoryLists(Conn& conn) {
  auto out = std::make_shared<DirectoryLists>();
  // GetAllDepartments' list, with each department's rule for the walk.
  auto all = conn.Query(
      "SELECT did, pdid, name, rorder, regswitch, permission FROM vorn_dept ORDER BY rorder ASC, did ASC");
  if (!all) return std::unexpected(all.error());
  out->depts = RecordsFromRows<Dept>(*all);
  auto colours = conn.Query("SELECT uid, namecolor FROM vorn_user WHERE namecolor > 0");
  if (!colours) return std::unexpected(colours.error());
  out->nameColors.reserve(colours->size());
  for (const auto& r : *colours) out->nameColors.push_back({r.U32(size_t{0}), r.U32(size_t{1})});
  StreamedList users(kUsersReserve), members(kMembersReserve);
  if (auto err = ReadUsers(conn, users)) return std::unexpected(err);
  if (auto err = ReadDeptUsers(conn, members)) return std::unexpected(err);
  MemWriter w(users.Size() + members.Size() + 138 * out->depts.size() + 2);
  WriteDeptList(w, out->depts);
  users.AppendTo(w);
  members.AppendTo(w);
  out->bytes = w.TakeBuffer();
  return out;
}

namespace {

// Raised by every change of the shared lists that has taken effect.
std::atomic<uint64_t> directoryVersion{0};
// Kept lists are read again after this long even without a change seen
// here, so that rows changed outside this process (by hand in the
// database) reach logins soon.
constexpr std::chrono::seconds kListsMaxAge{30};
// Held while the lists are read, so that logins arriving meanwhile take
// that read's result instead of reading the same tables again.
std::mutex listsMu;
std::shared_ptr<const DirectoryLists> keptLists;  // guarded by listsMu

void WatchDirectory() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::sql::SetChangeWatch(
        {TouchesDirectory, [] { directoryVersion.fetch_add(1, std::memory_order_acq_rel); }});
  });
}

// Lower-case words of a statement with their parenthesis depth; quoted
// texts are passed over, quoted identifiers read as words.
struct Word {
  std::string text;
  int depth;
};
std::vector<Word> WordsOf(std::string_view sql) {
  std::vector<Word> words;
  int depth = 0;
  for (size_t i = 0; i < sql.size();) {
    const char ch = sql[i];
    if (ch == '\'') {
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != '\'') continue;
        if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          ++i;
          continue;
        }
        break;
      }
      ++i;
      continue;
    }
    if (ch == '(') ++depth;
    if (ch == ')') --depth;
    const bool wordChar = std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
    if (!wordChar) {
      ++i;
      continue;
    }
    Word w{std::string(), depth};
    for (; i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_'); ++i)
      w.text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i]))));
    words.push_back(std::move(w));
  }
  return words;
}

bool ContainsFolded(std::string_view text, std::string_view lowerNeedle) {
  if (text.size() < lowerNeedle.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lowerNeedle.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == lowerNeedle[k]) ++k;
    if (k == lowerNeedle.size()) return true;
  }
  return false;
}

}  // namespace

bool TouchesDirectory(std::string_view sql) {
  // Every table name of the lists starts so; most statements stop here.
  if (!ContainsFolded(sql, "vorn_user") && !ContainsFolded(sql, "vorn_dept")) return false;
  const std::vector<Word> words = WordsOf(sql);
  if (words.empty()) return false;
  static const std::unordered_set<std::string_view> kNoWrite = {
      "select", "pragma", "begin", "commit", "end", "rollback", "savepoint", "release", "show", "explain"};
  if (kNoWrite.contains(words.front().text)) return false;
  size_t userNames = 0, otherNames = 0;
  for (const Word& w : words) {
    if (w.text == "vorn_user") ++userNames;
    if (w.text == "vorn_dept" || w.text == "vorn_deptuser") ++otherNames;
  }
  if (userNames + otherNames == 0) return false;
  // An UPDATE of user rows alone matters only when it sets a column the
  // user list or the name colours carry (the activity and login stamps do
  // not).
  if (otherNames == 0 && userNames == 1 && words.front().text == "update" && words.size() > 2 &&
      words[1].text == "vorn_user" && words[2].text == "set") {
    static const std::unordered_set<std::string_view> kListed = {"uid", "account", "name", "aver", "namecolor"};
    for (size_t i = 3; i < words.size(); ++i) {
      if (words[i].depth == 0 && words[i].text == "where") return false;
      if (kListed.contains(words[i].text)) return true;
    }
    return false;
  }
  return true;
}

comm::Result<std::shared_ptr<const DirectoryLists>> SharedDirectoryLists(Conn& conn) {
  WatchDirectory();
  // A transaction may read from a snapshot older than the version: its
  // reads are its own.
  if (conn.InTransaction()) {
    auto own = ReadDirectoryLists(conn);
    if (!own) return std::unexpected(own.error());
    return std::shared_ptr<const DirectoryLists>(std::move(*own));
  }
  const uint64_t handle = conn.HandleSerial();
  std::lock_guard lk(listsMu);
  // Read before the tables: a change that lands during the read raises the
  // version past this stamp, so the next build reads again.
  const uint64_t version = directoryVersion.load(std::memory_order_acquire);
  const comm::SteadyTime now = comm::SteadyNow();
  if (keptLists && keptLists->version == version && keptLists->handle == handle &&
      now - keptLists->readAt < kListsMaxAge)
    return keptLists;
  auto fresh = ReadDirectoryLists(conn);
  if (!fresh) return std::unexpected(fresh.error());
  (*fresh)->version = version;
  (*fresh)->handle = handle;
  (*fresh)->readAt = now;
  keptLists = std::move(*fresh);
  return keptLists;
}

std::vector<NameColor> KeptUserNameColors(Conn* conn) {
  // Market mode keeps no directory lists (it has no department tables).
  if (config::GetIntDefault("runtime", "run_mode", 0) != 0) return GetUserNameColors(conn);
  OpConn c(conn);
  if (!c) return {};
  auto lists = SharedDirectoryLists(*c);
  if (!lists) return GetUserNameColors(c.get());
  return (*lists)->nameColors;
}

void ForgetDirectoryLists() {
  directoryVersion.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lk(listsMu);
  keptLists.reset();
}

namespace {

std::string_view View(const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

// An office-mode snapshot in its three segments: the header, the shared
// lists, and the rest (groups, remarks, rights, the two rules).
struct OfficeParts {
  Bytes header;
  std::shared_ptr<const DirectoryLists> lists;
  Bytes rest;
};

// shared: take the kept lists of the current version; else read them.
comm::Result<OfficeParts> ReadOfficeParts(uint32_t uid, bool diskRights, Conn& conn, bool shared) {
  auto self = conn.Query("SELECT name, shows, permission FROM vorn_user WHERE uid = ?", {uid});
  if (!self) return std::unexpected(self.error());
  OfficeParts parts;
  if (shared) {
    auto lists = SharedDirectoryLists(conn);
    if (!lists) return std::unexpected(lists.error());
    parts.lists = std::move(*lists);
  } else {
    auto lists = ReadDirectoryLists(conn);
    if (!lists) return std::unexpected(lists.error());
    parts.lists = std::move(*lists);
  }
  const std::vector<Dept>& depts = parts.lists->depts;
  StreamedList remarks(512);
  auto groups = GetUserGroupsForLogin(uid, &conn);
  if (!groups) return std::unexpected(groups.error());
  if (auto err = ReadRemarks(conn, uid, remarks)) return std::unexpected(err);
  auto rights = ReadRights(conn, uid);
  if (!rights) return std::unexpected(rights.error());
  // The user's own department: the oldest membership (GetUserDeptID's
  // read, but a failure fails the build).
  auto deptRows = conn.Query("SELECT did FROM vorn_deptuser WHERE uid = ? ORDER BY iid ASC", {uid});
  if (!deptRows) return std::unexpected(deptRows.error());
  const std::string deptRule =
      deptRows->empty() ? "" : RelationCache::getDeptPermission(deptRows->front().I64(size_t{0}), depts);

  // A missing user row gives empty texts.
  const bool known = !self->empty();
  MemWriter head(256);
  writeBasicConfig(head, known ? TextOf(self->front(), 0) : "", known ? TextOf(self->front(), 1) : "");
  MemWriter rest(remarks.Size() + 266 * groups->size() + 512);
  WriteGroupList(rest, *groups);
  remarks.AppendTo(rest);
  WriteRights(rest, *rights, diskRights);
  rest.PutString(deptRule);
  rest.PutString(known ? TextOf(self->front(), 2) : "");
  parts.header = head.TakeBuffer();
  parts.rest = rest.TakeBuffer();
  return parts;
}

comm::Result<Bytes> ReadMarketRaw(uint32_t uid, bool diskRights, Conn& conn) {
  auto self = conn.Query("SELECT name, shows FROM vorn_user WHERE uid = ?", {uid});
  if (!self) return std::unexpected(self.error());
  auto friends = ReadFriendUIDs(conn, uid);
  if (!friends) return std::unexpected(friends.error());
  auto groups = GetUserGroupsForLogin(uid, &conn);
  if (!groups) return std::unexpected(groups.error());
  const bool lists = !friends->empty() || !groups->empty();
  StreamedList friendUsers(198 * friends->size() + 512), remarks(512);
  if (lists) {
    if (auto err = ReadFriendUsers(conn, *friends, friendUsers)) return std::unexpected(err);
    if (auto err = ReadRemarks(conn, uid, remarks)) return std::unexpected(err);
  }
  auto rights = ReadRights(conn, uid);
  if (!rights) return std::unexpected(rights.error());

  const bool known = !self->empty();
  MemWriter w(friendUsers.Size() + remarks.Size() + 266 * groups->size() + 2560);
  writeBasicConfig(w, known ? TextOf(self->front(), 0) : "", known ? TextOf(self->front(), 1) : "");
  if (lists) {
    friendUsers.AppendTo(w);
    WriteGroupList(w, *groups);
    remarks.AppendTo(w);
  } else {
    // A friend count and a group count of 0, and no remark list.
    w.PutUint32(0);
  }
  WriteRights(w, *rights, diskRights);
  return w.TakeBuffer();
}

// Pieces kept per segment (a reply's piece depends on where the snapshot's
// Base64 text starts in it, which varies a little from user to user).
constexpr size_t kKeptDerived = 8;

}  // namespace

comm::Result<std::shared_ptr<const KeptSegment>> DirectoryLists::SegmentAt(size_t offset) const {
  return segments_.Get(offset, [&]() -> comm::Result<std::shared_ptr<const KeptSegment>> {
    auto seg = platform::brotli::CompressSegment(View(bytes), offset, false, kSnapshotQuality);
    if (!seg) return std::unexpected(comm::Error::Internal(seg.error()));
    return std::make_shared<const KeptSegment>(std::move(*seg), budget_);
  });
}

KeptSegment::KeptSegment(std::string bytes, KeptBudget budget)
    : bytes_(std::move(bytes)), pieces_(kKeptDerived, std::move(budget)) {}

comm::Result<std::shared_ptr<const std::string>> KeptSegment::Derived(
    uint64_t key, const std::function<comm::Result<std::string>()>& make) const {
  return pieces_.Get(key, [&]() -> comm::Result<std::shared_ptr<const std::string>> {
    auto made = make();
    if (!made) return std::unexpected(made.error());
    return std::make_shared<const std::string>(std::move(*made));
  });
}

comm::Error RelationCache::createOfficeModeCache(uint32_t uid, bool diskRights, Conn& conn) {
  auto parts = ReadOfficeParts(uid, diskRights, conn, true);
  if (!parts) return parts.error();
  const Bytes& lists = parts->lists->bytes;
  const size_t rawLength = parts->header.size() + lists.size() + parts->rest.size();
  auto middle = parts->lists->SegmentAt(parts->header.size());
  if (!middle) return middle.error();
  auto joined = platform::brotli::CompressAround(View(parts->header), (*middle)->Bytes(), lists.size(),
                                                 View(parts->rest), kSnapshotQuality);
  if (!joined) return comm::Error::Internal(joined.error());
  MemWriter w(4 + joined->bytes.size());
  w.PutUint32(static_cast<uint32_t>(rawLength));
  w.PutMemory(joined->bytes);
  data_ = w.TakeBuffer();
  kept_ = KeptPart{*middle, 4 + joined->middleAt};
  return {};
}

comm::Error RelationCache::createMarketModeCache(uint32_t uid, bool diskRights, Conn& conn) {
  auto raw = ReadMarketRaw(uid, diskRights, conn);
  if (!raw) return raw.error();
  return compressAndFinalize(*raw, raw->size());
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
  kept_ = {};
  return {};
}

comm::Result<Bytes> RawSnapshot(uint32_t uid, bool diskRights, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  if (config::GetIntDefault("runtime", "run_mode", 0) != 0) return ReadMarketRaw(uid, diskRights, *c);
  auto parts = ReadOfficeParts(uid, diskRights, *c, false);
  if (!parts) return std::unexpected(parts.error());
  Bytes raw = std::move(parts->header);
  raw.insert(raw.end(), parts->lists->bytes.begin(), parts->lists->bytes.end());
  raw.insert(raw.end(), parts->rest.begin(), parts->rest.end());
  return raw;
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

namespace {

// A list read alone, with its count in front.
template <class ReadList>
comm::Result<Bytes> GenerateStreamed(Conn* conn, size_t reserve, ReadList read) {
  OpConn c(conn);
  if (!c) return c.fail();
  StreamedList list(reserve);
  if (auto err = read(*c, list)) return std::unexpected(err);
  MemWriter w(list.Size());
  list.AppendTo(w);
  return w.TakeBuffer();
}

}  // namespace

comm::Result<Bytes> GenerateUserListBuffer(Conn* conn) { return GenerateStreamed(conn, kUsersReserve, ReadUsers); }

comm::Result<Bytes> GenerateDeptUserListBuffer(Conn* conn) {
  return GenerateStreamed(conn, kMembersReserve, ReadDeptUsers);
}

comm::Result<Bytes> GenerateRemarkListBuffer(uint32_t uid, Conn* conn) {
  return GenerateStreamed(conn, 512, [&](Conn& c, StreamedList& list) { return ReadRemarks(c, uid, list); });
}

comm::Result<Bytes> GenerateFriendListBuffer(uint32_t uid, Conn* conn) {
  return GenerateStreamed(conn, 512, [&](Conn& c, StreamedList& list) -> comm::Error {
    auto friends = ReadFriendUIDs(c, uid);
    if (!friends) return friends.error();
    return ReadFriendUsers(c, *friends, list);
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
