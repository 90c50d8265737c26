// The console and the forum's admin app as the server sends them over real
// HTTP: the coding chosen by Accept-Encoding (each form decoding to the
// same bytes), entity tags and 304 answers, and the cache rule of the page
// and of the hashed bundles.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/archive/gzip.h"
#include "platform/brotli/brotli.h"
#include "tests/e2e/tarnwick_forum.h"

namespace e2e {
namespace {

constexpr std::size_t kMaxFile = std::size_t{64} << 20;

// The first path in the page that starts with prefix and ends with ".js".
std::string ScriptNamed(const std::string& page, const std::string& prefix) {
  std::size_t at = page.find("\"" + prefix);
  if (at == std::string::npos) return {};
  std::size_t end = page.find('"', at + 1);
  std::string path = page.substr(at + 1, end - at - 1);
  return path.ends_with(".js") ? path : std::string();
}

std::string Decoded(const Reply& r) {
  std::string_view coding = r.Header("Content-Encoding");
  if (coding == "br") {
    auto d = platform::brotli::Decompress(r.body, kMaxFile);
    return d ? *d : "(corrupt brotli)";
  }
  if (coding == "gzip") {
    auto d = platform::archive::GzipDecompress(r.body, kMaxFile);
    return d ? *d : "(corrupt gzip)";
  }
  return r.body;
}

struct App {
  std::string name;
  std::function<Reply(const std::string& path, hc::Headers)> get;
  std::string page;      // the application's page
  std::string fallback;  // a client-side route, which the page answers
  std::string bundlePrefix;
};

void CheckApp(const App& app) {
  SCOPED_TRACE(app.name);
  const Reply page = app.get(app.page, {});
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string bundle = ScriptNamed(page.body, app.bundlePrefix);
  ASSERT_NE(bundle, "") << page.body;
  const std::string bundleBytes = app.get(bundle, {}).body;
  ASSERT_GT(bundleBytes.size(), 1000u);

  struct Coding {
    const char* accept;
    const char* encoding;
  };
  const Coding codings[] = {
      {"", ""},
      {"gzip, deflate, br, zstd", "br"},
      {"gzip, deflate", "gzip"},
      {"br;q=0, gzip", "gzip"},
      {"identity", ""},
  };
  struct Target {
    std::string path, bytes, cacheControl;
  };
  const Target targets[] = {
      {app.page, page.body, "no-cache"},
      {app.fallback, page.body, "no-cache"},
      {bundle, bundleBytes, "public, max-age=31536000, immutable"},
  };
  for (const Target& t : targets) {
    std::map<std::string, std::set<std::string>> tagsByCoding;
    for (const Coding& c : codings) {
      SCOPED_TRACE(t.path + " [" + c.accept + "]");
      hc::Headers h;
      if (*c.accept) h.emplace_back("Accept-Encoding", c.accept);
      const Reply r = app.get(t.path, h);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(r.Header("Cache-Control"), t.cacheControl);
      EXPECT_EQ(Decoded(r), t.bytes);
      if (*c.encoding) {
        EXPECT_LT(r.body.size(), t.bytes.size());
      }
      const std::string tag(r.Header("ETag"));
      EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
      tagsByCoding[c.encoding].insert(tag);

      // The browser asks again with the tag it holds: 304 with no body,
      // and the same headers to keep.
      h.emplace_back("If-None-Match", tag);
      const Reply again = app.get(t.path, h);
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.Header("ETag"), tag);
      EXPECT_EQ(again.Header("Cache-Control"), t.cacheControl);
      EXPECT_EQ(again.Header("Vary"), "Accept-Encoding");
    }
    // One tag per form: the unencoded bytes (asked for twice), Brotli, gzip.
    std::set<std::string> distinct;
    for (const auto& [coding, tags] : tagsByCoding) {
      EXPECT_EQ(tags.size(), 1u) << coding;
      distinct.insert(tags.begin(), tags.end());
    }
    EXPECT_EQ(distinct.size(), 3u);

    // A tag of another form or of another build is no match.
    const Reply br = app.get(t.path, {{"Accept-Encoding", "br"}});
    const Reply gz = app.get(t.path, {{"Accept-Encoding", "gzip"}, {"If-None-Match", std::string(br.Header("ETag"))}});
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
    const Reply old = app.get(t.path, {{"If-None-Match", "\"0123456789abcdef\""}});
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.body, t.bytes);
  }
}

TEST(EmbeddedWebApps, CodingEntityTagsAndCacheRules) {
  ServerOptions opts;
  opts.ini["tarnwick"]["admin_uid"] = "1000";
  Forum f(opts);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  CheckApp({"console",
            [&](const std::string& path, hc::Headers h) { return HttpDo("GET", f.ConsoleUrl(path), "", std::move(h)); },
            "/", "/users", "/assets/"});
  CheckApp({"forum admin", [&](const std::string& path, hc::Headers h) { return f.Do("GET", path, "", std::move(h)); },
            "/admin", "/admin/site", "/dist_assets/"});
}

}  // namespace
}  // namespace e2e
