/*
 * Reads request bodies into typed fields or into Any values. On the strict path the builder
 * methods collect pairs of key and target, Boost.JSON parses the body, and DecodeParsed writes
 * each member into the field it matches, stopping at the first error. Nested records and arrays of
 * records go through the same DecodeParsed. Targets are raw pointers to the caller's variables,
 * which must live until the decode returns. The lenient and client functions go through
 * json::Decode instead and differ in the number kinds they keep and in whether null passes.
 */
#include "server/comm/comm_decode.h"

#include "server/comm/comm_json.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "platform/base/ascii.h"
#include "server/comm/comm.h"
#include "server/comm/comm_textfmt.h"

namespace comm {
namespace bj = boost::json;

namespace {

// The three number kinds of the parser share one name, since JSON itself has a single number type.
const char* KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

// Names the value by its kind only; the range errors below print the number itself.
Error TypeError(const bj::value& v, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindName(v), key, type);
}

// The integer a JSON number holds, when it is written as one (no fraction,
// no exponent) and fits 64 bits.
std::optional<int64_t> AsInt64(const bj::value& v) {
  // Boost.JSON holds an integer as int64 when it fits, as uint64 above 2^63 - 1, and as a double
  // when it has a fraction or an exponent. So 1.0, 1e2 and 9223372036854775808 all give nullopt.
  if (v.is_int64()) return v.get_int64();
  return std::nullopt;
}

// Both limits are included: with 0 to 255, 255 passes while 256 and -1 fail. The target is written
// only on success.
Error ReadInt(const bj::value& v, std::string_view key, int64_t min, int64_t max, int64_t* out) {
  std::optional<int64_t> n = AsInt64(v);
  // A text leaves n empty too, so the kind is tested before the range; otherwise "6816" would be
  // reported as a bad number.
  if (!v.is_number()) return TypeError(v, key, "integer");
  if (!n || *n < min || *n > max) {
    return Errorf("json: cannot unmarshal number {} into field {} of type integer", bj::serialize(v), key);
  }
  *out = *n;
  return {};
}

// An unsigned integer up to max, written as one.
Error ReadUint(const bj::value& v, std::string_view key, uint64_t max, uint64_t* out) {
  if (!v.is_number()) return TypeError(v, key, "unsigned integer");
  uint64_t n = 0;
  // The parser uses uint64 only above 2^63 - 1, so a plain 5 arrives as int64 and takes the second
  // branch. Negative numbers and doubles fall to the error.
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    n = static_cast<uint64_t>(v.get_int64());
  } else {
    return Errorf("json: cannot unmarshal number {} into field {} of type unsigned integer", bj::serialize(v), key);
  }
  if (n > max) {
    return Errorf("json: cannot unmarshal number {} into field {} of type unsigned integer", bj::serialize(v), key);
  }
  *out = n;
  return {};
}

}  // namespace

// The key is copied, the target is not. Fields are searched in the order they were added, so a
// second field under the same key is never reached.
JsonRecord& JsonRecord::Add(std::string_view key, Target t) {
  fields_.push_back(Field{std::string(key), t});
  return *this;
}

JsonRecord& JsonRecord::Text(std::string_view key, std::string* out) { return Add(key, out); }
JsonRecord& JsonRecord::Text(std::string_view key, std::optional<std::string>* out) { return Add(key, out); }
JsonRecord& JsonRecord::Bool(std::string_view key, bool* out) { return Add(key, out); }
JsonRecord& JsonRecord::Bool(std::string_view key, std::optional<bool>* out) { return Add(key, out); }
// Exactly one of the two pointers is set. That is how the decoder tells a plain field, which null
// leaves alone, from an optional one, which null resets.
JsonRecord& JsonRecord::Int(std::string_view key, int64_t* out, int64_t min, int64_t max) {
  return Add(key, IntTarget{out, nullptr, min, max});
}
JsonRecord& JsonRecord::Int(std::string_view key, std::optional<int64_t>* out, int64_t min, int64_t max) {
  return Add(key, IntTarget{nullptr, out, min, max});
}
JsonRecord& JsonRecord::Uint(std::string_view key, uint64_t* out, uint64_t max) {
  return Add(key, UintTarget{out, max});
}
JsonRecord& JsonRecord::UintList(std::string_view key, std::vector<uint64_t>* out, uint64_t max) {
  return Add(key, UintListTarget{out, max});
}
JsonRecord& JsonRecord::IntList(std::string_view key, std::vector<int64_t>* out) { return Add(key, out); }
JsonRecord& JsonRecord::IntMap(std::string_view key, std::optional<std::map<std::string, int64_t>>* out) {
  return Add(key, out);
}
JsonRecord& JsonRecord::Record(std::string_view key, const JsonRecord* nested) { return Add(key, nested); }
JsonRecord& JsonRecord::Value(std::string_view key, Any* out) { return Add(key, out); }

