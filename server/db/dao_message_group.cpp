#include "server/db/dao_message_group.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/fair_mutex.h"
#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "platform/sql/sql_text.h"
#include "server/db/dao_conn.h"
#include "server/db/db_commit.h"
#include "server/db/dao_message_user.h"
#include "server/db/db_cache.h"
#include "server/db/db_helper.h"

namespace db {

namespace sql = platform::sql;

namespace {

const std::vector<std::string> kMessageColumns = {"send_uid", "content", "mention", "send_time", "ref_mid"};

// Runs of a long status report: one statement per run.
constexpr size_t kStatusRun = 500;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// The table from its definition, then each index when missing; an index
// that cannot be made does not fail the table.
comm::Error EnsureGroupTable(Conn& c, const TableDef& def) {
  // A new table on MySQL is made with its indexes in one statement.
  if (c.engine() == sql::Engine::MySQL && !sql::TableExists(c, def.name)) return sql::EnsureTable(c, def);
  TableDef bare = def;
  bare.indexes.clear();
  if (auto err = sql::EnsureTable(c, bare)) return err;
  for (const auto& ix : def.indexes) createIndexIfNotExists(def.name, ix.name, Join(ix.columns, ", "), &c);
  return {};
}

// The time columns a status value stamps, in statement order.
std::vector<std::string> StampedColumns(uint32_t status) {
  std::vector<std::string> out;
  for (const auto& tc : kStatusTimeColumns)
    if (status & tc.bit) out.emplace_back(tc.column);
  return out;
}

// A group that may get its tables: a live vorn_group row. One whose tables
// exist without it (dissolved later) still stores.
comm::Error PrepareForSave(Conn& c, uint32_t gid) {
  auto live = c.QueryI64("SELECT COUNT(*) FROM vorn_group WHERE gid = ? AND deleted = 0", {gid});
  if (!live) return live.error();
  if (*live > 0) return PrepareGroupDataTable(gid, &c);
  if (GroupMessageTableExists(c, gid) && GroupMessageTableExists(c, gid, true)) return {};
  return comm::Error::NotFound("群组不存在或者已经解散");
}

}  // namespace

std::string GetGroupMessageTableName(uint32_t gid) { return GroupMsgTableName(gid); }
std::string GetGroupMessageStatusTableName(uint32_t gid) { return GroupStatusTableName(gid); }

MsgDataGroup NewMsgDataGroup(uint32_t gid) {
  MsgDataGroup r;
  r.GID = gid;
  return r;
}

MsgStatusGroup NewMsgStatusGroup(uint32_t gid) {
  MsgStatusGroup r;
  r.GID = gid;
  return r;
}

bool GroupMessageTableExists(Conn& conn, uint32_t gid, bool status) {
  if (GroupTablesKnown(gid)) return true;
  return sql::TableExists(conn, status ? GroupStatusTableName(gid) : GroupMsgTableName(gid));
}

comm::Error CreateGroupMessageTable(uint32_t gid, Conn* conn) {
  return OnConn(conn, [&](Conn& c) { return EnsureGroupTable(c, MsgDataGroup::Def().Instantiate(gid)); });
}

comm::Error CreateGroupMessageStatusTable(uint32_t gid, Conn* conn) {
  return OnConn(conn, [&](Conn& c) { return EnsureGroupTable(c, MsgStatusGroup::Def().Instantiate(gid)); });
}

namespace {

// Held while the table maker's connection is in use; a caller may nest.
// Creators take turns in the order they came, so that none waits for more
// than those ahead of it.
platform::base::FairRecursiveMutex makerMu;
// The table maker's connection while this thread holds it: a nested call
// runs on it (its pool has one connection, which a second lease would wait
// for forever).
thread_local Conn* heldMaker = nullptr;

}  // namespace

Conn* HeldTableMakerConn() { return heldMaker; }

comm::Error OnGroupTableMaker(const std::function<comm::Error(Conn&)>& fn) {
  // Other engines keep no whole schema per connection: any connection will
  // do, and creators run side by side.
  auto db = DatabaseHandle();
  if (!db || db->engine() != sql::Engine::SQLite) return OnConn(nullptr, fn);
  // One group at a time also where there is no kept connection, so that two
  // creators' statements never interleave and make each other read the
  // schema again.
  std::lock_guard lk(makerMu);
  if (heldMaker) return fn(*heldMaker);
  auto h = TableMakerHandle();
  if (!h) return OnConn(nullptr, fn);
  auto lease = h->Acquire();
  if (!lease) return lease.error();
  heldMaker = &*lease;
  struct Release {
    ~Release() { heldMaker = nullptr; }
  } release;
  return fn(*lease);
}

comm::Error PrepareGroupDataTable(uint32_t gid, Conn* conn) {
  auto prepare = [&](Conn& c) -> comm::Error {
    auto make = [&](Conn& t) -> comm::Error {
      if (auto err = CreateGroupMessageTable(gid, &t)) return err;
      return CreateGroupMessageStatusTable(gid, &t);
    };
    comm::Error err;
    if (c.engine() == sql::Engine::SQLite && !c.InTransaction()) {
      // A group's tables and indexes are one commit, so each other
      // connection reads the schema once per group rather than once per
      // table and index.
      std::lock_guard lk(makerMu);
      err = c.Transact(make);
    } else {
      err = make(c);
    }
    if (err) return err;
    RememberGroupTables(gid);
    return {};
  };
  if (conn) return prepare(*conn);
  auto h = DatabaseHandle();
  if (h && h->engine() == sql::Engine::SQLite) return OnGroupTableMaker(prepare);
  return OnConn(nullptr, prepare);
}

std::string GroupMessageInsertSQL(sql::Engine engine, uint32_t gid) {
  return sql::InsertIdSQL(engine, GroupMsgTableName(gid), kMessageColumns, "mid");
}

comm::Result<uint64_t> SaveGroupMessageData(uint32_t gid, uint32_t sendUID, std::string_view content,
                                            std::string_view mention, uint32_t sendTime, uint64_t refMID,
                                            Conn* conn) {
  auto insert = [&](Conn& c) {
    return c.InsertId(GroupMsgTableName(gid), kMessageColumns,
                      {sendUID, content, mention, DateTime::FromUnix(sendTime), refMID}, "mid");
  };
  if (!GroupTablesKnown(gid)) {
    // Tables are made on a connection of their own, never inside a batch
    // that a later failure could roll back.
    if (auto err = OnConn(conn, [&](Conn& c) { return PrepareForSave(c, gid); })) return std::unexpected(err);
  }
  if (conn) return insert(*conn);
  uint64_t mid = 0;
  auto err = CommitWrite([&](Conn& c) -> comm::Error {
    auto saved = insert(c);
    if (!saved) return saved.error();
    mid = *saved;
    return {};
  });
  if (err) return std::unexpected(err);
  return mid;
}

std::string GroupStatusUpsertSQL(sql::Engine engine, uint32_t gid, uint32_t status, size_t rows) {
  const std::vector<std::string> stamped = StampedColumns(status);
  std::vector<std::string> columns = {"mid", "recv_uid", "status"};
  columns.insert(columns.end(), stamped.begin(), stamped.end());
  const std::string table = GroupStatusTableName(gid);
  if (engine == sql::Engine::SQLServer) {
    std::string sets = "status = source.status", values = "source.mid, source.recv_uid, source.status";
    for (const auto& col : stamped) {
      sets += ", " + col + " = ?";
      values += ", ?";
    }
    return fmt::format(
        "MERGE INTO [{}] WITH (HOLDLOCK) AS target "
        "USING (SELECT ? AS mid, ? AS recv_uid, ? AS status) AS source "
        "ON target.mid = source.mid AND target.recv_uid = source.recv_uid "
        "WHEN MATCHED THEN UPDATE SET {} "
        "WHEN NOT MATCHED THEN INSERT ({}) VALUES ({});",
        table, sets, Join(columns, ", "), values);
  }
  std::string row = "(" + Join(std::vector<std::string>(columns.size(), "?"), ", ") + ")";
  std::string text = fmt::format("INSERT INTO {} ({}) VALUES ", table, Join(columns, ", "));
  for (size_t i = 0; i < rows; ++i) {
    if (i) text += ", ";
    text += row;
  }
  if (engine == sql::Engine::MySQL) {
    text += " ON DUPLICATE KEY UPDATE status = VALUES(status)";
    for (const auto& col : stamped) text += fmt::format(", {0} = VALUES({0})", col);
  } else {
    text += " ON CONFLICT(mid, recv_uid) DO UPDATE SET status = excluded.status";
    for (const auto& col : stamped) text += fmt::format(", {0} = excluded.{0}", col);
  }
  return text;
}

comm::Error UpdateGroupMessageStatus(const std::vector<uint64_t>& mids, uint32_t gid, uint32_t recvUID,
                                     uint32_t status, Conn* conn) {
  if (mids.empty()) return {};
  // A mid listed twice would make one statement touch its row twice, which
  // PostgreSQL refuses; the row ends the same either way.
  std::vector<uint64_t> unique;
  unique.reserve(mids.size());
  std::unordered_set<uint64_t> seen;
  for (uint64_t mid : mids)
    if (seen.insert(mid).second) unique.push_back(mid);
  const DateTime now = DateTime::Now();
  const size_t stamps = StampedColumns(status).size();
  return OnConn(conn, [&](Conn& c) -> comm::Error {
    if (c.engine() == sql::Engine::SQLServer) {
      const std::string text = GroupStatusUpsertSQL(c.engine(), gid, status, 1);
      for (uint64_t mid : unique) {
        sql::Args args{mid, recvUID, status};
        args.insert(args.end(), 2 * stamps, sql::Value(now));
        if (auto r = c.Exec(text, args); !r) return r.error();
      }
      return {};
    }
    for (size_t from = 0; from < unique.size(); from += kStatusRun) {
      const size_t to = std::min(unique.size(), from + kStatusRun);
      sql::Args args;
      args.reserve((to - from) * (3 + stamps));
      for (size_t i = from; i < to; ++i) {
        args.insert(args.end(), {unique[i], recvUID, status});
        args.insert(args.end(), stamps, sql::Value(now));
      }
      if (auto r = c.Exec(GroupStatusUpsertSQL(c.engine(), gid, status, to - from), args); !r) return r.error();
    }
    return {};
  });
}

uint32_t GetGroupMessageSender(uint32_t gid, uint64_t mid, Conn* conn) {
  auto uid = OnConn(conn, [&](Conn& c) -> comm::Result<uint32_t> {
    if (!GroupMessageTableExists(c, gid)) return 0u;
    auto row = c.QueryRow(fmt::format("SELECT send_uid FROM {} WHERE mid = ?", GroupMsgTableName(gid)), {mid});
    if (!row) return std::unexpected(row.error());
    return row->U32(size_t{0});
  });
  return uid.value_or(0);
}

comm::Error UpdateGroupMessageContent(uint32_t gid, uint64_t mid, std::string_view content, Conn* conn) {
  return ExecOn(conn, fmt::format("UPDATE {} SET content = ? WHERE mid = ?", GroupMsgTableName(gid)), {content, mid});
}

comm::Result<uint64_t> GetGroupMaxMID(uint32_t gid, Conn* conn) {
  return OnConn(conn, [&](Conn& c) -> comm::Result<uint64_t> {
    if (!GroupMessageTableExists(c, gid)) return uint64_t{0};
    auto row = c.QueryRow(fmt::format("SELECT MAX(mid) AS max_mid FROM {}", GroupMsgTableName(gid)));
    if (!row) return std::unexpected(row.error());
    return row->U64(size_t{0});
  });
}

uint64_t GetNewMemberFirstMID(uint32_t gid, int64_t n, Conn* conn) {
  auto mark = OnConn(conn, [&](Conn& c) -> comm::Result<uint64_t> {
    if (n <= 0) return GetGroupMaxMID(gid, &c).value_or(0);
    if (!GroupMessageTableExists(c, gid)) return uint64_t{0};
    auto rows = c.Query(fmt::format("SELECT mid FROM {} ORDER BY mid DESC {}", GroupMsgTableName(gid),
                                    sql::LimitOffset(c.engine(), 1, static_cast<uint64_t>(n - 1))));
    if (!rows) return GetGroupMaxMID(gid, &c).value_or(0);
    if (rows->empty() || rows->front().U64(size_t{0}) == 0) return uint64_t{0};
    return rows->front().U64(size_t{0}) - 1;
  });
  return mark.value_or(0);
}

comm::Result<std::vector<uint32_t>> GetGroupMessageStatusReadList(uint32_t gid, uint64_t mid, Conn* conn) {
  return OnConn(conn, [&](Conn& c) -> comm::Result<std::vector<uint32_t>> {
    if (!GroupMessageTableExists(c, gid, true)) return std::vector<uint32_t>{};
    auto rows = c.Query(
        fmt::format("SELECT recv_uid FROM {} WHERE mid = ? AND (status & ?) != 0", GroupStatusTableName(gid)),
        {mid, 32});
    if (!rows) return std::unexpected(rows.error());
    return U32Column(*rows);
  });
}

comm::Result<std::optional<comm::Any>> GetGroupMemberMessageStatusDetail(uint32_t gid, uint32_t recvUID, uint64_t mid,
                                                                         Conn* conn) {
  return OnConn(conn, [&](Conn& c) -> comm::Result<std::optional<comm::Any>> {
    if (!GroupMessageTableExists(c, gid, true)) return std::nullopt;
    auto rows = c.Query(StatusDetailSQL(GroupStatusTableName(gid)), {mid, recvUID});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return comm::Any::Map({{"status", uint32_t{0}}});
    return StatusDetailFromRow(rows->front());
  });
}

}  // namespace db
