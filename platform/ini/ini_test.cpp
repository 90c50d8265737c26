/*
 * Checks the INI document from text to values and back. One fixture, rich in special cases, drives
 * both the lookup test and the exact-layout test, so a change to it must be carried into both
 * expectations. Other tests cover parse errors, the limit on reference expansion, values that need
 * unusual quoting, and input that Set must refuse. The round-trip tests use the real Parse and
 * Write on both sides, and compare with the original value or text.
 */
#include "platform/ini/ini.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::ini {
namespace {

// Every read rule in one file.
constexpr std::string_view kFixture =
    "\xEF\xBB\xBF"
    "root = /r\n"
    "# about the server\n"
    "[server]\n"
    ";port comment\n"
    "login_port = 6800\n"
    "kernel_port: 6866\n"
    "  name   =   spaced value   \r\n"
    "url = http://h:80/a=b\n"
    "\n"
    "[database]\n"
    "password        = p#ss;word # not a comment\n"
    "quoted          = \" keep blanks \"\n"
    "single          = 'single'\n"
    "mixed           = \"it's\"\n"
    "multi           = \"\"\"line one\n"
    "  line two\n"
    "\"\"\"\n"
    "back            = `a \"quoted\" = value\n"
    "[not a section]`\n"
    "inline          = `one line` ignored\n"
    "cont            = first \\\n"
    "     second\\\n"
    "   third\n"
    "`odd=key`       = 1\n"
    "\"dq key\" : 2\n"
    "\"half\" quoted = 3\n"
    "empty           =\n"
    "[server]\n"
    "extra = merged\n"
    "login_port = 6801\n"
    "[refs]\n"
    "base = /srv\n"
    "data = %(base)s/data\n"
    "deep = %(data)s/x\n"
    "missing = %(nope)s/%(base)s\n"
    "fallback = %(root)s/f\n"
    "notref = %(base) and %(base)x\n"
    "# the end\n";

TEST(IniParse, EveryReadRule) {
  auto doc = Document::Parse(kFixture);
  ASSERT_TRUE(doc) << doc.error();
  struct Case {
    const char* section;
    const char* key;
    std::string want;
  } cases[] = {
      {"", "root", "/r"},
      {"server", "login_port", "6801"},  // repeated section merges, last value wins
      {"server", "kernel_port", "6866"},
      {"server", "name", "spaced value"},
      {"server", "url", "http://h:80/a=b"},
      {"server", "extra", "merged"},
      {"database", "password", "p#ss;word # not a comment"},
      {"database", "quoted", " keep blanks "},
      {"database", "single", "single"},
      {"database", "mixed", "\"it's\""},  // other quotes inside: the pair stays
      {"database", "multi", "line one\n  line two\n"},
      {"database", "back", "a \"quoted\" = value\n[not a section]"},
      {"database", "inline", "one line"},
      {"database", "cont", "first secondthird"},
      {"database", "odd=key", "1"},
      {"database", "dq key", "2"},
      {"database", "\"half\" quoted", "3"},
      {"database", "empty", ""},
      {"refs", "data", "/srv/data"},
      {"refs", "deep", "/srv/data/x"},
      {"refs", "missing", "%(nope)s/%(base)s"},  // stops at the first unknown name
      {"refs", "fallback", "/r/f"},               // unnamed section as fallback
      {"refs", "notref", "%(base) and %(base)x"},
  };
  // Lookups go through Get, so the refs rows check expansion along with parsing. The assertion on
  // got comes first because the next line dereferences it.
  for (const Case& c : cases) {
    auto got = doc->Get(c.section, c.key);
    ASSERT_TRUE(got) << c.section << "." << c.key;
    EXPECT_EQ(*got, c.want) << c.section << "." << c.key;
  }
  // Raw shows that expansion happens on lookup only and the stored text keeps its reference.
  EXPECT_EQ(*doc->Raw("refs", "data"), "%(base)s/data");
  EXPECT_FALSE(doc->Get("server", "Login_port"));  // names are case-sensitive
  EXPECT_FALSE(doc->Get("nosuch", "root"));
  // The four are the unnamed section, server, database and refs; the second "[server]" header must
  // not add a fifth.
  ASSERT_EQ(doc->Sections().size(), 4u);
  EXPECT_EQ(doc->Sections()[1].name, "server");
  // login_port, kernel_port, name, url and extra: the repeated login_port replaces a value instead
  // of adding an entry.
  EXPECT_EQ(doc->Sections()[1].entries.size(), 5u);
}

TEST(IniParse, ErrorsNameTheLineOnly) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[a]\nk = 1\nsecret-token-without-delimiter\n", "line 3: key-value delimiter not found"},
      {"[]\n", "line 1: empty section name"},
      {"# c\n[abc\n", "line 2: unclosed section header"},
      {"[a]\nk = \"\"\"secret\nmore\n", "line 2: unclosed multi-line value"},
      {"`key` value\n", "line 1: key-value delimiter not found"},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error(), c.want);
    // Two of the inputs contain this word in the offending text, so an error that quoted its line
    // would fail here.
    EXPECT_EQ(doc.error().find("secret"), std::string::npos);
  }
}

TEST(IniParse, ReferenceRoundsAreBounded) {
  // Both values name themselves, so without a limit on the rounds neither lookup would end.
  auto doc = Document::Parse("a = x%(a)s\nb = %(b)s%(b)s\n");
  ASSERT_TRUE(doc);
  // The stored text has one x, and each of the 99 rounds swaps the reference for the whole value,
  // adding one more; the last reference stays unexpanded.
  EXPECT_EQ(*doc->Get("", "a"), std::string(1 + 99, 'x') + "%(a)s");
  // One reference per round: growth stays linear in the number of rounds.
  EXPECT_EQ(doc->Get("", "b")->size(), 10u + 99 * 5);
}

