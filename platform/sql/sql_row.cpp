// Result rows, connection texts and small dialect pieces.
#include <charconv>

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "platform/sql/sql_text.h"

namespace platform::sql {

namespace {

// libpq and SOCI's MySQL parser: single quotes, backslash escapes \ and '.
std::string QuoteKV(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    // The backslash goes in front of the character it escapes, so a b'c\d becomes 'a b\'c\\d'. An
    // empty value still comes out as '', which keeps its key from taking the next word as its
    // value.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// ODBC: braces around values with ; { } or a blank, a closing brace doubled.
std::string QuoteOdbc(std::string_view v) {
  // The test for empty sends an empty value down the braced path, where it becomes {}; a plain one
  // such as db.example passes unchanged.
  if (v.find_first_of(";{} ") == std::string_view::npos && !v.empty()) return std::string(v);
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    // Only the closing brace can end the value early, so only it is doubled: x;y}z becomes
    // {x;y}}z}.
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string ConnectString(const ConnParams& p) {
  switch (p.engine) {
    case Engine::SQLite: return p.path;
    case Engine::MySQL: {
      std::string s = fmt::format("host={} port={} user={} password={}", QuoteKV(p.host), p.port, QuoteKV(p.user),
                                  QuoteKV(p.password));
      // Without a database the key is left out altogether, so the session starts with no default
      // one.
      if (!p.database.empty()) s += " db=" + QuoteKV(p.database);
      s += " charset=" + QuoteKV(p.charset.empty() ? "utf8mb4" : p.charset);
      s += fmt::format(" connect_timeout={}", p.connectTimeoutSeconds);
      return s;
    }
    case Engine::Postgres:
      // An empty database name is replaced here because libpq would otherwise use the user's name
      // as the database.
      return fmt::format("host={} port={} user={} password={} dbname={} sslmode={} connect_timeout={}",
                         QuoteKV(p.host), QuoteKV(std::to_string(p.port)), QuoteKV(p.user), QuoteKV(p.password),
                         QuoteKV(p.database.empty() ? "postgres" : p.database),
                         QuoteKV(p.sslmode.empty() ? "disable" : p.sslmode),
                         QuoteKV(std::to_string(p.connectTimeoutSeconds)));
    case Engine::SQLServer: {
      std::string driver = p.odbcDriver.empty() ? "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so" : p.odbcDriver;
      return fmt::format("DRIVER={};SERVER={};PORT={};DATABASE={};UID={};PWD={};TDS_Version=7.4;ClientCharset=UTF-8",
                         QuoteOdbc(driver), QuoteOdbc(p.host), p.port, QuoteOdbc(p.database), QuoteOdbc(p.user),
                         QuoteOdbc(p.password));
    }
  }
  return {};
}

// The text goes at the end of a statement. On SQL Server that statement must have an ORDER BY,
// since OFFSET is part of that clause there.
std::string LimitOffset(Engine engine, std::optional<uint64_t> limit, uint64_t offset) {
  switch (engine) {
    case Engine::SQLServer:
      if (limit) return fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, *limit);
      return fmt::format("OFFSET {} ROWS", offset);
    case Engine::SQLite:
      if (limit) return fmt::format("LIMIT {} OFFSET {}", *limit, offset);
      // SQLite has no OFFSET without a LIMIT; a negative limit means no limit.
      return fmt::format("LIMIT -1 OFFSET {}", offset);
    case Engine::MySQL:
      if (limit) return fmt::format("LIMIT {} OFFSET {}", *limit, offset);
      // MySQL also needs a LIMIT before OFFSET but has no value for "unlimited", so the largest
      // unsigned 64-bit number stands in.
      return fmt::format("LIMIT 18446744073709551615 OFFSET {}", offset);
    case Engine::Postgres:
      if (limit) return fmt::format("LIMIT {} OFFSET {}", *limit, offset);
      return fmt::format("OFFSET {}", offset);
  }
  return {};
}

// The expression goes into the text as it is, unquoted, so it must already be valid SQL for the
// engine.
std::string CastToText(Engine engine, std::string_view expr) {
  switch (engine) {
    case Engine::MySQL: return fmt::format("CAST({} AS CHAR)", expr);
    // Twenty characters hold every 64-bit integer: both 18446744073709551615 and
    // -9223372036854775808 are exactly that long. Longer text does not fit.
    case Engine::SQLServer: return fmt::format("CAST({} AS VARCHAR(20))", expr);
    default: return fmt::format("CAST({} AS TEXT)", expr);
  }
}

// ---- Row ----

namespace {
// Cell and Names return references, so what they give for a missing cell or name list has to
// outlive the call.
const std::optional<std::string> kNullCell;
const std::vector<std::string> kNoNames;
}  // namespace

const std::vector<std::string>& Row::Names() const { return names_ ? *names_ : kNoNames; }

// The comparison is exact, case included, and the first of several equal names wins.
int Row::IndexOf(std::string_view name) const {
  const auto& n = Names();
  for (size_t i = 0; i < n.size(); ++i)
    if (n[i] == name) return static_cast<int>(i);
  return -1;
}

// An index past the end reads as NULL, so the getters below give their NULL result instead of
// failing.
const std::optional<std::string>& Row::Cell(size_t i) const { return i < cells_.size() ? cells_[i] : kNullCell; }
bool Row::IsNull(size_t i) const { return !Cell(i).has_value(); }
std::string Row::Text(size_t i) const { return Cell(i).value_or(std::string()); }
int64_t Row::I64(size_t i) const { return Cell(i) ? ParseI64(*Cell(i)) : 0; }
uint64_t Row::U64(size_t i) const { return Cell(i) ? ParseU64(*Cell(i)) : 0; }
uint32_t Row::U32(size_t i) const {
  uint64_t v = U64(i);
  // A value over 32 bits gives 0 rather than its low half: 4294967301 would otherwise read as 5.
  return v > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v);
}
double Row::F64(size_t i) const {
  if (!Cell(i)) return 0;
  std::string_view s = *Cell(i);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  // The outcome is not checked: trailing text is ignored ("1.5abc" gives 1.5), and where no number
  // can be read v keeps its 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}
std::optional<DateTime> Row::Time(size_t i) const {
  if (!Cell(i)) return std::nullopt;
  // The engine matters for texts without a zone, which are read as UTC on SQLite and as local time
  // elsewhere.
  return ParseDBTime(*Cell(i), engine_);
}
int64_t Row::UnixTime(size_t i) const { return DBTimeToUnix(Time(i)); }

// The getters by name find the index and hand over to the overload by index. A name not in the
// result reads like a NULL cell, so a misspelt column gives 0 or empty text and no error.
#define KV_BY_NAME(Type, Name, Fallback)                \
  Type Row::Name(std::string_view name) const {         \
    int i = IndexOf(name);                              \
    return i < 0 ? Fallback : Name(static_cast<size_t>(i)); \
  }
KV_BY_NAME(bool, IsNull, true)
KV_BY_NAME(std::string, Text, std::string())
KV_BY_NAME(int64_t, I64, 0)
KV_BY_NAME(uint64_t, U64, 0)
KV_BY_NAME(uint32_t, U32, 0)
KV_BY_NAME(double, F64, 0)
KV_BY_NAME(std::optional<DateTime>, Time, std::nullopt)
KV_BY_NAME(int64_t, UnixTime, 0)
#undef KV_BY_NAME

}  // namespace platform::sql
