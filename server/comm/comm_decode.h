// The request-body decoders, one per policy, and the record reflection.
//
// Policies:
// - strict (JsonRecord, DecodeRecord): the first JSON value of a body read
//   into typed fields; a value of another type fails. Every console route
//   and the typed client routes.
// - lenient (DecodeLenientObject, LenientInt, LenientUint32): a JSON object
//   (null counts as an empty one) whose numbers are F64; a value is read as
//   a number or a decimal text, anything else reads 0. The file service.
// - client (DecodeClientObject): a JSON object sent as application/json,
//   integers kept exact; the getters of comm_convert.h read it. The Login
//   service.
//
// The strict decoder:
//
//   std::string name;
//   std::optional<int64_t> limit;
//   comm::Error err = comm::JsonRecord().Text("name", &name).Int("limit", &limit).Decode(body);
//
// Rules:
// - The first JSON value is read and anything after it is ignored; an empty
//   body fails ("EOF"), a cut one too ("unexpected EOF").
// - Keys match the field names exactly, else ignoring ASCII letter case (the
//   first such field); unknown keys are ignored; of repeated keys the last wins.
// - null leaves a plain field as it is and makes an optional field absent; a
//   top-level null decodes to nothing and succeeds.
// - These fail: a value of another JSON type (a number for a text, a text for
//   a number or a switch), a number with a fraction or an exponent for an
//   integer, an integer outside the field's range, a top level that is no
//   object.
// A failed decode may have filled some fields: decode into fresh variables
// and drop them on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace comm {

class JsonRecord {
 public:
  JsonRecord& Text(std::string_view key, std::string* out);
  JsonRecord& Text(std::string_view key, std::optional<std::string>* out);
  JsonRecord& Bool(std::string_view key, bool* out);
  JsonRecord& Bool(std::string_view key, std::optional<bool>* out);
  // Signed integers within [min, max] (a 64-bit field by default).
  JsonRecord& Int(std::string_view key, int64_t* out, int64_t min = std::numeric_limits<int64_t>::min(),
                  int64_t max = std::numeric_limits<int64_t>::max());
  JsonRecord& Int(std::string_view key, std::optional<int64_t>* out, int64_t min = std::numeric_limits<int64_t>::min(),
                  int64_t max = std::numeric_limits<int64_t>::max());
  // Unsigned integers up to max.
  JsonRecord& Uint(std::string_view key, uint64_t* out, uint64_t max = std::numeric_limits<uint64_t>::max());
  // An array of unsigned integers up to max each; null empties it.
  JsonRecord& UintList(std::string_view key, std::vector<uint64_t>* out,
                       uint64_t max = std::numeric_limits<uint64_t>::max());
  // An array of signed 64-bit integers; null empties it.
  JsonRecord& IntList(std::string_view key, std::vector<int64_t>* out);
  // An object of integers (64-bit); null or absent leaves it absent, {} is
  // present and empty.
  JsonRecord& IntMap(std::string_view key, std::optional<std::map<std::string, int64_t>>* out);
  // Any value as it stands (numbers as F64, null as null), for fields that
  // take several kinds; the caller checks the kind.
  JsonRecord& Value(std::string_view key, Any* out);

  // A nested object, decoded by another record's fields (which must outlive
  // the decode); null or absent leaves them as they are.
  JsonRecord& Record(std::string_view key, const JsonRecord* nested);

  Error Decode(std::string_view body) const;

 private:
  friend Error DecodeRecordArray(std::string_view body, const std::function<JsonRecord(size_t)>& element);
  // The members of a parsed object (a boost::json::value).
  Error DecodeParsed(const void* value) const;
  struct IntTarget {
    int64_t* plain;
    std::optional<int64_t>* opt;
    int64_t min, max;
  };
  struct UintTarget {
    uint64_t* out;
    uint64_t max;
  };
  struct UintListTarget {
    std::vector<uint64_t>* out;
    uint64_t max;
  };
  using Target = std::variant<std::string*, std::optional<std::string>*, bool*, std::optional<bool>*, IntTarget,
                              UintTarget, UintListTarget, std::vector<int64_t>*,
                              std::optional<std::map<std::string, int64_t>>*, const JsonRecord*, Any*>;
  struct Field {
    std::string key;
    Target target;
  };
  JsonRecord& Add(std::string_view key, Target t);
  std::vector<Field> fields_;
};

// A body whose first JSON value is an array of objects, each decoded by the
// strict rules into the fields of the record that element(i) gives for the
// i-th item (it adds the item's fresh target and binds the record to it). A
// null item leaves its target as made; a top-level null is an empty array;
// any other top level, or an item that is no object, fails.
Error DecodeRecordArray(std::string_view body, const std::function<JsonRecord(size_t)>& element);

// ---- records ----
//
// A record lists its fields in order through Visit(v), calling v("key",
// field) for each. Field types: text, bool, integers, std::optional of
// those, and std::optional<std::map<std::string, int64_t>>. An area with
// field types of its own (the database's date-times) passes a converter
// whose call operator takes exactly those types (a template constrained
// with std::same_as, so that no other field converts to them).

struct NoAreaFields {};

// A field as JSON: null for an absent optional, 64-bit signed integers as
// the plain integer kind.
template <class F, class Area = NoAreaFields>
Any RecordFieldToAny(const F& field, const Area& area = {}) {
  if constexpr (requires { area(field); }) {
    return area(field);
  } else if constexpr (requires { field.has_value(); *field; }) {
    return field ? RecordFieldToAny(*field, area) : Any();
  } else if constexpr (std::is_same_v<F, std::map<std::string, int64_t>>) {
    Any m = Any::Map();
    for (const auto& [k, n] : field) m.Set(k, Any::Int(n));
    return m;
  } else if constexpr (std::is_same_v<F, int64_t>) {
    return Any::Int(field);
  } else {
    return Any(field);
  }
}

// The record as a JSON object of its fields in order. The record is taken
// by value: Visit hands out its fields for writing too.
template <class R, class Area = NoAreaFields>
Any RecordToAny(R r, const Area& area = {}) {
  Any out = Any::Record();
  r.Visit([&out, &area](std::string_view key, const auto& field) { out.Add(key, RecordFieldToAny(field, area)); });
  return out;
}

// Decodes a request body into a fresh record by the strict policy (a text
// where a number or switch belongs, or a fraction for an integer, fails).
template <class R>
Error DecodeRecord(std::string_view body, R* r) {
  JsonRecord rec;
  r->Visit([&rec](std::string_view key, auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::optional<std::map<std::string, int64_t>>>) {
      rec.IntMap(key, &field);
    } else if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, std::optional<std::string>>) {
      rec.Text(key, &field);
    } else if constexpr (std::is_same_v<F, bool> || std::is_same_v<F, std::optional<bool>>) {
      rec.Bool(key, &field);
    } else {
      rec.Int(key, &field);
    }
  });
  return rec.Decode(body);
}

// ---- the lenient and client policies ----

// A JSON object (null counts as an empty one), numbers as F64; nullopt for
// anything else.
std::optional<Any> DecodeLenientObject(std::string_view body);
// A number truncated to an integer, or a decimal text's value; else 0.
int64_t LenientInt(const Any& v);
// A number in 32 bits, or a text read as an unsigned 32-bit decimal; else 0.
uint32_t LenientUint32(const Any& v);

// A JSON object sent with the content type application/json (any letter
// case, parameters allowed), integers kept exact; nullopt for anything else.
std::optional<Any> DecodeClientObject(std::string_view contentType, std::string_view body);

}  // namespace comm
