// Values bound to statements and the date-time type of the database layer.
//
// Every value reaches the engine as a bound parameter; nothing here is ever
// pasted into statement text.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::sql {

// One instant with nanoseconds. Written in the engine's canonical text in
// server local time, or in UTC when `utc` is set (a few columns are UTC by
// contract).
struct DateTime {
  int64_t sec = 0;   // Unix seconds
  int32_t nsec = 0;  // 0..999'999'999
  bool utc = false;

  static DateTime Now();
  static DateTime FromUnix(int64_t seconds) { return DateTime{seconds, 0, false}; }
  // Unix seconds clamped to the years 0001..9999 (values that come from requests).
  static DateTime FromUnixClamped(int64_t seconds);
  DateTime Utc() const { return DateTime{sec, nsec, true}; }

  friend bool operator==(const DateTime& a, const DateTime& b) { return a.sec == b.sec && a.nsec == b.nsec; }
};

class Value {
 public:
  enum class Kind { Null, I64, U64, F64, Text, Time, List };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  template <std::integral T>
  Value(T v) {  // NOLINT
    if constexpr (std::same_as<T, bool>) {
      kind_ = Kind::I64;
      i_ = v ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::I64;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::U64;
      u_ = static_cast<uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v) : kind_(Kind::F64), f_(static_cast<double>(v)) {}  // NOLINT
  Value(std::string v) : kind_(Kind::Text), s_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : kind_(Kind::Text), s_(v) {}        // NOLINT
  Value(const char* v) : kind_(Kind::Text), s_(v) {}             // NOLINT
  Value(DateTime t) : kind_(Kind::Time), t_(t) {}                // NOLINT

  // A list parameter: `col IN ?` expands to one placeholder per item, all
  // of them in one statement.
  static Value List(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::List;
    v.list_ = std::move(items);
    return v;
  }
  template <class T>
  static Value ListOf(const std::vector<T>& items) {
    std::vector<Value> out;
    out.reserve(items.size());
    for (const auto& x : items) out.emplace_back(x);
    return List(std::move(out));
  }
  // The same where the caller knows that the statement may run once per run
  // of items (see sql.h): a plain read or write of the listed rows, whose
  // rows are concatenated and whose counts are summed. Never for a count, an
  // aggregate, an order or a page over all of them.
  static Value SplitList(std::vector<Value> items) {
    Value v = List(std::move(items));
    v.split_ = true;
    return v;
  }
  template <class T>
  static Value SplitListOf(const std::vector<T>& items) {
    Value v = ListOf(items);
    v.split_ = true;
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  int64_t AsI64() const { return i_; }
  uint64_t AsU64() const { return u_; }
  double AsF64() const { return f_; }
  const std::string& AsText() const { return s_; }
  const DateTime& AsTime() const { return t_; }
  const std::vector<Value>& AsList() const { return list_; }
  bool Splittable() const { return split_; }

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  DateTime t_;
  std::vector<Value> list_;
  bool split_ = false;
};

using Args = std::vector<Value>;

}  // namespace platform::sql
