/*
 * Pins, row by row, what the conversions give for each kind of value and at the edges of the
 * integer ranges. CheckGetters reads one key through all five getters, so a row shows side by side
 * where they disagree about the same value. One table runs on a decoded body, whose numbers are
 * F64, and another on a map built from C++ integer kinds. ToUint32, ToBool and the text
 * conversions have tables of their own.
 */
#include "server/comm/comm_convert.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace comm {
namespace {

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// The bits of kMin64 read as unsigned. A float out of range, such as 1e21, gives kMin64 through
// GetIntValue and this through GetUint64Value.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The text is held as a bare pointer, so it must not be null and must outlive the check.
struct GetterRow {
  const char* key;
  const char* str;
  int64_t i;
  uint32_t u32;
  uint64_t u64;
  bool b;
};

// Uses EXPECT rather than ASSERT, so one wrong getter does not hide the rows after it.
void CheckGetters(const Any& m, const std::vector<GetterRow>& rows) {
  for (const auto& r : rows) {
    EXPECT_EQ(GetStringValue(m, r.key), r.str) << r.key;
    EXPECT_EQ(GetIntValue(m, r.key), r.i) << r.key;
    EXPECT_EQ(GetUint32Value(m, r.key), r.u32) << r.key;
    EXPECT_EQ(GetUint64Value(m, r.key), r.u64) << r.key;
    EXPECT_EQ(GetBoolValue(m, r.key), r.b) << r.key;
  }
}

// What a client body gives: every number arrives as a 64-bit float.
TEST(Convert, GettersOnDecodedBody) {
  auto body = json::Decode(R"({
    "s42": "42", "f427": 42.7, "t": true, "neg": -2.9, "m1": -1.0, "big": 4294967296,
    "sbig": "4294967296", "sm1": "-1", "su64": "18446744073709551615", "f15": 1.5, "nul": null,
    "yes": "yes", "one": "1", "zero": 0.0, "sp": " 3", "frac": "1.5", "plus": "+3", "e21": 1e21,
    "f123": 1.23456789e8, "e300": 1e300, "obj": {}, "arr": [1]
  })");
  ASSERT_TRUE(body.has_value());
  // F64 texts are plain decimals without an exponent, so 1e300 is a 1 and 300 zeros. A named
  // string keeps the pointer in its row valid.
  const std::string e300 = "1" + std::string(300, '0');
  // -2.9 truncates to -2, which is 2^32 - 2 in 32 bits and 2^64 - 2 in 64. The number 2^32 has low
  // 32 bits of 0, while the text "4294967296" reads 0 because it does not parse as 32 bits.
  CheckGetters(*body, {
      // key, string, int, u32, u64, bool
      {"s42", "42", 42, 42, 42, false},
      {"f427", "42.7", 42, 42, 42, true},
      {"t", "", 0, 0, 0, true},
      {"neg", "-2.9", -2, 4294967294u, kMaxU64 - 1, true},
      {"m1", "-1", -1, 4294967295u, kMaxU64, true},
      {"big", "4294967296", 4294967296, 0, 4294967296, true},
      {"sbig", "4294967296", 4294967296, 0, 4294967296, false},
      {"sm1", "-1", -1, 0, 0, false},
      {"su64", "18446744073709551615", 0, 0, kMaxU64, false},
      {"f15", "1.5", 1, 1, 1, true},
      {"nul", "", 0, 0, 0, false},
      {"yes", "yes", 0, 0, 0, false},
      {"one", "1", 1, 1, 1, true},
      {"zero", "0", 0, 0, 0, false},
      {"sp", " 3", 0, 0, 0, false},
      {"frac", "1.5", 0, 0, 0, false},
      {"plus", "+3", 3, 0, 0, false},
      {"e21", "1000000000000000000000", kMin64, 0, kTwo63, true},
      {"f123", "123456789", 123456789, 123456789, 123456789, true},
      {"e300", e300.c_str(), kMin64, 0, kTwo63, true},
      {"obj", "", 0, 0, 0, false},
      {"arr", "", 0, 0, 0, false},
      {"missing", "", 0, 0, 0, false},
  });
  // no map at all
  CheckGetters(Any(), {{"s42", "", 0, 0, 0, false}});
  // Keys are looked up in maps only, so "0" does not reach the first element.
  CheckGetters(Any::Array({1}), {{"0", "", 0, 0, 0, false}});
}

