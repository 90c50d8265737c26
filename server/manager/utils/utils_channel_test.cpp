/*
 * Checks icon name cleaning, the icon store on a real scratch folder, and the log viewer's time
 * parsing and paging correction. Each test runs a table of inputs and expected results. The order
 * of the store's cases matters, because every successful save leaves a file that later saves and
 * the final listing meet.
 */
#include "server/manager/utils/utils_channel.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "server/comm/comm_file.h"
#include "server/comm/comm_test_util.h"
#include "server/manager/utils/utils_logview.h"

namespace manager {
namespace {

// Builds a time point from local calendar fields, so expected values follow the time zone of the
// machine. tm counts years from 1900 and months from 0, so March 2024 is 124 and 2; tm_isdst of -1
// leaves daylight saving to mktime.
comm::TimePoint LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ChannelIconName, Sanitize) {
  // The fixed time makes the fallback name predictable: 20240305070809 for the rows where cleaning
  // leaves nothing.
  const comm::TimePoint now = LocalTime(2024, 3, 5, 7, 8, 9);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Portal (1).png", "My-Portal-1"},
      {"dir/sub/portal.png", "portal"},
      {"a.b.png", "a-b"},
      {"--x__y--.png", "x__y"},
      {"noext", "noext"},
      {"...png", "icon-20240305070809"},
      {"中文.png", "icon-20240305070809"},
      {"中文abc.PNG", "abc"},
      {".png", "icon-20240305070809"},
      {"", "icon-20240305070809"},
      {"dir.d/name", "name"},
      {std::string(60, 'a') + ".png", std::string(48, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeChannelIconName(c.in, now), c.want) << c.in;
}

// The 8 signature bytes plus 4 more, 12 in all: enough for Save's check, though not a decodable
// picture.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(ChannelIconStore, SaveAndList) {
  kvtest::ScratchDir tmp;
  ChannelIconStore store(tmp.path + "/public/channel", [] { return LocalTime(2024, 1, 2, 3, 4, 5); });
  // No folder: an empty list; a folder without icons: none at all.
  auto none = store.List();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  std::filesystem::create_directories(store.Dir());
  EXPECT_FALSE(store.List().has_value());

  // The second save finds My-Portal-1.png and takes "-2"; the third cleans to the same base and
  // takes "-3". exact.png is padded with 524288 - 12 = 524276 bytes to reach the limit exactly,
  // and big.png is one byte over it.
  struct Case {
    std::string name, bytes;
    std::string want;  // saved name, or the refusal's text
    bool ok;
  } cases[] = {
      {"My Portal (1).png", kPNG, "My-Portal-1", true},
      {"My Portal (1).png", kPNG, "My-Portal-1-2", true},
      {"My-Portal-1.png", kPNG, "My-Portal-1-3", true},
      {"photo.png", "\xff\xd8\xff\xe0JFIF", "仅支持 PNG 格式", false},
      {"exact.png", kPNG + std::string(kPictureLimit - kPNG.size(), 'x'), "exact", true},
      {"big.png", kPNG + std::string(kPictureLimit - kPNG.size() + 1, 'x'), "文件大小不能超过 512KB", false},
  };
  for (const auto& c : cases) {
    auto r = store.Save(c.name, c.bytes);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(std::filesystem::file_size(store.Dir() + "/" + *r + ".png"), c.bytes.size());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_EQ(r.error().Kind(), comm::ErrorKind::Invalid);
    }
  }
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write worked.
  // A.PNG must be listed with its extension, while notes.txt and folder.png must be left out.
  ASSERT_FALSE(comm::WriteFileAtomic(store.Dir() + "/A.PNG", "x", 0644));
  ASSERT_FALSE(comm::WriteFileAtomic(store.Dir() + "/notes.txt", "x", 0644));
  std::filesystem::create_directories(store.Dir() + "/folder.png");
  auto list = store.List();
  ASSERT_TRUE(list.has_value());
  // In the order of the file names: "-" sorts before ".".
  EXPECT_EQ(*list, (std::vector<std::string>{"A.PNG", "My-Portal-1-2", "My-Portal-1-3", "My-Portal-1", "exact"}));
}

// A zone offset is subtracted: 08:00 at +08:00 is 1709280000 - 28800 = 1709251200, and at -01:30
// it is 1709280000 + 5400 = 1709285400. Forms without a zone are local time and take a space, not
// a "T", before the hour.
TEST(LogTime, Forms) {
  const auto local = [](int y, int mo, int d, int h, int mi, int s) {
    return std::chrono::system_clock::to_time_t(LocalTime(y, mo, d, h, mi, s));
  };
  struct Case {
    std::optional<std::string_view> in;
    std::optional<int64_t> want;  // Unix seconds
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"2024-03-01T08:00:00Z", 1709280000},
      {"2024-03-01T08:00:00+08:00", 1709251200},
      {"2024-03-01T08:00:00.250-01:30", 1709285400},
      {"2024-03-01 08:00:00", local(2024, 3, 1, 8, 0, 0)},
      {"2024-03-01", local(2024, 3, 1, 0, 0, 0)},
      {"2024-02-29", local(2024, 2, 29, 0, 0, 0)},
      {"2023-02-29", std::nullopt},
      {"2024-03-01T08:00:00", std::nullopt},
      {"2024-3-1", std::nullopt},
      {"2024/03/01", std::nullopt},
      {"2024-03-01 25:00:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-03-01T08:00:00+0800", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseLogTime(c.in);
    // Presence is compared first, and fatally, so the values are read only when both sides have
    // one.
    ASSERT_EQ(t.has_value(), c.want.has_value()) << (c.in ? *c.in : "(none)");
    if (t) EXPECT_EQ(t->sec, *c.want) << *c.in;
  }
  EXPECT_EQ(parseLogTime("2024-03-01T08:00:00.250Z")->nsec, 250000000);
}

// A page below 1 becomes 1. A size outside 1 to 200 becomes 50, not the nearest bound: 201 gives
// 50, while 200 stays.
TEST(LogPaging, Correction) {
  struct Case {
    int64_t page, size, wantPage, wantSize;
  } cases[] = {{0, 0, 1, 50}, {-3, 201, 1, 50}, {2, -5, 2, 50}, {5, 200, 5, 200}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(correctPaging(c.page, c.size), std::make_pair(c.wantPage, c.wantSize)) << c.page << " " << c.size;
  }
}

}  // namespace
}  // namespace manager
