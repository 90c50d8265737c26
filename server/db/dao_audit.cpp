/*
 * Reads messages, statuses, names and groups from the chat tables and turns the rows into audit
 * values. Conversation reads build their conditions, let AuditRange::apply add the window, and
 * meet in FetchMessages; lookups by id go through EachRowByIDs, which splits long lists. The peer
 * and group lists fail only when their main query fails: times and names are filled in afterwards
 * and stay blank when their reads fail. A caller's connection is handed down to the nested reads;
 * without one, AuditListUserGroups spreads its reads over threads.
 */
#include "server/db/dao_audit.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/sql/schema.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_group.h"

namespace db {

namespace sql = platform::sql;
using comm::Any;

namespace {

// Longer id lists are split, so 601 ids become one run of 500 and one of 101.
constexpr size_t kIDsPerStatement = 500;
// Bounds both the threads of one AuditListUserGroups call and the connections they lease at the
// same time.
constexpr size_t kGroupReadsAtOnce = 8;
constexpr std::string_view kUserMessages = "vorn_msg_data_user";

// Shared by reads that select different columns: one-to-one reads leave out mention, group reads
// leave out recv_uid, and AuditFetchByMIDs leaves out ref_mid as well. The fields of absent
// columns keep their empty values.
AuditRawMessage MessageFromRow(const sql::Row& r) {
  AuditRawMessage m;
  m.MID = r.U64("mid");
  m.SendUID = r.U32("send_uid");
  m.RecvUID = r.U32("recv_uid");  // a missing column reads as 0
  m.Content = r.Text("content");
  m.Mention = r.Text("mention");
  m.SendTime = r.Time("send_time");
  // One-to-one rows store NULL and group rows 0 for "no quote".
  if (!r.IsNull("ref_mid") && r.U64("ref_mid") != 0) m.RefMID = r.U64("ref_mid");
  return m;
}

// Takes q by value, because the range adds its own conditions to it and the caller's copy should
// not change.
comm::Result<std::vector<AuditRawMessage>> FetchMessages(Conn* conn, const std::string& columns,
                                                         const std::string& table, Conditions q,
                                                         const AuditRange& range) {
  OpConn c(conn);
  if (!c) return c.fail();
  // Must run before q.Where() and q.args() are read, since it adds conditions and their values to
  // q. The returned tail goes last, after the WHERE text.
  std::string tail = range.apply(q, c.engine());
  auto rows = c->Query("SELECT " + columns + " FROM " + table + q.Where() + tail, q.args());
  if (!rows) return std::unexpected(rows.error());
  std::vector<AuditRawMessage> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(MessageFromRow(r));
  return out;
}

// Runs `text` (whose only list parameter is the ids) for each run of 500 ids
// and hands every row to fn. Stops at the first failing run with its error.
template <class Id, class F>
comm::Error EachRowByIDs(Conn& c, const std::string& text, const std::vector<Id>& ids, Args before, Args after,
                         F&& fn) {
  // The values are bound in the order before, id list, after, so the placeholders in `text` must
  // stand in that order too.
  return ForEachChunk(ids, kIDsPerStatement, [&](const std::vector<Id>& chunk) -> comm::Error {
    // Each run starts from a fresh copy, so the previous run's ids are not bound again.
    Args args = before;
    args.push_back(Value::ListOf(chunk));
    args.insert(args.end(), after.begin(), after.end());
    auto rows = c.Query(text, args);
    if (!rows) return rows.error();
    for (const auto& r : *rows) fn(r);
    return {};
  });
}

// Running sums for one peer, fed by the sent and the received query in turn.
struct PeerTotals {
  int64_t count = 0;
  uint64_t lastMID = 0;
};

}  // namespace

// Unlike the group form, last_time is written even when the peer has no time.
Any AuditPeerJSON(const AuditPeer& p) {
  return Any::Record({{"uid", p.UID}, {"name", p.Name}, {"last_time", TimeJSON(p.LastTime)}, {"count", p.Count}});
}

Any AuditGroupJSON(const AuditGroup& g) {
  Any out = Any::Record({{"gid", g.GID}, {"name", g.Name}});
  if (g.LastTime) out.Add("last_time", TimeJSON(g.LastTime));
  return out;
}

// Both id bounds are exclusive, so the last mid of one page can be passed as the bound of the next
// without repeating that message. With BeforeMID 40 and RowLimit 2, the two highest ids below 40
// come back.
std::string AuditRange::apply(Conditions& q, sql::Engine engine) const {
  if (BeforeMID != 0) q.Add("mid < ?", {BeforeMID});
  if (AfterMID != 0) q.Add("mid > ?", {AfterMID});
  if (Since) q.Add("send_time >= ?", {*Since});
  if (Until) q.Add("send_time < ?", {*Until});
  std::string tail = Ascending ? " ORDER BY mid ASC" : " ORDER BY mid DESC";
  if (RowLimit > 0) tail += " " + sql::LimitOffset(engine, static_cast<uint64_t>(RowLimit));
  return tail;
}

// ---- peers and groups ----

comm::Result<std::vector<AuditPeer>> AuditListUserPeers(uint32_t uid, int limit, Conn* conn) {
  // Each direction is grouped by the other party in its own query, and the two results are added
  // up here.
  OpConn c(conn);
  if (!c) return c.fail();
  std::unordered_map<uint32_t, PeerTotals> totals;
  for (const char* text :
       {"SELECT recv_uid AS peer, COUNT(*) AS cnt, MAX(mid) AS last_mid FROM vorn_msg_data_user WHERE send_uid = ? "
        "GROUP BY recv_uid",
        "SELECT send_uid AS peer, COUNT(*) AS cnt, MAX(mid) AS last_mid FROM vorn_msg_data_user WHERE recv_uid = ? "
        "GROUP BY send_uid"}) {
    auto rows = c->Query(text, {uid});
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) {
      // A peer seen for the first time starts at zero. Two messages sent and one received give
      // count 3, and lastMID is the higher of the two maxima.
      PeerTotals& t = totals[r.U32("peer")];
      t.count += r.I64("cnt");
      t.lastMID = std::max(t.lastMID, r.U64("last_mid"));
    }
  }
  std::vector<AuditPeer> peers;
  peers.reserve(totals.size());
  for (const auto& [peer, t] : totals) peers.push_back(AuditPeer{peer, "", t.lastMID, std::nullopt, t.count});
  // The highest mid, not the send time, decides which conversation is newest; the times are not
  // loaded yet.
  std::sort(peers.begin(), peers.end(), [](const AuditPeer& a, const AuditPeer& b) { return a.LastMID > b.LastMID; });
  // A limit of 0 or below keeps every peer. Cutting before the lookups below means times and names
  // are read only for peers that are returned.
  if (limit > 0 && static_cast<size_t>(limit) < peers.size()) peers.resize(static_cast<size_t>(limit));

