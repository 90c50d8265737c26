#include "server/backup/table_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/base/ascii.h"
#include "platform/sql/schema.h"
#include "platform/sql/sql.h"

namespace backup::detail {

namespace sql = platform::sql;
using sql::Args;
using sql::ColKind;
using sql::Column;
using sql::Engine;
using sql::Value;

namespace {

// The source column of each receiving column that the source has.
struct ColumnMap {
  std::vector<const Column*> cols;
  std::vector<size_t> at;
  std::vector<std::string> names;
  std::vector<size_t> keyAt;  // positions of the paging key in a source row
};

bool IsUnsigned(ColKind k) { return k == ColKind::U64 || k == ColKind::U32 || k == ColKind::U8; }

// One stored value as the receiving column's kind. Integers are read
// tolerantly (leading blanks, digits up to the first non-digit, fractions
// cut toward zero), and "true"/"false" count as 1 and 0, as files written
// elsewhere may hold them; a time text that cannot be read is no value.
Value Convert(const sql::Row& row, size_t i, const Column& col, Engine from) {
  const std::optional<std::string>& cell = row.Cell(i);
  if (!cell) return Value();
  switch (col.kind) {
    case ColKind::Text:
      return Value(*cell);
    case ColKind::DateTime: {
      // The instant the source engine's text means, written in the
      // receiving engine's own form.
      auto t = sql::ParseDBTime(*cell, from);
      if (!t) return Value();
      return Value(*t);
    }
    default:
      break;
  }
  if (!cell->empty() && (cell->front() == 't' || cell->front() == 'T' || cell->front() == 'f' || cell->front() == 'F')) {
    if (platform::base::EqualFoldASCII(*cell, "true")) return Value(int64_t{1});
    if (platform::base::EqualFoldASCII(*cell, "false")) return Value(int64_t{0});
  }
  if (IsUnsigned(col.kind)) return Value(row.U64(i));
  return Value(row.I64(i));
}

std::string Quoted(std::string_view ident, Engine e) { return sql::QuoteIdent(ident, e); }

constexpr std::string_view kRowID = "kv_rowid_";

// The column names of a SQLite table (schema "" = the connection's main one).
comm::Result<std::vector<std::string>> SQLiteColumns(sql::Conn& c, std::string_view schema, std::string_view table) {
  constexpr Engine e = Engine::SQLite;
  std::string pragma = schema.empty() ? std::string("PRAGMA ") : "PRAGMA " + Quoted(schema, e) + ".";
  auto info = c.Query(pragma + fmt::format("table_info({})", Quoted(table, e)));
  if (!info) return std::unexpected(info.error());
  std::vector<std::string> names;
  for (const auto& r : *info) names.push_back(r.Text("name"));
  return names;
}

// The name under which SQLite gives a row's own number: a column may take
// over "rowid" (a file made elsewhere can hold one, all NULL), and paging by
// that column would end after the first page. "" when every alias is a
// column.
std::string RowIDAlias(const std::vector<std::string>& columns) {
  for (std::string_view alias : {"rowid", "_rowid_", "oid"}) {
    bool shadowed = std::any_of(columns.begin(), columns.end(),
                                [&](const std::string& c) { return platform::base::EqualFoldASCII(c, alias); });
    if (!shadowed) return std::string(alias);
  }
  return {};
}

// A file that nothing else changes while it is read must give every row it
// counted; fewer means rows were skipped, never a finished table.
std::optional<CopyFailure> Shortfall(ReadOrder order, int64_t done, int64_t count) {
  if (order != ReadOrder::RowID || done >= count) return std::nullopt;
  return CopyFailure{true, done, comm::Error::Internal(fmt::format("copied {} of {} rows", done, count))};
}

// The statement of the next page and its bound values; rowid is the row
// number's unshadowed name when pages go by row number.
std::string PageSQL(Engine e, ReadOrder order, std::string_view rowid, const sql::TableDef& def, std::string_view table,
                    const std::vector<Value>* after, Args* args) {
  const std::string limit = sql::LimitOffset(e, static_cast<uint64_t>(kPageRows), 0);
  if (order == ReadOrder::RowID) {
    std::string where;
    if (after) {
      where = fmt::format(" WHERE {} > ?", rowid);
      args->push_back((*after)[0]);
    }
    return fmt::format("SELECT {} AS {}, * FROM {}{} ORDER BY {} {}", rowid, kRowID, Quoted(table, e), where, rowid,
                       limit);
  }
  const auto& keys = def.key.columns;
  std::string orderBy;
  for (const auto& k : keys) orderBy += (orderBy.empty() ? "" : ", ") + Quoted(k, e);
  std::string where;
  if (after) {
    // After the last key read: (k1, k2, ...) greater than the last values,
    // spelled out so that every engine can use the key's index.
    const std::string k1 = Quoted(keys[0], e);
    if (keys.size() == 1) {
      where = fmt::format(" WHERE {} > ?", k1);
      args->push_back((*after)[0]);
    } else {
      where = fmt::format(" WHERE {} >= ? AND (", k1);
      args->push_back((*after)[0]);
      for (size_t i = 0; i < keys.size(); ++i) {
        where += i ? " OR (" : "(";
        for (size_t j = 0; j < i; ++j) {
          where += Quoted(keys[j], e) + " = ? AND ";
          args->push_back((*after)[j]);
        }
        where += Quoted(keys[i], e) + " > ?)";
        args->push_back((*after)[i]);
      }
      where += ")";
    }
  }
  return fmt::format("SELECT * FROM {}{} ORDER BY {} {}", Quoted(table, e), where, orderBy, limit);
}

comm::Error MapColumns(const sql::Row& row, ReadOrder order, const sql::TableDef& def, ColumnMap* m) {
  for (const auto& c : def.columns) {
    int i = row.IndexOf(c.name);
    if (i < 0) continue;
    m->cols.push_back(&c);
    m->at.push_back(static_cast<size_t>(i));
    m->names.push_back(c.name);
  }
  if (order == ReadOrder::RowID) {
    m->keyAt.push_back(0);
  } else {
    for (const auto& k : def.key.columns) {
      int i = row.IndexOf(k);
      if (i < 0) return comm::Error::Internal(fmt::format("no key column {}", k));
      m->keyAt.push_back(static_cast<size_t>(i));
    }
  }
  if (m->cols.empty()) return comm::Error::Internal("no column in common");
  return {};
}

// The last row's key, as values for the next page's condition.
std::vector<Value> LastKey(const sql::Row& row, ReadOrder order, const sql::TableDef& def, const ColumnMap& m) {
  std::vector<Value> key;
  if (order == ReadOrder::RowID) {
    key.emplace_back(row.I64(m.keyAt[0]));
    return key;
  }
  for (size_t i = 0; i < m.keyAt.size(); ++i) {
    const Column* c = def.Find(def.key.columns[i]);
    if (c && c->kind == ColKind::Text) {
      key.emplace_back(row.Text(m.keyAt[i]));
    } else if (c && IsUnsigned(c->kind)) {
      key.emplace_back(row.U64(m.keyAt[i]));
    } else {
      key.emplace_back(row.I64(m.keyAt[i]));
    }
  }
  return key;
}

// Rows of one multi-row INSERT. SQLite looks bound parameters up by name
// at a cost that grows with their number in the statement, so it copies
// fastest with a few dozen per statement; the server engines gain from
// fewer, larger statements.
size_t RowsPerStatement(Engine e, size_t columns) {
  const size_t params = e == Engine::SQLite ? 64 : 4096;
  return std::max<size_t>(1, params / std::max<size_t>(1, columns));
}

comm::Error WritePage(sql::Conn& dst, const sql::TableDef& def, std::string_view table, const ColumnMap& m,
                      const std::vector<Args>& rows) {
  const Engine e = dst.engine();
  // SQL Server takes explicit values in an identity column only while the
  // table allows them, on the same connection.
  const bool identity = e == Engine::SQLServer && def.key.shape == sql::KeyShape::AutoIncrement;
  return dst.Transact([&](sql::Conn& c) -> comm::Error {
    if (identity) {
      if (auto r = c.Exec(fmt::format("SET IDENTITY_INSERT {} ON", Quoted(table, e))); !r) return r.error();
    }
    if (auto n = c.InsertRows(table, m.names, rows, RowsPerStatement(e, m.names.size())); !n) return n.error();
    if (identity) {
      if (auto r = c.Exec(fmt::format("SET IDENTITY_INSERT {} OFF", Quoted(table, e))); !r) return r.error();
    }
    return {};
  });
}

bool IsInteger(ColKind k) { return k != ColKind::Text && k != ColKind::DateTime; }

}  // namespace

comm::Result<std::unique_ptr<AttachedFile>> AttachedFile::Attach(sql::Conn& conn, const std::string& path) {
  if (auto r = conn.Exec(fmt::format("ATTACH DATABASE ? AS {}", kAttached), {path}); !r) return std::unexpected(r.error());
  std::unique_ptr<AttachedFile> a(new AttachedFile(conn));
  // The file is a copy being made or read once: a crash loses nothing
  // that another run would not make again.
  (void)conn.Exec(fmt::format("PRAGMA {}.synchronous=NORMAL", kAttached));
  return a;
}

AttachedFile::~AttachedFile() { (void)conn_.Exec(fmt::format("DETACH DATABASE {}", kAttached)); }

std::optional<CopyFailure> CopyRowsWithin(sql::Conn& c, std::string_view from, std::string_view to, ReadOrder order,
                                          const sql::TableDef& def, std::string_view table, int64_t count,
                                          const std::function<void(int64_t done)>& onPage) {
  constexpr Engine e = Engine::SQLite;
  auto columns = SQLiteColumns(c, from, table);
  if (!columns) return CopyFailure{true, 0, columns.error()};
  const std::set<std::string> have(columns->begin(), columns->end());
  std::string cols;
  for (const auto& col : def.columns) {
    if (have.contains(col.name)) cols += (cols.empty() ? "" : ", ") + Quoted(col.name, e);
  }
  if (cols.empty()) return CopyFailure{true, 0, comm::Error::Internal("no column in common")};
  const std::string src = Quoted(from, e) + "." + Quoted(table, e);
  const std::string dst = Quoted(to, e) + "." + Quoted(table, e);
  // By the row number or a single integer key: each page after the last
  // key; other keys (and a file whose columns take every name of the row
  // number): all key columns in order, by offset.
  std::string key;
  if (order == ReadOrder::RowID) key = RowIDAlias(*columns);
  if (key.empty() && def.key.columns.size() == 1) {
    const Column* k = def.Find(def.key.columns[0]);
    if (k && IsInteger(k->kind) && have.contains(k->name)) key = Quoted(k->name, e);
  }
  std::string orderBy = key;
  if (key.empty()) {
    for (const auto& k : def.key.columns) orderBy += (orderBy.empty() ? "" : ", ") + Quoted(k, e);
  }
  int64_t done = 0;
  std::optional<int64_t> after;
  while (done < count) {
    int64_t n = 0;
    comm::Error err;
    if (!key.empty()) {
      Args args;
      std::string where;
      if (after) {
        where = fmt::format(" WHERE {} > ?", key);
        args.emplace_back(*after);
      }
      auto page = c.QueryRow(fmt::format("SELECT COUNT(*), MAX(k) FROM (SELECT {} AS k FROM {}{} ORDER BY {} LIMIT {})",
                                         key, src, where, key, kPageRows),
                             args);
      if (!page) return CopyFailure{true, done, page.error()};
      if (page->I64(size_t{0}) == 0) break;
      const int64_t last = page->I64(size_t{1});
      args.emplace_back(last);
      // The rows written, not the rows the page held, count as done.
      err = c.Transact([&](sql::Conn& tx) -> comm::Error {
        auto r = tx.Exec(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}{}{} {} <= ? ORDER BY {}", dst, cols, cols,
                                     src, where, after ? " AND" : " WHERE", key, key),
                         args);
        if (!r) return r.error();
        n = static_cast<int64_t>(*r);
        return {};
      });
      after = last;
    } else {
      err = c.Transact([&](sql::Conn& tx) -> comm::Error {
        auto r = tx.Exec(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} ORDER BY {} LIMIT {} OFFSET {}", dst, cols,
                                     cols, src, orderBy, kPageRows, done));
        if (!r) return r.error();
        n = static_cast<int64_t>(*r);
        return {};
      });
      if (!err && n == 0) break;
    }
    if (err) return CopyFailure{false, done, err};
    done += n;
    if (onPage) onPage(done);
  }
  return Shortfall(order, done, count);
}

