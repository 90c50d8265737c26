// The dashboard's figures: the host, CPU, memory and disk, the database with
// its version, size and pool, the modules and auxiliary listeners. The costly
// ones (process CPU over one second, memory, the database size) are kept
// ready by a background sampler, so that no request waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace comm {
class Any;
}

namespace manager {

struct ModuleStatus {
  std::string name, status;
  int64_t port = 0;
  std::string uptime_str;
  int64_t load = 0;
};

struct AuxService {
  std::string name;
  int64_t port = 0;
  bool running = false;
};

struct SystemInfo {
  std::string go_version, hostname, os_name, os_ver, kernel_version, kernel_arch, virtualization, sys_uptime;
  double cpu_percent = 0, cpu_freq = 0;
  std::string cpu_model;
  int64_t cpu_cores = 0, cpu_threads = 0;
  uint64_t process_mem_mb = 0, total_mem_mb = 0, available_mem_mb = 0;
  double memory_percent = 0;
  uint64_t disk_used = 0, disk_total = 0;
  double disk_percent = 0;
  std::string disk_path;
  int64_t message_count = 0, num_goroutine = 1, db_open_conns = 0, db_max_conns = 0;
  std::string db_type, db_version;
  int64_t db_size = 0, uptime = 0;
  std::string uptime_str;
  std::vector<ModuleStatus> modules;
  std::vector<AuxService> aux_services;
  std::string version, arch;
};

// The 34 keys in their order; a float that is not finite is written as 0.
comm::Any SystemInfoJSON(const SystemInfo& s);

// Builds the record from the last samples and fresh cheap readings; never
// fails (an unreadable figure takes its fallback).
SystemInfo GetSystemInfo();

// "%dd %02d:%02d:%02d" with days, else "%02d:%02d:%02d"; the fraction of a
// second is dropped.
std::string FormatUptime(std::chrono::duration<double> span);
// "-" when the module registry reports 0 seconds for the module.
std::string formatModuleUptime(std::string_view name);

// The mount point for a folder: the longest mount that equals it or is a
// prefix of it followed by "/" ("/" always matches); "/" when none does.
std::string chooseMount(std::string_view folder, const std::vector<std::string>& mounts);

// The console's operations area at process start: the first memory
// reading, then the sampler (every 4 s: process CPU over 1 s, CPU clock,
// resident and system memory; the database size every 30 min, or every 4 s
// until one above 0 was read). Once per process.
void StartDashboardSampler();

// Reads the database size once; only a size above 0 is kept.
void updateDBSize();

}  // namespace manager

namespace manager {

// The dashboard's database counts: every user row, the groups not deleted,
// and (office mode only) every department; a count that fails is 0.
struct DashboardCounts {
  int64_t users = 0, depts = 0, groups = 0;
};
DashboardCounts GetDashboardCounts();

// The console's message record: all-time counts, the push service's
// counters (made on first use), the request rate and the chat ratios.
comm::Any GetMessageStats();

}  // namespace manager
