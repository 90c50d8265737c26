/*
 * Runs the HTTP text parsers and formatters, and the media type and range helpers, against fixed
 * inputs with exact expected results. Larger groups of cases sit in a local table that a loop
 * walks, passing the input or expected text to the failure message, so a new case is usually one
 * more row. Malformed input is expected to come back as an empty optional, an empty string, a
 * status or a skipped pair. The tests share no state and can run in any order.
 */
#include "platform/http/parse.h"

#include <gtest/gtest.h>

#include "platform/http/files.h"
#include "platform/http/mime.h"

namespace platform::http {
namespace {

TEST(Parse, OriginTarget) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> want;
  } cases[] = {
      {"GET", "/api/x?a=1", "/api/x?a=1"},
      {"GET", "//api/x", "//api/x"},
      {"GET", "/", "/"},
      {"GET", "http://host/api/x?a=1", "/api/x?a=1"},
      {"POST", "HTTPS://host:8080/api/x", "/api/x"},
      {"GET", "http://host", "/"},
      {"GET", "http://host?a=1", "/?a=1"},
      {"GET", "http://user@host//x", "//x"},
      {"OPTIONS", "*", "*"},
      {"GET", "*", std::nullopt},
      {"POST", "*", std::nullopt},
      {"GET", "api/x", std::nullopt},
      {"GET", "./api/x", std::nullopt},
      {"GET", "%2Fapi/x", std::nullopt},
      {"GET", "?a=1", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET", "http:///api/x", std::nullopt},
      {"GET", "http://", std::nullopt},
      {"GET", "ftp://host/api/x", std::nullopt},
      {"GET", "http:/api/x", std::nullopt},
      {"CONNECT", "host:443", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginTarget(c.method, c.target), c.want) << c.method << " " << c.target;
  }
}

TEST(Parse, Range) {
  struct Case {
    const char* header;
    // The size matters at the numeric limits. An end of 18446744073709551615 is the largest
    // uint64_t, so adding one before clamping would wrap to 0; against 10 bytes the length must be
    // 10. A start too large for uint64_t counts as past the end, not as malformed.
    uint64_t size;
    ByteRange::Kind kind;
    // A length, not a last offset: "0-99" covers 100 bytes, and "-100" of 1000 bytes starts at
    // 900.
    uint64_t start, length;
  } cases[] = {
      {"bytes=0-99", 1000, ByteRange::kSingle, 0, 100},
      {"bytes=900-", 1000, ByteRange::kSingle, 900, 100},
      {"bytes=900-5000", 1000, ByteRange::kSingle, 900, 100},
      {"bytes=-100", 1000, ByteRange::kSingle, 900, 100},
      {"bytes=-5000", 1000, ByteRange::kSingle, 0, 1000},
      {"BYTES= 5-5 ", 1000, ByteRange::kSingle, 5, 1},
      {"bytes=1500-", 1000, ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=1000-1001", 1000, ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=0-0", 0, ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=5-2", 1000, ByteRange::kNone, 0, 0},
      {"bytes=0-1,5-6", 1000, ByteRange::kNone, 0, 0},
      {"junk", 1000, ByteRange::kNone, 0, 0},
      {"items=0-5", 1000, ByteRange::kNone, 0, 0},
      {"bytes=a-5", 1000, ByteRange::kNone, 0, 0},
      {"bytes=-", 1000, ByteRange::kNone, 0, 0},
      {"bytes=+1-5", 1000, ByteRange::kNone, 0, 0},
      {"bytes=99999999999999999999-", 1000, ByteRange::kUnsatisfiable, 0, 0},
      {"bytes=0-18446744073709551615", 10, ByteRange::kSingle, 0, 10},
  };
  for (const auto& c : cases) {
    ByteRange r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Start and length are compared for kSingle alone; the zeros in the other rows only fill the
    // columns.
    if (c.kind == ByteRange::kSingle) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
}

TEST(Parse, HttpDate) {
  const int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  // The two-digit year 94 must be read as 1994.
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  // The asctime form names no zone and pads the day with a blank; it is read as GMT.
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), t);
  // The zone must be spelled GMT where the form has one, so "UTC" fails and so does the RFC 850
  // form without it. Day, hour, weekday and month names are checked too.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 36 Nov 1994 08:49:37 GMT",
                          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nop 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 28:49:37 GMT", "Sunday, 06-Nov-94 08:49:37"}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
}

TEST(Parse, PercentAndQuery) {
  EXPECT_EQ(PercentDecode("a%20b+c"), "a b+c");
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("%2e%2E"), "..");
  // Covers escapes cut short by the end of the input as well as digits that are not hexadecimal.
  for (const char* bad : {"%", "%4", "%zz", "a%2"}) EXPECT_FALSE(PercentDecode(bad).has_value()) << bad;
  // The slash is escaped too, so this suits a single component, not a whole path. "é" is two bytes
  // in UTF-8 and becomes two escapes.
  EXPECT_EQ(PercentEncode("a b/é"), "a%20b%2F%C3%A9");

