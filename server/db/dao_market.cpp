/*
 * Runs the queries for finding, requesting and keeping friends. A friendship is two vorn_friend
 * rows, one per direction: AddFriendNode writes both, while DelFriendNode and IsFriend handle one,
 * so two users can get different answers about each other. The group rule joins vorn_groupuser to
 * itself to find shared groups, broadly in SearchFriend and more narrowly in
 * IsBlockedByGroupBanFriend.
 */
#include "server/db/dao_market.h"

#include "server/comm/strconv.h"
#include "server/db/dao_conn.h"
#include "server/db/db_schema.h"

namespace db {

FriendSearchResult SearchFriend(uint32_t uid, std::string_view text, Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  // Digits only, from 1 to 4294967295: also tried as a uid.
  const uint32_t asUID = comm::ParseDecimal<uint32_t>(text).value_or(0);
  // Arguments follow the order of the placeholders: the text twice, the optional uid, then the
  // searcher twice. A new condition must extend both in step.
  platform::sql::Args args{text, text};
  std::string match = "(u.account = ? OR u.name = ?";
  // The text "42" adds u.uid = 42 as a third alternative; "ann" and "0" leave asUID at 0 and are
  // compared with account and name only.
  if (asUID != 0) {
    match += " OR u.uid = ?";
    args.emplace_back(asUID);
  }
  // Closes the OR group; without the brackets the AND conditions that follow would bind to the
  // last alternative alone.
  match += ")";
  args.emplace_back(uid);
  args.emplace_back(uid);
  auto row = c->QueryRow(
      "SELECT u.uid, u.name FROM vorn_user u WHERE " + match +
          " AND u.uid <> ? AND NOT EXISTS (SELECT 1 FROM vorn_groupuser ga "
          "JOIN vorn_groupuser gb ON gb.gid = ga.gid JOIN vorn_group g ON g.gid = ga.gid "
          "WHERE ga.uid = ? AND gb.uid = u.uid AND g.ban_friend = 1) ORDER BY u.uid " +
          platform::sql::LimitOffset(c.engine(), 1),
      args);
  if (!row) return {};
  return {row->U32(size_t{0}), row->Text(size_t{1})};
}

comm::Result<uint64_t> AddFriendEvent(uint32_t ruid, uint32_t auid, std::string_view name, std::string_view message,
                                      Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  (void)c->Exec("DELETE FROM vorn_event WHERE ruid = ? AND auid = ?", {ruid, auid});
  Event ev;
  ev.RUID = ruid;
  ev.AUID = auid;
  // The requester's account; empty when the user is unknown.
  if (auto row = c->QueryRow("SELECT account FROM vorn_user WHERE uid = ?", {ruid})) ev.RAccount = row->Text(size_t{0});
  ev.RName = name;
  ev.RMessage = message;
  return Create(*c, ev);
}

comm::Error DelFriendEvent(uint32_t ruid, uint32_t auid, Conn* conn) {
  return ExecOn(conn, "DELETE FROM vorn_event WHERE ruid = ? AND auid = ?", {ruid, auid});
}

comm::Error DelFriendNode(uint32_t owner, uint32_t friendUID, Conn* conn) {
  return ExecOn(conn, "DELETE FROM vorn_friend WHERE ouid = ? AND uid = ?", {owner, friendUID});
}

comm::Error AddFriendNode(uint32_t a, uint32_t b, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  Friend ab, ba;
  ab.OUID = a;
  ab.UID = b;
  ba.OUID = b;
  ba.UID = a;
  // Presence is judged per row by ouid and uid, so a pair with one direction left gets just the
  // missing row back.
  return InsertUnlessPresent(*c, Friend::Def(), {RecordInsertMap(ab), RecordInsertMap(ba)}, {"ouid", "uid"});
}

int GetUserState(uint32_t uid, Conn* conn) {
  // No schema of this system creates the table: without it every user is
  // unconnected, and no statement is needed to say so.
  if (!MemStateTableExists()) return 7;
  OpConn c(conn);
  if (!c) return 7;
  auto row = c->QueryRow("SELECT state FROM vorn_mem_state WHERE uid = ?", {uid});
  return row ? static_cast<int>(row->I64(size_t{0})) : 7;
}

bool IsFriend(uint32_t owner, uint32_t friendUID, Conn* conn) {
  OpConn c(conn);
  if (!c) return true;
  auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_friend WHERE ouid = ? AND uid = ?", {owner, friendUID});
  return !n || *n > 0;
}

bool IsBlockedByGroupBanFriend(uint32_t a, uint32_t b, Conn* conn) {
  // Without the a == b test the self-join would pair a user's membership with itself.
  if (a == 0 || b == 0 || a == b) return false;
  OpConn c(conn);
  if (!c) return false;
  // The ids are bound twice: first as the two members, then to rule out groups that either of them
  // owns.
  auto n = c->QueryI64(
      "SELECT COUNT(*) FROM vorn_groupuser ga JOIN vorn_groupuser gb ON gb.gid = ga.gid "
      "JOIN vorn_group g ON g.gid = ga.gid WHERE ga.uid = ? AND gb.uid = ? AND g.ban_friend = 1 "
      "AND g.deleted = 0 AND g.rootuid <> ? AND g.rootuid <> ? AND ga.type <> 1 AND gb.type <> 1",
      {a, b, a, b});
  return n && *n > 0;
}

}  // namespace db
