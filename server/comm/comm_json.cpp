/*
 * Implements the JSON value type Any, its encoder and its decoder. Decode checks the whole text
 * through AnyBuilder but keeps an outermost array or object as text; ExpandText later builds its
 * first level, and containers inside it stay text until they are expanded in turn. Map members are
 * kept sorted by key for binary search, while Record fields keep insertion order. Threads that
 * share an unexpanded value are kept apart by ExpandLock and the lazy_ flag. Encoder walks a value
 * recursively and appends to one string, which JsonResponse sends as a reply.
 */
#include "server/comm/comm_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/crypto/crypto.h"

namespace comm {

// ---------------------------------------------------------------- value

namespace {

// Expanding a value that several threads read takes one of these locks,
// chosen by the value's address; values never expanded take none. Every bit
// of the address picks the lock: the same local value on the stacks of two
// worker threads differs only in high bits, and by the low bits alone every
// worker's request took the same lock.
std::mutex& ExpandLock(const void* p) {
  static std::array<std::mutex, 64> locks;
  // The shift by 58 leaves the top 6 bits of the product, 0 to 63, so the array size and the shift
  // must change together.
  static_assert(std::size(locks) == 64);
  return locks[(reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> 58];
}

}  // namespace

// Copies an unexpanded source as text with its flags, so that copying does not force a parse. The
// lock is needed because ExpandText, in another thread, may be emptying o.s_ at that moment.
Any::Any(const Any& o) : kind_(o.kind_), nil_(o.nil_), v_(o.v_) {
  if (o.lazy_.load(std::memory_order_acquire) != kExpanded) {
    std::lock_guard lock(ExpandLock(&o));
    // Checked again under the lock: another thread may have expanded o since the first test, and
    // then the built members are copied below.
    if (uint8_t lazy = o.lazy_.load(std::memory_order_relaxed); lazy != kExpanded) {
      s_ = o.s_;
      lazy_.store(lazy, std::memory_order_relaxed);
      return;
    }
  }
  s_ = o.s_;
  items_ = o.items_;
  fields_ = o.fields_;
}

// The text must already have passed the parser with the same options, since ExpandText throws
// Fault when it does not parse.
Any Any::FromText(Kind k, std::string_view text, uint8_t lazy) {
  Any a = OfKind(k);
  a.s_ = text;
  a.lazy_.store(lazy, std::memory_order_relaxed);
  return a;
}

Any Any::OfKind(Kind k, bool nil) {
  Any a;
  a.kind_ = k;
  a.nil_ = nil;
  return a;
}

Any Any::Signed(Kind k, int64_t v) {
  Any a = OfKind(k);
  a.v_.i = v;
  return a;
}

Any Any::Unsigned(Kind k, uint64_t v) {
  Any a = OfKind(k);
  a.v_.u = v;
  return a;
}

Any Any::Bytes(std::string_view bytes) {
  Any a = OfKind(Kind::Bytes);
  a.s_ = bytes;
  return a;
}

Any Any::NilBytes() { return OfKind(Kind::Bytes, true); }

Any Any::Time(TimePoint t, bool utc) {
  Any a = Signed(Kind::Time, std::chrono::duration_cast<TimePoint::duration>(t.time_since_epoch()).count());
  // For Kind::Time, nil_ holds the UTC flag instead of marking a nil value.
  a.nil_ = utc;
  return a;
}

Any Any::Array(std::initializer_list<Any> items) {
  Any a = OfKind(Kind::Array);
  a.items_.assign(items.begin(), items.end());
  return a;
}

Any Any::NilArray() { return OfKind(Kind::Array, true); }

Any Any::Map(std::initializer_list<std::pair<std::string_view, Any>> entries) {
  Any a = OfKind(Kind::Map);
  a.fields_.reserve(entries.size());
  // Set puts each entry in key order whatever the order of the list, and a repeated key keeps its
  // last value.
  for (const auto& [k, v] : entries) a.Set(k, v);
  return a;
}

Any Any::Record(std::initializer_list<std::pair<std::string_view, Any>> fields) {
  Any a = OfKind(Kind::Record);
  a.fields_.reserve(fields.size());
  // Add keeps the order of the list; a repeated key takes the last value but stays at its first
  // position.
  for (const auto& [k, v] : fields) a.Add(k, v);
  return a;
}

// Index of the first member whose key is not less than key, or fields_.size() when there is none.
// It is valid only for a Map, whose members are sorted: with keys "a" and "c", "b" gives 1, which
// is where Set inserts it.
size_t Any::LowerBound(std::string_view key) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const AnyField& f, std::string_view k) { return std::string_view(f.key) < k; });
  return static_cast<size_t>(it - fields_.begin());
}

