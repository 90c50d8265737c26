/*
 * Checks the template functions, the theme loader and the text helpers, mostly through tables of
 * inputs with their exact output. The Frame fixture builds a temporary tree with a small language
 * file and writes one-file themes into it, so template functions run through real parsing and
 * escaping instead of being called directly. The template cache is shared by the whole process, so
 * the fixture clears it before and after each test and again for each render. Helpers that need
 * neither files nor translations are tested without the fixture.
 */
#include "tarnwick/src/utils/utils_page.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/sql/sql_test_env.h"
#include "tarnwick/src/utils/utils_i18n.h"
#include "tarnwick/src/utils/utils_ssr.h"

namespace tarnwick::utils {
namespace {

namespace fs = std::filesystem;
namespace tmpl = platform::tmpl;
using std::chrono::seconds;

// The parent folders come first because ofstream does not create them. The temporary stream closes
// at the end of its statement, so the file is complete when the next call reads it.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::sql::testenv::TempDir();
    // The cache goes by theme name alone, and tests reuse names such as "x", so a set left by an
    // earlier test would be served in place of the new files.
    ResetTemplateCacheForTest();
    // Holds both placeholder styles, {name} for t and tp and printf verbs for tf. It has to exist
    // before LoadLang runs.
    Write(root_ / "langs/t.json", R"({"time.just_now":"just now","time.minutes_ago":"{n} min",)"
                                  R"("time.hours_ago":"{n} h","time.days_ago":"{n} d","two":"{a}+{b}",)"
                                  R"("fmt":"%s=%d"})");
    LoadLang(root_.string(), "t");
    InitTemplateFuncs();
  }
  void TearDown() override {
    ResetTemplateCacheForTest();
    fs::remove_all(root_);
  }
  // Renders one template text through the forum's function map.
  std::string Render(const std::string& text, const tmpl::Value& data = tmpl::Record{}) {
    Write(root_ / "themes/x/html/t.html", text);
    // Every render writes to the same path; without this the loader would return the set parsed
    // from the previous text.
    ResetTemplateCacheForTest();
    auto set = LoadThemeTemplates(root_.string(), "x");
    // A load failure comes back as text, so it shows up with its reason in the caller's failed
    // comparison.
    if (!set) return "load error: " + set.error().Text();
    return (*set)->Execute("t.html", data);
  }
  fs::path root_;
};

// An unknown key comes back as the key itself. With tf that key then serves as the format, which
// is how "no %s here" and "x" give "no x here".
TEST_F(Frame, TranslationFunctions) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({{t "two"}})", "{a}+{b}"},
      {R"({{t "two" .P}})", "1+{b}"},
      {R"({{t "missing.key"}})", "missing.key"},
      {R"({{tp "two" "a" "5" "b" "6"}})", "5+6"},
      // An odd last text is ignored.
      {R"({{tp "two" "a" "5" "x"}})", "5+{b}"},
      {R"({{tf "fmt" "n" 3}})", "n=3"},
      {R"({{tf "no %s here" "x"}})", "no x here"},
      // Translated texts are escaped like any other value.
      {R"({{tp "two" "a" "<b>" "b" "&"}})", "&lt;b&gt;+&amp;"},
  };
  // P has a field a but no b, so the second placeholder survives. The number 1 also exercises the
  // conversion of a parameter to text.
  const tmpl::Value data = tmpl::Record{{"P", tmpl::Record{{"a", 1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Render(c.text, data), c.want);
  }
}

// Passes now explicitly, so the cases can sit exactly on both sides of each bound without
// depending on the clock.
TEST_F(Frame, RelativeTimeThresholds) {
  const Time now = std::chrono::system_clock::from_time_t(2000000000);
  struct Case {
    int64_t ago;
    std::string want;
  } cases[] = {
      {0, "just now"},           {59, "just now"},          {-3600, "just now"},
      {60, "1 min"},             {3599, "59 min"},          {3600, "1 h"},
      {86399, "23 h"},           {86400, "1 d"},            {29 * 86400 + 23 * 3600, "29 d"},
      {2592000 - 1, "29 d"},
  };
  // ago is subtracted from now, so the case -3600 lies one hour in the future.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ago);
    EXPECT_EQ(RelativeTime(now - seconds(c.ago), now), c.want);
  }
  // From 30 days on, the local date.
  const Time old = now - seconds(2592000);
  // The printed date depends on the time zone of the machine, so it is compared with FormatDate
  // and then only by shape.
  EXPECT_EQ(RelativeTime(old, now), FormatDate(old));
  EXPECT_TRUE(RE2::FullMatch(FormatDate(old), R"(\d{4}-\d{2}-\d{2})")) << FormatDate(old);
  EXPECT_TRUE(RE2::FullMatch(FormatDateTime(old), R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})")) << FormatDateTime(old);
  // The zero time prints nothing.
  EXPECT_EQ(Render(R"([{{fmtdate .Z}}][{{fmtdatetime .Z}}][{{reltime .Z}}])", tmpl::Record{{"Z", tmpl::Value()}}),
            "[][][]");
}

