/*
 * Runs the strict, lenient and client policies and the record templates over tables of bodies. Rec
 * binds targets of the strict decoder's field kinds, nested records apart, and is made anew for
 * each case, so what a test sees is what that one body wrote. Page goes from record to JSON and
 * back, while Row shows how an area's converter takes over fields of its own type. Most failures
 * are told by SCOPED_TRACE, which adds the body or value at hand to the message.
 */
#include "server/comm/comm_decode.h"

#include <gtest/gtest.h>

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/comm/comm_json.h"

namespace comm {
namespace {

// One record of every field kind, decoded fresh for each body.
struct Rec {
  std::string text;
  std::optional<std::string> optText;
  bool flag = false;
  std::optional<bool> optFlag;
  int64_t num = 0;
  std::optional<int64_t> optNum;
  int64_t byte = 0;  // 0..255
  uint64_t id = 0;   // up to 2^32-1
  std::optional<std::map<std::string, int64_t>> m;
  Any any;
  std::vector<uint64_t> ids;  // each up to 2^32-1
  std::vector<int64_t> nums;

  // Binds the members by address for this one call. A second Decode on the same Rec would keep the
  // values of keys the new body lacks.
  Error Decode(std::string_view body) {
    return JsonRecord()
        .Text("text", &text)
        .Text("opt_text", &optText)
        .Bool("flag", &flag)
        .Bool("opt_flag", &optFlag)
        .Int("num", &num)
        .Int("opt_num", &optNum)
        .Int("byte", &byte, 0, 255)
        .Uint("id", &id, 4294967295u)
        .IntMap("m", &m)
        .Value("any", &any)
        .UintList("ids", &ids, 4294967295u)
        .IntList("nums", &nums)
        .Decode(body);
  }
};

// One body that fills every field, at the upper limits of byte and id. The number
// -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through F64 would
// change its last digit. The key "other" has no field and is skipped.
TEST(JsonRecord, AcceptsAndFills) {
  Rec r;
  // An Error is true when it holds a failure, so ASSERT_FALSE is the check for success here and
  // below.
  ASSERT_FALSE(r.Decode(R"({"text":"a","opt_text":"","flag":true,"opt_flag":false,"num":-9007199254740993,)"
                        R"("opt_num":0,"byte":255,"id":4294967295,"m":{"x":1,"y":-2,"z":null},"other":[1],)"
                        R"("any":{"b":[1.5,"x",null,true]}})"));
  EXPECT_EQ(r.text, "a");
  // An empty text is present, which differs from an absent one.
  EXPECT_EQ(r.optText, "");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.optFlag, false);
  EXPECT_EQ(r.num, -9007199254740993);  // integers keep every digit
  EXPECT_EQ(r.optNum, 0);
  EXPECT_EQ(r.byte, 255);
  EXPECT_EQ(r.id, 4294967295u);
  EXPECT_EQ(r.m, (std::map<std::string, int64_t>{{"x", 1}, {"y", -2}, {"z", 0}}));
  // The expected value comes from json::Decode, so the field must equal what that reader gives for
  // the same text.
  EXPECT_EQ(r.any, *json::Decode(R"({"b":[1.5,"x",null,true]})"));
  Rec n;
  ASSERT_FALSE(n.Decode(R"({"any":"t"})"));
  EXPECT_EQ(n.any, Any("t"));
}

// Order and duplicates are kept: 5, 7, 5 stays as sent.
TEST(JsonRecord, Lists) {
  struct Case {
    const char* body;
    std::vector<uint64_t> ids;
    std::vector<int64_t> nums;
  };
  const Case cases[] = {
      {R"({"ids":[5,7,5,4294967295],"nums":[-1,0,9223372036854775807]})", {5, 7, 5, 4294967295u},
       {-1, 0, 9223372036854775807}},
      {R"({"ids":[],"nums":null})", {}, {}},
      // a null entry is 0, as an absent number is
      {R"({"ids":[null,1],"nums":[null]})", {0, 1}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Rec r;
    // Old entries show that a list is replaced, not appended to, and that both [] and null empty
    // it.
    r.ids = {99};
    r.nums = {99};
    ASSERT_FALSE(r.Decode(c.body));
    EXPECT_EQ(r.ids, c.ids);
    EXPECT_EQ(r.nums, c.nums);
  }
}

TEST(JsonRecord, ArrayOfRecords) {
  struct Row {
    std::string name;
    int64_t n = -1;  // as made, until a value comes
  };
  struct Case {
    const char* body;
    bool ok;
    std::vector<std::pair<std::string, int64_t>> rows;
  };
  // In the first case "NAME" matches without regard to case, "x" is unknown and n keeps its -1.
  // The null item still gets a row, left as made. The last rows fail at the top level, at an item,
  // inside an item and in the parser.
  const Case cases[] = {
      {R"([{"name":"a","n":1},{"NAME":"b","x":true},null])", true, {{"a", 1}, {"b", -1}, {"", -1}}},
      {"[]", true, {}},
      {"null", true, {}},
      {"  [] trailing", true, {}},
      {"{}", false, {}},
      {"[1]", false, {}},
      {R"([{"n":"1"}])", false, {}},
      {"[{}", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<Row> rows;
    // The index equals the rows made so far, which shows one call per item, in order.
    Error err = DecodeRecordArray(c.body, [&rows](size_t i) {
      EXPECT_EQ(i, rows.size());
      // The reference holds only until the next emplace_back. That is enough, because each record
      // is decoded before the callback runs again.
      Row& r = rows.emplace_back();
      return JsonRecord().Text("name", &r.name).Int("n", &r.n);
    });
    EXPECT_EQ(!err, c.ok) << err.Text();
    // A failed decode may leave rows behind, as [{"n":"1"}] leaves one, so they are not compared.
    if (!c.ok) continue;
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& r : rows) got.emplace_back(r.name, r.n);
    EXPECT_EQ(got, c.rows);
  }
}

TEST(JsonRecord, PresenceCaseAndTrailingText) {
  struct Case {
    const char* body;
    const char* text;
    bool optTextSet, optNumSet, mapSet;
  };
  // In the two rows with keys of different case, both members reach the field and the one later in
  // the body stays: "exact" after "upper", then "later" after "exact". The row with {} for m shows
  // an empty map counted as present, where null leaves it absent.
  const Case cases[] = {
      {"{}", "", false, false, false},
      {"null", "", false, false, false},
      // null leaves plain fields alone and optional ones absent
      {R"({"text":null,"opt_text":null,"opt_num":null,"m":null})", "", false, false, false},
      {R"({"m":{}})", "", false, false, true},
      // an exact key wins over one that differs in case, whatever the order
      {R"({"TEXT":"upper","text":"exact"})", "exact", false, false, false},
      {R"({"text":"exact","Text":"later"})", "later", false, false, false},
      {R"({"Opt_Num":3})", "", false, true, false},
      // of repeated keys the last wins; text after the first value is ignored
      {R"({"text":"a","text":"b"} {"text":"c")", "b", false, false, false},
      {R"({"text":"x"}}garbage)", "x", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Rec r;
    ASSERT_FALSE(r.Decode(c.body));
    EXPECT_EQ(r.text, c.text);
    // Only presence is compared for the optional fields; their values are covered by
    // AcceptsAndFills.
    EXPECT_EQ(r.optText.has_value(), c.optTextSet);
    EXPECT_EQ(r.optNum.has_value(), c.optNumSet);
    EXPECT_EQ(r.m.has_value(), c.mapSet);
  }
}

// The whole error text is compared, so a change of wording in the decoder shows here. Doubles are
// printed in the serializer's exponent form, which is why 1.0 appears as 1E0 and 0.5 as 5E-1. The
// number 9223372036854775808 is 2^63, one above the signed range: it parses, and the field refuses
// it. An entry of a map is named with its key, as m.a, but an entry of a list only by the list.
TEST(JsonRecord, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"text":)", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {R"({"text" 1})", "invalid character '1' at offset 8"},
      {"[1]", "json: cannot unmarshal array into a record"},
      {"\"text\"", "json: cannot unmarshal string into a record"},
      {R"({"text":1})", "json: cannot unmarshal number into field text of type string"},
      {R"({"flag":1})", "json: cannot unmarshal number into field flag of type bool"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"num":"6816"})", "json: cannot unmarshal string into field num of type integer"},
      {R"({"num":1.0})", "json: cannot unmarshal number 1E0 into field num of type integer"},
      {R"({"num":1e2})", "json: cannot unmarshal number 1E2 into field num of type integer"},
      {R"({"num":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field num of type integer"},
      {R"({"byte":256})", "json: cannot unmarshal number 256 into field byte of type integer"},
      {R"({"byte":-1})", "json: cannot unmarshal number -1 into field byte of type integer"},
      {R"({"id":-1})", "json: cannot unmarshal number -1 into field id of type unsigned integer"},
      {R"({"id":4294967296})", "json: cannot unmarshal number 4294967296 into field id of type unsigned integer"},
      {R"({"m":[]})", "json: cannot unmarshal array into field m of type object"},
      {R"({"ids":5})", "json: cannot unmarshal number into field ids of type array"},
      {R"({"ids":[1,-1]})", "json: cannot unmarshal number -1 into field ids of type unsigned integer"},
      {R"({"ids":[4294967296]})", "json: cannot unmarshal number 4294967296 into field ids of type unsigned integer"},
      {R"({"ids":["1"]})", "json: cannot unmarshal string into field ids of type unsigned integer"},
      {R"({"nums":[1.5]})", "json: cannot unmarshal number 1.5E0 into field nums of type integer"},
      {R"({"m":{"a":0.5}})", "json: cannot unmarshal number 5E-1 into field m.a of type integer"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    Rec r;
    Error err = r.Decode(body);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), text);
  }
}

