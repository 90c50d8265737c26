// Integers and booleans read from text: request fields, stored lists,
// configuration values (which may carry a 0x/0o/0b prefix). Every integer
// parsed from outside input goes through here; ad-hoc std::stoi, strtol or
// from_chars loops are bugs.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace comm {

// ok: the text was a well-formed number. range: it was well-formed but did not
// fit; value is then clamped to the type's limit (some callers use it).
struct IntParse {
  int64_t value = 0;
  bool ok = false;
  bool range = false;
};
struct UintParse {
  uint64_t value = 0;
  bool ok = false;
  bool range = false;
};

// base 2..36, or 0 for "guess from the prefix" (0x, 0o, 0b, leading 0 = octal,
// "_" allowed between digits). bits 1..64, 0 means 64. A sign ("+" or "-") is
// accepted only by ParseInt. No blanks anywhere.
IntParse ParseInt(std::string_view s, int base = 10, int bits = 64);
UintParse ParseUint(std::string_view s, int base = 10, int bits = 64);

// Decimal, optional sign, 64-bit; nullopt on any fault (including overflow).
std::optional<int64_t> Atoi(std::string_view s);

// "1","t","T","TRUE","true","True" and "0","f","F","FALSE","false","False".
std::optional<bool> ParseBool(std::string_view s);

// A whole decimal number that fits T: for a signed T an optional "+" or "-"
// and digits, for an unsigned T digits only; nullopt for anything else
// (blanks, an empty text, a value out of range).
template <std::integral T>
std::optional<T> ParseDecimal(std::string_view s) {
  constexpr int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
  if constexpr (std::is_signed_v<T>) {
    IntParse p = ParseInt(s, 10, bits);
    if (!p.ok) return std::nullopt;
    return static_cast<T>(p.value);
  } else {
    UintParse p = ParseUint(s, 10, bits);
    if (!p.ok) return std::nullopt;
    return static_cast<T>(p.value);
  }
}

}  // namespace comm
