/*
 * Builds and runs the statements that several record operations share: inserts that leave existing
 * rows alone, the disk use of one owner, and the avatar version counter. Errors go back to the
 * caller as values. Raising an avatar version also queues an operation record, built from the row
 * as read back after the update.
 */
#include "server/db/dao_conn.h"

#include <memory>

#include <fmt/format.h>

#include "platform/sql/schema.h"
#include "server/db/dao_operlog.h"

namespace db {

std::string PlainInsertSQL(platform::sql::Engine engine, std::string_view table,
                           const std::vector<std::string>& columns) {
  std::string cols, marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      cols += ", ";
      marks += ", ";
    }
    cols += platform::sql::QuoteIdent(columns[i], engine);
    marks += "?";
  }
  return "INSERT INTO " + platform::sql::QuoteIdent(table, engine) + " (" + cols + ") VALUES (" + marks + ")";
}

// On the row-by-row path an error ends the loop, and rows already inserted stay unless the
// caller's transaction undoes them.
comm::Error InsertUnlessPresent(platform::sql::Conn& conn, const platform::sql::TableDef& def,
                                const std::vector<ValueMap>& rows, const std::vector<std::string>& conflictColumns) {
  if (rows.empty()) return {};
  if (conn.engine() != platform::sql::Engine::SQLServer) return BatchInsertIgnore(def, rows, conflictColumns, &conn);
  // The statement is built once from the first row, and values are bound in each map's own order,
  // so differing columns would misplace values.
  std::vector<std::string> cols;
  for (const auto& [col, v] : rows.front()) cols.push_back(col);
  const std::string sql = PlainInsertSQL(conn.engine(), def.name, cols);
  for (const auto& row : rows) {
    Args args;
    for (const auto& [col, v] : row) args.push_back(v);
    auto r = conn.Exec(sql, args);
    // An existing pair is what this form keeps; any other failure is reported.
    if (!r && !r.error().Is(comm::ErrorKind::Duplicate)) return r.error();
  }
  return {};
}

comm::Result<int64_t> DiskUsedMiB(platform::sql::Conn* conn, std::string_view table, std::string_view ownerColumn,
                                  uint64_t owner) {
  OpConn c(conn);
  if (!c) return c.fail();
  // SUM over no rows is NULL; COALESCE makes it 0. Table and column are pasted into the text, so
  // callers must pass known identifiers.
  auto bytes =
      c->QueryI64(fmt::format("SELECT COALESCE(SUM(size), 0) FROM {} WHERE {} = ?", table, ownerColumn), {owner});
  if (!bytes) return std::unexpected(bytes.error());
  // Rounds down: 1048575 bytes give 0, 1048576 give 1.
  return *bytes >> 20;
}

comm::Result<uint32_t> RaiseAvatarVersion(platform::sql::Conn& conn, AvatarOwner owner, uint32_t id) {
  const bool group = owner == AvatarOwner::Group;
  const char* table = group ? "vorn_group" : "vorn_user";
  const char* key = group ? "gid" : "uid";
  // Adding in the engine keeps concurrent raises from overwriting each other. A missing row is no
  // error here.
  if (auto r = conn.Exec(fmt::format("UPDATE {} SET aver = aver + 1 WHERE {} = ?", table, key), {id}); !r)
    return std::unexpected(r.error());
  // The version and the name for the record in one read (none without a row).
  auto rows = conn.Query(fmt::format("SELECT aver, name FROM {} WHERE {} = ?", table, key), {id});
  if (!rows) return std::unexpected(rows.error());
  const uint32_t n = rows->empty() ? 0 : static_cast<uint32_t>(rows->front().U64(size_t{0}));
  const std::string name = rows->empty() ? "" : rows->front().Text(size_t{1});
  auto rec = std::make_unique<OperLog>();
  rec->LogType = group ? oplog::kTypeGroup : oplog::kTypeUser;
  rec->Action = group ? oplog::kGroupAvatar : oplog::kUserAvatar;
  rec->TargetID = id;
  rec->TargetName = name;
  if (!group) {
    rec->OperUID = id;
    rec->OperName = name;
  }
  // Without the zero check, n - 1 would wrap to 4294967295.
  rec->OldValue = n == 0 ? "" : fmt::format("v{}", n - 1);
  rec->NewValue = fmt::format("v{}", n);
  AsyncOperLog(std::move(rec));
  return n;
}

}  // namespace db
