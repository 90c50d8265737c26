// Small helpers the record operations share. The connection an operation
// runs on (OpConn, OnConn) is in db_helper.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/db_helper.h"
#include "server/db/db_init.h"
#include "server/db/db_tables.h"

namespace db {

// The error of a statement result (none on success).
template <class T>
comm::Error ErrorOf(const comm::Result<T>& r) {
  return r ? comm::Error() : r.error();
}

// One statement on the caller's connection or a leased one; its error.
inline comm::Error ExecOn(platform::sql::Conn* conn, std::string_view sql, const platform::sql::Args& args) {
  OpConn c(conn);
  if (!c) return c.error();
  return ErrorOf(c->Exec(sql, args));
}

// The first column of every row, as unsigned 32-bit ids.
inline std::vector<uint32_t> U32Column(const platform::sql::Rows& rows) {
  std::vector<uint32_t> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.U32(size_t{0}));
  return out;
}

// "INSERT INTO t (c, ...) VALUES (?, ...)" with the engine's quoting.
std::string PlainInsertSQL(platform::sql::Engine engine, std::string_view table,
                           const std::vector<std::string>& columns);

// Inserts the rows (each prepared by the record layer, all with the same
// columns), leaving any row that conflicts with an existing one on
// conflictColumns as it is. One statement where the engine has an
// insert-unless-present form; on SQL Server one plain insert per row in
// order, passing over duplicate-key refusals only.
comm::Error InsertUnlessPresent(platform::sql::Conn& conn, const platform::sql::TableDef& def,
                                const std::vector<ValueMap>& rows, const std::vector<std::string>& conflictColumns);

// Whole MiB (bytes >> 20) of the files of one owner in a cloud file table.
comm::Result<int64_t> DiskUsedMiB(platform::sql::Conn* conn, std::string_view table, std::string_view ownerColumn,
                                  uint64_t owner);

// Raises the avatar version of a user or group by one (computed by the
// engine), reads it back as n and queues one operation record: user: type 2,
// action 202, operator and target the user; group: type 1, action 108,
// target the group. Old value "v<n-1>" (empty when n is 0), new value "v<n>".
enum class AvatarOwner { User, Group };
comm::Result<uint32_t> RaiseAvatarVersion(platform::sql::Conn& conn, AvatarOwner owner, uint32_t id);

}  // namespace db
