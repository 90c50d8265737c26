/*
 * Checks the machine and process figures against the live system they are read from. No exact
 * value can be known in advance, so the tests compare figures with each other, hold them to wide
 * bounds, or look for a change they cause themselves, such as one more thread or a burst of CPU
 * time. The CPU tests depend on call order, because a sample with an interval of 0 is measured
 * from the one before it.
 */
#include "server/compat/compat_standard.h"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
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
    // The 0 is listed twice on purpose: the second pass is certain to compare with an earlier
    // call, and the 50 ms pass then covers the sampling that waits.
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
  {
    auto before = self->NumThreads();
    ASSERT_TRUE(before) << before.error().Text();
    std::promise<void> release;
    // The extra thread blocks on the future, so it is still alive when the threads are counted. It
    // is released and joined before `during` is asserted, because a failed ASSERT returns at once
    // and destroying a joinable std::thread ends the whole program.
    std::thread extra([f = release.get_future()]() mutable { f.wait(); });
    auto during = self->NumThreads();
    release.set_value();
    extra.join();
    ASSERT_TRUE(during);
    EXPECT_EQ(*during, *before + 1);
  }

  // Burn at least 50 ms of CPU time (a few clock ticks), however loaded the
  // machine is, so the next sample must show some use.
  auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  // Sets this handle's baseline, so the later call measures only the loop between the two.
  ASSERT_TRUE(self->Percent(std::chrono::milliseconds(0)));
  auto start = cpuNow();
  auto wallLimit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Volatile keeps the compiler from dropping the otherwise useless additions.
  volatile unsigned spin = 0;
  while (cpuNow() - start < std::chrono::milliseconds(50) && std::chrono::steady_clock::now() < wallLimit) spin = spin + 1;
  auto pct = self->Percent(std::chrono::milliseconds(0));
  ASSERT_TRUE(pct);
  EXPECT_GT(*pct, 0.0);
  // Several threads can push the figure past 100, so the bound grows with the processors: with 4
  // of them it is 401, the 1 being slack for rounding.
  EXPECT_LE(*pct, 100.0 * *compat::CPUCounts(true) + 1);

  EXPECT_FALSE(compat::NewProcess(0));
  EXPECT_FALSE(compat::NewProcess(-5));
}

}  // namespace