  // Splitting comes before decoding, so "%41=%42" becomes A=B. The empty piece in "&&" gives no
  // pair, "c" gives an empty value and the second "a" stays a pair of its own. A skipped pair does
  // not stop the ones after it.
  Pairs q = ParseQuery("a=1&b=x+y&&c&a=2&bad=%zz&semi=1;2&%41=%42");
  Pairs want = {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}, {"A", "B"}};
  EXPECT_EQ(q, want);
}

TEST(Parse, Cookies) {
  // The name ends at the first "=", so "d=e=f" has the value "e=f". An empty value is kept, but an
  // empty name drops the pair.
  Pairs c = ParseCookies(R"(a=1; b="two"; bad name=3;c=; =x; d=e=f)");
  Pairs want = {{"a", "1"}, {"b", "two"}, {"c", ""}, {"d", "e=f"}};
  EXPECT_EQ(c, want);

  Cookie set;
  set.name = "tw_session";
  set.value = "abc";
  set.path = "/";
  set.maxAge = 2592000;
  set.httpOnly = true;
  // Given in lower case to show that the output uses the standard spelling.
  set.sameSite = "lax";
  EXPECT_EQ(FormatSetCookie(set), "tw_session=abc; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");

  Cookie clear;
  clear.name = "tw_session";
  clear.path = "/";
  // The epoch is a set value, not a missing one, so Expires is written. A date in the past makes a
  // browser delete the cookie.
  clear.expires = std::chrono::system_clock::time_point{};
  EXPECT_EQ(FormatSetCookie(clear), "tw_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");

  // Bytes that could end the header or start another attribute are dropped.
  Cookie evil;
  evil.name = "x";
  evil.value = "a;b\r\nSet-Cookie: y=1";
  // Only the semicolon, CR and LF go. The blank stays, and the value is written in quotes.
  EXPECT_EQ(FormatSetCookie(evil), "x=\"abSet-Cookie: y=1\"");
  evil.name = "bad name";
  EXPECT_EQ(FormatSetCookie(evil), "");
}

