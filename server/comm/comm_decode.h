// The strict decoder of request bodies: the first JSON value of a body read
// into a record of typed fields, with the rules every console route and the
// typed client routes share.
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
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/comm/comm_error.h"

namespace comm {

class Any;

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

}  // namespace comm
