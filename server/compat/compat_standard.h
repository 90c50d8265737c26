// Host, CPU, memory, disk and process figures of the machine, read from /proc,
// statvfs, uname and /etc/os-release into small records of our own, so that
// the statistics, the console and the start-up banner never depend on the
// operating system's layouts. Errors are passed through; nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/comm/comm_error.h"

namespace compat {

struct HostInfoStat {
  std::string Hostname;
  std::string Platform;         // os-release ID, e.g. "debian"
  std::string PlatformVersion;  // os-release VERSION_ID
  std::string KernelVersion;    // uname -r
  std::string KernelArch;       // uname -m
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  uint64_t Uptime = 0;  // seconds since boot
};

struct CPUInfoStat {
  std::string ModelName;
  double Mhz = 0;
  int32_t Cores = 0;
};

struct VirtualMemoryStat {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};

struct DiskUsageStat {
  uint64_t Total = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};

struct DiskPartitionStat {
  std::string Mountpoint;
};

struct ProcessMemoryInfo {
  uint64_t RSS = 0;
};

// A handle on one process.
class Process {
 public:
  explicit Process(int32_t pid);
  int32_t Pid() const { return pid_; }
  // CPU use of the process in percent (100 = one processor busy) over the
  // interval; an interval of 0 compares with this handle's previous call (the
  // first one with the process's start).
  comm::Result<double> Percent(std::chrono::milliseconds interval);
  comm::Result<ProcessMemoryInfo> MemoryInfo() const;
  // Threads of the process now.
  comm::Result<int32_t> NumThreads() const;

 private:
  int32_t pid_;
  double lastCpu_ = -1;  // seconds of CPU time at the previous sample
  std::chrono::steady_clock::time_point lastAt_{};
};

comm::Result<HostInfoStat> HostInfo();
// One record per processor entry, in the order the system lists them.
comm::Result<std::vector<CPUInfoStat>> CPUInfo();
// Busy percentages over the interval: one per processor when perCpu is set,
// otherwise one for the whole machine. An interval of 0 compares with the
// previous call (the first one with a sample taken at process start).
comm::Result<std::vector<double>> CPUPercent(std::chrono::milliseconds interval, bool perCpu);
// Logical processors (logical set) or physical cores.
comm::Result<int> CPUCounts(bool logical);
comm::Result<VirtualMemoryStat> VirtualMemory();
comm::Result<DiskUsageStat> DiskUsage(const std::string& path);
// Mounted file systems; without `all` only those backed by a device.
comm::Result<std::vector<DiskPartitionStat>> DiskPartitions(bool all);
comm::Result<Process> NewProcess(int32_t pid);

}  // namespace compat