Any& Any::Set(std::string_view key, Any v) {
  // Must come first: while the value is still text, fields_ is empty, and a later expansion would
  // overwrite whatever was added.
  Expand();
  if (kind_ == Kind::Map) {
    size_t i = LowerBound(key);
    if (i < fields_.size() && fields_[i].key == key) {
      fields_[i].value = std::move(v);
    } else {
      fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(i), AnyField{std::string(key), std::move(v)});
    }
  } else if (kind_ == Kind::Record) {
    // Only the value is replaced, so the field keeps its position and its omitEmpty setting.
    if (Any* f = Find(key)) {
      *f = std::move(v);
    } else {
      fields_.push_back(AnyField{std::string(key), std::move(v)});
    }
  } else {
    throw Fault("comm::Any::Set on a value that is not a map or record");
  }
  return *this;
}

Any& Any::Add(std::string_view key, Any v, bool omitEmpty) {
  // A Map has no use for omitEmpty here: Set drops it, and throws when the value is no object at
  // all.
  if (kind_ != Kind::Record) return Set(key, std::move(v));
  Expand();
  for (auto& f : fields_) {
    if (f.key == key) {
      f.value = std::move(v);
      f.omitEmpty = omitEmpty;
      return *this;
    }
  }
  fields_.push_back(AnyField{std::string(key), std::move(v), omitEmpty});
  return *this;
}

Any& Any::push_back(Any v) {
  if (kind_ != Kind::Array) throw Fault("comm::Any::push_back on a value that is not an array");
  Expand();
  // A nil array that receives an item is no longer nil; otherwise Encoder would write null and
  // lose the item.
  nil_ = false;
  items_.push_back(std::move(v));
  return *this;
}

bool Any::Erase(std::string_view key) {
  if (!IsObject()) return false;
  Expand();
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const AnyField& f) { return f.key == key; });
  if (it == fields_.end()) return false;
  // The remaining members keep their order, so a Map stays sorted.
  fields_.erase(it);
  return true;
}

// The pointer leads into fields_, so adding or erasing members of this value can invalidate it.
const Any* Any::Find(std::string_view key) const {
  Expand();
  if (kind_ == Kind::Map) {
    size_t i = LowerBound(key);
    return i < fields_.size() && fields_[i].key == key ? &fields_[i].value : nullptr;
  }
  if (kind_ == Kind::Record) {
    for (const auto& f : fields_) {
      if (f.key == key) return &f.value;
    }
  }
  return nullptr;
}

Any* Any::Find(std::string_view key) { return const_cast<Any*>(std::as_const(*this).Find(key)); }

const std::string& Any::AsString() const {
  static const std::string kEmpty;
  // An unexpanded array or object holds its raw JSON in s_; the kind test keeps that text from
  // being returned as a string.
  return kind_ == Kind::String || kind_ == Kind::Bytes ? s_ : kEmpty;
}

size_t Any::size() const {
  Expand();
  if (kind_ == Kind::Array) return items_.size();
  if (IsObject()) return fields_.size();
  return 0;
}

// Decides which omitEmpty fields Encoder leaves out. Zero numbers, false, null and empty strings,
// arrays and maps count as empty.
bool Any::IsEmptyValue() const {
  Expand();
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !v_.b;
    case Kind::String:
    case Kind::Bytes:
      return s_.empty();
    case Kind::Array:
      return items_.empty();
    case Kind::Map:
      return fields_.empty();
    case Kind::Record:
    case Kind::Time:
      return false;  // structs are never empty
    case Kind::F32:
    case Kind::F64:
      return v_.f == 0;
    default:
      return IsSigned() ? v_.i == 0 : v_.u == 0;
  }
}

