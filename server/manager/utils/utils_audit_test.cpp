#include <gtest/gtest.h>

#include "server/manager/utils/utils_audit.h"
#include "server/manager/utils/utils_cloud_admin.h"

namespace manager {
namespace {

using namespace std::chrono_literals;

// A key is logged at most once per 60 s counted from its last record; a
// refused view does not move that time; past 4096 keys the old ones go.
TEST(ViewLogThrottle, OncePerMinutePerKey) {
  comm::TimePoint now = comm::TimePoint(std::chrono::seconds(1700000000));
  ViewLogThrottle t([&] { return now; });
  struct Step {
    std::chrono::seconds advance;
    std::string key;
    bool throttled;
  };
  const Step steps[] = {
      {0s, "vu:1:2", false}, {59s, "vu:1:2", true},  {0s, "vg:5:0", false}, {0s, "vg:5:7", false},
      {1s, "vu:1:2", false}, {30s, "vu:1:2", true},  {30s, "vu:1:2", false}, {0s, "cv:cu:1", false},
  };
  for (const auto& s : steps) {
    now += s.advance;
    SCOPED_TRACE(s.key);
    EXPECT_EQ(t.Throttled(s.key), s.throttled);
  }
  now += 61s;
  for (int i = 0; i < 4097; ++i) t.Throttled("k" + std::to_string(i));
  EXPECT_EQ(t.Size(), 4097u);  // the four old keys were dropped at the 4097th
}

TEST(CloudText, CountsSizesTagsAndKinds) {
  EXPECT_EQ(cloudCountText(5, 0), "5 个文件");
  EXPECT_EQ(cloudCountText(0, 3), "3 个文件夹");
  EXPECT_EQ(cloudCountText(5, 3), "5 个文件、3 个文件夹");
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048576, "1.0 MB"},       {1073741824, "1.0 GB"},
      {21474836480, "20.0 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(cloudSizeText(bytes), text) << bytes;
  for (auto [dtype, owner, tag] : {std::tuple{0, 7u, "cu:7"}, {1, 8u, "cd:8"}, {3, 9u, "cg:9"}, {2, 5u, "cp"}}) {
    EXPECT_EQ(cloudScopeTag(dtype, owner), tag);
    auto back = parseCloudScopeTag(tag);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->DType, dtype);
  }
  for (const char* bad : {"cu:0", "cu:", "cx:1", "cu:4294967296", "cu:-1", "cpx", "cu:1:2", ""}) {
    EXPECT_FALSE(parseCloudScopeTag(bad)) << bad;
  }
  EXPECT_EQ(cloudKind("IMG.JPG"), "image");
  EXPECT_EQ(cloudKind("clip.webm"), "video");
  EXPECT_EQ(cloudKind("notes.tar.gz"), "file");
  EXPECT_EQ(cloudKind("README"), "file");
  EXPECT_EQ(cloudKind("a.png/readme"), "file");
}

TEST(AuditKeyword, TrimsAndCutsByCodePoint) {
  EXPECT_EQ(NormalizeAuditKeyword("\u3000 key \t"), "key");
  std::string long150;
  for (int i = 0; i < 150; ++i) long150 += "字";
  std::string first100;
  for (int i = 0; i < 100; ++i) first100 += "字";
  EXPECT_EQ(NormalizeAuditKeyword(long150), first100);
}

}  // namespace
}  // namespace manager