  std::vector<uint64_t> mids;
  std::vector<uint32_t> uids;
  for (const auto& p : peers) {
    mids.push_back(p.LastMID);
    uids.push_back(p.UID);
  }
  // Both lookups reuse this call's connection. A peer missing from either map stays in the list,
  // with an empty name or no time.
  auto times = auditMessageTimes(kUserMessages, mids, c.get());
  auto names = AuditUserNames(uids, c.get());
  for (auto& p : peers) {
    if (auto it = times.find(p.LastMID); it != times.end()) p.LastTime = it->second;
    if (auto it = names.find(p.UID); it != names.end()) p.Name = it->second;
  }
  return peers;
}

comm::Result<std::vector<AuditGroup>> AuditListUserGroups(uint32_t uid, Conn* conn) {
  auto groups = GetUserGroupsForLogin(uid, conn);
  if (!groups) return std::unexpected(groups.error());
  std::vector<AuditGroup> out;
  out.reserve(groups->size());
  for (const auto& g : *groups) out.push_back(AuditGroup{g.GID, g.Name, std::nullopt});

  // Groups without a message table have no time: one catalogue read spares
  // their failing queries. When it fails, every group is read.
  std::optional<std::unordered_set<std::string>> tables;
  {
    // The inner block ends the use of this connection before the reads by group begin.
    OpConn c(conn);
    if (c)
      if (auto names = sql::TablesWithPrefix(*c, "vorn_msg_group_")) tables.emplace(names->begin(), names->end());
  }
  // Holds positions in `out`, which must keep its size and order until all reads are done.
  std::vector<size_t> todo;
  for (size_t i = 0; i < out.size(); ++i)
    if (!tables || tables->contains(GroupMsgTableName(out[i].GID))) todo.push_back(i);
  // A failed or empty read leaves LastTime unset, which places the group behind those with a time.
  auto readOne = [&](size_t i, Conn* on) {
    if (auto t = AuditGroupLastTime(out[i].GID, on)) out[i].LastTime = *t;
  };
  if (conn) {
    // The caller's connection serves one statement at a time.
    for (size_t i : todo) readOne(i, conn);
  } else {
    // Worker threads of this call only: queueing onto the pool this call
    // runs on could wait for itself. Each read leases its own connection,
    // and each thread writes only its own entries.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    // Three groups start three threads, twenty start eight, and none starts no thread.
    size_t n = std::min(kGroupReadsAtOnce, todo.size());
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w)
      workers.emplace_back([&] {
        for (size_t k; (k = next.fetch_add(1)) < todo.size();) readOne(todo[k], nullptr);
      });
    for (auto& t : workers) t.join();
  }
  // Two groups without a time compare as equal, and the stable sort then keeps them in the order
  // read. Equal seconds are decided by the nanoseconds.
  std::stable_sort(out.begin(), out.end(), [](const AuditGroup& a, const AuditGroup& b) {
    if (a.LastTime.has_value() != b.LastTime.has_value()) return a.LastTime.has_value();
    if (!a.LastTime) return false;
    if (a.LastTime->sec != b.LastTime->sec) return a.LastTime->sec > b.LastTime->sec;
    return a.LastTime->nsec > b.LastTime->nsec;
  });
  return out;
}

