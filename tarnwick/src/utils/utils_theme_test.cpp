/*
 * Runs the theme merge and the translation table against real files in a temporary public folder.
 * The fixture provides the folder and an empty theme cache, and the tests write files between
 * calls to tell cached results from fresh reads.
 */
#include "tarnwick/src/utils/utils_theme.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/sql/sql_test_env.h"
#include "tarnwick/src/utils/utils_i18n.h"

namespace tarnwick::utils {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete before the next
// read.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class PublicDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::sql::testenv::TempDir();
    // The cache outlives a single test, so a "light" theme merged earlier would otherwise be
    // returned here.
    ResetThemeCacheForTest();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PublicDir, MergeInlinesImportsOfTheThemeOnly) {
  const fs::path light = root_ / "themes/light";
  Write(light / "parts/a.css", "a{}");
  Write(root_ / "themes/light2/b.css", "b{}");
  Write(root_ / "themes/dark/x.css", "x{}");
  Write(light / "theme.css",
        "body{}\n"
        "  @IMPORT url('parts/a.css');  \n"
        "@import url(../dark/x.css);\n"
        "@import \"parts/a.css\";\n"
        "@import url(\"missing.css\"); trailing\n"
        "@import url(../light2/b.css);\n");
  auto css = mergeCSS((light / "theme.css").string(), light.string());
  ASSERT_TRUE(css) << css.error().Text();
  // The import from the dark theme leaves no line at all, and the last newline comes from the
  // empty piece after the sheet's end.
  EXPECT_EQ(*css,
            "body{}\n"
            "\n/* === parts/a.css === */\na{}\n"
            "@import \"parts/a.css\";\n"
            "/* import not found: missing.css */\n"
            // The theme-folder test compares path texts, so a sibling whose
            // name begins with the theme's is taken in.
            "\n/* === ../light2/b.css === */\nb{}\n"
            "\n");
  // Unlike a missing import, a missing main sheet is an error.
  EXPECT_FALSE(mergeCSS((root_ / "none.css").string(), light.string()));
}

TEST_F(PublicDir, ThemeSheetIsMergedOnceAndCached) {
  Write(root_ / "themes/light/theme.css", "v1\n");
  auto first = LoadThemeCSS(root_.string(), "light");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "v1\n\n");
  Write(root_ / "themes/light/theme.css", "v2\n");
  // The file now holds v2, but the cached merge of v1 is still returned.
  EXPECT_EQ(LoadThemeCSS(root_.string(), "light").value(), "v1\n\n");
  // A failure is not cached: the sheet counts once it exists.
  auto missing = LoadThemeCSS(root_.string(), "dark");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("load theme \"dark\": ")) << missing.error().Text();
  Write(root_ / "themes/dark/theme.css", "d\n");
  EXPECT_EQ(LoadThemeCSS(root_.string(), "dark").value(), "d\n\n");
}

TEST_F(PublicDir, TranslationTable) {
  // Must run before LoadLang fills the table: a key without a translation comes back as itself.
  EXPECT_EQ(T("signin.title"), "signin.title");
  Write(root_ / "langs/xx.json", R"({"_note":"x","a":"A {n} and {m}","f":"%s has %d items, %%","":"empty key"})");
  LoadLang(root_.string(), "xx");
  // Only the supplied name is filled in; {m} stays as written.
  EXPECT_EQ(T("a", {{"n", "5"}}), "A 5 and {m}");
  EXPECT_EQ(T("a"), "A {n} and {m}");
  // The file gives "_note" the text "x", yet the lookup returns the key.
  EXPECT_EQ(T("_note"), "_note");
  EXPECT_EQ(T(""), "empty key");
  EXPECT_EQ(T("missing", {{"n", "1"}}), "missing");
  EXPECT_EQ(TF("f", {"box", "3"}), "box has 3 items, %");
  // A missing argument leaves a marker in the text instead of failing.
  EXPECT_EQ(TF("f", {"box"}), "box has %!d(MISSING) items, %");
  // The unknown key itself serves as the format, and the surplus argument is ignored.
  EXPECT_EQ(TF("none %s", {"x", "extra"}), "none x");
  // A member that is not a text rejects the whole file; the table stays.
  Write(root_ / "langs/bad.json", R"({"a":"other","n":1})");
  LoadLang(root_.string(), "bad");
  LoadLang(root_.string(), "absent");
  // Still the text from xx.json, not "other" from the rejected file.
  EXPECT_EQ(T("a", {{"n", "7"}}), "A 7 and {m}");
}

}  // namespace
}  // namespace tarnwick::utils
