// The one JSON value type and its encoder and decoder.
//
// Clients and the console parse exactly this form, so the output keeps to
// these rules: map keys sorted, record fields in declaration order, numbers
// keeping their kind (an integer is never written as a float), "<", ">", "&",
// U+2028 and U+2029 escaped, invalid UTF-8 written as \ufffd, nil arrays as
// null and empty ones as [], bytes as Base64, times as RFC 3339.
// No handler builds JSON text by hand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_textfmt.h"

namespace comm {

struct AnyField;

class Any {
 public:
  enum class Kind : uint8_t {
    Null, Bool, String, Bytes,
    Int, I8, I16, I32, I64,
    Uint, U8, U16, U32, U64,
    F32, F64,
    Array, Map, Record, Time,
  };

  Any() = default;
  Any(std::nullptr_t);  // NOLINT: implicit by design, as are the ones below
  Any(bool b);
  Any(signed char v);
  Any(short v);
  Any(int v);  // the plain integer kind
  Any(long v);
  Any(long long v);
  Any(unsigned char v);
  Any(unsigned short v);
  Any(unsigned int v);
  Any(unsigned long v);
  Any(unsigned long long v);
  Any(float v);
  Any(double v);
  Any(const char* s);
  Any(std::string s);
  Any(std::string_view s);
  Any(char* s);
  Any(const Any& other);
  Any(Any&& other) noexcept;
  Any& operator=(const Any& other);
  Any& operator=(Any&& other) noexcept;
  ~Any() = default;
  Any(char) = delete;                          // a char is neither text nor a number here
  template <class T>
  Any(T*) = delete;                            // pointers would otherwise become bools

  // Kinds that no C++ type selects on its own.
  static Any Int(int64_t v);
  static Any I32(int32_t v);
  static Any I64(int64_t v);
  static Any Uint(uint64_t v);
  static Any Bytes(std::string_view bytes);
  static Any NilBytes();
  static Any Time(TimePoint t, bool utc = false);

  // Containers. An empty array is written [], a nil one null.
  static Any Array(std::initializer_list<Any> items = {});
  static Any NilArray();
  // Keys are kept sorted and unique; Set replaces.
  static Any Map(std::initializer_list<std::pair<std::string_view, Any>> entries = {});
  // Fields stay in the order they were added.
  static Any Record(std::initializer_list<std::pair<std::string_view, Any>> fields = {});

  // Map: insert or replace. Record: replace the field of that name, else append.
  Any& Set(std::string_view key, Any v);
  // Record: append a field, skipped on output when omitEmpty and the value is
  // empty (false, 0, "", null, an empty array or map). Map: as Set.
  Any& Add(std::string_view key, Any v, bool omitEmpty = false);
  // Array: append (a nil array becomes a non-nil one).
  Any& push_back(Any v);
  // Map or Record: removes the key; false when absent.
  bool Erase(std::string_view key);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsBytes() const { return kind_ == Kind::Bytes; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsMap() const { return kind_ == Kind::Map; }
  bool IsRecord() const { return kind_ == Kind::Record; }
  bool IsObject() const { return kind_ == Kind::Map || kind_ == Kind::Record; }
  bool IsTime() const { return kind_ == Kind::Time; }
  bool IsSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::I64; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::U64; }
  bool IsFloat() const { return kind_ == Kind::F32 || kind_ == Kind::F64; }
  bool IsNumber() const { return kind_ >= Kind::Int && kind_ <= Kind::F64; }
  // Nil arrays and nil bytes.
  bool IsNil() const { return kind_ == Kind::Null || ((kind_ == Kind::Array || kind_ == Kind::Bytes) && nil_); }
  bool IsEmptyValue() const;

  // Plain reads; each gives the zero value for another kind.
  bool AsBool() const { return kind_ == Kind::Bool && v_.b; }
  const std::string& AsString() const;  // String and Bytes
  int64_t AsInt() const { return IsSigned() ? v_.i : 0; }
  uint64_t AsUint() const { return IsUnsigned() ? v_.u : 0; }
  double AsDouble() const { return IsFloat() ? v_.f : 0; }
  TimePoint AsTime() const { return kind_ == Kind::Time ? TimePoint(TimePoint::duration(v_.i)) : kZeroTime; }
  bool TimeIsUtc() const { return kind_ == Kind::Time && nil_; }

  // Map or Record member; nullptr when absent or when this is no object.
  const Any* Find(std::string_view key) const;
  Any* Find(std::string_view key);

  // Array items; Map entries (sorted) or Record fields (in order).
  const std::vector<Any>& Items() const {
    Expand();
    return items_;
  }
  std::vector<Any>& Items() {
    Expand();
    return items_;
  }
  const std::vector<AnyField>& Fields() const {
    Expand();
    return fields_;
  }
  // Items of an array, entries of a map or record, else 0.
  size_t size() const;
  const Any& operator[](size_t i) const { return Items()[i]; }

  friend bool operator==(const Any& a, const Any& b);

 private:
  friend struct AnyBuilder;
  static Any OfKind(Kind k, bool nil = false);
  static Any Signed(Kind k, int64_t v);
  static Any Unsigned(Kind k, uint64_t v);
  size_t LowerBound(std::string_view key) const;

