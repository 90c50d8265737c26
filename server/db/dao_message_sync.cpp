/*
 * Reads back stored messages and action history as reply-ready maps, and moves or clears what a
 * member may still fetch. One-to-one queries work in the asking user's own numbering: a message
 * carries a send number and a receive number, and the side the user is on decides which one
 * filters, sorts and is reported. Group queries share one helper, which copes with a group whose
 * tables do not exist. SQL results are read by column position, so a SELECT list and its row
 * builder have to change together. The operations run on the caller's connection argument through
 * OnConn or ExecOn.
 */
#include "server/db/dao_message_sync.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "platform/sql/sql_text.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_message_group.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {

namespace sql = platform::sql;

namespace {

// UserRow reads these nine columns by index, 0 for mid to 8 for status. The LEFT JOIN keeps
// messages that have no status row, and COALESCE turns their missing status into 0.
constexpr const char* kUserColumns =
    "SELECT m.mid, m.send_uid, m.recv_uid, m.send_post, m.recv_post, m.content,\n"
    "m.send_time as send_time, m.ref_mid,\n"
    "COALESCE(s.status, 0) AS status\n"
    "FROM vorn_msg_data_user m\n"
    "LEFT JOIN vorn_msg_status_user s ON s.mid = m.mid\n";
// Takes one more uid, bound last, after the parameters of the WHERE clause. The CASE picks the
// same number as UserRow's "post_mid", so the order matches what the client sees.
constexpr const char* kUserOrder = "ORDER BY CASE WHEN m.send_uid = ? THEN m.send_post ELSE m.recv_post END DESC";

comm::Any UserRow(const sql::Row& r, uint32_t uid) {
  const uint32_t sender = r.U32(size_t{1});
  return comm::Any::Map({
      {"server_mid", r.U64(size_t{0})},
      {"send_uid", sender},
      {"recv_uid", r.U32(size_t{2})},
      {"post_mid", static_cast<uint32_t>(sender == uid ? r.U64(size_t{3}) : r.U64(size_t{4}))},
      {"content", r.Text(size_t{5})},
      {"send_time", r.UnixTime(size_t{6})},
      {"ref_mid", r.U64(size_t{7})},
      {"status", r.U32(size_t{8})},
  });
}

comm::Any GroupRow(const sql::Row& r) {
  return comm::Any::Map({
      {"server_mid", r.U64(size_t{0})},
      {"send_uid", r.U32(size_t{1})},
      {"content", r.Text(size_t{2})},
      {"mention", r.Text(size_t{3})},
      {"send_time", r.UnixTime(size_t{4})},
      {"ref_mid", r.U64(size_t{5})},
      {"status", r.U32(size_t{6})},
  });
}

// The group's messages matching `where` (parameters after the member's uid),
// with the member's own status when the group has a status table.
comm::Result<MessageRows> GroupMessages(Conn& c, uint32_t gid, uint32_t uid, std::string_view where,
                                        sql::Args whereArgs) {
  // Table names are built from the gid, so a query on a group without a message table would fail;
  // the check turns that case into an empty list.
  if (!GroupMessageTableExists(c, gid)) return MessageRows{};
  std::string text;
  sql::Args args;
  if (GroupMessageTableExists(c, gid, true)) {
    // The member's uid belongs in the join condition. In the WHERE clause it would drop the
    // messages for which this member has no status row.
    text = fmt::format(
        "SELECT m.mid, m.send_uid, m.content, m.mention,\nm.send_time AS send_time, m.ref_mid,\n"
        "COALESCE(s.status, 0) AS status\nFROM {} m\nLEFT JOIN {} s ON s.mid = m.mid AND s.recv_uid = ?\n"
        "WHERE {}\nORDER BY m.mid DESC",
        GroupMsgTableName(gid), GroupStatusTableName(gid), where);
    // The join's placeholder stands before those of `where` in the text, so the uid must be
    // appended first. The other branch has no such placeholder and keeps seven columns by
    // selecting a literal 0 as status.
    args.emplace_back(uid);
  } else {
    text = fmt::format(
        "SELECT m.mid, m.send_uid, m.content, m.mention,\nm.send_time AS send_time, m.ref_mid,\n0 AS status\n"
        "FROM {} m\nWHERE {}\nORDER BY m.mid DESC",
        GroupMsgTableName(gid), where);
  }
  args.insert(args.end(), whereArgs.begin(), whereArgs.end());
  auto rows = c.Query(text, args);
  if (!rows) return std::unexpected(rows.error());
  MessageRows out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(GroupRow(r));
  return out;
}

// Dereferences the lookup without a check, so the key must be present; the sorts below use keys
// that UserRow and GroupRow set on every row.
uint64_t Number(const comm::Any& row, std::string_view key) { return row.Find(key)->AsUint(); }

}  // namespace