bool operator==(const Any& a, const Any& b) {
  // Values of different kinds are never equal, even when both hold the number 1.
  if (a.kind_ != b.kind_) return false;
  // Both sides are compared as built members, not as text, so decoded {"a":1,"b":2} equals
  // {"b":2,"a":1}.
  a.Expand();
  b.Expand();
  switch (a.kind_) {
    case Any::Kind::Null:
      return true;
    case Any::Kind::Bool:
      return a.v_.b == b.v_.b;
    case Any::Kind::String:
      return a.s_ == b.s_;
    case Any::Kind::Bytes:
      return a.nil_ == b.nil_ && a.s_ == b.s_;
    case Any::Kind::Array:
      // A nil array differs from an empty one, just as they encode differently, as null and [].
      return a.nil_ == b.nil_ && a.items_ == b.items_;
    case Any::Kind::Map:
    case Any::Kind::Record:
      return a.fields_ == b.fields_;
    case Any::Kind::Time:
      // Includes the UTC flag, so the same instant with and without it compares unequal.
      return a.nil_ == b.nil_ && a.v_.i == b.v_.i;
    case Any::Kind::F32:
    case Any::Kind::F64:
      return a.v_.f == b.v_.f;
    default:
      return a.v_.u == b.v_.u;
  }
}

// ---------------------------------------------------------------- encoder

namespace {

// Length of the well-formed UTF-8 sequence at p, or 0 when the byte there
// does not start one (overlong forms and surrogates are not well-formed).
size_t Utf8Len(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The length test comes first, so a sequence cut off at the end of the input is rejected
    // without reading past it.
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte has a narrower range after two lead bytes: after E0, anything below A0 would
    // be overlong, and after ED, anything above 9F would be a surrogate.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

namespace json {

bool ValidUTF8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    size_t n = Utf8Len(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace json

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are inside a string.
constexpr auto kSafe = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  // The quote and backslash must be escaped in JSON. The other three are legal there, but escaping
  // them keeps a string from forming markup when the JSON is placed in an HTML page.
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<size_t>(c)] = false;
  return t;
}();

void AppendInteger(std::string& out, const Any& v) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room.
  char buf[24];
  auto res = v.IsSigned() ? std::to_chars(buf, buf + sizeof buf, v.AsInt())
                          : std::to_chars(buf, buf + sizeof buf, v.AsUint());
  out.append(buf, res.ptr);
}

// Containers recurse; the frames are kept small (no locals beyond loop state,
// the error kept in the encoder) so that the decoder's nesting limit of 10000
// encodes on an ordinary thread stack.
class Encoder {
 public:
  Encoder(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

  // Moves the error out, so it is meant for one call, after Value has returned false.
  Error Take() { return std::move(err_); }

  bool Value(const Any& v, int depth) {
    switch (v.kind()) {
      case Any::Kind::Array:
        return Array(v, depth);
      case Any::Kind::Map:
      case Any::Kind::Record:
        return Object(v, depth);
      default:
        return Scalar(v);
    }
  }

 private:
  // Kept out of line so that its locals and temporaries do not enlarge the frame of every nested
  // Array or Object call.
  [[gnu::noinline]] bool Scalar(const Any& v) {
    switch (v.kind()) {
      case Any::Kind::Null:
        out_ += "null";
        return true;
      case Any::Kind::Bool:
        out_ += v.AsBool() ? "true" : "false";
        return true;
      case Any::Kind::String:
        json::AppendQuoted(out_, v.AsString());
        return true;
      case Any::Kind::Bytes:
        if (v.IsNil()) {
          out_ += "null";
        } else {
          out_ += '"';
          out_ += platform::crypto::Base64Encode(v.AsString());
          out_ += '"';
        }
        return true;
      case Any::Kind::F32:
      case Any::Kind::F64: {
        const int bits = v.kind() == Any::Kind::F32 ? 32 : 64;
        const double x = v.AsDouble();
        // JSON has no form for infinities or NaN, so one such number makes the whole encoding
        // fail.
        if (!std::isfinite(x)) {
          err_ = Error("json: unsupported value: " + FormatFloat(x, 'g', -1, bits));
          return false;
        }
        AppendJsonFloat(out_, x, bits);
        return true;
      }
      case Any::Kind::Time:
        out_ += '"';
        AppendRFC3339(out_, v.AsTime(), v.TimeIsUtc());
        out_ += '"';
        return true;
      default:
        AppendInteger(out_, v);
        return true;
    }
  }

  [[gnu::noinline]] void Newline(int depth) {
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  bool Array(const Any& v, int depth) {
    if (v.IsNil()) {
      out_ += "null";
      return true;
    }
    out_ += '[';
    bool first = true;
    for (const Any& item : v.Items()) {
      if (!first) out_ += ',';
      first = false;
      if (!indent_.empty()) Newline(depth + 1);
      if (!Value(item, depth + 1)) return false;
    }
    // Only after at least one item, so an empty array stays [] even in indented output.
    if (!first && !indent_.empty()) Newline(depth);
    out_ += ']';
    return true;
  }

  bool Object(const Any& v, int depth) {
    out_ += '{';
    bool first = true;
    for (const AnyField& f : v.Fields()) {
      // Skipped before first is touched, so a left-out field leaves no stray comma; when every
      // field is left out the result is {}.
      if (f.omitEmpty && f.value.IsEmptyValue()) continue;
      if (!first) out_ += ',';
      first = false;
      if (!indent_.empty()) Newline(depth + 1);
      json::AppendQuoted(out_, f.key);
      out_ += indent_.empty() ? ":" : ": ";
      if (!Value(f.value, depth + 1)) return false;
    }
    if (!first && !indent_.empty()) Newline(depth);
    out_ += '}';
    return true;
  }

  std::string& out_;
  std::string_view indent_;
  Error err_;
};

Result<std::string> EncodeWith(const Any& v, std::string_view indent, bool newline) {
  std::string out;
  out.reserve(256);
  Encoder enc(out, indent);
  if (!enc.Value(v, 0)) return std::unexpected(enc.Take());
  if (newline) out += '\n';
  return out;
}

}  // namespace

namespace json {

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* start = p;
  // start marks the first byte not yet copied. Plain runs are appended in one piece, and only when
  // an escape or the end of the string is reached.
  auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(upto - start));
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (kSafe[c]) {
        ++p;
        continue;
      }
      flush(p);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:  // other control bytes and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++p;
      continue;
    }
    const size_t n = Utf8Len(p, end);
    if (n == 0) {
      flush(p);
      out += "\\ufffd";
      // Steps over one byte only, so a valid sequence right after the bad byte is still read as
      // such.
      start = ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush(p);
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      start = p;
      continue;
    }
    p += n;
  }
  flush(p);
  out += '"';
}