  // A decoded array or object keeps its JSON text until something reads
  // its members: one request body then costs about its own size, whatever
  // it holds, and only the members a route reads become values. The
  // outermost value expands one level (its members stay text); a member
  // expands whole at its first read, so a deep value is parsed once, not
  // once per level. The text was checked whole when it was decoded.
  // Expanding is safe from several threads that read the same value.
  enum Lazy : uint8_t { kExpanded = 0, kText = 1, kExactIntegers = 2, kWhole = 4 };
  static Any FromText(Kind k, std::string_view text, uint8_t lazy);
  void Expand() const {
    if (lazy_.load(std::memory_order_acquire) != kExpanded) ExpandText();
  }
  void ExpandText() const;

  Kind kind_ = Kind::Null;
  bool nil_ = false;  // Array/Bytes: nil; Time: UTC
  mutable std::atomic<uint8_t> lazy_{kExpanded};  // Array/Map: s_ holds the JSON text
  union {
    bool b;
    int64_t i;  // signed kinds; Time in nanoseconds since the epoch
    uint64_t u;
    double f;
  } v_{};
  mutable std::string s_;
  mutable std::vector<Any> items_;
  mutable std::vector<AnyField> fields_;
};

struct AnyField {
  std::string key;
  Any value;
  bool omitEmpty = false;
  friend bool operator==(const AnyField& a, const AnyField& b) {
    return a.key == b.key && a.value == b.value && a.omitEmpty == b.omitEmpty;
  }
};

// Defined here, where AnyField is complete (the members need its destructor).
inline Any::Any(Any&& o) noexcept
    : kind_(o.kind_),
      nil_(o.nil_),
      lazy_(o.lazy_.load(std::memory_order_relaxed)),
      v_(o.v_),
      s_(std::move(o.s_)),
      items_(std::move(o.items_)),
      fields_(std::move(o.fields_)) {
  o.lazy_.store(kExpanded, std::memory_order_relaxed);
}
inline Any& Any::operator=(Any&& o) noexcept {
  if (this != &o) {
    kind_ = o.kind_;
    nil_ = o.nil_;
    lazy_.store(o.lazy_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    v_ = o.v_;
    s_ = std::move(o.s_);
    items_ = std::move(o.items_);
    fields_ = std::move(o.fields_);
    o.lazy_.store(kExpanded, std::memory_order_relaxed);
  }
  return *this;
}
inline Any& Any::operator=(const Any& o) {
  if (this != &o) *this = Any(o);
  return *this;
}
inline Any Any::Int(int64_t v) { return Signed(Kind::Int, v); }
inline Any Any::I32(int32_t v) { return Signed(Kind::I32, v); }
inline Any Any::I64(int64_t v) { return Signed(Kind::I64, v); }
inline Any Any::Uint(uint64_t v) { return Unsigned(Kind::Uint, v); }
inline Any::Any(std::nullptr_t) {}
inline Any::Any(bool b) : kind_(Kind::Bool) { v_.b = b; }
inline Any::Any(signed char v) : kind_(Kind::I8) { v_.i = v; }
inline Any::Any(short v) : kind_(Kind::I16) { v_.i = v; }
inline Any::Any(int v) : kind_(Kind::Int) { v_.i = v; }
inline Any::Any(long v) : kind_(Kind::I64) { v_.i = v; }
inline Any::Any(long long v) : kind_(Kind::I64) { v_.i = v; }
inline Any::Any(unsigned char v) : kind_(Kind::U8) { v_.u = v; }
inline Any::Any(unsigned short v) : kind_(Kind::U16) { v_.u = v; }
inline Any::Any(unsigned int v) : kind_(Kind::U32) { v_.u = v; }
inline Any::Any(unsigned long v) : kind_(Kind::U64) { v_.u = v; }
inline Any::Any(unsigned long long v) : kind_(Kind::U64) { v_.u = v; }
inline Any::Any(float v) : kind_(Kind::F32) { v_.f = v; }
inline Any::Any(double v) : kind_(Kind::F64) { v_.f = v; }
inline Any::Any(const char* s) : kind_(Kind::String), s_(s) {}
inline Any::Any(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
inline Any::Any(std::string_view s) : kind_(Kind::String), s_(s) {}
inline Any::Any(char* s) : kind_(Kind::String), s_(s) {}

namespace json {

// Compact JSON without a newline. Fails ("json: unsupported value: NaN") for
// NaN and infinite floats.
Result<std::string> Encode(const Any& v);
// Encode plus one "\n".
Result<std::string> EncodeLine(const Any& v);
// Two-space indented form ("key": value), no trailing newline.
Result<std::string> EncodeIndent(const Any& v, std::string_view indent = "  ");
// Appends to out; on failure out holds a partial text.
Error EncodeTo(std::string& out, const Any& v);

struct DecodeOptions {
  // Integers written without a fraction or exponent keep their exact value:
  // Int when they fit 64 signed bits, else U64. Other numbers stay F64.
  bool exactIntegers = false;
};

// One JSON value, whole text. Numbers become F64 (1e400 is an error) unless
// the options keep integers exact; the last of duplicate keys wins; invalid
// UTF-8 and lone surrogate escapes become U+FFFD; nesting up to 10000; no
// comments, no trailing commas.
Result<Any> Decode(std::string_view text, DecodeOptions options = {});

// Appends s as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

// True when s is well-formed UTF-8 (no overlong forms, no surrogates): the
// text the encoder writes without replacing anything.
bool ValidUTF8(std::string_view s);

}  // namespace json

// What JsonResponse writes to; the HTTP layer adapts its response to it.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteStatus(int status) = 0;
  virtual void Write(std::string_view body) = 0;
};

// Content-Type "application/json", the status, then the value as one line.
// When the value cannot be encoded the status still goes out and the body
// stays empty.
void JsonResponse(ResponseSink& w, int status, const Any& v);

}  // namespace comm