TEST(Parse, MediaType) {
  auto mt = ParseMediaType(R"(multipart/Form-Data; Boundary="a b\"c"; charset=utf-8)");
  // A failed ASSERT ends the test here, before the lines below dereference an empty optional.
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->Param("boundary"), "a b\"c");
  EXPECT_EQ(mt->Param("CHARSET"), "utf-8");

  auto cd = ParseMediaType("form-data; name=\"file\"; filename=\"a.txt\"; filename*=UTF-8''%E6%96%87.txt");
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->type, "form-data");
  // With both filename and filename* present, the extended value wins; %E6%96%87 is the UTF-8 form
  // of 文.
  EXPECT_EQ(cd->Param("filename"), "文.txt");

  // A repeated parameter makes the whole value malformed, as do a parameter without "=" and an
  // unclosed quote.
  for (const char* bad : {"", "text/", "/plain", "text/plain; a", "text/plain; a=\"open", "text/plain; a=1; a=2",
                          "text plain"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
}

TEST(Parse, ContentDisposition) {
  EXPECT_EQ(ContentDisposition("attachment", "report.zip"), "attachment; filename=\"report.zip\"");
  EXPECT_EQ(ContentDisposition("attachment", "a\"b\\c.txt"), "attachment; filename=\"a\\\"b\\\\c.txt\"");
  // The fallback has one underscore per character, not per byte: the two leading characters take
  // six bytes but give "__".
  EXPECT_EQ(ContentDisposition("attachment", "报告 1.pdf"),
            "attachment; filename=\"__ 1.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
  EXPECT_EQ(ContentDisposition("attachment", "a\r\nb.txt"), "attachment; filename=\"ab.txt\"");
  EXPECT_EQ(ContentDisposition("attachment", ""), "attachment");
}

// Parameters: a token bare, other printable text quoted, anything else in
// the RFC 2231 form; a type or name that is no token gives nothing.
TEST(Mime, FormatsMediaTypeParameters) {
  struct Case {
    std::string type;
    Pairs params;
    std::string out;
  };
  // Unlike ContentDisposition, there is no ASCII fallback, and control bytes are escaped instead
  // of dropped. One such byte moves the whole value to the extended form, which then escapes "%",
  // "'" and "*" as well. Parameters come out sorted by lower-case name, so b, A is written a, b.
  const Case cases[] = {
      {"attachment", {{"filename", "report.pdf"}}, "attachment; filename=report.pdf"},
      {"inline", {{"filename", "my photo.png"}}, "inline; filename=\"my photo.png\""},
      {"attachment", {{"filename", "a\"b\\c"}}, "attachment; filename=\"a\\\"b\\\\c\""},
      {"attachment", {{"filename", "报告 1.pdf"}}, "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%201.pdf"},
      {"attachment", {{"filename", "a\r\nb"}}, "attachment; filename*=utf-8''a%0D%0Ab"},
      {"attachment", {{"filename", "50%'*.txt\x7f"}}, "attachment; filename*=utf-8''50%25%27%2A.txt%7F"},
      {"attachment", {{"filename", ""}}, "attachment; filename=\"\""},
      {"Text/Plain", {{"b", "2"}, {"A", "1"}}, "text/plain; a=1; b=2"},
      {"bad type", {{"filename", "x"}}, ""},
      {"attachment", {{"bad name", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatMediaType(c.type, c.params), c.out);
  }
}

TEST(Ranges, SeveralRangesOfOneHeader) {
  struct Case {
    std::string header;
    RangesStatus status;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
  };
  // A range past the end is left out while another one fits: "2000-,0-0" yields just the first
  // byte. kNoOverlap means that none fits. A reversed range is kInvalid here, where ParseRange
  // answers kNone.
  const Case cases[] = {
      {"", RangesStatus::kNone, {}},
      {"bytes=0-99", RangesStatus::kOk, {{0, 100}}},
      {"bytes=0-9, 500-509", RangesStatus::kOk, {{0, 10}, {500, 10}}},
      {"bytes=-100", RangesStatus::kOk, {{900, 100}}},
      {"bytes=990-2000", RangesStatus::kOk, {{990, 10}}},
      {"bytes=2000-,0-0", RangesStatus::kOk, {{0, 1}}},
      {"bytes=2000-", RangesStatus::kNoOverlap, {}},
      {"bytes=9-5", RangesStatus::kInvalid, {}},
      {"items=0-5", RangesStatus::kInvalid, {}},
      {"bytes=x-5", RangesStatus::kInvalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<ByteRange> out;
    EXPECT_EQ(ParseRanges(c.header, 1000, &out), c.status);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& r : out) got.emplace_back(r.start, r.length);
    if (c.status == RangesStatus::kOk) EXPECT_EQ(got, c.ranges);
  }
}

TEST(Mime, ByExtensionAndSniffing) {
  EXPECT_EQ(TypeByExtension("/x/A.PNG"), "image/png");
  EXPECT_EQ(TypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.dat"), "application/octet-stream");
  EXPECT_EQ(TypeByExtension("noext"), "");
  // The dot belongs to the directory, so the last path element has no extension.
  EXPECT_EQ(TypeByExtension("dir.v2/noext"), "");
  EXPECT_EQ(TypeByExtension("a.unknownext"), "");

  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(DetectContentType("  <!doctype html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("<svg"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("hello world"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  // The explicit length keeps the NUL bytes, which would otherwise end the string. The literal is
  // split because the "f" of "ftyp" is a hex digit and would be read as part of \x18. That byte is
  // the box size, 24, equal to the string's length.
  EXPECT_EQ(DetectContentType(std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24)), "video/mp4");

  EXPECT_TRUE(IsActiveType("image/svg+xml"));
  EXPECT_TRUE(IsActiveType("Text/HTML; charset=utf-8"));
  // The "+xml" suffix is enough to count as active; case and parameters are ignored.
  EXPECT_TRUE(IsActiveType("application/atom+xml"));
  EXPECT_FALSE(IsActiveType("image/png"));
  EXPECT_FALSE(IsActiveType("text/plain; charset=utf-8"));
}

}  // namespace
}  // namespace platform::http