namespace {

// The first JSON value of a body.
Error ParseFirstValue(std::string_view body, bj::value* out) {
  bj::parse_options po;
  // Bytes that are not valid UTF-8 do not fail the body.
  po.allow_invalid_utf8 = true;
  bj::parser p({}, po);
  std::error_code ec;
  // Unlike write, write_some stops after the first complete value and does not fail on what
  // follows. It returns the number of bytes read, which on an error locates the offending
  // character.
  std::size_t used = p.write_some(body.data(), body.size(), ec);
  if (ec) {
    if (ec == bj::error::incomplete) {
      // Nothing but whitespace counts as an empty body; anything else that ends too early, such as
      // "nul", counts as cut.
      bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
      return Error(blank ? "EOF" : "unexpected EOF");
    }
    // For {"text" 1} the offset is 8, the place of the 1. The offset can equal the body's length,
    // so it is checked before indexing.
    std::string at = used < body.size() ? fmt::format("'{}'", body[used]) : std::string("end of input");
    return Errorf("invalid character {} at offset {}", at, used);
  }
  *out = p.release();
  return {};
}

}  // namespace

Error JsonRecord::Decode(std::string_view body) const {
  bj::value root;
  if (Error err = ParseFirstValue(body, &root)) return err;
  return DecodeParsed(&root);
}

Error DecodeRecordArray(std::string_view body, const std::function<JsonRecord(size_t)>& element) {
  bj::value root;
  if (Error err = ParseFirstValue(body, &root)) return err;
  if (root.is_null()) return {};
  if (!root.is_array()) return Errorf("json: cannot unmarshal {} into an array of records", KindName(root));
  const bj::array& items = root.get_array();
  for (size_t i = 0; i < items.size(); ++i) {
    // Called once for each item reached, null items included, so the caller's targets stay in step
    // with the array. The record is finished with before the next call, so its pointers may go
    // stale when the caller's container grows.
    JsonRecord rec = element(i);
    if (Error err = rec.DecodeParsed(&items[i])) return err;
  }
  return {};
}

