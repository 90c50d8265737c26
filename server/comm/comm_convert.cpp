/*
 * Turns dynamically typed Any values into plain strings, integers and booleans. The Get functions
 * look up a key in m first; a missing key, an unhandled kind or unreadable text ends in the empty
 * string, 0 or false, so callers cannot tell these from a real zero. ToUint32 alone returns a flag
 * beside its number. Each function has its own list of accepted kinds, so a value one converts may
 * be zero in another.
 */
#include "server/comm/comm_convert.h"

#include <charconv>
#include <limits>

namespace comm {

namespace {

using K = Any::Kind;

bool IsIntOrI64(const Any& v) { return v.kind() == K::Int || v.kind() == K::I64; }

template <class T>
std::string Decimal(T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has room and
  // its error code needs no check. It writes no terminator, hence the range constructor.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string GetStringValue(const Any& m, std::string_view key) {
  const Any* v = m.Find(key);
  if (!v) return {};
  if (v->IsString()) return v->AsString();
  if (IsIntOrI64(*v)) return Decimal(v->AsInt());
  if (v->kind() == K::F64) return FormatFloat(v->AsDouble(), 'f', -1, 64);
  return {};
}

int64_t GetIntValue(const Any& m, std::string_view key) {
  const Any* v = m.Find(key);
  if (!v) return 0;
  if (v->IsSigned()) return v->AsInt();
  if (v->IsUnsigned()) {
    const uint64_t u = v->AsUint();
    // Values above the int64 maximum give 0 instead of wrapping to a negative number.
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  if (v->kind() == K::F64) return F64ToI64(v->AsDouble());
  if (v->IsString()) return Atoi(v->AsString()).value_or(0);
  return 0;
}

uint32_t GetUint32Value(const Any& m, std::string_view key) {
  const Any* v = m.Find(key);
  if (!v) return 0;
  // Keeps the low 32 bits: -1 becomes 4294967295 and 4294967296 becomes 0.
  if (IsIntOrI64(*v)) return static_cast<uint32_t>(v->AsInt());
  if (v->kind() == K::F64) return F64ToU32(v->AsDouble());
  if (v->IsString()) {
    UintParse p = ParseUint(v->AsString(), 10, 32);
    return p.ok ? static_cast<uint32_t>(p.value) : 0;
  }
  return 0;
}

uint64_t GetUint64Value(const Any& m, std::string_view key) {
  const Any* v = m.Find(key);
  if (!v) return 0;
  if (IsIntOrI64(*v)) return static_cast<uint64_t>(v->AsInt());
  if (v->kind() == K::U64) return v->AsUint();
  if (v->kind() == K::F64) return F64ToU64(v->AsDouble());
  if (v->IsString()) {
    UintParse p = ParseUint(v->AsString(), 10, 64);
    return p.ok ? p.value : 0;
  }
  return 0;
}

bool GetBoolValue(const Any& m, std::string_view key) {
  const Any* v = m.Find(key);
  if (!v) return false;
  switch (v->kind()) {
    case K::Bool:
      return v->AsBool();
    case K::Int:
      return v->AsInt() != 0;
    case K::F64:
      return v->AsDouble() != 0;
    case K::String:
      // Exact text only: "yes" is false here though ToBool takes it.
      return v->AsString() == "true" || v->AsString() == "1";
    default:
      return false;
  }
}

std::string IntToString(int64_t v) { return Decimal(v); }
std::string Uint32ToString(uint32_t v) { return Decimal(v); }
int64_t StringToInt(std::string_view s) { return Atoi(s).value_or(0); }
std::string BoolToString(bool b) { return b ? "1" : "0"; }
int8_t BoolToInt8(bool b) { return b ? 1 : 0; }

// The flag says the kind was convertible, not that the value fitted: an Int of -1 gives 4294967295
// and true. Strings are not parsed.
Uint32Conv ToUint32(const Any& v) {
  switch (v.kind()) {
    case K::U32:
      return {static_cast<uint32_t>(v.AsUint()), true};
    case K::Int:
    case K::I64:
      return {static_cast<uint32_t>(v.AsInt()), true};
    case K::F64:
      return {F64ToU32(v.AsDouble()), true};
    default:
      return {};
  }
}

bool ToBool(const Any& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsSigned()) return v.AsInt() != 0;
  if (v.IsUnsigned()) return v.AsUint() != 0;
  if (v.IsFloat()) return v.AsDouble() != 0;  // NaN != 0
  if (v.IsString()) {
    const std::string& s = v.AsString();
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

}  // namespace comm