comm::Result<int64_t> CountRows(sql::Conn& conn, std::string_view table) {
  return conn.QueryI64(fmt::format("SELECT COUNT(*) FROM {}", Quoted(table, conn.engine())));
}

std::optional<CopyFailure> CopyRows(sql::Conn& src, ReadOrder order, sql::Conn& dst, const sql::TableDef& def,
                                    std::string_view table, int64_t count,
                                    const std::function<void(int64_t done)>& onPage) {
  const Engine from = src.engine();
  std::string rowid;
  if (order == ReadOrder::RowID) {
    auto columns = SQLiteColumns(src, "", table);
    if (!columns) return CopyFailure{true, 0, columns.error()};
    rowid = RowIDAlias(*columns);
  }
  // Every name of the row number is a column: the table's key orders the pages.
  const ReadOrder pages = order == ReadOrder::RowID && rowid.empty() ? ReadOrder::PrimaryKey : order;
  ColumnMap m;
  std::optional<std::vector<Value>> after;
  int64_t done = 0;
  std::vector<Args> rows;
  while (done < count) {
    Args args;
    const std::string q = PageSQL(from, pages, rowid, def, table, after ? &*after : nullptr, &args);
    auto page = src.Query(q, args);
    if (!page) return CopyFailure{true, done, page.error()};
    if (page->empty()) break;
    if (m.cols.empty()) {
      if (auto err = MapColumns(page->front(), pages, def, &m)) return CopyFailure{true, done, err};
    }
    rows.clear();
    rows.reserve(page->size());
    for (const sql::Row& r : *page) {
      Args values;
      values.reserve(m.cols.size());
      for (size_t i = 0; i < m.cols.size(); ++i) values.push_back(Convert(r, m.at[i], *m.cols[i], from));
      rows.push_back(std::move(values));
    }
    if (auto err = WritePage(dst, def, table, m, rows)) return CopyFailure{false, done, err};
    after = LastKey(page->back(), pages, def, m);
    done += static_cast<int64_t>(page->size());
    if (onPage) onPage(done);
  }
  return Shortfall(order, done, count);
}

}  // namespace backup::detail