// Newest means the highest mid: if a later row carries an earlier send_time, that earlier time is
// returned.
std::optional<DateTime> AuditGroupLastTime(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return std::nullopt;
  auto rows = c->Query("SELECT mid, send_time FROM " + GroupMsgTableName(gid) + " ORDER BY mid DESC " +
                       sql::LimitOffset(c.engine(), 1));
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front().Time("send_time");
}

int64_t AuditGroupMaxMID(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return 0;
  // MAX over an empty table is NULL, which COALESCE turns into 0. A failed query gives 0 as well,
  // so callers cannot tell the two apart.
  auto n = c->QueryI64("SELECT COALESCE(MAX(mid), 0) FROM " + GroupMsgTableName(gid));
  return n ? *n : 0;
}

// ---- messages ----

comm::Result<std::vector<AuditRawMessage>> AuditFetchUserMessages(uint32_t uidA, uint32_t uidB, const AuditRange& range,
                                                                  Conn* conn) {
  Conditions q;
  // The outer parentheses keep the OR together when range conditions are joined with AND; without
  // them a bound would apply to one direction only.
  q.Add("((send_uid = ? AND recv_uid = ?) OR (send_uid = ? AND recv_uid = ?))", {uidA, uidB, uidB, uidA});
  return FetchMessages(conn, "mid, send_uid, recv_uid, content, send_time, ref_mid", std::string(kUserMessages), q,
                       range);
}

comm::Result<std::vector<AuditRawMessage>> AuditFetchGroupMessages(uint32_t gid, uint32_t sender,
                                                                   const AuditRange& range, Conn* conn) {
  Conditions q;
  if (sender != 0) q.Add("send_uid = ?", {sender});
  return FetchMessages(conn, "mid, send_uid, content, mention, send_time, ref_mid", GroupMsgTableName(gid), q, range);
}

