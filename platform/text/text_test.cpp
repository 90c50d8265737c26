/*
 * Pins down the text functions with literal inputs and expected outputs, including broken UTF-8,
 * characters beyond ASCII and incomplete HTML references. Table cases run under SCOPED_TRACE, so a
 * failure names the input that caused it.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Text, CutsCountCodePoints) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string cut;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"汉字文本", 3, "汉字文"},
      {"😀😀", 1, "😀"},
      {"a\xff\xfe" "b", 3, "a\xff\xfe"},  // a broken byte is one character
      {"short", 10, "short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CutRunes(c.in, c.n), c.cut);
  }
  EXPECT_EQ(RuneCount("汉字😀a"), 4u);
  // The two lengths sit on either side of the limit: a text of exactly n characters gets no
  // suffix.
  std::string t200(200, 'x'), t201(201, 'x');
  EXPECT_EQ(Ellipsize(t200, 200), t200);
  EXPECT_EQ(Ellipsize(t201, 200), t200 + "…");
  EXPECT_EQ(Ellipsize("汉字汉字", 2), "汉字…");
}

TEST(Text, TrimsTheUnicodeWhiteSpaceSet) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r\u0085\u00a0x y\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"), "x y");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is no white space
  // A broken byte is not white space, so it shields the blanks next to it from trimming.
  EXPECT_EQ(TrimSpace("\xff x \xff"), "\xff x \xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Text, LowerCasesOneCodePointAtATime) {
  // The last sigma becomes σ and not the word-final ς, because the mapping sees one code point
  // without its neighbours.
  EXPECT_EQ(ToLower("HeLLo ÄÖÜ ΣΑΣ ДОМ"), "hello äöü σασ дом");
  EXPECT_EQ(ToLower("\u0130stanbul"), "istanbul");
  EXPECT_EQ(ToLower("ＡＢＣ"), "ａｂｃ");
  EXPECT_EQ(ToLower("a\xffZ"), "a\uFFFDz");
  EXPECT_EQ(ToLower("汉字"), "汉字");
}

TEST(Text, UnescapesHTMLReferences) {
  struct Case {
    std::string in, out;
  };
  // Cases that end in a bare "&" cover the branch where nothing follows the ampersand.
  const Case cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;b&gt;", "<b>"},
      {"&amp", "&"},          // legacy name without ";"
      {"&ampx", "&x"},        // legacy prefix of a longer name
      {"&notit;", "¬it;"},    // the longest legacy prefix
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&#20013;&#x6587;", "中文"},
      {"&#X41;&#65", "AA"},
      {"&#128;", "€"},        // Windows-1252
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#;&#x;&", "&#;\uFFFD&"},  // "&#x;" reads as the number 0
      {"&unknown; &", "&unknown; &"},
      {"no refs", "no refs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHTML(c.in), c.out);
  }
}

}  // namespace
}  // namespace platform::text
