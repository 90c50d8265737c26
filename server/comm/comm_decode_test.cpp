#include "server/comm/comm_decode.h"

#include <gtest/gtest.h>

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

TEST(JsonRecord, AcceptsAndFills) {
  Rec r;
  ASSERT_FALSE(r.Decode(R"({"text":"a","opt_text":"","flag":true,"opt_flag":false,"num":-9007199254740993,)"
                        R"("opt_num":0,"byte":255,"id":4294967295,"m":{"x":1,"y":-2,"z":null},"other":[1],)"
                        R"("any":{"b":[1.5,"x",null,true]}})"));
  EXPECT_EQ(r.text, "a");
  EXPECT_EQ(r.optText, "");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.optFlag, false);
  EXPECT_EQ(r.num, -9007199254740993);  // integers keep every digit
  EXPECT_EQ(r.optNum, 0);
  EXPECT_EQ(r.byte, 255);
  EXPECT_EQ(r.id, 4294967295u);
  EXPECT_EQ(r.m, (std::map<std::string, int64_t>{{"x", 1}, {"y", -2}, {"z", 0}}));
  EXPECT_EQ(r.any, *json::Decode(R"({"b":[1.5,"x",null,true]})"));
  Rec n;
  ASSERT_FALSE(n.Decode(R"({"any":"t"})"));
  EXPECT_EQ(n.any, Any("t"));
}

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
    r.ids = {99};
    r.nums = {99};
    ASSERT_FALSE(r.Decode(c.body));
    EXPECT_EQ(r.ids, c.ids);
    EXPECT_EQ(r.nums, c.nums);
  }
}

TEST(JsonRecord, PresenceCaseAndTrailingText) {
  struct Case {
    const char* body;
    const char* text;
    bool optTextSet, optNumSet, mapSet;
  };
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
    EXPECT_EQ(r.optText.has_value(), c.optTextSet);
    EXPECT_EQ(r.optNum.has_value(), c.optNumSet);
    EXPECT_EQ(r.m.has_value(), c.mapSet);
  }
}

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

}  // namespace
}  // namespace comm
