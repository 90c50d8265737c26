// Parsers and formatters for the small text formats of HTTP: percent-coding,
// query strings, cookies, dates, byte ranges, media types and
// Content-Disposition. All of them take untrusted input and never throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and '+' as a blank when plusAsSpace). A malformed
// escape gives nullopt.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);
// Escapes every byte outside the RFC 3986 unreserved set.
std::string PercentEncode(std::string_view s);

// The request-target of a request line in the one form routes see: the
// origin form ("/a/b?x=1") as sent; the absolute form ("http://host/a?x=1")
// as its path and query ("/" when the path is empty); "*" only for OPTIONS.
// Every other target (no leading "/", another scheme, "*" with another
// method) gives nullopt: the server answers 400 and no route runs, so no
// gate can read a path differently from the router.
std::optional<std::string> OriginTarget(std::string_view method, std::string_view target);

// "a=1&b=x+y": pairs in order, decoded. Pairs with a malformed escape or a
// ';' are skipped, as browsers and most servers do.
Pairs ParseQuery(std::string_view raw);

// The Cookie request header: name/value pairs in order; quoted values lose
// their quotes; pairs with an invalid name are skipped.
Pairs ParseCookies(std::string_view header);

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  // Written as Max-Age when set; a negative value is written as Max-Age=0.
  std::optional<int64_t> maxAge;
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Lax", "Strict", "None" or empty
};
// The Set-Cookie value. Bytes that a cookie value may not hold are dropped;
// an invalid name gives "".
std::string FormatSetCookie(const Cookie& c);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
std::string FormatHttpDate(int64_t unixSeconds);
// IMF-fixdate, RFC 850 and asctime forms; Unix seconds.
std::optional<int64_t> ParseHttpDate(std::string_view s);

// One "Range" header against a representation of `size` bytes.
struct ByteRange {
  enum Kind { kNone, kSingle, kUnsatisfiable };
  Kind kind = kNone;
  uint64_t start = 0;
  uint64_t length = 0;
};
// kSingle for one satisfiable range ("a-b" with b clamped, "a-", "-n");
// kUnsatisfiable when it starts at or past the end (or is "-0");
// kNone (serve the whole body) for anything malformed, another unit, a
// reversed range or several ranges.
ByteRange ParseRange(std::string_view header, uint64_t size);

// "type/subtype; a=b; c=\"d\"": the type in lower case and the parameters
// with lower-case names. RFC 2231 extended values (name*=utf-8''x%20y) are
// decoded into the plain name. nullopt when malformed.
struct MediaType {
  std::string type;
  Pairs params;
  std::string_view Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};
std::optional<MediaType> ParseMediaType(std::string_view s);

// `disposition; filename="x"` for a download name. Non-ASCII names get an
// ASCII fallback plus filename*=UTF-8''... (RFC 6266 / RFC 5987); control
// bytes are dropped.
std::string ContentDisposition(std::string_view disposition, std::string_view fileName);


}  // namespace platform::http
