/*
 * Pins down the number and boolean parsers with tables of input and expected result. The integer
 * rows check value, ok and range together, because callers may use the clamped value of a number
 * that did not fit. The later tests cover the optional-returning wrappers, where bad syntax and
 * overflow both become nullopt.
 */
#include "server/comm/strconv.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace comm {
namespace {

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// One call and its full outcome. A syntax error expects value 0 with both flags false; an overflow
// expects the nearest limit with only range set.
struct IntRow {
  const char* in;
  int base;
  int bits;
  int64_t value;
  bool ok;
  bool range;
};

TEST(TextFmt, ParseInt) {
  // The limits are tested in pairs, the last value that fits and the first that does not: in 8
  // bits "127" passes and "128" clamps to 127, while "-128" passes and "-129" clamps to -128. With
  // base 0, "010" is octal 8, but "08" fails because 8 is no octal digit. "0x" without digits is
  // too short for a prefix, so it is read as octal and stops at the x.
  const IntRow rows[] = {
      {"123", 10, 64, 123, true, false},
      {"+3", 10, 64, 3, true, false},
      {"-0", 10, 64, 0, true, false},
      {"-9223372036854775808", 10, 64, kMin64, true, false},
      {"9223372036854775808", 10, 64, kMax64, false, true},
      {"-9223372036854775809", 10, 64, kMin64, false, true},
      {"99999999999999999999999", 10, 64, kMax64, false, true},
      {"127", 10, 8, 127, true, false},
      {"128", 10, 8, 127, false, true},
      {"-128", 10, 8, -128, true, false},
      {"-129", 10, 8, -128, false, true},
      {"2147483648", 10, 32, 2147483647, false, true},
      // decimal texts are digits only
      {"", 10, 64, 0, false, false},
      {"+", 10, 64, 0, false, false},
      {"-", 10, 64, 0, false, false},
      {" 3", 10, 64, 0, false, false},
      {"3 ", 10, 64, 0, false, false},
      {"1_000", 10, 64, 0, false, false},
      {"1.5", 10, 64, 0, false, false},
      {"0x10", 10, 64, 0, false, false},
      {"--1", 10, 64, 0, false, false},
      {"+-1", 10, 64, 0, false, false},
      // base 0 guesses from the prefix
      {"010", 0, 64, 8, true, false},
      {"08", 0, 64, 0, false, false},
      {"0", 0, 64, 0, true, false},
      {"0x1F", 0, 64, 31, true, false},
      {"0X1f", 0, 64, 31, true, false},
      {"0o17", 0, 64, 15, true, false},
      {"0b101", 0, 64, 5, true, false},
      {"-0x10", 0, 64, -16, true, false},
      {"1_000", 0, 64, 1000, true, false},
      {"-1_0", 0, 64, -10, true, false},
      {"0x_1F", 0, 64, 31, true, false},
      {"0_7", 0, 64, 7, true, false},
      {"_1", 0, 64, 0, false, false},
      {"1__0", 0, 64, 0, false, false},
      {"1_", 0, 64, 0, false, false},
      {"0x", 0, 64, 0, false, false},
      {"0b2", 0, 64, 0, false, false},
      {"ff", 16, 64, 255, true, false},
      {"z", 36, 64, 35, true, false},
      {"1", 1, 64, 0, false, false},
  };
  for (const auto& r : rows) {
    IntParse p = ParseInt(r.in, r.base, r.bits);
    // The message repeats the input, as a bare mismatch would not tell which row failed.
    EXPECT_EQ(p.value, r.value) << '"' << r.in << "\" base " << r.base << " bits " << r.bits;
    EXPECT_EQ(p.ok, r.ok) << '"' << r.in << "\" base " << r.base;
    EXPECT_EQ(p.range, r.range) << '"' << r.in << "\" base " << r.base;
  }
}

// Separate from IntRow because the expected value can exceed the signed 64-bit range.
struct UintRow {
  const char* in;
  int base;
  int bits;
  uint64_t value;
  bool ok;
  bool range;
};

TEST(TextFmt, ParseUint) {
  // Signs are refused here, even "+5", since only ParseInt strips them. In "0x1_0000_0000" the
  // last zero brings the value to 2 to the power 32, one above the 32-bit limit, so it clamps to
  // 4294967295.
  const UintRow rows[] = {
      {"18446744073709551615", 10, 64, kMaxU64, true, false},
      {"18446744073709551616", 10, 64, kMaxU64, false, true},
      {"4294967295", 10, 32, 4294967295u, true, false},
      {"4294967296", 10, 32, 4294967295u, false, true},
      {"007", 10, 32, 7, true, false},
      {"+5", 10, 64, 0, false, false},
      {"-1", 10, 64, 0, false, false},
      {"", 10, 64, 0, false, false},
      // overflow is reported as soon as it happens, even before a bad byte
      {"99999999999999999999x", 10, 64, kMaxU64, false, true},
      {"0xFFFFFFFFFFFFFFFF", 0, 64, kMaxU64, true, false},
      {"0x1_0000_0000", 0, 32, 4294967295u, false, true},
      {"-0x1", 0, 64, 0, false, false},
  };
  for (const auto& r : rows) {
    UintParse p = ParseUint(r.in, r.base, r.bits);
    EXPECT_EQ(p.value, r.value) << '"' << r.in << '"';
    EXPECT_EQ(p.ok, r.ok) << '"' << r.in << '"';
    EXPECT_EQ(p.range, r.range) << '"' << r.in << '"';
  }
}

TEST(TextFmt, AtoiAndParseBool) {
  // The value one above the signed maximum yields nullopt, not the clamped number that ParseInt
  // would give.
  const std::pair<const char*, std::optional<int64_t>> atoi[] = {
      {"+3", 3},          {"-42", -42},          {"0", 0},
      {" 3", std::nullopt}, {"3x", std::nullopt}, {"9223372036854775808", std::nullopt},
      {"", std::nullopt},   {"1e3", std::nullopt},
  };
  for (const auto& [in, want] : atoi) EXPECT_EQ(Atoi(in), want) << '"' << in << '"';

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Only the listed spellings count, so mixed case such as "tRUE" and a leading blank are refused.
  for (const char* bad : {"", "yes", "tRUE", "on", " true", "2"}) EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

TEST(StrConv, ParseDecimal) {
  // The width comes from the template type, so each of these sits on or within the limit of its
  // own type.
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(ParseDecimal<int>("+7"), 7);
  EXPECT_EQ(ParseDecimal<int>("-2147483648"), std::numeric_limits<int>::min());
  EXPECT_EQ(ParseDecimal<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseDecimal<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseDecimal<uint16_t>("65535"), 65535);
  // refused: out of range, signs on unsigned kinds, blanks, other bases, empty
  for (const char* bad : {"4294967296", "+1", "-1", " 1", "1 ", "0x10", "1_0", ""}) {
    // "4294967296" is one too many for 32 bits; "0x10" and "1_0" fail because the base is fixed at
    // 10, where prefixes and underscores have no meaning.
    EXPECT_EQ(ParseDecimal<uint32_t>(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"2147483648", "+-1", "--1", "", "1.0"}) EXPECT_EQ(ParseDecimal<int>(bad), std::nullopt) << bad;
  // One above the 16-bit maximum must be refused, not cut down to 0 by the cast.
  EXPECT_EQ(ParseDecimal<uint16_t>("65536"), std::nullopt);
}

}  // namespace
}  // namespace comm
