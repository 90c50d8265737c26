/*
 * Tests the choice of a content coding and the answers built from it. The first test feeds
 * Accept-Encoding values straight to ChooseCoding. The second sends requests through Get to
 * ServeEmbedded over a small constant tree, and compares status, body and headers. The tree is
 * read-only, so the tests do not affect each other.
 */
#include "platform/http/embedded.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// Each row gives the header, the forms the file has, and the coding expected. Rows with equal
// weights pin the preference for Brotli, and rows with a missing form check that the client's wish
// alone is not enough.
TEST(ChooseCoding, ByTheClientsWeights) {
  struct Case {
    const char* accept;
    bool br, gz;
    EmbeddedCoding want;
  };
  using enum EmbeddedCoding;
  const Case cases[] = {
      {"", true, true, kIdentity},
      {"gzip, deflate, br, zstd", true, true, kBrotli},
      {"gzip, deflate", true, true, kGzip},
      {"GZIP", true, true, kGzip},
      {"x-gzip", true, true, kGzip},
      {"br", true, true, kBrotli},
      {"br", false, true, kIdentity},
      {"gzip, br", false, true, kGzip},
      {"gzip, br", true, false, kBrotli},
      {"gzip, br", false, false, kIdentity},
      {"br;q=0, gzip", true, true, kGzip},
      {"br; q=0.000, gzip;q=0.001", true, true, kGzip},
      {"br;q=0.5, gzip;q=0.8", true, true, kGzip},
      {"br;q=0.8, gzip;q=0.8", true, true, kBrotli},
      {"br;q=1.0, gzip;q=1", true, true, kBrotli},
      {"*", true, true, kBrotli},
      {"*;q=0.5, br;q=0.1", true, true, kGzip},
      {"*;q=0", true, true, kIdentity},
      {"identity", true, true, kIdentity},
      {"identity;q=1, br;q=0.5", true, true, kIdentity},
      {"identity;q=0, gzip;q=0", true, true, kIdentity},  // nothing left: unencoded all the same
      {"deflate, zstd", true, true, kIdentity},
      {"br;q=2, gzip", true, true, kGzip},    // a weight above 1 allows nothing
      {"br;q=abc, gzip", true, true, kGzip},  // so does one that cannot be read
      {"br;level=5;q=0.9, gzip;q=0.2", true, true, kBrotli},
      {" , ,br", true, true, kBrotli},
  };
  // The message prints the row's inputs, since the failing line is the same for the whole table.
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseCoding(c.accept, c.br, c.gz), c.want) << "[" << c.accept << "] br=" << c.br << " gz=" << c.gz;
  }
}

// A tree of two files as the generator writes it: app.js with both forms
// (stand-in bytes: the server never decodes them), logo.png with none.
constexpr char kBlob[] = "console.log(1)BRFORMGZFORM\x89PNG\r\n\x1a\n";
// Offsets follow kBlob: 14 bytes of script at 0, BRFORM at 14, GZFORM at 20 and the 8 bytes of the
// picture at 26. A change to the blob's text must be carried into these numbers. Rows must stay
// sorted by path, because Entry searches by halves.
constexpr EmbeddedEntry kEntries[] = {
    {"assets/app-1a2b3c4d.js", 0, 14, 14, 6, 20, 6, "00112233aabbccdd"},
    {"logo.png", 26, 8, 0, 0, 0, 0, "ffeeddcc99887766"},
};
// The tree keeps only pointers to the blob and the index, so both need to live as long as it does;
// here all three are static.
const EmbeddedTree kTree(kEntries, 2, kBlob);

// Hands the entry to ServeEmbedded directly. The request path is filled in for completeness and
// plays no part in finding the file.
Response Get(const EmbeddedEntry& e, std::string method, std::vector<std::pair<std::string, std::string>> headers,
             EmbeddedServeOptions opts = {}) {
  Request req;
  req.SetRequestLine(std::move(method), "/" + std::string(e.path));
  for (const auto& [k, v] : headers) req.MutableHeaders().Add(k, v);
  return ServeEmbedded(req, kTree, e, opts);
}

TEST(ServeEmbedded, FormTagAndCacheRule) {
  // Entry gives nullptr for an unknown path, so this string must match the one in kEntries
  // exactly.
  const EmbeddedEntry& js = *kTree.Entry("assets/app-1a2b3c4d.js");
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool immutable;
    int status;
    std::string body, encoding, etag;
  };
  // The tag expected is the digest plus the suffix of the form sent, also on a 304. A tag for the
  // "-br" form therefore must not match when the client gets gzip.
  const Case cases[] = {
      {"no Accept-Encoding", "GET", {}, false, 200, "console.log(1)", "", "\"00112233aabbccdd\""},
      {"brotli", "GET", {{"Accept-Encoding", "gzip, br"}}, true, 200, "BRFORM", "br", "\"00112233aabbccdd-br\""},
      {"gzip", "GET", {{"Accept-Encoding", "gzip"}}, false, 200, "GZFORM", "gzip", "\"00112233aabbccdd-gz\""},
      {"any method gets the file", "POST", {{"Accept-Encoding", "br"}}, false, 200, "BRFORM", "br",
       "\"00112233aabbccdd-br\""},
      {"tag of the form sent: not modified", "GET",
       {{"Accept-Encoding", "br"}, {"If-None-Match", "\"00112233aabbccdd-br\""}}, false, 304, "", "",
       "\"00112233aabbccdd-br\""},
      {"weak form and a list", "HEAD",
       {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"x\", W/\"00112233aabbccdd-gz\""}}, true, 304, "", "",
       "\"00112233aabbccdd-gz\""},
      {"any tag", "GET", {{"If-None-Match", "*"}}, false, 304, "", "", "\"00112233aabbccdd\""},
      {"another form's tag is no match", "GET",
       {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"00112233aabbccdd-br\""}}, false, 200, "GZFORM", "gzip",
       "\"00112233aabbccdd-gz\""},
      {"an older file's tag", "GET", {{"If-None-Match", "\"0011223344556677\""}}, false, 200, "console.log(1)", "",
       "\"00112233aabbccdd\""},
      {"no 304 for other methods", "POST", {{"If-None-Match", "\"00112233aabbccdd\""}}, false, 200,
       "console.log(1)", "", "\"00112233aabbccdd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A given content type keeps sniffing out of these rows; the picture below covers it.
    Response r = Get(js, c.method, c.headers, {.immutable = c.immutable, .contentType = "text/javascript"});
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(r.ViewBody(), c.body);
    EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
    EXPECT_EQ(r.Header("ETag"), c.etag);
    // Expected in every row, the plain and the 304 answers included, because this file has other
    // forms.
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.Header("Cache-Control"), c.immutable ? "public, max-age=31536000, immutable" : "no-cache");
    // ServeEmbedded sets no type on a 304, so only full answers are checked.
    if (c.status == 200) EXPECT_EQ(r.Header("Content-Type"), "text/javascript");
  }

  // A file with no other form: no Vary; its type sniffed when none is given.
  Response png = Get(*kTree.Entry("logo.png"), "GET", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(png.Status(), 200);
  // The literal holds no zero byte, so comparing it as a C string still covers all 8 bytes.
  EXPECT_EQ(png.ViewBody(), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.Header("Content-Encoding"), "");
  EXPECT_EQ(png.Header("Vary"), "");
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  // Both form sizes are 0, so the tag has no suffix although the client accepts both codings.
  EXPECT_EQ(png.Header("ETag"), "\"ffeeddcc99887766\"");
}

}  // namespace
}  // namespace platform::http
