/*
 * Checks the escaping and date helpers with tables of input and expected text, then the builders
 * by looking for fragments of their output. The fragments include commas and line ends, so they
 * also pin the hand-made layout around optional members.
 */
#include "tarnwick/src/utils/utils_schema.h"

#include <gtest/gtest.h>

namespace tarnwick::utils {
namespace {

TEST(Schema, JsonEscape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain 文字", "plain 文字"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"l1\nl2\r\tx", "l1\\nl2\\r\\tx"},
      {"</script>", "<\\/script>"},
      {"<!--<script>", "\\u003c!--<script>"},
      {"bell\x07 nul", "bell\\u0007 nul"},
      {std::string("z\0z", 3), "z\\u0000z"},
      {"\x1f", "\\u001f"},
      {"<b>&", "<b>&"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since the cases share one expectation.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jsonEscape(c.in), c.want);
  }
}

// Covers the accepted forms, the shift of offsets to UTC and the fallback: 08:00 at +08:00 is
// midnight UTC, while month 13 fails the range test and comes back as it was.
TEST(Schema, FormatISO) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"2026-03-04T08:00:00+08:00", "2026-03-04T00:00:00Z"},
      {"2026-03-04T08:00:00.123-01:30", "2026-03-04T09:30:00Z"},
      {"2026-03-04T08:00:00Z", "2026-03-04T08:00:00Z"},
      {"2026-03-04 08:00:00", "2026-03-04T08:00:00Z"},
      {"2026-03-04", "2026-03-04T00:00:00Z"},
      {"yesterday", "yesterday"},
      {"2026-13-04", "2026-13-04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formatISO(c.in), c.want);
  }
}

TEST(Schema, DocumentsNeedASiteAddress) {
  SchemaArticle art{"T", "N", "2026-01-01", "", "<p>x</p>"};
  // Slashes alone trim to nothing, so this counts as an empty address.
  EXPECT_EQ(BuildWebSiteSchema("T", "D", "///"), "");
  EXPECT_EQ(BuildArticleSchema(&art, "u", 0, {"T", ""}), "");
  EXPECT_EQ(BuildArticleSchema(nullptr, "u", 0, {"T", "https://x"}), "");
  EXPECT_EQ(BuildBreadcrumbSchema({}, "https://x"), "");
  EXPECT_EQ(BuildBreadcrumbSchema({{"a", "b"}}, ""), "");
  // Without a description the member is left out; without a last reply the
  // creation time stands for the change.
  const std::string site = BuildWebSiteSchema("T", "", "https://x/");
  EXPECT_EQ(site.find("description"), std::string::npos);
  EXPECT_NE(site.find("\"url\":\"https://x\",\n"), std::string::npos) << site;
  SchemaArticle empty{"T", "", "2026-01-01 10:00:00", "", ""};
  const std::string doc = BuildArticleSchema(&empty, "https://x/post/1", 500, {"S", "https://x"});
  // Empty content gives no description, so the comma must directly follow the headline.
  EXPECT_NE(doc.find("\"headline\":\"T\",\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"dateModified\":\"2026-01-01T10:00:00Z\""), std::string::npos) << doc;
  // The comma after 500 shows that the count is written as a bare number, without quotes.
  EXPECT_NE(doc.find("\"commentCount\":500,"), std::string::npos);
  EXPECT_EQ(xmlEscape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
}

}  // namespace
}  // namespace tarnwick::utils
