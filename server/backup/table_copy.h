// The one row copier of the backup engines: pages of a table read from one
// connection and written to another, one transaction per page on the
// receiving side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"

namespace platform::sql {
class Conn;
struct TableDef;
}  // namespace platform::sql

namespace backup::detail {

// Rows per page (and per receiving transaction).
inline constexpr int64_t kPageRows = 2000;

// How pages are read from the source.
enum class ReadOrder {
  PrimaryKey,  // a live database: by the definition's key, each page after the last key read
  RowID,       // a backup file: by SQLite's row number (whichever of rowid, _rowid_, oid no column takes)
};

// Where a copy failed: reading the page at offset, or writing it.
struct CopyFailure {
  bool reading = false;
  int64_t offset = 0;
  comm::Error err;
};

// Copies up to `count` rows of `table` from src to dst, page after page,
// until `count` rows are copied or a page comes back empty. A backup file
// (ReadOrder::RowID) that gives fewer rows than `count` is a failure: the
// file holds exactly the rows it counted. Only the columns of def that the
// source table has are written; values are converted by the column kinds of
// def, so time texts take the receiving engine's form. onPage(done) runs
// after each committed page.
std::optional<CopyFailure> CopyRows(platform::sql::Conn& src, ReadOrder order, platform::sql::Conn& dst,
                                    const platform::sql::TableDef& def, std::string_view table, int64_t count,
                                    const std::function<void(int64_t done)>& onPage);

// SQLite on both sides: the other file attached to a connection under
// kAttached for as long as the object lives, so that rows are copied inside
// SQLite without passing through the program.
inline constexpr std::string_view kAttached = "kv_copy";
class AttachedFile {
 public:
  static comm::Result<std::unique_ptr<AttachedFile>> Attach(platform::sql::Conn& conn, const std::string& path);
  ~AttachedFile();
  AttachedFile(const AttachedFile&) = delete;
  AttachedFile& operator=(const AttachedFile&) = delete;

 private:
  explicit AttachedFile(platform::sql::Conn& conn) : conn_(conn) {}
  platform::sql::Conn& conn_;
};

// CopyRows between two schemas of one SQLite connection ("main" and
// kAttached): the same pages, columns and transactions, the values as
// stored (both sides keep SQLite's text forms).
std::optional<CopyFailure> CopyRowsWithin(platform::sql::Conn& conn, std::string_view from, std::string_view to,
                                          ReadOrder order, const platform::sql::TableDef& def, std::string_view table,
                                          int64_t count, const std::function<void(int64_t done)>& onPage);

// SELECT COUNT(*) of a table.
comm::Result<int64_t> CountRows(platform::sql::Conn& conn, std::string_view table);

}  // namespace backup::detail
