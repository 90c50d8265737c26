/*
 * Turns text into integers and booleans without exceptions, reporting bad syntax and overflow as
 * separate flags. ParseUint does the digit work; ParseInt strips one sign, hands over the rest and
 * then applies the signed limits, and Atoi narrows that to an optional. Nothing is shared between
 * calls.
 */
#include "server/comm/strconv.h"

#include <limits>

namespace comm {

namespace {

// Sets the ASCII case bit (0x20), which leaves lower-case letters as they are. Other bytes change
// too, so use it only in comparisons with letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores are digit separators only: each must sit between digits, or
// right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Catches a leading underscore and a doubled one: in "1__0" the second finds saw at '_'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

UintParse ParseUint(std::string_view s, int base, int bits) {
  UintParse r;
  if (s.empty()) return r;
  // Keeps the prefix, because UnderscoreOK needs it to accept "0x_1F".
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone "0" also lands here; the loop then sees no digits and the result is a valid 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return r;
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) return r;

  const uint64_t maxVal = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base exceeds 64 bits; for base 10 it is 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return r;
    }
    if (d >= base) return r;
    if (n >= cutoff) return {maxVal, false, true};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches the addition wrapping, the second a narrower limit, such as 256 for 8
    // bits.
    if (n1 < n || n1 > maxVal) return {maxVal, false, true};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return r;
  return {n, true, false};
}

IntParse ParseInt(std::string_view s, int base, int bits) {
  IntParse r;
  if (s.empty()) return r;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) return r;
  UintParse u = ParseUint(s, base, bits);
  // A range failure goes on, so that its clamped value meets the signed limit below: "300" in 8
  // bits arrives as 255 and leaves as 127.
  if (!u.ok && !u.range) return r;
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && u.value >= cutoff) return {static_cast<int64_t>(cutoff - 1), false, true};
  if (neg && u.value > cutoff) return {-static_cast<int64_t>(cutoff - 1) - 1, false, true};
  int64_t n = static_cast<int64_t>(u.value);  // cutoff itself wraps to the minimum, as wanted
  // Negating in unsigned arithmetic avoids signed overflow at the minimum: for 8 bits, "-128"
  // gives 0 - 128, which converts to -128.
  if (neg) n = static_cast<int64_t>(0 - u.value);
  return {n, true, false};
}

std::optional<int64_t> Atoi(std::string_view s) {
  IntParse p = ParseInt(s, 10, 64);
  if (!p.ok) return std::nullopt;
  return p.value;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace comm