comm::Result<MessageRows> GetUserAllMessages(uint32_t uid, uint64_t from, uint64_t to, Conn* conn) {
  auto rows = OnConn(conn, [&](Conn& c) {
    // The seven values follow the text: uid and range for the sent side, the same for the received
    // side, then uid for kUserOrder. With from 5 and to 8 the numbers 6, 7 and 8 match. A
    // self-message can satisfy both sides, but the OR still yields it once.
    return c.Query(fmt::format("{}WHERE (\n(m.send_uid = ? AND m.send_post > ? AND m.send_post <= ?)\nOR\n"
                               "(m.recv_uid = ? AND m.recv_post > ? AND m.recv_post <= ?)\n)\n{}",
                               kUserColumns, kUserOrder),
                   {uid, from, to, uid, from, to, uid});
  });
  if (!rows) return std::unexpected(rows.error());
  MessageRows out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(UserRow(r, uid));
  return out;
}

comm::Result<MessageRows> GetUserMessagesByPostMIDs(uint32_t uid, const std::vector<uint32_t>& posts, Conn* conn) {
  if (posts.empty()) return MessageRows{};
  const std::string text = fmt::format(
      "{}WHERE (m.send_uid = ? AND m.send_post IN ?)\nOR (m.recv_uid = ? AND m.recv_post IN ?)\n{}", kUserColumns,
      kUserOrder);
  return OnConn(conn, [&](Conn& c) -> comm::Result<MessageRows> {
    MessageRows out;
    // The list appears twice, so long lists are run here, a run at a time;
    // a message to oneself may match in two runs and is kept once.
    std::unordered_set<uint64_t> seen;
    for (size_t from = 0; from < posts.size(); from += sql::kListRun) {
      std::vector<uint32_t> run(posts.begin() + static_cast<ptrdiff_t>(from),
                                posts.begin() + static_cast<ptrdiff_t>(std::min(posts.size(), from + sql::kListRun)));
      auto list = sql::Value::ListOf(run);
      auto rows = c.Query(text, {uid, list, uid, list, uid});
      // A failed run ends the whole call with its error; rows gathered from earlier runs are not
      // returned.
      if (!rows) return std::unexpected(rows.error());
      for (const auto& r : *rows)
        if (seen.insert(r.U64(size_t{0})).second) out.push_back(UserRow(r, uid));
    }
    // A single run is already ordered by the query. Several runs are ordered only within
    // themselves, so the joined list is sorted again by the number the query sorts on.
    if (posts.size() > sql::kListRun)
      std::stable_sort(out.begin(), out.end(),
                       [](const comm::Any& a, const comm::Any& b) { return Number(a, "post_mid") > Number(b, "post_mid"); });
    return out;
  });
}

comm::Result<MessageRows> GetGroupAllMessages(uint32_t gid, uint32_t uid, uint64_t after, Conn* conn) {
  return OnConn(conn, [&](Conn& c) { return GroupMessages(c, gid, uid, "m.mid > ?", {after}); });
}

comm::Result<MessageRows> GetGroupMessagesByMIDs(uint32_t gid, uint32_t uid, const std::vector<uint64_t>& mids,
                                                 Conn* conn) {
  if (mids.empty()) return MessageRows{};
  auto rows = OnConn(conn, [&](Conn& c) { return GroupMessages(c, gid, uid, "m.mid IN ?", {sql::Value::SplitListOf(mids)}); });
  // Long lists are read in runs; newest first holds over the whole list.
  if (rows && mids.size() > sql::kListRun)
    std::stable_sort(rows->begin(), rows->end(), [](const comm::Any& a, const comm::Any& b) {
      return Number(a, "server_mid") > Number(b, "server_mid");
    });
  return rows;
}

