/*
 * Checks the shared console values: what each pattern matches or replaces, the key's length and
 * the limit on concurrent searches.
 */
#include "server/manager/utils/utils_values.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace manager {
namespace {

// The patterns as their users apply them: found in text, or replaced.
TEST(ConsoleValues, Patterns) {
  const ConsoleValues& v = Values();
  struct Found {
    const re2::RE2* re;
    const char* text;
    bool found;
  };
  const Found found[] = {
      {v.emojiCode.get(), "hi {,ac12.} there", true},
      {v.emojiCode.get(), "{,sp1787.}", true},
      {v.emojiCode.get(), "{,ac12345.}", false},
      {v.emojiCode.get(), "{,AC1.}", false},
      {v.emojiCode.get(), "{,ab.}", false},
      {v.htmlDocument.get(), "x<!doctype html>", true},
      {v.htmlDocument.get(), "<BODY onload=x>", true},
      {v.htmlDocument.get(), "<b>bold</b>", false},
  };
  // PartialMatch looks for the pattern anywhere in the text, so the surrounding words do not
  // matter.
  for (const auto& f : found) EXPECT_EQ(re2::RE2::PartialMatch(f.text, *f.re), f.found) << f.text;

  std::string text = "<b>x</b><a\nhref=1>y</a>";
  re2::RE2::GlobalReplace(&text, *v.htmlTag, "");
  EXPECT_EQ(text, "xy");
  std::string name = "My Portal (1)";
  // A run of unsafe characters becomes one dash: " (" gives a single "-".
  re2::RE2::GlobalReplace(&name, *v.iconNameUnsafe, "-");
  EXPECT_EQ(name, "My-Portal-1-");

  EXPECT_EQ(v.linkKey.size(), 32u);
  // Two searches at a time.
  EXPECT_TRUE(v.searchSlots.try_acquire());
  EXPECT_TRUE(v.searchSlots.try_acquire());
  EXPECT_FALSE(v.searchSlots.try_acquire());
  // The instance is shared by the whole process, so slots kept here would be missing for later
  // users.
  v.searchSlots.release(2);
}

}  // namespace
}  // namespace manager
