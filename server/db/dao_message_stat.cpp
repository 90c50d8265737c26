#include "server/db/dao_message_stat.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_message_group.h"
#include "server/db/db_helper.h"
#include "server/db/db_schema.h"
#include "server/db/db_tables.h"

namespace db {

namespace sql = platform::sql;

namespace {

// An entry's number, read by the database layer's one rule for numbers of
// unknown kind (GetUint32FromMap / GetUint64FromMap).
sql::Value AsValue(const comm::Any* v) {
  if (!v) return {};
  if (v->IsSigned()) return sql::Value(v->AsInt());
  if (v->IsUnsigned()) return sql::Value(v->AsUint());
  if (v->IsFloat()) return sql::Value(v->AsDouble());
  if (v->IsString()) return sql::Value(v->AsString());
  return {};
}

uint32_t EntryGID(const comm::Any& entry) {
  return GetUint32FromMap(ValueMap{{"gid", AsValue(entry.Find("gid"))}}, "gid");
}
uint64_t EntryLastMID(const comm::Any& entry) {
  return GetUint64FromMap(ValueMap{{"last_mid", AsValue(entry.Find("last_mid"))}}, "last_mid");
}

comm::Any CountEntry(int64_t n) { return comm::Any::Map({{"count", n}}); }

comm::Any EmptyFriendEvents() { return comm::Any::Map({{"count", 0}, {"events", comm::Any::Array()}}); }

}  // namespace

comm::Result<comm::Any> GetUserMessageStat(uint32_t uid, uint64_t since, Conn* conn) {
  auto rows = OnConn(conn, [&](Conn& c) {
    return c.Query(
        "SELECT send_uid, COUNT(*) as count FROM vorn_msg_data_user WHERE recv_uid = ? AND recv_post > ? "
        "GROUP BY send_uid",
        {uid, since});
  });
  if (!rows) return std::unexpected(rows.error());
  comm::Any out = comm::Any::Map();
  for (const auto& r : *rows) out.Set(std::to_string(r.U32(size_t{0})), CountEntry(r.I64(size_t{1})));
  return out;
}

std::vector<comm::Any> GetGroupMessageStatWithSyncMID(uint32_t uid, const std::vector<comm::Any>& groups,
                                                      Conn* conn) {
  std::vector<comm::Any> out;
  if (groups.empty()) return out;
  std::vector<uint32_t> gids;
  gids.reserve(groups.size());
  for (const auto& g : groups) gids.push_back(EntryGID(g));
  auto rows = OnConn(conn, [&](Conn& c) {
    return c.Query("SELECT gid, syncmid, firstmid FROM vorn_groupuser WHERE uid = ? AND gid IN ?",
                   {uid, sql::Value::SplitListOf(gids)});
  });
  if (!rows) return out;
  std::map<uint32_t, uint64_t> marks;
  for (const auto& r : *rows) marks[r.U32(size_t{0})] = std::max(r.U64(size_t{1}), r.U64(size_t{2}));
  out.reserve(groups.size());
  for (uint32_t gid : gids) {
    auto it = marks.find(gid);
    if (it == marks.end()) continue;
    out.push_back(comm::Any::Map({{"gid", gid}, {"last_mid", it->second}}));
  }
  return out;
}

comm::Any GetGroupMessageStat(const std::vector<comm::Any>& groups, Conn* conn) {
  comm::Any out = comm::Any::Map();
  if (groups.empty()) return out;
  (void)OnConn(conn, [&](Conn& c) -> comm::Error {
    for (const auto& g : groups) {
      const uint32_t gid = EntryGID(g);
      if (!GroupMessageTableExists(c, gid)) continue;
      auto n = c.QueryI64(fmt::format("SELECT COUNT(*) AS count FROM {} WHERE mid > ?", GroupMsgTableName(gid)),
                          {EntryLastMID(g)});
      if (n && *n > 0) out.Set(std::to_string(gid), CountEntry(*n));
    }
    return {};
  });
  return out;
}

bool mentionHasUID(std::string_view text, std::string_view uidText) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  size_t from = 0;
  while (from <= text.size()) {
    size_t end = text.find_first_of("+,", from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(from, end - from);
    from = end + 1;
    if (field.empty()) continue;
    const size_t a = field.find_first_not_of(kBlank);
    field = a == std::string_view::npos ? std::string_view() : field.substr(a, field.find_last_not_of(kBlank) - a + 1);
    if (field == "all" || field == "4294967295" || field == uidText) return true;
  }
  return false;
}

std::set<uint32_t> GetGroupMentionedGIDs(uint32_t uid, const std::vector<comm::Any>& groups, Conn* conn) {
  std::set<uint32_t> out;
  if (groups.empty()) return out;
  const std::string uidText = std::to_string(uid);
  (void)OnConn(conn, [&](Conn& c) -> comm::Error {
    for (const auto& g : groups) {
      const uint32_t gid = EntryGID(g);
      if (!GroupMessageTableExists(c, gid)) continue;
      auto rows = c.Query(fmt::format("SELECT mention FROM {} WHERE mid > ? AND send_uid <> ? AND mention LIKE '_%'",
                                      GroupMsgTableName(gid)),
                          {EntryLastMID(g), uid});
      if (!rows) continue;
      for (const auto& r : *rows) {
        if (mentionHasUID(r.Text(size_t{0}), uidText)) {
          out.insert(gid);
          break;
        }
      }
    }
    return {};
  });
  return out;
}

std::pair<comm::Any, comm::Error> GetOfflineFriendEventList(uint32_t uid, Conn* conn) {
  if (config::IsOfficeMode()) return {EmptyFriendEvents(), {}};
  auto rows = OnConn(conn, [&](Conn& c) {
    return c.Query("SELECT iid, ruid, raccount, rname, rmessage, evtm AS evtm FROM vorn_event WHERE auid = ?", {uid});
  });
  if (!rows) return {EmptyFriendEvents(), rows.error()};
  comm::Any events = comm::Any::Array();
  for (const auto& r : *rows) {
    events.push_back(comm::Any::Map({{"iid", std::to_string(r.U64(size_t{0}))},
                                     {"ruid", std::to_string(r.I64(size_t{1}))},
                                     {"raccount", r.Text(size_t{2})},
                                     {"rname", r.Text(size_t{3})},
                                     {"rmessage", r.Text(size_t{4})},
                                     {"evtm", std::to_string(r.UnixTime(size_t{5}))}}));
  }
  return {comm::Any::Map({{"count", static_cast<int>(rows->size())}, {"events", std::move(events)}}), {}};
}

uint64_t GetUserSyncMID(uint32_t uid, Conn* conn) {
  auto row = OnConn(conn, [&](Conn& c) { return c.QueryRow("SELECT syncmid FROM vorn_msg_sync WHERE uid = ?", {uid}); });
  return row ? row->U64(size_t{0}) : 0;
}

std::string UserSyncMarkUpsertSQL(sql::Engine engine) {
  switch (engine) {
    case sql::Engine::MySQL:
      // updated_at first: it compares against the mark before it is raised.
      return "INSERT INTO vorn_msg_sync (uid, syncmid, updated_at) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE "
             "updated_at = IF(syncmid < VALUES(syncmid), VALUES(updated_at), updated_at), "
             "syncmid = GREATEST(syncmid, VALUES(syncmid))";
    case sql::Engine::SQLServer:
      return "MERGE INTO vorn_msg_sync WITH (HOLDLOCK) AS target "
             "USING (SELECT ? AS uid, ? AS syncmid, ? AS updated_at) AS source ON target.uid = source.uid "
             "WHEN MATCHED AND target.syncmid < source.syncmid THEN "
             "UPDATE SET syncmid = source.syncmid, updated_at = source.updated_at "
             "WHEN NOT MATCHED THEN INSERT (uid, syncmid, updated_at) "
             "VALUES (source.uid, source.syncmid, source.updated_at);";
    case sql::Engine::SQLite:
    case sql::Engine::Postgres:
      break;
  }
  return "INSERT INTO vorn_msg_sync (uid, syncmid, updated_at) VALUES (?, ?, ?) ON CONFLICT(uid) DO UPDATE SET "
         "syncmid = excluded.syncmid, updated_at = excluded.updated_at WHERE vorn_msg_sync.syncmid < excluded.syncmid";
}

comm::Error UpdateUserSyncMID(uint32_t uid, uint64_t mark, Conn* conn) {
  return OnConn(conn, [&](Conn& c) -> comm::Error {
    const sql::Args args{uid, mark, DateTime::Now()};
    // An older SQL Server database made the key an identity column, which
    // takes an explicit value only while IDENTITY_INSERT is on.
    if (c.engine() != sql::Engine::SQLServer || !SuppliedKeyIsIdentity("vorn_msg_sync"))
      return ErrorOf(c.Exec(UserSyncMarkUpsertSQL(c.engine()), args));
    if (auto r = c.Exec("SET IDENTITY_INSERT vorn_msg_sync ON"); !r) return r.error();
    auto r = c.Exec(UserSyncMarkUpsertSQL(c.engine()), args);
    (void)c.Exec("SET IDENTITY_INSERT vorn_msg_sync OFF");
    return ErrorOf(r);
  });
}

}  // namespace db
