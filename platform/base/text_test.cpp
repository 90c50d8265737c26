/*
 * Checks the text helpers against inputs with known results: splitting with and without a limit,
 * trimming by byte set and by Unicode white space, and error texts. The errno checks compare whole
 * strings, so they depend on the C library's English wording.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform::base {
namespace {

TEST(Text, Split) {
  struct Row {
    std::string_view in, sep;
    std::size_t max;
    std::vector<std::string_view> want;
  };
  // A max of 1 gives the text back uncut, and a max above the number of pieces changes nothing.
  const Row rows[] = {
      {"", ",", 0, {""}},
      {"a", ",", 0, {"a"}},
      {"a,,b,", ",", 0, {"a", "", "b", ""}},
      {",", ",", 0, {"", ""}},
      {"1, 2", ", ", 0, {"1", "2"}},
      {"a::b::c", "::", 2, {"a", "b::c"}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b", ",", 5, {"a", "b"}},
  };
  for (const Row& r : rows) EXPECT_EQ(Split(r.in, r.sep, r.max), r.want) << r.in << " / " << r.sep;
}

TEST(Text, Trim) {
  EXPECT_EQ(Trim(" \ta b\t ", kBlanks), "a b");
  EXPECT_EQ(Trim("\r\n x \v\f", kASCIISpace), "x");
  // The newline is not in kBlanks, so trimming stops there and the blank behind it stays.
  EXPECT_EQ(Trim(" \n x", kBlanks), "\n x");
  EXPECT_EQ(Trim("   ", kBlanks), "");
  EXPECT_EQ(Trim("", kBlanks), "");
}

TEST(Text, TrimSpace) {
  struct Row {
    std::string in, want;
  };
  // The last row ends in byte A0, which is a space only after C2, so it must not be cut off.
  const Row rows[] = {
      {" \t a b \r\n", "a b"},
      {"\xe3\x80\x80\xe7\xad\xbe\xe5\x90\x8d\xe3\x80\x80", "\xe7\xad\xbe\xe5\x90\x8d"},  // ideographic spaces
      {"\xc2\xa0x\xc2\x85", "x"},
      {"   ", ""},
      {"\xe4\xbd\xa0", "\xe4\xbd\xa0"},  // a CJK character is not a space
  };
  for (const Row& r : rows) EXPECT_EQ(TrimSpace(r.in), r.want) << r.in;
}

TEST(Text, ErrnoText) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(LowerFirst("Broken pipe"), "broken pipe");
  EXPECT_EQ(LowerFirst(""), "");
  EXPECT_EQ(LowerFirst("4 x"), "4 x");
}

}  // namespace
}  // namespace platform::base
