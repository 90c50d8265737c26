// The header-value parsers on arbitrary input, with the invariants their
// callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/mime.h"
#include "platform/http/parse.h"

using namespace platform::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint64_t fileSize = 0;
  // Folds up to three leading bytes into a file size: 1, 2, 3 give (1 * 251 + 2) * 251 + 3 =
  // 63506, and empty input gives 0.
  for (std::size_t i = 0; i < std::min<std::size_t>(in.size(), 3); ++i) fileSize = fileSize * 251 + static_cast<unsigned char>(in[i]);

  ByteRange r = ParseRange(in, fileSize);
  // A single range must be non-empty and lie inside the file. Subtracting start from fileSize,
  // once start is known to be smaller, avoids the overflow that start + length could have.
  if (r.kind == ByteRange::kSingle && (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start)) {
    std::abort();
  }

  if (auto t = ParseHttpDate(in)) {
    // Whatever parses must print and parse back to the same instant.
    if (*t >= 0 && *t < 253402300800 && ParseHttpDate(FormatHttpDate(*t)) != *t) std::abort();
  }

  if (auto mt = ParseMediaType(in)) {
    if (mt->type.empty()) std::abort();
  }
  for (const auto& [k, v] : ParseCookies(in)) {
    if (k.empty()) std::abort();
  }
  (void)ParseQuery(in);
  if (auto d = PercentDecode(in)) {
    // The comparison is between decoded forms, because one text can be percent-encoded in several
    // ways and the input need not match the encoder's choice.
    if (PercentDecode(PercentEncode(*d)) != *d) std::abort();
  }
  std::string cd = ContentDisposition("attachment", in);
  for (char c : cd) {
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
  }
  Cookie c;
  c.name = "n";
  c.value = std::string(in);
  c.path = std::string(in);
  for (char ch : FormatSetCookie(c)) {
    if (ch == '\r' || ch == '\n') std::abort();
  }
  (void)DetectContentType(in);
  (void)TypeByExtension(in);
  (void)IsActiveType(in);
  return 0;
}