// Maps the server builds itself keep integer kinds; GetIntValue reads every
// one of them within its range, the other getters only some.
TEST(Convert, GettersOnServerKinds) {
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  Any m = Any::Map({
      {"int", 5},
      {"i64", int64_t{-7}},
      {"i64big", int64_t{1} << 40},
      {"i8", static_cast<signed char>(-8)},
      {"i16", static_cast<short>(-300)},
      {"i32", Any::I32(9)},
      {"uint", Any::Uint(11)},
      {"u8", static_cast<unsigned char>(200)},
      {"u16", static_cast<unsigned short>(60000)},
      {"u32", 7u},
      {"u32max", 4294967295u},
      {"u64small", uint64_t{5}},
      {"u64at", static_cast<uint64_t>(kMax64)},
      {"u64over", static_cast<uint64_t>(kMax64) + 1},
      {"u64", kMaxU64},
      {"f32", 1.5f},
      {"nan", std::nan("")},
  });
  // For -7 the unsigned results are 2^32 - 7 = 4294967289 and 2^64 - 7 = kMaxU64 - 6. The rows
  // u64at and u64over sit on the two sides of the signed limit: 2^63 - 1 still reads through
  // GetIntValue, 2^63 gives 0.
  CheckGetters(m, {
      {"int", "5", 5, 5, 5, true},
      {"i64", "-7", -7, 4294967289u, kMaxU64 - 6, false},  // GetBoolValue takes the plain integer only
      {"i64big", "1099511627776", int64_t{1} << 40, 0, uint64_t{1} << 40, false},
      {"i8", "", -8, 0, 0, false},
      {"i16", "", -300, 0, 0, false},
      {"i32", "", 9, 0, 0, false},
      {"uint", "", 11, 0, 0, false},
      {"u8", "", 200, 0, 0, false},
      {"u16", "", 60000, 0, 0, false},
      {"u32", "", 7, 0, 0, false},
      {"u32max", "", 4294967295, 0, 0, false},
      {"u64small", "", 5, 0, 5, false},
      {"u64at", "", kMax64, 0, static_cast<uint64_t>(kMax64), false},
      {"u64over", "", 0, 0, static_cast<uint64_t>(kMax64) + 1, false},
      {"u64", "", 0, 0, kMaxU64, false},
      {"f32", "", 0, 0, 0, false},
      {"nan", "NaN", kMin64, 0, kTwo63, true},
  });
}

// The ok flag tells a converted zero from a refusal: 4294967296.0 wraps to 0 and is ok, "5" gives
// 0 and is not.
TEST(Convert, ToUint32) {
  const std::tuple<Any, uint32_t, bool> rows[] = {
      {Any(7u), 7, true},
      {Any(-1), 4294967295u, true},
      {Any(int64_t{4294967297}), 1, true},
      {Any(-1.0), 4294967295u, true},
      {Any(4294967296.0), 0, true},
      {Any(2.9), 2, true},
      {Any("5"), 0, false},
      {Any(uint64_t{5}), 0, false},
      {Any::I32(5), 0, false},
      {Any(1.5f), 0, false},
      {Any(), 0, false},
  };
  for (const auto& [v, want, ok] : rows) {
    Uint32Conv c = ToUint32(v);
    EXPECT_EQ(c.value, want) << json::Encode(v).value_or("?");
    EXPECT_EQ(c.ok, ok) << json::Encode(v).value_or("?");
  }
}

// Wider than GetBoolValue: "yes" and every integer kind tried here count. Arrays and maps are
// false even when they hold something.
TEST(Convert, ToBool) {
  const std::pair<Any, bool> rows[] = {
      {Any(), false},
      {Any(true), true},
      {Any(false), false},
      {Any(0), false},
      {Any(-1), true},
      {Any(int64_t{-1}), true},
      {Any(static_cast<int8_t>(-1)), true},
      {Any(static_cast<uint8_t>(1)), true},
      {Any(uint64_t{0}), false},
      {Any(0.0), false},
      {Any(-0.0), false},
      {Any(0.5f), true},
      {Any(std::nan("")), true},
      {Any("true"), true},
      {Any("1"), true},
      {Any("yes"), true},
      {Any("True"), false},
      {Any("TRUE"), false},
      {Any("on"), false},
      {Any("y"), false},
      {Any(""), false},
      {Any::Array({1}), false},
      {Any::Map({{"a", 1}}), false},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(ToBool(v), want) << json::Encode(v).value_or("NaN");
}

// A text one above the signed range gives 0, not the nearest limit, and a leading space is not
// skipped.
TEST(Convert, NumberTexts) {
  const std::pair<const char*, int64_t> rows[] = {
      {"42", 42}, {"-42", -42}, {"+3", 3}, {"x", 0}, {" 3", 0}, {"1.5", 0}, {"9223372036854775808", 0}, {"", 0},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(StringToInt(in), want) << in;
  // The lowest value has no positive counterpart in 64 bits, so a conversion that negates first
  // would break here.
  EXPECT_EQ(IntToString(kMin64), "-9223372036854775808");
  EXPECT_EQ(Uint32ToString(4294967295u), "4294967295");
}

}  // namespace
}  // namespace comm