comm::Result<MessageRows> GetMessageActionHistory(uint32_t flagType, uint32_t flagID, uint32_t uid, uint64_t after,
                                                  Conn* conn) {
  std::string text = "SELECT hid, post_mid, status, content FROM vorn_msg_action_history WHERE flag_type = ? AND flag_id = ?";
  sql::Args args{flagType, flagID};
  // A recv_uid of 0 marks a row meant for every member, so a member gets those and its own, not
  // the rows addressed to others. Clauses and arguments are appended in step, which keeps the
  // placeholders aligned.
  if (flagType == 1) {
    text += " AND recv_uid IN (?, 0)";
    args.emplace_back(uid);
  }
  if (after != 0) {
    text += " AND hid > ?";
    args.emplace_back(after);
  }
  text += " ORDER BY hid DESC";
  auto rows = OnConn(conn, [&](Conn& c) { return c.Query(text, args); });
  if (!rows) return std::unexpected(rows.error());
  MessageRows out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back(comm::Any::Map({{"hid", r.U64(size_t{0})},
                                  {"post_mid", r.U64(size_t{1})},
                                  {"status", r.U32(size_t{2})},
                                  {"content", r.Text(size_t{3})}}));
  return out;
}

comm::Error ClearUserMessage(uint32_t a, uint32_t b, Conn* conn) {
  return OnConn(conn, [&](Conn& c) -> comm::Error {
    // The four values cover a to b and b to a, so the order of the two users does not matter, and
    // they serve both deletes. An error in the first delete returns before the status rows are
    // touched.
    const sql::Args args{a, b, b, a};
    auto r = c.Exec("DELETE FROM vorn_msg_data_user WHERE (send_uid = ? AND recv_uid = ?) OR (send_uid = ? AND recv_uid = ?)",
                    args);
    if (!r) return r.error();
    return ErrorOf(c.Exec(
        "DELETE FROM vorn_msg_status_user WHERE (send_uid = ? AND recv_uid = ?) OR (send_uid = ? AND recv_uid = ?)", args));
  });
}

comm::Error DeleteGroupUserMessages(uint32_t gid, uint32_t uid, Conn* conn) {
  return OnConn(conn, [&](Conn& c) -> comm::Error {
    if (!GroupMessageTableExists(c, gid)) return {};
    auto top = c.QueryRow(fmt::format("SELECT MAX(mid) AS max_mid FROM {}", GroupMsgTableName(gid)));
    if (!top) return top.error();
    const uint64_t max = top->U64(size_t{0});
    if (max == 0) return {};
    // Both marks move in one statement, so the sync mark is not left behind the history mark.
    // Marks (10, 20) in a group whose highest mid is 120 become (120, 120).
    return ErrorOf(
        c.Exec("UPDATE vorn_groupuser SET firstmid = ?, syncmid = ? WHERE gid = ? AND uid = ?", {max, max, gid, uid}));
  });
}

comm::Result<uint64_t> GetGroupUserFirstMID(uint32_t gid, uint32_t uid, Conn* conn) {
  return OnConn(conn, [&](Conn& c) -> comm::Result<uint64_t> {
    auto row = c.QueryRow("SELECT firstmid FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
    if (!row) return std::unexpected(row.error());
    return row->U64(size_t{0});
  });
}

comm::Error UpdateGroupSyncMID(uint32_t gid, uint32_t uid, uint64_t mid, Conn* conn) {
  // The comparison with firstmid sits in the statement itself, so no separate read can go stale.
  // With firstmid 10 a report of 9 matches no row and changes nothing, without an error, while 10
  // is accepted.
  return ExecOn(conn, "UPDATE vorn_groupuser SET syncmid = ? WHERE gid = ? AND uid = ? AND ? >= firstmid",
                {mid, gid, uid, mid});
}

}  // namespace db