// The limit counts the bytes of text left once tags are gone. The dots appear as soon as the count
// reaches the limit: 160 letters get them, 159 do not.
TEST(StripHTML, Table) {
  const std::string zh54(54 * 3, 'x');
  std::string chinese;
  // Each of these characters takes 3 bytes in UTF-8, so the input is 180 bytes long.
  for (int i = 0; i < 60; ++i) chinese += "字";
  std::string first54;
  // The cut falls after the first whole character that reaches 160 bytes: 53 characters are 159
  // bytes, 54 are 162, so 54 remain.
  for (int i = 0; i < 54; ++i) first54 += "字";
  struct Case {
    std::string name, html;
    size_t limit;
    std::string want;
  } cases[] = {
      {"entity kept", "<p>a&gt;b</p>", 160, "a&gt;b"},
      {"lone > dropped, blanks kept", "a > b", 160, "a  b"},
      {"trimmed", "  <b> x </b>\n", 160, "x"},
      {"exactly the limit", std::string(160, 'a'), 160, std::string(160, 'a') + "..."},
      {"past the limit", std::string(200, 'a'), 160, std::string(160, 'a') + "..."},
      {"under the limit", std::string(159, 'a'), 160, std::string(159, 'a')},
      {"bytes, not characters", chinese, 160, first54 + "..."},
      {"tags do not count", "<a href=\"/very/long/address\">ab</a>cd", 3, "abc..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripHTML(c.html, c.limit), c.want);
  }
}

// "amp" and "39" occur only in the escaped forms of & and ', so they must mark nothing. "." and
// "(b)*" would mark other text if they were read as patterns, and the "ünï" case shows that case
// folding reaches beyond ASCII.
TEST(Highlight, Table) {
  struct Case {
    std::string text, keyword, want;
  } cases[] = {
      {"Hello hello", "HELLO", R"(<mark class="search-mark">Hello</mark> <mark class="search-mark">hello</mark>)"},
      {"a<b", "", "a&lt;b"},
      // Matches are found in the raw text, so an escaped character can be
      // found and an entity is never cut.
      {"a<b", "<", R"(a<mark class="search-mark">&lt;</mark>b)"},
      {"Tom & Jerry", "amp", "Tom &amp; Jerry"},
      {"it's", "39", "it&#39;s"},
      {"x.y", ".", R"(x<mark class="search-mark">.</mark>y)"},
      {"a(b)*", "(b)*", R"(a<mark class="search-mark">(b)*</mark>)"},
      {"Ünïcode ÜNÏ", "ünï", R"(<mark class="search-mark">Ünï</mark>code <mark class="search-mark">ÜNÏ</mark>)"},
      {"aaa", "aa", R"(<mark class="search-mark">aa</mark>a)"},
      {"<script>", "zz", "&lt;script&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.keyword);
    EXPECT_EQ(highlight(c.text, c.keyword), c.want);
  }
}

TEST(Icons, AttributesAndNames) {
  // Listed by hand, so a new icon is checked only once its name is added here.
  const char* names[] = {"search", "chevron-right", "message-square", "eye", "bar-chart-2", "log-in", "pen-square",
                         "send", "arrow-left", "plus-circle", "user", "settings", "log-out", "trash-2", "pencil",
                         "file-text", "calendar", "pin", "folder-open"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    const std::string svg = Icon(n, 18);
    EXPECT_TRUE(svg.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" )"
                                R"(viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
                                R"(stroke-linecap="round" stroke-linejoin="round">)"))
        << svg;
    EXPECT_TRUE(svg.ends_with("</svg>"));
    // The svg element without a drawing is 187 bytes long at size 18, so passing 200 shows that
    // shapes are inside.
    EXPECT_GT(svg.size(), 200u);
  }
  EXPECT_EQ(Icon("nope", 16), "");
  // A second size shows that both attributes follow the argument.
  EXPECT_NE(Icon("pin", 12).find(R"(width="12" height="12")"), std::string::npos);
}

TEST_F(Frame, IconAndSchemaFunctionsInTemplates) {
  EXPECT_EQ(Render(R"({{icon "nope" 16}})"), "");
  EXPECT_EQ(Render(R"({{icon "eye" 16}})"), Icon("eye", 16));
  // The & of the address is escaped by the template, not by avatarURL.
  EXPECT_EQ(Render(R"(<img src="{{avatarURL 7 3}}">)"), R"(<img src="/api/avatar/user?uid=7&amp;v=3">)");
  // A is the largest 64-bit unsigned number; read as signed it would print -1, so this pins the
  // unsigned path of uint64str.
  EXPECT_EQ(Render(R"({{add 2 3}} {{eq64 .A .B}} {{int64str -4}} {{uint64str .A}})",
                   tmpl::Record{{"A", uint64_t{18446744073709551615ull}}, {"B", uint64_t{1}}}),
            "5 false -4 18446744073709551615");
  EXPECT_EQ(Render(R"({{safeHTML "<i>x</i>"}})"), "<i>x</i>");
  EXPECT_EQ(schemaScripts(""), "");
  // The separator at the end leaves an empty last piece, which must not produce an element.
  EXPECT_EQ(schemaScripts("{\"a\":1}\n---\n"), "<script type=\"application/ld+json\">{\"a\":1}</script>\n");
  // The blank piece between two separators is dropped, and the blanks around {1} and {2} are
  // trimmed.
  EXPECT_EQ(schemaScripts(" {1} \n---\n\n---\n{2}\n"),
            "<script type=\"application/ld+json\">{1}</script>\n<script type=\"application/ld+json\">{2}</script>\n");
}

TEST_F(Frame, TemplateSetsLoadOnceAndFailuresAreRetried) {
  // No folder, a folder whose only file has a capital extension, a file
  // that does not parse: each an error, none cached.
  auto missing = LoadThemeTemplates(root_.string(), "none");
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(missing.error().Text().starts_with("walk theme html dir \"" + (root_ / "themes/none/html").string() +
                                                 "\": "))
      << missing.error().Text();
  Write(root_ / "themes/caps/html/a.HTML", "x");
  auto caps = LoadThemeTemplates(root_.string(), "caps");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().Text(), "no .html templates in theme \"caps\" (dir: " +
                                     (root_ / "themes/caps/html").string() + ")");
  // The template engine refuses a value inside a script element, which gives a parse error in the
  // first line of a known file.
  Write(root_ / "themes/bad/html/a.html", "<script>{{.X}}</script>");
  auto bad = LoadThemeTemplates(root_.string(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse templates \"bad\": a.html:1:")) << bad.error().Text();
  // The same theme name now has a valid file, so success shows that the earlier failure left no
  // entry behind.
  Write(root_ / "themes/bad/html/a.html", "ok");
  ASSERT_TRUE(LoadThemeTemplates(root_.string(), "bad"));

  // Files of every folder below html, walked folder by folder with the
  // entries by name; later definitions win.
  Write(root_ / "themes/w/html/b.html", R"({{define "p"}}b{{end}})");
  Write(root_ / "themes/w/html/a/z.html", R"({{define "p"}}a/z{{end}}{{define "q"}}q{{end}}{{define "r"}}a/z{{end}})");
  Write(root_ / "themes/w/html/a.html", R"({{define "r"}}a.html{{end}})");
  // The parse order is a/z.html, a.html, b.html. So b.html wins "p", a.html wins "r", and "q"
  // keeps its single definition from a/z.html.
  auto w = LoadThemeTemplates(root_.string(), "w");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ((*w)->Execute("p", tmpl::Record{}), "b");
  EXPECT_EQ((*w)->Execute("q", tmpl::Record{}), "q");
  EXPECT_EQ((*w)->Execute("r", tmpl::Record{}), "a.html");
  // A file added later counts only after the cache is dropped (a restart).
  Write(root_ / "themes/w/html/c.html", R"({{define "p"}}c{{end}})");
  // c.html would be parsed last and win "p", so still getting "b" shows that the set came from the
  // cache.
  EXPECT_EQ((*LoadThemeTemplates(root_.string(), "w"))->Execute("p", tmpl::Record{}), "b");
}

// The shipped light theme defines every name the pages execute.
TEST_F(Frame, ShippedThemeDefinesEveryPage) {
  const std::string shipped = std::string(KV_SOURCE_DIR) + "/assets/tarnwick";
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    // A theme whose folder is absent is passed over rather than failed.
    if (!fs::exists(shipped + "/themes/" + theme + "/html")) continue;
    auto set = LoadThemeTemplates(shipped, theme);
    ASSERT_TRUE(set) << set.error().Text();
    for (const char* name : {"home-page", "post-page", "signin-page", "signup-page", "post-new-page", "post-edit-page",
                             "search-page", "search-results-inner", "profile-page", "settings-page", "reply-card"}) {
      // Only the presence of the name is checked, so no page data is needed, and EXPECT lets one
      // run report all the missing names.
      EXPECT_TRUE((*set)->Has(name)) << name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::utils