Error EncodeTo(std::string& out, const Any& v) {
  Encoder enc(out, {});
  // On failure, out keeps what was appended before the bad value; EncodeWith drops its partial
  // string instead.
  if (!enc.Value(v, 0)) return enc.Take();
  return {};
}

Result<std::string> Encode(const Any& v) { return EncodeWith(v, {}, false); }
Result<std::string> EncodeLine(const Any& v) { return EncodeWith(v, {}, true); }
Result<std::string> EncodeIndent(const Any& v, std::string_view indent) { return EncodeWith(v, indent, false); }

}  // namespace json

// ---------------------------------------------------------------- decoder

namespace {

// Each byte that does not start a well-formed sequence becomes U+FFFD.
std::string SanitizeUtf8(std::string s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = b + s.size();
  const auto* p = b;
  while (p < end) {
    size_t n = Utf8Len(p, end);
    // Stops at the first bad byte. Well-formed strings, the usual case, are returned below without
    // building a second one.
    if (n == 0) break;
    p += n;
  }
  if (p == end) return s;
  std::string out(reinterpret_cast<const char*>(b), static_cast<size_t>(p - b));
  while (p < end) {
    size_t n = Utf8Len(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 turns 'A' to 'F' into lower case: 'B' (0x42) becomes 'b' (0x62), which gives
  // 11.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int EscapeUnit(std::string_view s, size_t i) {
  // Also covers an i beyond the end, which FixLoneSurrogates passes when it looks for the second
  // half of a pair.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = HexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The parser refuses unpaired surrogate escapes, which clients do send (cut
// emoji): rewrite each to \ufffd first. Backslashes only occur inside strings
// in valid input, so a plain scan finds every escape. Returns false when the
// text needs no change.
bool FixLoneSurrogates(std::string_view in, std::string& out) {
  size_t i = in.find('\\');
  if (i == std::string_view::npos) return false;
  bool changed = false;
  size_t copied = 0;
  while (i != std::string_view::npos && i + 1 < in.size()) {
    if (in[i + 1] != 'u') {
      i = in.find('\\', i + 2);
      continue;
    }
    int u = EscapeUnit(in, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      int next = EscapeUnit(in, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i = in.find('\\', i + 12);
        continue;
      }
    }
    // Any surrogate that gets here is unpaired. The text since copied is appended, then the
    // replacement, and copied moves past the old escape. Both escapes are 6 characters long, so
    // the reserved size fits exactly. An escape with bad hex digits has u = -1 and is left for the
    // parser to refuse.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (!changed) out.reserve(in.size());
      changed = true;
      out.append(in.substr(copied, i - copied));
      out += "\\ufffd";
      copied = i + 6;
    }
    i = in.find('\\', i + 2);
  }
  if (changed) out.append(in.substr(copied));
  return changed;
}

// Sorts decoded object members by key; of equal keys the last one stays.
void SortMembers(std::vector<AnyField>& f) {
  auto less = [](const AnyField& a, const AnyField& b) { return a.key < b.key; };
  if (std::is_sorted(f.begin(), f.end(), less)) {
    // common: clients that send keys in order
  } else if (f.size() <= 32) {
    // stable insertion sort: no temporary buffer for the usual small bodies
    for (size_t i = 1; i < f.size(); ++i) {
      for (size_t j = i; j > 0 && less(f[j], f[j - 1]); --j) std::swap(f[j], f[j - 1]);
    }
  } else {
    std::stable_sort(f.begin(), f.end(), less);
  }
  size_t w = 0;
  for (size_t r = 0; r < f.size(); ++r) {
    // Equal keys are still in input order after the stable sort, so an entry is dropped when the
    // next one has its key. Members b=1, a=2, b=3 sort to a=2, b=1, b=3 and end as a=2, b=3.
    if (r + 1 < f.size() && f[r + 1].key == f[r].key) continue;
    if (w != r) f[w] = std::move(f[r]);
    ++w;
  }
  f.resize(w);
}

}  // namespace

namespace {

// Where each array or object at `depth` begins and ends in a JSON text
// (the outermost value has depth 1), in the order the parser meets them.
// Brackets inside strings do not count. Any text gives some answer; for a
// text the parser accepts it is exact.
std::vector<std::pair<size_t, size_t>> ContainerSpans(std::string_view s, int depth) {
  std::vector<std::pair<size_t, size_t>> out;
  int d = 0;
  size_t begin = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '"':
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          // Skips the escaped character, so \" does not end the string.
          if (s[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++d == depth) begin = i;
        break;
      case ']':
      case '}':
        // Ends are exclusive: {"a":[1],"b":{}} at depth 2 gives (5, 8) and (13, 15). One begin is
        // enough, because containers at the same depth cannot overlap.
        if (d == depth) out.emplace_back(begin, i + 1);
        --d;
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

// Builds Any values from the parser's events, without recursion. Arrays and
// objects deeper than `keep` levels are only checked, then kept as their
// text (Any::FromText) and built when something reads them.
struct AnyBuilder {
  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  // The parser reads these four limits from its handler; the largest size_t in effect lifts them.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<Any> stack;
  // Names still waiting for their values. While a nested object is being built, the key it will be
  // stored under lies below that object's own keys.
  std::vector<std::string> keys;
  std::string text;  // string or key parts
  std::string num;   // number parts
  Any result;
  // Lets Build report a number out of range instead of the parser's general message.
  bool outOfRange = false;
  bool exactIntegers = false;

  int keep = 0;        // container levels built now
  int depth = 0;       // containers open at this point
  std::string_view source;
  std::vector<std::pair<size_t, size_t>> spans;  // of the containers at level keep + 1
  size_t nextSpan = 0;

  // True inside a container that will be kept as text; events there serve only to check the input.
  bool Skipping() const { return depth > keep; }

  void Put(Any v) {
    // No open container means that this is the outermost value.
    if (stack.empty()) {
      result = std::move(v);
      return;
    }
    Any& top = stack.back();
    if (top.kind_ == Any::Kind::Array) {
      top.items_.push_back(std::move(v));
    } else {
      // A request's object holds about ten members: room for several at once
      // spares the growing steps one at a time would take.
      if (top.fields_.capacity() == 0) top.fields_.reserve(8);
      top.fields_.push_back(AnyField{std::move(keys.back()), std::move(v)});
      keys.pop_back();
    }
  }
  bool Number(sv s, ec_t& ec) {
    num.append(s.data(), s.size());
    double d = 0;
    auto res = std::from_chars(num.data(), num.data() + num.size(), d);
    // from_chars gives the same error for too large and too small, so Overflows decides: 1e400 is
    // refused, while 1e-400 becomes 0.
    if (res.ec == std::errc::result_out_of_range) {
      if (Overflows(num)) {
        outOfRange = true;
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      d = num[0] == '-' ? -0.0 : 0.0;  // too small: rounds to zero
    } else if (res.ec != std::errc() || res.ptr != num.data() + num.size()) {
      ec = boost::json::error::syntax;
      return false;
    }
    num.clear();
    // The conversion above runs even while skipping, so a number out of range fails in Decode and
    // not later, when the text is expanded.
    if (!Skipping()) Put(Any(d));
    return true;
  }
  // True when a decimal text out of the double range is too large (rather
  // than too small).
  static bool Overflows(std::string_view n) {
    if (!n.empty() && n[0] == '-') n.remove_prefix(1);
    const size_t e = n.find_first_of("eE");
    const std::string_view mant = n.substr(0, e);
    const size_t dot = mant.find('.');
    const std::string_view whole = mant.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    // decimal magnitude of the first non-zero digit
    long mag;
    if (size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
      // mag is the power of ten in 0.d × 10^mag, d being the first non-zero digit onward: 123.4
      // gives 3 and 0.004 gives -2.
      mag = static_cast<long>(whole.size() - nz);
    } else if (size_t fz = frac.find_first_not_of('0'); fz != std::string_view::npos) {
      mag = -static_cast<long>(fz);
    } else {
      return false;  // zero
    }
    if (e == std::string_view::npos) return mag > 0;
    std::string_view ex = n.substr(e + 1);
    const bool negExp = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    long exp = 0;
    // An exponent too long for a long outweighs any mantissa, so its sign alone decides.
    if (std::from_chars(ex.data(), ex.data() + ex.size(), exp).ec != std::errc()) return !negExp;
    // The number is known to be out of range, so the sign of the sum is enough: 123e400 gives 403,
    // too large, and 0.004e-400 gives -402, too small.
    return mag + (negExp ? -exp : exp) > 0;
  }

  bool Begin(Any container) {
    // Counted for skipped containers as well, so that End can tell which level it closes.
    if (++depth > keep) return true;
    stack.push_back(std::move(container));
    return true;
  }
  bool End(Any::Kind kind, ec_t& ec) {
    // Tests the level before the decrement. With keep = 1 and {"a":[[2]]}, the inner ] leaves
    // depth 2 and is ignored, the outer ] leaves depth 1 and stores [[2]] as text, and } closes
    // the object that was really built.
    if (depth-- > keep) {
      if (depth != keep) return true;  // inside a container kept as text
      if (nextSpan >= spans.size()) {
        ec = boost::json::error::syntax;
        return false;
      }
      // Spans were collected in closing order at this same level, so taking one per kept container
      // stays in step with the parser.
      auto [b, e] = spans[nextSpan++];
      // The outermost value expands one level at a time; its members whole.
      const uint8_t lazy = Any::kText | (exactIntegers ? Any::kExactIntegers : 0) | (keep > 0 ? Any::kWhole : 0);
      // The exact-integer choice travels with the text, so a later expansion reads numbers as the
      // first pass did. FromText copies the bytes into s_, so source need not outlive the parse.
      Put(Any::FromText(kind, source.substr(b, e - b), lazy));
      return true;
    }
    Any c = std::move(stack.back());
    stack.pop_back();
    // Members were appended in input order; sorting once at the close sets up the order that
    // LowerBound relies on.
    if (kind == Any::Kind::Map) SortMembers(c.fields_);
    Put(std::move(c));
    return true;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return Begin(Any::Array()); }
  bool on_array_end(std::size_t, ec_t& ec) { return End(Any::Kind::Array, ec); }
  bool on_object_begin(ec_t&) { return Begin(Any::Map()); }
  bool on_object_end(std::size_t, ec_t& ec) { return End(Any::Kind::Map, ec); }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (!Skipping()) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    if (Skipping()) return true;
    text.append(s.data(), s.size());
    // Cleaned only once all parts are joined, because a multi-byte sequence may be split between
    // two parts.
    Put(Any(SanitizeUtf8(std::move(text))));
    // A moved-from string has unspecified contents, so it is cleared before the next string or key
    // is appended.
    text.clear();
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (!Skipping()) text.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (Skipping()) return true;
    text.append(s.data(), s.size());
    keys.push_back(SanitizeUtf8(std::move(text)));
    text.clear();
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    num.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, sv s, ec_t& ec) {
    // Without exactIntegers every number becomes a double, so 9007199254740993 is read as
    // 9007199254740992.
    if (!exactIntegers) return Number(s, ec);
    num.clear();
    if (!Skipping()) Put(Any::Int(v));
    return true;
  }
  bool on_uint64(uint64_t v, sv s, ec_t& ec) {
    if (!exactIntegers) return Number(s, ec);
    num.clear();
    if (!Skipping()) Put(Any(static_cast<unsigned long long>(v)));
    return true;
  }
  bool on_double(double, sv s, ec_t& ec) { return Number(s, ec); }
  bool on_bool(bool b, ec_t&) {
    if (!Skipping()) Put(Any(b));
    return true;
  }
  bool on_null(ec_t&) {
    if (!Skipping()) Put(Any());
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

namespace {

// One JSON text with `keep` levels of containers built (0: a container is
// only checked and kept as text; kBuildAll: every level).
constexpr int kBuildAll = 1 << 30;
Result<Any> Build(std::string_view text, bool exactIntegers, int keep) {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD afterwards
  boost::json::basic_parser<AnyBuilder> p(opt);
  AnyBuilder& h = p.handler();
  h.exactIntegers = exactIntegers;
  h.keep = keep;
  h.source = text;
  // The containers one level below the built ones are those that End stores as text.
  if (keep < kBuildAll) h.spans = ContainerSpans(text, keep + 1);
  boost::json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stopped after a complete value with input left over, as in {} x.
  if (!ec && n < text.size()) return Fail("invalid character after top-level value");
  if (ec) {
    if (h.outOfRange) return Fail("json: number out of range");
    if (ec == boost::json::error::incomplete) return Fail("unexpected end of JSON input");
    return Fail("invalid JSON: " + ec.message());
  }
  return std::move(h.result);
}

}  // namespace

void Any::ExpandText() const {
  std::lock_guard lock(ExpandLock(this));
  const uint8_t lazy = lazy_.load(std::memory_order_relaxed);
  // Another thread may have expanded the value while this one waited for the lock.
  if (lazy == kExpanded) return;
  // Text straight from Decode has no kWhole flag and gets one level built; containers inside it
  // carry the flag and are built completely when they are expanded.
  auto built = Build(s_, (lazy & kExactIntegers) != 0, (lazy & kWhole) ? kBuildAll : 1);
  if (!built) throw Fault("comm::Any: decoded JSON text no longer parses: " + built.error().Text());
  items_ = std::move(built->items_);
  fields_ = std::move(built->fields_);
  // Swapping with a fresh string frees the text's memory, which clear() would keep.
  std::string().swap(s_);
  // Must come last: a thread that sees kExpanded through an acquire load then reads items_ and
  // fields_ without the lock.
  lazy_.store(kExpanded, std::memory_order_release);
}

namespace json {

Result<Any> Decode(std::string_view text, DecodeOptions options) {
  std::string fixed;
  // text may now view fixed, which therefore has to live until Build returns.
  if (FixLoneSurrogates(text, fixed)) text = fixed;
  // With keep = 0 an outermost array or object is checked in full and kept as text, while a bare
  // scalar is built at once.
  return Build(text, options.exactIntegers, 0);
}

}  // namespace json

// ---------------------------------------------------------------- reply

void JsonResponse(ResponseSink& w, int status, const Any& v) {
  // Encoded before anything goes to the sink. When encoding fails, the status and header are still
  // sent, without a body.
  auto body = json::EncodeLine(v);
  w.SetHeader("Content-Type", "application/json");
  w.WriteStatus(status);
  if (body) w.Write(*body);
}

}  // namespace comm