TEST(IniWrite, LayoutAndStability) {
  auto doc = Document::Parse(kFixture);
  ASSERT_TRUE(doc);
  // Added to an existing section, the key must come out as its last entry and take part in the
  // alignment.
  ASSERT_TRUE(doc->Set("server", "new_key", "v"));
  // Creates a section after those from the file; its value is nothing but blanks, so it needs
  // quotes to survive trimming.
  ASSERT_TRUE(doc->Set("added", "k", "  "));
  auto text = doc->Write();
  ASSERT_TRUE(text) << text.error();
  // The text shows what writing normalises: ":" becomes "=", needless quotes go, and a backquoted
  // value with a line feed moves to triple quotes. Each section aligns on its own widest key, so
  // database pads to the 15 characters of the backquoted "half" quoted key. The closing comment
  // follows the last entry without an empty line.
  EXPECT_EQ(*text,
            "root = /r\n"
            "\n"
            "# about the server\n"
            "[server]\n"
            "; port comment\n"
            "login_port  = 6801\n"
            "kernel_port = 6866\n"
            "name        = spaced value\n"
            "url         = http://h:80/a=b\n"
            "extra       = merged\n"
            "new_key     = v\n"
            "\n"
            "[database]\n"
            "password        = p#ss;word # not a comment\n"
            "quoted          = \" keep blanks \"\n"
            "single          = single\n"
            "mixed           = \"it's\"\n"
            "multi           = \"\"\"line one\n"
            "  line two\n"
            "\"\"\"\n"
            "back            = \"\"\"a \"quoted\" = value\n"
            "[not a section]\"\"\"\n"
            "inline          = one line\n"
            "cont            = first secondthird\n"
            "`odd=key`       = 1\n"
            "dq key          = 2\n"
            "`\"half\" quoted` = 3\n"
            "empty           = \n"
            "\n"
            "[refs]\n"
            "base     = /srv\n"
            "data     = %(base)s/data\n"
            "deep     = %(data)s/x\n"
            "missing  = %(nope)s/%(base)s\n"
            "fallback = %(root)s/f\n"
            "notref   = %(base) and %(base)x\n"
            "\n"
            "[added]\n"
            "k = \"  \"\n"
            "# the end\n");
  // What was written reads back to a document that writes the same text.
  auto again = Document::Parse(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Write().value(), *text);
}

// Each value defeats at least one simple way of writing it or looks like other syntax. For
// example, " \"q\" " cannot take double quotes, as its inner quotes would keep the pair from being
// removed, and "%(k)x %(k" only resembles a reference.
TEST(IniWrite, AwkwardValuesRoundTrip) {
  const std::string values[] = {
      "",          " lead",       "trail ",     "a\nb",        "a`b",          "a\\",           "\\",
      "\"x\"",     "'x'",         "p#ss;w\\rd", " \"q\" ",     "\"\"\"x",      "x\"\"\"",       "a\nb`c",
      "`",         "x\"",         "a\"\"\"\n",  "%(k)x %(k",   "[s]",          "# not comment", "k = v",
      "\t\ttabs",  "密码 ; 中文", "a\rb",       "'a\"b'",      "a\n\n\nb\n",   "\"a\" ",        "  'x'  ",
  };
  for (const std::string& v : values) {
    // A new document for each value keeps one result from hiding another.
    Document doc;
    ASSERT_TRUE(doc.Set("s", "k", v)) << v;
    auto text = doc.Write();
    ASSERT_TRUE(text) << v;
    auto back = Document::Parse(*text);
    ASSERT_TRUE(back) << v << "\n" << *text;
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(back->Raw("s", "k"), nullptr) << *text;
    EXPECT_EQ(*back->Raw("s", "k"), v) << *text;
    // Get must agree with Raw here, since none of these values holds a complete reference.
    EXPECT_EQ(back->Get("s", "k"), v) << *text;
  }
}

TEST(IniWrite, UnstorableIsRefusedAndChangesNothing) {
  // The last four rows have a harmless value but a bad name: "a]b" would read back as section "a",
  // "#k" as a comment and "[k]" as a header, while a`b=c closes its own backquotes too early.
  struct Case {
    const char* section;
    const char* key;
    std::string value;
  } cases[] = {
      {"s", "k", "a`b\"\"\"c\n"},  // backquote, triple quote and line feed together
      {"s", "k", "a\r\nb"},        // a CR before LF cannot survive line splitting
      // a reference comes back expanded, or changes once the key it names appears
      {"s", "password", "Zx%(k)s9"},
      {"s", "password", "%(nope)s"},
      {"s", "password", "%(x)y %(k)s"},
      {"s", "a`b=c", "v"},
      {"a]b", "k", "v"},
      {"s", "#k", "v"},
      {"", "[k]", "v"},
  };
  for (const Case& c : cases) {
    // The document already holds k, so "%(k)s" names an existing key while "%(nope)s" names none;
    // both must be refused.
    auto doc = Document::Parse("[s]\nk = old\n");
    ASSERT_TRUE(doc);
    auto r = doc->Set(c.section, c.key, c.value);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), kErrNotStorable);
    // Comparing the whole text also catches a section or key left behind by a refused Set, not
    // just a changed value.
    EXPECT_EQ(doc->Write().value(), "[s]\nk = old\n");
  }
}

}  // namespace
}  // namespace platform::ini
