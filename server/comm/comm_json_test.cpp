/*
 * Checks the JSON encoder and decoder against literal texts and values with GoogleTest. The
 * encoding tests build an Any by hand and compare its text; the decoding tests start from text and
 * read members back or encode the result again, so an encoder fault can fail a decoding test too.
 * Enc and Dec wrap the fallible calls and turn a failure into a test failure plus a placeholder
 * result. JsonResponse runs against a sink that records its calls. Each test builds its own values
 * and shares no state with the others.
 */
#include "server/comm/comm_json.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace comm {
namespace {

using K = Any::Kind;

// Adds both parts before converting to the clock's own duration: 1740787509 s and 500000000 ns
// give the 09.5 second of the time row below.
TimePoint FromUnix(int64_t sec, int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec) +
                                                                    std::chrono::nanoseconds(nanos)));
}

// A value-returning function cannot use ASSERT, so a failure is recorded with EXPECT and "<error>"
// is returned, which also fails the caller's comparison.
std::string Enc(const Any& v) {
  auto r = json::Encode(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or("<error>");
}

TEST(JsonEncode, Values) {
  const std::pair<Any, const char*> rows[] = {
      {Any(), "null"},
      {Any(true), "true"},
      {Any(false), "false"},
      // strings: quotes, controls, HTML-special characters, line separators
      {Any("\"\\\n\r\t\b\f\x01\x1f\x7f"), R"("\"\\\n\r\t\b\f\u0001\u001f)" "\x7f\""},
      {Any("<b>&"), R"("\u003cb\u003e\u0026")"},
      {Any("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {Any("中文 \xf0\x9f\x98\x80"), "\"中文 \xf0\x9f\x98\x80\""},
      // each byte that starts no well-formed sequence is replaced
      {Any("a\xff" "b"), R"("a\ufffdb")"},
      {Any("\xe4\xb8"), R"("\ufffd\ufffd")"},
      {Any("\xc0\xaf"), R"("\ufffd\ufffd")"},
      {Any("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {Any("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {Any(std::string("a\0b", 3)), R"("a\u0000b")"},
      // numbers keep their kind
      {Any(200), "200"},
      {Any::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Any(static_cast<int8_t>(-128)), "-128"},
      {Any(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Any(4294967295u), "4294967295"},
      {Any(100.0), "100"},
      {Any(1e21), "1e+21"},
      {Any(1e-7), "1e-7"},
      {Any(0.000001), "0.000001"},
      {Any(-0.0), "-0"},
      {Any(0.1f), "0.1"},
      // bytes
      {Any::Bytes("hello"), R"("aGVsbG8=")"},
      {Any::Bytes(""), R"("")"},
      {Any::NilBytes(), "null"},
      // arrays: nil versus empty
      {Any::NilArray(), "null"},
      {Any::Array(), "[]"},
      {Any::Array({1, "x", Any::Array({}), Any::NilArray()}), R"([1,"x",[],null])"},
      // times
      {Any::Time(FromUnix(1740787509, 500000000), true), R"("2025-03-01T00:05:09.5Z")"},
      {Any::Time(kZeroTime), R"("0001-01-01T00:00:00Z")"},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(Enc(v), want);
}

TEST(JsonEncode, MapsSortRecordsKeepOrder) {
  // The keys are given out of order and one is invalid UTF-8. By first byte, C is 0x43, a is 0x61,
  // b is 0x62 and é starts with 0xc3, so bytes must compare as unsigned.
  Any m = Any::Map({{"b", 1}, {"a", "<b>&"}, {"C", 2}, {"\xc3\xa9", 3}, {"a\xff", 4}});
  EXPECT_EQ(Enc(m), R"({"C":2,"a":"\u003cb\u003e\u0026","a\ufffd":4,"b":1,"é":3})");
  // Set replaces in place
  m.Set("b", 5).Set("aa", 6);
  // raw key bytes decide the order, before escaping: "aa" < "a\xff"
  EXPECT_EQ(Enc(m), R"({"C":2,"a":"\u003cb\u003e\u0026","aa":6,"a\ufffd":4,"b":5,"é":3})");

  Any r = Any::Record({{"zeta", 1}, {"alpha", 2}});
  // Set on an existing record field keeps its position, so zeta stays first with its new value.
  // The map nested in the record still sorts its own keys.
  r.Add("mid", Any::Map({{"y", 1}, {"x", 2}})).Set("zeta", 3);
  EXPECT_EQ(Enc(r), R"({"zeta":3,"alpha":2,"mid":{"x":2,"y":1}})");
  EXPECT_EQ(r.Find("alpha")->AsInt(), 2);
  EXPECT_EQ(r.Find("alpha")->kind(), K::Int);
  EXPECT_EQ(r.Find("nope"), nullptr);
  EXPECT_TRUE(r.Erase("alpha"));
  EXPECT_EQ(Enc(r), R"({"zeta":3,"mid":{"x":2,"y":1}})");
}

TEST(JsonEncode, OmitEmptyFields) {
  Any r = Any::Record();
  // The flag and the value must both agree before a field is dropped: x has the flag but holds 1,
  // and keep holds 0 but lacks the flag, so both are written.
  r.Add("a", 0, true)
      .Add("b", "", true)
      .Add("c", Any::NilArray(), true)
      .Add("d", Any::Array(), true)
      .Add("e", Any::Map(), true)
      .Add("f", false, true)
      .Add("g", 0.0, true)
      .Add("n", nullptr, true)
      .Add("by", Any::Bytes(""), true)
      .Add("u", 0u, true)
      // records and times are never empty
      .Add("rec", Any::Record(), true)
      .Add("t", Any::Time(kZeroTime), true)
      .Add("x", 1, true)
      .Add("keep", 0);
  EXPECT_EQ(Enc(r), R"({"rec":{},"t":"0001-01-01T00:00:00Z","x":1,"keep":0})");
  // With its only field skipped the record must still close properly, leaving no stray comma. The
  // temporary lives until the whole expression ends, so passing on the reference from Add is fine
  // here.
  EXPECT_EQ(Enc(Any::Record().Add("a", 0, true)), "{}");
}

TEST(JsonEncode, NonFiniteFloatsFail) {
  // The last row buries the infinity in an array inside a map, so the error has to travel out
  // through both containers.
  const std::pair<Any, const char*> rows[] = {
      {Any(std::nan("")), "json: unsupported value: NaN"},
      {Any(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {Any::Map({{"k", Any::Array({-std::numeric_limits<float>::infinity()})}}), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, want] : rows) {
    auto r = json::Encode(v);
    // Must stop the test here, since error() may only be read when the result holds no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(JsonEncode, LineAndIndentForms) {
  Any m = Any::Map({{"b", Any::Map()}, {"a", Any::Array({1, 2})}, {"c", Any::Array()}, {"d", Any::Record({{"z", 1}})}});
  EXPECT_EQ(json::EncodeLine(m).value(), "{\"a\":[1,2],\"b\":{},\"c\":[],\"d\":{\"z\":1}}\n");
  // Empty containers stay on one line as {} and [], while filled ones put each member on its own
  // line.
  EXPECT_EQ(json::EncodeIndent(m).value(),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
}

struct RecordingSink : ResponseSink {
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::string body;
  // Kept apart from the contents because separate fields cannot show the order in which the
  // header, status and body arrived.
  std::vector<std::string> calls;
  void SetHeader(std::string_view n, std::string_view v) override {
    headers.emplace_back(n, v);
    calls.push_back("header");
  }
  void WriteStatus(int s) override {
    status = s;
    calls.push_back("status");
  }
  void Write(std::string_view b) override {
    // Appends rather than assigns, so a body sent in pieces would still be seen whole, with one
    // "write" entry per piece.
    body += b;
    calls.push_back("write");
  }
};

TEST(JsonResponse, WritesTypeStatusAndLine) {
  RecordingSink w;
  JsonResponse(w, 201, Any::Map({{"b", 1}, {"a", "<b>&"}}));
  EXPECT_EQ(w.headers, (decltype(w.headers){{"Content-Type", "application/json"}}));
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"b\":1}\n");
  // The line and its newline have to arrive in a single write, after the header and status.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"header", "status", "write"}));

  // an unencodable value: the status still goes out, the body stays empty
  RecordingSink bad;
  JsonResponse(bad, 200, Any::Map({{"p", std::nan("")}}));
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.headers.size(), 1u);
  EXPECT_TRUE(bad.body.empty());
  EXPECT_EQ(bad.calls, (std::vector<std::string>{"header", "status"}));
}

// On failure it prints the input and the error, then returns null, so the caller's later checks
// run against a null value.
Any Dec(std::string_view text) {
  auto r = json::Decode(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().Text());
  return r.value_or(Any());
}

TEST(JsonDecode, NumbersAreFloats) {
  Any v = Dec(R"({"id":9007199254740993,"n":-12,"f":1.5,"big":18446744073709551616,"tiny":1e-400,"neg0":-0})");
  ASSERT_TRUE(v.IsMap());
  for (const auto& f : v.Fields()) EXPECT_EQ(f.value.kind(), K::F64) << f.key;
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
  // 2^53.
  EXPECT_EQ(v.Find("id")->AsDouble(), 9007199254740992.0);  // precision lost, as clients see
  EXPECT_EQ(v.Find("n")->AsDouble(), -12);
  EXPECT_EQ(v.Find("big")->AsDouble(), 18446744073709551616.0);
  // Underflow gives zero, unlike overflow: 1e400 is an error.
  EXPECT_EQ(v.Find("tiny")->AsDouble(), 0);
  // The sign bit is tested directly because -0.0 == 0.0 would hold for either zero.
  EXPECT_TRUE(std::signbit(v.Find("neg0")->AsDouble()));
  // correctly rounded, not merely close
  EXPECT_EQ(Dec("0.1").AsDouble(), 0.1);
  // This number falls between the largest subnormal double and the smallest normal one, where
  // rounding is easy to get wrong.
  EXPECT_EQ(Dec("2.2250738585072011e-308").AsDouble(), 2.2250738585072011e-308);
  // The tiny fraction lifts the number just past the halfway point 2^53 + 1, so it must round up
  // to 2^53 + 2. Dropping the far digits would turn it into a tie and give 2^53.
  EXPECT_EQ(Dec("9007199254740993.0000000001").AsDouble(), 9007199254740994.0);
}

// The client API keeps integers exact: message ids above 2^53 survive.
TEST(JsonDecode, ExactIntegers) {
  // The values sit on the borders between kinds: u is 2^64 - 1, too big for Int but right for U64,
  // and big is one more, so it falls back to F64. 1e3 is a whole number but is written with an
  // exponent, so it is F64 too.
  auto r = json::Decode(R"({"id":9007199254740993,"n":-12,"f":1.5,"e":1e3,"u":18446744073709551615,"big":18446744073709551616})",
                        {.exactIntegers = true});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Find("id")->kind(), K::Int);
  EXPECT_EQ(r->Find("id")->AsInt(), 9007199254740993);
  EXPECT_EQ(r->Find("n")->AsInt(), -12);
  EXPECT_EQ(r->Find("f")->kind(), K::F64);
  EXPECT_EQ(r->Find("e")->kind(), K::F64);
  EXPECT_EQ(r->Find("u")->kind(), K::U64);
  EXPECT_EQ(r->Find("u")->AsUint(), 18446744073709551615u);
  EXPECT_EQ(r->Find("big")->kind(), K::F64);
}

TEST(JsonDecode, Structure) {
  Any v = Dec(R"( {"b":[true,null,"x",{}],"a":{"c":"d"},"a":{"c":"e"},"b2":false} )");
  ASSERT_TRUE(v.IsMap());
  EXPECT_EQ(v.size(), 3u);  // duplicate "a": the last one wins
  EXPECT_EQ(v.Find("a")->Find("c")->AsString(), "e");
  // Refers into v, so v has to outlive it.
  const Any& b = *v.Find("b");
  ASSERT_TRUE(b.IsArray());
  ASSERT_EQ(b.size(), 4u);
  EXPECT_TRUE(b[0].AsBool());
  EXPECT_TRUE(b[1].IsNull());
  EXPECT_EQ(b[2].AsString(), "x");
  EXPECT_TRUE(b[3].IsMap());
  EXPECT_EQ(Enc(v), R"({"a":{"c":"e"},"b":[true,null,"x",{}],"b2":false})");

  // a large object in reverse order, with a repeated key: sorted, last wins
  std::string text = "{";
  // Zero padding makes byte order match numeric order, as "k10" would otherwise sort before "k9".
  // Each entry ends in a comma, so the repeated k05 added afterwards also closes the object
  // without a trailing comma.
  for (int i = 59; i >= 0; --i) text += fmt::format("\"k{:02d}\":{},", i, i);
  text += "\"k05\":-1}";
  Any big = Dec(text);
  ASSERT_EQ(big.size(), 60u);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(big.Fields()[i].key, fmt::format("k{:02d}", i));
  EXPECT_EQ(big.Find("k05")->AsDouble(), -1);
  EXPECT_EQ(big.Find("k59")->AsDouble(), 59);
}

TEST(JsonDecode, TextRepair) {
  const std::pair<const char*, const char*> rows[] = {
      {R"("a\u00e9\n")", "a\xc3\xa9\n"},
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xe4\xb8\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\udc00\ud83d\ude00")", "\xEF\xBF\xBD\xf0\x9f\x98\x80"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xf0\x90\x80\x80"},
      // an escaped backslash followed by text that looks like an escape
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(Dec(in).AsString(), want) << in;
  // Object keys are repaired like string values, so the member is found under the repaired name.
  Any keyed = Dec("{\"k\xff\":1}");
  EXPECT_NE(keyed.Find("k\xEF\xBF\xBD"), nullptr);
}

TEST(JsonDecode, Depth) {
  // Builds n arrays inside each other, the innermost one empty: nested(2) is [[]].
  auto nested = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
  EXPECT_TRUE(json::Decode(nested(100)).has_value());
  auto deep = json::Decode(nested(10000));
  ASSERT_TRUE(deep.has_value());
  // Encoding must cope with the same depth, and the equal text shows that no level was lost.
  EXPECT_EQ(json::Encode(*deep).value(), nested(10000));
  EXPECT_FALSE(json::Decode(nested(10001)).has_value());
}

TEST(JsonDecode, Rejects) {
  // A null second entry means only the failure matters and its message is left open. The
  // "\"a\tb\"" row holds a real tab, which JSON forbids unescaped inside a string.
  const std::pair<const char*, const char*> rows[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"1e400", "json: number out of range"},
      {"[-1e400]", "json: number out of range"},
      {"{} x", nullptr},
      {"[1] [2]", nullptr},
      {"[1,]", nullptr},
      {"{\"a\":1,}", nullptr},
      {"/*c*/1", nullptr},
      {"[1]//c", nullptr},
      {"01", nullptr},
      {"NaN", nullptr},
      {"nul", nullptr},
      {"'a'", nullptr},
      {"\"a\tb\"", nullptr},
      {R"("\x")", nullptr},
      {R"("\u12")", nullptr},
  };
  for (const auto& [in, want] : rows) {
    auto r = json::Decode(in);
    ASSERT_FALSE(r.has_value()) << in;
    if (want) {
      EXPECT_EQ(r.error().Text(), want) << in;
    }
  }
}

// Arrays and objects inside a decoded value become values when first read:
// what they hold, copies taken before that, and readers on several threads
// all see the same value; nested parts keep the decoding options.
TEST(JsonDecode, NestedPartsReadLaterAreTheSame) {
  // The strings hold brackets, braces and an escaped quote, so finding where a nested part ends by
  // counting brackets alone would go wrong. The inner object also has a repeated key and unsorted
  // keys.
  const std::string text =
      R"({"s":"] } [ {","a":[1,{"b":["\"]",[],{}],"k":2,"k":3,"a":0}],"q":{"x":[[["deep"]]]},"n":9007199254740993})";
  const std::string want =
      R"({"a":[1,{"a":0,"b":["\"]",[],{}],"k":3}],"n":9007199254740992,"q":{"x":[[["deep"]]]},"s":"] } [ {"})";
  Any v = Dec(text);
  Any early = v;  // copied before anything was read
  EXPECT_EQ(v.Find("q")->Find("x")->Items()[0].Items()[0].Items()[0].AsString(), "deep");
  // Only the q branch has been read by now, so this encodes a value whose other nested parts are
  // read here for the first time.
  EXPECT_EQ(Enc(v), want);
  EXPECT_EQ(Enc(early), want);
  EXPECT_TRUE(early == v);

  auto exact = json::Decode(R"({"a":[{"id":9007199254740993}]})", {.exactIntegers = true});
  ASSERT_TRUE(exact);
  const Any& id = *exact->Find("a")->Items()[0].Find("id");
  EXPECT_EQ(id.kind(), K::Int);
  EXPECT_EQ(id.AsInt(), 9007199254740993);

  // One value read by several threads at once.
  std::string many = "{";
  // Entry 7 reads "k007":[7,{"v":[7]}], so each item carries its own index and a reader can tell a
  // misplaced one.
  for (int i = 0; i < 200; ++i) many += fmt::format(R"("k{:03d}":[{},{{"v":[{}]}}],)", i, i, i);
  many += R"("z":0})";
  const Any shared = Dec(many);
  // Taken from a second decode on purpose: encoding shared here would read it before the threads
  // start, and their first reads would no longer race.
  const std::string whole = Enc(Dec(many));
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> seen(8);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < seen.size(); ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and must stay
    // alive until the joins.
    readers.emplace_back([&, t] {
      for (int i = 199; i >= 0; --i) {
        const Any* item = shared.Find(fmt::format("k{:03d}", i));
        if (!item || item->Items()[1].Find("v")->Items()[0].AsDouble() != i) seen[t] = "wrong item";
      }
      // Encodes only if no item was wrong, so that an earlier message is not overwritten.
      if (seen[t].empty()) seen[t] = Enc(shared);
    });
  }
  // Joining comes before reading seen, and a thread still joinable when destroyed would end the
  // program.
  for (auto& r : readers) r.join();
  for (const auto& s : seen) EXPECT_EQ(s, whole);
}

TEST(JsonDecode, RoundTrip) {
  // Already in the encoder's own form, with sorted keys, 1e+21 and escaped < and U+2028, so the
  // text must come back unchanged. The 1 is held as a double and must still print without a
  // fraction.
  const char* text = R"({"a":[1,2.5,-0.000001,1e+21,"\u003c\u2028"],"b":{"x":null,"y":true},"c":"中"})";
  EXPECT_EQ(Enc(Dec(text)), text);
}

}  // namespace
}  // namespace comm