// Walks the members of the body, not the fields, so a field whose key is absent is not touched.
// The pointer must be to a bj::value, as nothing checks the cast.
Error JsonRecord::DecodeParsed(const void* value) const {
  const bj::value& root = *static_cast<const bj::value*>(value);
  if (root.is_null()) return {};
  if (!root.is_object()) return Errorf("json: cannot unmarshal {} into a record", KindName(root));

  // The parser keeps one member per exact key, the last. Keys that differ in case are separate
  // members that can reach the same field, and then the later write stays.
  for (const auto& member : root.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const Field* field = nullptr;
    // The exact search covers all fields before letter case is ignored, so fields "a" and "A"
    // could stand side by side and each get its own key.
    for (const Field& f : fields_) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (!field) {
      for (const Field& f : fields_) {
        if (platform::base::EqualFoldASCII(f.key, key)) {
          field = &f;
          break;
        }
      }
    }
    if (!field) continue;
    const bj::value& v = member.value();
    // Errors carry the field's registered name, even when the body spells it in another case.
    const std::string& name = field->key;
    // A return inside the visitor ends only this member; the check after it stops the decode on an
    // error.
    Error err = std::visit(
        [&](auto target) -> Error {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, std::string*> || std::is_same_v<T, std::optional<std::string>*>) {
            if (v.is_null()) {
              if constexpr (std::is_same_v<T, std::optional<std::string>*>) target->reset();
              return {};
            }
            if (!v.is_string()) return TypeError(v, name, "string");
            *target = std::string(v.get_string().data(), v.get_string().size());
          } else if constexpr (std::is_same_v<T, bool*> || std::is_same_v<T, std::optional<bool>*>) {
            if (v.is_null()) {
              if constexpr (std::is_same_v<T, std::optional<bool>*>) target->reset();
              return {};
            }
            if (!v.is_bool()) return TypeError(v, name, "bool");
            *target = v.get_bool();
          } else if constexpr (std::is_same_v<T, IntTarget>) {
            if (v.is_null()) {
              if (target.opt) target.opt->reset();
              return {};
            }
            int64_t n = 0;
            if (Error e = ReadInt(v, name, target.min, target.max, &n)) return e;
            if (target.plain) *target.plain = n;
            if (target.opt) *target.opt = n;
          } else if constexpr (std::is_same_v<T, UintTarget>) {
            if (v.is_null()) return {};
            return ReadUint(v, name, target.max, target.out);
          } else if constexpr (std::is_same_v<T, UintListTarget>) {
            // Cleared before the kind is looked at, so the list replaces what the target held. A
            // bad entry leaves those before it in place.
            target.out->clear();
            if (v.is_null()) return {};
            if (!v.is_array()) return TypeError(v, name, "array");
            for (const auto& e : v.get_array()) {
              uint64_t n = 0;  // a null entry is 0
              if (!e.is_null()) {
                if (Error err = ReadUint(e, name, target.max, &n)) return err;
              }
              target.out->push_back(n);
            }
          } else if constexpr (std::is_same_v<T, std::vector<int64_t>*>) {
            target->clear();
            if (v.is_null()) return {};
            if (!v.is_array()) return TypeError(v, name, "array");
            for (const auto& e : v.get_array()) {
              int64_t n = 0;
              if (!e.is_null()) {
                if (Error err = ReadInt(e, name, std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max(), &n)) {
                  return err;
                }
              }
              target->push_back(n);
            }
          } else if constexpr (std::is_same_v<T, const JsonRecord*>) {
            if (v.is_null()) return {};
            if (!v.is_object()) return TypeError(v, name, "object");
            // An error inside names the inner field alone, without this key in front.
            return target->DecodeParsed(&v);
          } else if constexpr (std::is_same_v<T, Any*>) {
            // The value's own text, read by the one JSON reader.
            auto any = json::Decode(bj::serialize(v));
            // Null has no test of its own here: it goes through the reader like other values and
            // overwrites the target.
            if (!any) return any.error();
            *target = std::move(*any);
          } else {
            // The optional map is the one target type left for this branch. A type added to Target
            // needs its own branch above, or it lands here.
            if (v.is_null()) {
              target->reset();
              return {};
            }
            if (!v.is_object()) return TypeError(v, name, "object");
            // Filled aside and moved in once complete, so a bad entry leaves the target as it was,
            // unlike the lists.
            std::map<std::string, int64_t> m;
            for (const auto& e : v.get_object()) {
              int64_t n = 0;  // a null entry is stored as 0
              std::string k(e.key().data(), e.key().size());
              if (!e.value().is_null()) {
                if (Error err = ReadInt(e.value(), name + "." + k, std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max(), &n)) {
                  return err;
                }
              }
              m[k] = n;
            }
            *target = std::move(m);
          }
          return {};
        },
        field->target);
    if (err) return err;
  }
  return {};
}

std::optional<Any> DecodeLenientObject(std::string_view body) {
  auto v = json::Decode(body);
  if (!v) return std::nullopt;
  // Tested before IsMap, which would refuse null.
  if (v->IsNull()) return Any::Map();
  if (!v->IsMap()) return std::nullopt;
  return std::move(*v);
}

// Integer kinds read 0, so this suits values of DecodeLenientObject, not the exact integers of
// DecodeClientObject.
int64_t LenientInt(const Any& v) {
  if (v.IsFloat()) return F64ToI64(v.AsDouble());
  if (v.IsString()) return Atoi(v.AsString()).value_or(0);
  return 0;
}

// Floats wrap but texts do not: -1.0 gives 4294967295, while "-3" and "4294967296" give 0.
uint32_t LenientUint32(const Any& v) {
  if (v.IsFloat()) return F64ToU32(v.AsDouble());
  if (v.IsString()) {
    UintParse p = ParseUint(v.AsString(), 10, 32);
    return p.ok ? static_cast<uint32_t>(p.value) : 0;
  }
  return 0;
}

std::optional<Any> DecodeClientObject(std::string_view contentType, std::string_view body) {
  // Without a ';' find gives npos and substr keeps the whole text. The cut comes before the trim,
  // so the space in "application/json ;x=y" goes too.
  std::string_view media = TrimSpace(contentType.substr(0, contentType.find(';')));
  if (!platform::base::EqualFoldASCII(media, "application/json")) return std::nullopt;
  auto v = json::Decode(body, {.exactIntegers = true});
  // Null is refused here, although the lenient policy takes it as an empty object.
  if (!v || !v->IsMap()) return std::nullopt;
  return std::move(*v);
}

}  // namespace comm
