// Lenient reads of decoded JSON bodies and the small number/text conversions
// of the client services.
//
// A getter never fails: a missing key, a null, a value of another kind or a
// text that does not parse gives the zero value, and the handler decides what
// zero means. Each getter accepts only the number kinds listed beside it
// (a U32 in a server-built map reads as 0 through GetIntValue). Bodies
// decoded by the lenient policy hold F64 numbers; the client policy keeps
// integers exact (Int, or U64 above the signed range) and other numbers F64
// (comm_decode.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/comm/comm_json.h"

namespace comm {

// String as is; Int and I64 in decimal; F64 in shortest plain decimal.
std::string GetStringValue(const Any& m, std::string_view key);
// Every integer kind whose value fits 64 signed bits (an unsigned one above
// that reads 0); F64 truncated toward zero; text as a signed decimal.
int64_t GetIntValue(const Any& m, std::string_view key);
// Int and I64 (low 32 bits); F64 truncated, low 32 bits; text as an unsigned
// decimal of at most 32 bits.
uint32_t GetUint32Value(const Any& m, std::string_view key);
// Int, I64 and U64; F64 converted as an unsigned number; text as an unsigned
// decimal of at most 64 bits.
uint64_t GetUint64Value(const Any& m, std::string_view key);
// Bool; Int (no other integer kind) and F64 when not zero; text "true" or "1".
bool GetBoolValue(const Any& m, std::string_view key);

std::string IntToString(int64_t v);
std::string Uint32ToString(uint32_t v);
// Signed decimal; 0 when the text is not a number.
int64_t StringToInt(std::string_view s);
// "1" / "0".
std::string BoolToString(bool b);
int8_t BoolToInt8(bool b);

struct Uint32Conv {
  uint32_t value = 0;
  bool ok = false;
};
// U32 unchanged; Int and I64 as their low 32 bits; F64 truncated, low 32
// bits. Anything else (text included) is not ok.
Uint32Conv ToUint32(const Any& v);

// Lenient truth of any value: integers and floats when not zero (NaN counts
// as not zero), texts "true", "1" and "yes" exactly, booleans as they are.
bool ToBool(const Any& v);

}  // namespace comm
