/*
 * Checks that region lookups give the same answers before and after InitIPRegion, and that an
 * empty, a missing and an existing database path each log what they should.
 */
#include "server/comm/comm_ipregion.h"

#include <gtest/gtest.h>

#include "server/comm/safego_test_util.h"

namespace {

void ExpectLookups() {
  struct Case {
    const char* ip;
    const char* region;
  } cases[] = {
      {"192.168.0.9", "局域网"}, {"10.1.2.3", "局域网"}, {"127.0.0.1", "局域网"},
      {"8.8.8.8", ""},          {"172.217.0.1", ""},    {"", ""},
      {"not an ip", ""},
  };
  // The streamed address names the failing row, since all rows share this line.
  for (const auto& c : cases) EXPECT_EQ(comm::LookupIPRegion(c.ip), c.region) << c.ip;
}

TEST(IPRegion, OnlyLocalAddressesGetANameWhateverTheDatabase) {
  ExpectLookups();
  kvtest::TempDir dir;
  kvtest::LogCapture log;
  comm::InitIPRegion("");
  EXPECT_EQ(log.Text(), "");
  comm::InitIPRegion(dir / "missing.xdb");
  EXPECT_TRUE(log.Has("[IPRegion] INFO: 归属地库未找到，归属地功能未启用: " + (dir / "missing.xdb") + "\n"));
  kvtest::WriteFile(dir / "region.xdb", "data");
  comm::InitIPRegion(dir / "region.xdb");
  EXPECT_TRUE(log.Has("[IPRegion] INFO: 检测到归属地库文件，但当前版本未编译归属地解析模块\n"));
  EXPECT_FALSE(comm::IsIPRegionEnabled());
  // Repeats the table now that a database path has been accepted.
  ExpectLookups();
}

}  // namespace
