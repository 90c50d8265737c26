#include "server/compat/compat_standard.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

// The figures come from the live machine, so only their sanity is checked.
TEST(Metrics, LiveMachineFiguresAreSane) {
  auto host = compat::HostInfo();
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_FALSE(host->Platform.empty());
  EXPECT_FALSE(host->KernelVersion.empty());
  EXPECT_FALSE(host->KernelArch.empty());
  EXPECT_GT(host->Uptime, 0u);

  auto cpus = compat::CPUInfo();
  ASSERT_TRUE(cpus);
  auto logical = compat::CPUCounts(true);
  auto physical = compat::CPUCounts(false);
  ASSERT_TRUE(logical && physical);
  EXPECT_GE(*logical, *physical);
  EXPECT_GE(*physical, 1);

  auto mem = compat::VirtualMemory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->Total, 0u);
  EXPECT_EQ(mem->Used, mem->Total - mem->Available);
  EXPECT_GE(mem->UsedPercent, 0.0);
  EXPECT_LE(mem->UsedPercent, 100.0);

  auto disk = compat::DiskUsage("/");
  ASSERT_TRUE(disk);
  EXPECT_GT(disk->Total, 0u);
  EXPECT_LE(disk->Used, disk->Total);
  EXPECT_FALSE(compat::DiskUsage("/no/such/folder"));

  auto all = compat::DiskPartitions(true);
  auto devices = compat::DiskPartitions(false);
  ASSERT_TRUE(all && devices);
  EXPECT_GE(all->size(), devices->size());
  bool hasProc = false;
  for (const auto& p : *all) hasProc |= p.Mountpoint == "/proc";
  EXPECT_TRUE(hasProc);
  for (const auto& p : *devices) EXPECT_NE(p.Mountpoint, "/proc");
}

TEST(Metrics, CpuPercentagesStayInRange) {
  for (bool perCpu : {false, true}) {
    for (auto interval : {std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
      auto pct = compat::CPUPercent(interval, perCpu);
      ASSERT_TRUE(pct);
      EXPECT_EQ(pct->size(), perCpu ? static_cast<size_t>(*compat::CPUCounts(true)) : 1u);
      for (double v : *pct) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 100.0);
      }
    }
  }
}

TEST(Metrics, OwnProcess) {
  auto self = compat::NewProcess(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(self);
  auto rss = self->MemoryInfo();
  ASSERT_TRUE(rss);
  EXPECT_GT(rss->RSS, 0u);

  // Busy for a moment, so the interval shows some CPU use.
  auto busy = [] {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    volatile unsigned x = 0;
    while (std::chrono::steady_clock::now() < until) x = x + 1;
  };
  ASSERT_TRUE(self->Percent(std::chrono::milliseconds(0)));
  busy();
  auto pct = self->Percent(std::chrono::milliseconds(0));
  ASSERT_TRUE(pct);
  EXPECT_GT(*pct, 10.0);
  EXPECT_LT(*pct, 400.0);

  EXPECT_FALSE(compat::NewProcess(0));
  EXPECT_FALSE(compat::NewProcess(-5));
}

}  // namespace
