/*
 * Turns statement text with "?" marks into text with numbered names plus the values to bind, and
 * reads integers out of text. BindText first locates the marks outside quotes, then checks the
 * arguments against them, and only then builds one BoundText per run, so a long splittable list
 * yields several statements from the same source text. ParseI64 and ParseU64 handle blanks and
 * sign themselves and share one digit loop that detects overflow.
 */
#include "platform/sql/sql_text.h"

#include "platform/sql/engine.h"

#include <limits>

#include <fmt/format.h>

namespace platform::sql {

namespace {

// Positions of the "?" placeholders outside quoted text.
std::vector<size_t> FindPlaceholders(std::string_view sql) {
  std::vector<size_t> at;
  // Holds the character that ends the current quoted stretch, or 0 outside one. If a quote is
  // never closed, the rest of the text counts as quoted and its question marks are not
  // placeholders.
  char close = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (close) {
      if (c == close) close = 0;  // a doubled quote just closes and reopens
      continue;
    }
    switch (c) {
      case '\'': close = '\''; break;
      case '"': close = '"'; break;
      case '`': close = '`'; break;
      case '[': close = ']'; break;
      case '?': at.push_back(i); break;
      default: break;
    }
  }
  return at;
}

}  // namespace

size_t MaxBoundValues(Engine engine) {
  switch (engine) {
    case Engine::SQLite:
      return 32766;  // SQLITE_MAX_VARIABLE_NUMBER since 3.32
    case Engine::SQLServer:
      return 2100;
    default:
      return 65535;  // MySQL and PostgreSQL count parameters in 16 bits
  }
}

base::Result<std::vector<BoundText>> BindText(std::string_view sql, const Args& args, size_t maxValues) {
  auto at = FindPlaceholders(sql);
  if (at.size() != args.size())
    return base::Fail(base::ErrorKind::Internal, fmt::format("sql: {} placeholders but {} values", at.size(), args.size()));

  // Index of the one list to cut into runs, or -1. A second one is refused because the runs step
  // through a single list.
  int longList = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].kind() != Value::Kind::List) continue;
    if (args[i].AsList().empty()) return base::Fail(base::ErrorKind::Internal, "sql: empty list parameter");
    for (const auto& item : args[i].AsList())
      if (item.kind() == Value::Kind::List) return base::Fail(base::ErrorKind::Internal, "sql: nested list parameter");
    if (args[i].Splittable() && args[i].AsList().size() > kListRun) {
      if (longList >= 0) return base::Fail(base::ErrorKind::Internal, "sql: more than one list parameter above 500 items");
      longList = static_cast<int>(i);
    }
  }

  // Rounds up: 1201 items give (1201 + 499) / 500 = 3 runs, covering 0-499, 500-999 and 1000-1200.
  size_t runs = 1;
  if (longList >= 0) runs = (args[longList].AsList().size() + kListRun - 1) / kListRun;

  std::vector<BoundText> out;
  out.reserve(runs);
  for (size_t r = 0; r < runs; ++r) {
    BoundText b;
    b.text.reserve(sql.size() + at.size() * 4);
    b.values.reserve(at.size());
    size_t from = 0;
    // Numbering restarts in each run, so ":pN" always matches values[N - 1] of the same BoundText.
    int n = 0;
    for (size_t k = 0; k < at.size(); ++k) {
      b.text.append(sql.substr(from, at[k] - from));
      from = at[k] + 1;
      const Value& v = args[k];
      if (v.kind() != Value::Kind::List) {
        fmt::format_to(std::back_inserter(b.text), ":p{}", ++n);
        b.values.push_back(&v);
        continue;
      }
      const auto& items = v.AsList();
      size_t lo = 0, hi = items.size();
      // Only the long list is sliced; other lists and scalars repeat in full in every run.
      if (static_cast<int>(k) == longList) {
        lo = r * kListRun;
        hi = std::min(items.size(), lo + kListRun);
      }
      b.text.push_back('(');
      for (size_t j = lo; j < hi; ++j) {
        if (j != lo) b.text.append(", ");
        fmt::format_to(std::back_inserter(b.text), ":p{}", ++n);
        b.values.push_back(&items[j]);
      }
      b.text.push_back(')');
    }
    b.text.append(sql.substr(from));
    // Checked per run, after expansion, so one run over the limit fails the whole call and no
    // partial result is returned.
    if (b.values.size() > maxValues) {
      return base::Fail(base::ErrorKind::Invalid,
                        fmt::format("sql: {} values in one statement, more than the engine binds ({})", b.values.size(),
                                    maxValues));
    }
    out.push_back(std::move(b));
  }
  return out;
}

namespace {

template <class U>
U ParseDigits(std::string_view s, size_t i, bool* ok) {
  U v = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For uint64_t,
    // 1844674407370955161 may still take a final 5 but not a 6.
    if (v > (std::numeric_limits<U>::max() - d) / 10) {
      if (ok) *ok = false;
      return 0;
    }
    v = v * 10 + d;
    any = true;
  }
  if (ok) *ok = any;
  return v;
}

size_t SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace

int64_t ParseI64(std::string_view text, bool* ok) {
  size_t i = SkipBlanks(text);
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  bool good = false;
  uint64_t mag = ParseDigits<uint64_t>(text, i, &good);
  // The negative side reaches one further, so -9223372036854775808 is accepted while the same
  // digits without the minus overflow.
  uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (!good || mag > limit) {
    if (ok) *ok = false;
    return 0;
  }
  if (ok) *ok = true;
  // Negating while still unsigned avoids signed overflow for a magnitude of 2^63.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

uint64_t ParseU64(std::string_view text, bool* ok) {
  size_t i = SkipBlanks(text);
  // A minus is not skipped, so ParseDigits meets it first, finds no digit and reports failure.
  if (i < text.size() && text[i] == '+') ++i;
  return ParseDigits<uint64_t>(text, i, ok);
}

}  // namespace platform::sql