// The result is keyed by mid, so the order of `mids` is lost, repeated ids give one entry and ids
// without a row are absent.
std::map<uint64_t, AuditRawMessage> AuditFetchByMIDs(uint32_t gid, const std::vector<uint64_t>& mids, Conn* conn) {
  std::map<uint64_t, AuditRawMessage> out;
  if (mids.empty()) return out;
  OpConn c(conn);
  if (!c) return out;
  std::string text = gid == 0 ? "SELECT mid, send_uid, recv_uid, content, send_time FROM vorn_msg_data_user"
                              : "SELECT mid, send_uid, content, send_time FROM " + GroupMsgTableName(gid);
  text += " WHERE mid IN ?";
  auto err = EachRowByIDs(*c, text, mids, {}, {}, [&](const sql::Row& r) {
    AuditRawMessage m = MessageFromRow(r);
    // std::move is only a cast here, so m.MID is still read before the message is moved into the
    // map.
    out[m.MID] = std::move(m);
  });
  // All or nothing: rows from earlier runs are dropped when a later run fails.
  if (err) out.clear();
  return out;
}

std::map<uint64_t, uint64_t> AuditFetchStatus(uint32_t gid, const std::vector<uint64_t>& mids, uint64_t mask,
                                              Conn* conn) {
  std::map<uint64_t, uint64_t> out;
  if (mids.empty() || mask == 0) return out;
  OpConn c(conn);
  if (!c) return out;
  std::string table = gid == 0 ? "vorn_msg_status_user" : GroupStatusTableName(gid);
  // One message can have several receiver rows, so their bits are merged with OR. With mask 96,
  // rows holding 66 and 38 contribute 64 and 32, giving 96.
  auto err = EachRowByIDs(*c, "SELECT DISTINCT mid, status FROM " + table + " WHERE mid IN ? AND (status & ?) <> 0",
                          mids, {}, {mask}, [&](const sql::Row& r) { out[r.U64("mid")] |= r.U64("status") & mask; });
  if (err) out.clear();
  return out;
}

// Users without a row get no entry, so callers should look up with find rather than expect every
// uid.
std::map<uint32_t, std::string> AuditUserNames(const std::vector<uint32_t>& uids, Conn* conn) {
  std::map<uint32_t, std::string> out;
  if (uids.empty()) return out;
  OpConn c(conn);
  if (!c) return out;
  (void)EachRowByIDs(*c, "SELECT uid, name FROM vorn_user WHERE uid IN ?", uids, {}, {},
                     [&](const sql::Row& r) { out[r.U32("uid")] = r.Text("name"); });
  return out;
}

// gid is passed as a value before the list because its placeholder comes first in the statement.
// Members with an empty nickname are left out, so absence covers both cases.
std::map<uint32_t, std::string> AuditGroupNicknames(uint32_t gid, const std::vector<uint32_t>& uids, Conn* conn) {
  std::map<uint32_t, std::string> out;
  if (uids.empty()) return out;
  OpConn c(conn);
  if (!c) return out;
  (void)EachRowByIDs(*c, "SELECT uid, nickname FROM vorn_groupuser WHERE gid = ? AND uid IN ?", uids, {gid}, {},
                     [&](const sql::Row& r) {
                       if (std::string nick = r.Text("nickname"); !nick.empty()) out[r.U32("uid")] = std::move(nick);
                     });
  return out;
}

std::string AuditGroupName(uint32_t gid, Conn* conn) {
  OpConn c(conn);
  if (!c) return "";
  auto row = c->QueryRow("SELECT name FROM vorn_group WHERE gid = ?", {gid});  // gid is the key: one row at most
  return row ? row->Text(size_t{0}) : "";
}

// The table name becomes part of the statement text, as a name cannot be bound like a value; pass
// only names the code itself supplies.
std::map<uint64_t, DateTime> auditMessageTimes(std::string_view table, const std::vector<uint64_t>& mids, Conn* conn) {
  std::map<uint64_t, DateTime> out;
  if (mids.empty()) return out;
  OpConn c(conn);
  if (!c) return out;
  (void)EachRowByIDs(*c, "SELECT mid, send_time FROM " + std::string(table) + " WHERE mid IN ?", mids, {}, {},
                     [&](const sql::Row& r) {
                       // A message without a send time gets no entry, the same as one that was not
                       // found.
                       if (auto t = r.Time("send_time")) out[r.U64("mid")] = *t;
                     });
  return out;
}

}  // namespace db
