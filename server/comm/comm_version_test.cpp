/*
 * Pins how dotted version strings compare: the result is the difference at the first of four parts
 * that differs, and missing or unreadable parts count as 0.
 */
#include "server/comm/comm_version.h"

#include <gtest/gtest.h>

namespace comm {
namespace {

TEST(Versions, Compare) {
  struct Row {
    const char *a, *b;
    // The difference itself, not just its sign: 4 - 10 gives -6.
    int64_t want;
  };
  const Row rows[] = {
      {"13.3.4", "13.3.10", -6}, {"13.3", "13.3.0.0", 0}, {"2.x.1", "2.0.1", 0}, {"1.2.3.4.5", "1.2.3.4", 0},
      {"14", "13.9.9", 1},       {"+3.1", "3.1", 0},      {" 3.1", "0.1", 0},    {"", "0.0.0.0", 0},
      {"99999999999999999999.1", "0.1", 0},  // out of range counts as 0
      {"9223372036854775807", "-9223372036854775808", -1},  // wraps instead of overflowing
  };
  for (const Row& r : rows) EXPECT_EQ(CompareVersions(r.a, r.b), r.want) << r.a << " vs " << r.b;
  EXPECT_EQ(ParseVersion("1.2.3.4.5"), (std::array<int64_t, 4>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace comm