// ---- the lenient and client policies ----

TEST(BodyPolicies, LenientObject) {
  struct Case {
    const char* body;
    const char* want;  // the decoded value as JSON; nullptr: refused
  } cases[] = {
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      {"null", "{}"},
      {"{}", "{}"},
      {"[1]", nullptr},
      {"{", nullptr},
      {"", nullptr},
      {"7", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = DecodeLenientObject(c.body);
    // A null want means the body must be refused, which is a different result from the empty
    // object that null gives.
    if (!c.want) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v);
    // The text cannot show the number's kind, since an F64 of 1 is written as 1 too. The check
    // after the loop asks for the kind itself.
    EXPECT_EQ(*json::Encode(*v), c.want);
  }
  // Its numbers are F64, which the lenient readers expect.
  EXPECT_TRUE(DecodeLenientObject(R"({"a":1})")->Find("a")->IsFloat());
}

// Both readers see the same value, so each row shows where they part. 4294967296.0 is 2^32: it
// fits 64 bits, and its low 32 bits are 0. The text "-3" is a signed decimal but no unsigned one.
// A bool is not counted as 1.
TEST(BodyPolicies, LenientNumbers) {
  struct Case {
    Any v;
    int64_t i;
    uint32_t u;
  } cases[] = {
      {Any(7.9), 7, 7},
      {Any(-1.0), -1, 4294967295u},
      {Any(4294967296.0), 4294967296, 0},
      {Any("42"), 42, 42},
      {Any("-3"), -3, 0},
      {Any("4294967296"), 4294967296, 0},
      {Any(" 5"), 0, 0},
      {Any(true), 0, 0},
      {Any(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*json::Encode(c.v));
    EXPECT_EQ(LenientInt(c.v), c.i);
    EXPECT_EQ(LenientUint32(c.v), c.u);
  }
}

// The first three rows vary the header's letter case, parameters and spaces, the next three name
// another type or none, and the last three have the right type with a body that is no object.
TEST(BodyPolicies, ClientObject) {
  struct Case {
    const char* contentType;
    const char* body;
    bool ok;
  } cases[] = {
      {"application/json", R"({"a":1})", true},
      {"Application/JSON; charset=utf-8", R"({"a":1})", true},
      {" application/json ;x=y", R"({"a":1})", true},
      {"text/plain", R"({"a":1})", false},
      {"application/jsonx", R"({"a":1})", false},
      {"", R"({"a":1})", false},
      {"application/json", "null", false},
      {"application/json", "[1]", false},
      {"application/json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.contentType) + " " + c.body);
    EXPECT_EQ(DecodeClientObject(c.contentType, c.body).has_value(), c.ok);
  }
  // Integers stay exact: an id above 2^53 keeps every digit.
  auto v = DecodeClientObject("application/json", R"({"id":9007199254740993,"f":1.5})");
  ASSERT_TRUE(v);
  // The expected text has f before id although the body has them the other way round: a decoded
  // map does not keep the body's order, while a record keeps its own.
  EXPECT_EQ(*json::Encode(*v), R"({"f":1.5,"id":9007199254740993})");
}

// ---- records ----

struct Page {
  std::string name;
  bool on = false;
  int64_t port = 0;
  std::optional<int64_t> limit;
  std::optional<bool> flag;
  std::optional<std::map<std::string, int64_t>> rights;
  template <class V>
  void Visit(V&& v) {
    // The order of these calls is the order of the JSON members. The fields are passed as writable
    // references, because DecodeRecord takes their addresses as targets.
    v("name", name), v("on", on), v("port", port), v("limit", limit), v("flag", flag), v("rights", rights);
  }
};

TEST(Records, ToAnyAndBackKeepFieldsInOrder) {
  // Holds an absent limit next to a flag that is present and false, so the two must come out as
  // null and false. The rights are given as y, x and come out as x, y, since std::map sorts its
  // keys.
  Page p{"a<b", true, 6800, std::nullopt, false, std::map<std::string, int64_t>{{"y", 1}, {"x", 0}}};
  EXPECT_EQ(*json::Encode(RecordToAny(p)),
            R"({"name":"a\u003cb","on":true,"port":6800,"limit":null,"flag":false,"rights":{"x":0,"y":1}})");
  // 64-bit integers are the plain kind, which GetBoolValue counts.
  EXPECT_TRUE(RecordToAny(p).Find("port")->IsSigned());

  // Starts from defaults, so equal fields below must have come through the JSON. The null limit
  // leaves its optional absent.
  Page back;
  ASSERT_FALSE(DecodeRecord(*json::Encode(RecordToAny(p)), &back));
  EXPECT_EQ(back.name, p.name);
  EXPECT_EQ(back.port, 6800);
  EXPECT_FALSE(back.limit);
  EXPECT_EQ(back.flag, std::optional<bool>(false));
  EXPECT_EQ(back.rights, p.rights);
  // The strict policy: a text where a number belongs fails.
  EXPECT_TRUE(DecodeRecord(R"({"port":"6800"})", &back));
}

// An area's own field type goes through its converter, and only that type.
struct Stamp {
  int64_t sec = 0;
};
struct StampFields {
  // Receives the whole optional, because RecordFieldToAny asks the area before it unwraps one. The
  // converter therefore decides how an absent value looks: "never" here, not null.
  template <std::same_as<std::optional<Stamp>> F>
  Any operator()(const F& t) const {
    return t ? Any("at " + std::to_string(t->sec)) : Any("never");
  }
};
// Only written out, never decoded: JsonRecord has no method that takes a Stamp or an optional
// unsigned integer, so DecodeRecord would not compile for it.
struct Row {
  std::optional<Stamp> at;
  std::optional<uint64_t> ref;
  int64_t id = 0;
  template <class V>
  void Visit(V&& v) {
    v("at", at), v("ref", ref), v("id", id);
  }
};

TEST(Records, AreaFieldTypes) {
  EXPECT_EQ(*json::Encode(RecordToAny(Row{Stamp{5}, 9, 1}, StampFields())), R"({"at":"at 5","ref":9,"id":1})");
  // The absent ref does not match the converter's type and takes the usual path to null, while the
  // absent at becomes the converter's text.
  EXPECT_EQ(*json::Encode(RecordToAny(Row{}, StampFields())), R"({"at":"never","ref":null,"id":0})");
}

}  // namespace
}  // namespace comm
