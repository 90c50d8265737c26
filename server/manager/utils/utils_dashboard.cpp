/*
 * Collects the figures of the console's dashboard: host, process, database, modules and message
 * traffic. A background task samples the slowly gathered values into process-wide atomics, and
 * GetSystemInfo combines the latest of them with values it reads on the spot.
 * StartDashboardSampler has to run once for the CPU and process memory figures to leave zero. The
 * database size can also be fetched by a one-off task that a request starts while no size is
 * known. SystemInfoJSON turns the finished snapshot into a record, while the row counts and
 * message statistics are separate reads that do not use the samples.
 */
#include "server/manager/utils/utils_dashboard.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "server/comm/comm_json.h"
#include "server/comm/comm_version.h"
#include "server/comm/panic.h"
#include "server/comm/safego.h"
#include "server/compat/compat_standard.h"
#include "server/config/config.h"
#include "server/db/db_init.h"
#include "server/kernel/online_stats.h"
#include "server/push/push.h"
#include "server/manager/utils/utils_values.h"
#include "server/stats/stats.h"

namespace manager {

namespace {

// The sampled figures: each one atomic value, so a reader never sees half
// of one (a record may still mix two samples).
std::atomic<double> gCPUPercent{0}, gCPUMhz{0};
std::atomic<uint64_t> gProcessMemMB{0}, gAvailableMemMB{0}, gTotalMemMB{0};
// Stays 0 until a first measurement succeeds, and gDBSizeKnown tells the two states apart. Once
// set, the flag is not cleared again, so later failures keep showing the last good size.
std::atomic<int64_t> gDBSize{0};
std::atomic<bool> gDBSizeKnown{false};
// A size task started by a request is running (requests start no second one).
std::atomic<bool> gDBSizeTask{false};

#if defined(__clang__)
// Clang defines __GNUC__ too, so its test has to come before the one for GCC.
constexpr const char* kToolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kToolchain = "gcc " __VERSION__;
#else
constexpr const char* kToolchain = "unknown";
#endif

// JSON has no notation for NaN or infinity, so such values are reported as 0.
double Finite(double x) { return std::isfinite(x) ? x : 0; }

// Lets the comparisons below work with lower-case literals however the configuration spells the
// type. The lambda takes unsigned char because tolower is undefined for negative char values.
std::string LowerDBType() {
  std::string t = config::DBType();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

// Shifting by 20 turns bytes into MiB, so 8589934592 bytes become 8192. When the read fails, the
// previous values stay.
void ReadSystemMemory() {
  if (auto mem = compat::VirtualMemory()) {
    gAvailableMemMB = mem->Available >> 20;
    gTotalMemMB = mem->Total >> 20;
  }
}

// Negative loads are shown as 0.
int64_t ModuleLoad(std::string_view module) { return std::max<int64_t>(0, stats::GetModuleLoad(module)); }

// Asks the server with the query that fits the configured type. The result is empty without a
// handle, for an unknown type or when the query fails.
std::string DBVersion() {
  auto h = db::DatabaseHandle();
  if (!h) return {};
  const std::string type = LowerDBType();
  std::string query;
  if (type == "mysql" || type == "mariadb") {
    query = "SELECT VERSION()";
  } else if (type == "sqlite") {
    query = "SELECT sqlite_version()";
  } else if (type == "postgres" || type == "postgresql") {
    query = "SHOW server_version";
  } else if (type == "mssql" || type == "sqlserver") {
    query = "SELECT @@VERSION";
  } else {
    return {};
  }
  auto row = h->QueryRow(query);
  if (!row) return {};
  std::string v = row->Text(0);
  if (type == "mssql" || type == "sqlserver") {
    // SQL Server answers with several lines, of which only the first is kept.
    if (auto nl = v.find('\n'); nl != std::string::npos && nl > 0) v.resize(nl);
  }
  return v;
}

// The readings are independent: one that fails keeps its previous value and does not hold up the
// others.
void Sample(compat::Process& self) {
  if (auto cpu = self.Percent(std::chrono::seconds(1))) gCPUPercent = *cpu;
  if (auto cpus = compat::CPUInfo(); cpus && !cpus->empty()) gCPUMhz = cpus->front().Mhz;
  if (auto mem = self.MemoryInfo()) gProcessMemMB = mem->RSS >> 20;
  ReadSystemMemory();
  // Tries again on each sample until a size is known. From then on only the 30-minute deadline of
  // SamplerTask refreshes it.
  if (!gDBSizeKnown) updateDBSize();
}

// One process handle serves all samples. If it cannot be created, the task ends and the CPU and
// process memory figures stay at zero.
void SamplerTask() {
  auto self = compat::NewProcess(static_cast<int32_t>(::getpid()));
  if (!self) return;
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::seconds(4);
  constexpr auto kSizeEvery = std::chrono::minutes(30);
  auto nextTick = Clock::now() + kTick, nextSize = Clock::now() + kSizeEvery;
  while (!comm::IsShuttingDown()) {
    // One wait covers both deadlines by sleeping until the nearer one. A deadline that passed
    // during the work gives a wait of zero instead of a negative one, and a shutdown ends the wait
    // and the task.
    auto until = std::min(nextTick, nextSize);
    if (comm::WaitOrShutdown(std::max(Clock::duration::zero(), until - Clock::now()))) return;
    auto now = Clock::now();
    if (now >= nextSize) {
      nextSize = now + kSizeEvery;
      updateDBSize();
    }
    if (now >= nextTick) {
      Sample(*self);
      // Reads the clock again, so the pause counts from the end of the sample. A sample that takes
      // one second makes samples start about five seconds apart, and a slow one is not followed by
      // a burst to catch up.
      nextTick = Clock::now() + kTick;
    }
  }
}

}  // namespace

// Called from the sampler and from the task a request may start. An unknown type, a failed read or
// a size of zero leaves the stored size as it was.
void updateDBSize() {
  auto h = db::DatabaseHandle();
  if (!h) return;
  const std::string type = LowerDBType();
  int64_t size = 0;
  if (type == "sqlite") {
    std::error_code ec;
    // The DSN is used as the path of the database file. With the error code overload a failure
    // leaves size at 0 instead of throwing.
    auto n = std::filesystem::file_size(config::GetDSN(), ec);
    if (!ec) size = static_cast<int64_t>(n);
  } else {
    std::string query;
    if (type == "mysql" || type == "mariadb") {
      query = "SELECT SUM(data_length + index_length) FROM information_schema.tables WHERE table_schema = DATABASE()";
    } else if (type == "postgres" || type == "postgresql") {
      query = "SELECT pg_database_size(current_database())";
    } else if (type == "mssql" || type == "sqlserver") {
      query = "SELECT SUM(size) * 8 * 1024 FROM sys.database_files";
    } else {
      return;
    }
    if (auto v = h->QueryI64(query)) size = *v;
  }
  if (size > 0) {
    // The size is stored before the flag, so a thread that sees the flag set also sees a real
    // size.
    gDBSize = size;
    gDBSizeKnown = true;
  }
}

void StartDashboardSampler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Runs in the caller before the task starts, because the first sample comes only after about
    // four seconds. Memory figures are therefore there from the start.
    ReadSystemMemory();
    comm::SafeGoTask("dashboard-sampler", SamplerTask);
  });
}

// Drops fractions of a second and shows days only when there are some: 93784 seconds give "1d
// 02:03:04" and 3725 give "01:02:05".
std::string FormatUptime(std::chrono::duration<double> span) {
  int64_t s = static_cast<int64_t>(span.count());
  int64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (d > 0) return fmt::format("{}d {:02}:{:02}:{:02}", d, h, m, sec);
  return fmt::format("{:02}:{:02}:{:02}", h, m, sec);
}

std::string formatModuleUptime(std::string_view name) {
  // Zero is shown as "-" and not as "00:00:00".
  int64_t seconds = comm::GetModuleUptime(name);
  if (seconds == 0) return "-";
  return FormatUptime(std::chrono::seconds(seconds));
}

// Picks the longest mount point that contains the folder: for "/data/app" with "/" and "/data" it
// is "/data". The slash check keeps "/data" from matching "/database". The root needs its own
// test, since in "/srv" no slash follows the first character. Without a match the result is "/".
std::string chooseMount(std::string_view folder, const std::vector<std::string>& mounts) {
  std::string best;
  for (const auto& m : mounts) {
    bool match = m == "/" || folder == m || (folder.starts_with(m) && folder.size() > m.size() && folder[m.size()] == '/');
    if (match && m.size() > best.size()) best = m;
  }
  return best.empty() ? "/" : best;
}

SystemInfo GetSystemInfo() {
  SystemInfo s;
  // The exchange comes last, so the flag is claimed only when a task will really start, and of
  // several simultaneous requests just one gets it. The request does not wait, so its own answer
  // may still carry a size of 0. If the task finds no size, a later request can try again.
  if (!gDBSizeKnown && db::DatabaseHandle() && !gDBSizeTask.exchange(true)) {
    comm::SafeGoTask("dashboard-db-size", [] {
      updateDBSize();
      gDBSizeTask = false;
    });
  }

  // The load column of Kernel is the number of users online, while the other two take theirs from
  // the module load statistics.
  s.modules = {
      {"Login ( HTTP )", "running", config::LoginPort(), formatModuleUptime("Login"), ModuleLoad("Login")},
      {"Kernel ( TCP )", "running", config::KernelPort(), formatModuleUptime("Kernel"),
       static_cast<int64_t>(kernel::GetUserOnlineCount())},
      {"Storage ( HTTP )", "running", config::StoragePort(), formatModuleUptime("Storage"), ModuleLoad("Storage")},
  };
  // Here running means that the configured port is not 0; no connection is tried.
  for (auto [name, port] : {std::pair<const char*, int64_t>{"Tarnwick", config::TarnwickPort()},
                            {"Repeater", config::RepeaterPort()},
                            {"Manager", config::ManagerPort()}}) {
    s.aux_services.push_back({name, port, port != 0});
  }

  if (auto h = db::DatabaseHandle(); h && !h->Closed()) {
    s.db_open_conns = h->Stats().open;
    s.db_max_conns = db::PoolLimitsFromConfig().maxOpen;
  }
  s.db_type = config::DBType();
  s.db_version = DBVersion();

  if (auto host = compat::HostInfo()) {
    s.hostname = host->Hostname;
    s.os_name = host->Platform;
    s.os_ver = host->PlatformVersion;
    s.kernel_version = host->KernelVersion;
    s.kernel_arch = host->KernelArch.empty() ? "amd64" : host->KernelArch;
    // An empty virtualization system is shown as "Physical". Otherwise the role follows in
    // brackets when there is one, as in "kvm (guest)".
    s.virtualization = host->VirtualizationSystem.empty() ? "Physical" : host->VirtualizationSystem;
    if (!host->VirtualizationSystem.empty() && !host->VirtualizationRole.empty()) {
      s.virtualization += " (" + host->VirtualizationRole + ")";
    }
    s.sys_uptime = FormatUptime(std::chrono::seconds(host->Uptime));
  } else {
    s.hostname = "unknown";
    s.os_name = "linux";
    s.kernel_arch = "amd64";
    s.virtualization = "Physical";
  }

  // The file system that holds the folder above the working directory.
  s.disk_path = "/";
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    if (auto parts = compat::DiskPartitions(false)) {
      std::vector<std::string> mounts;
      for (const auto& p : *parts) mounts.push_back(p.Mountpoint);
      // If the working directory or the partitions cannot be read, the path stays "/" and the
      // usage below is that of the root file system.
      s.disk_path = chooseMount(cwd.parent_path().string(), mounts);
    }
  }
  if (auto disk = compat::DiskUsage(s.disk_path)) {
    // Shifting by 30 gives whole GiB rounded down, so 1.9 GiB shows as 1.
    s.disk_used = disk->Used >> 30;
    s.disk_total = disk->Total >> 30;
    s.disk_percent = disk->UsedPercent;
  }

  if (auto cpus = compat::CPUInfo(); cpus && !cpus->empty()) {
    s.cpu_model = cpus->front().ModelName;
    s.cpu_cores = cpus->front().Cores;
  }
  if (auto n = compat::CPUCounts(true)) s.cpu_threads = *n;

  s.go_version = kToolchain;
  s.cpu_percent = gCPUPercent;
  // MHz to GHz: 2400 becomes 2.4.
  s.cpu_freq = gCPUMhz / 1000;
  s.process_mem_mb = gProcessMemMB;
  s.total_mem_mb = gTotalMemMB;
  s.available_mem_mb = gAvailableMemMB;
  // The share of this process in the total memory, not the load of the machine: 512 of 8192 MB
  // give 6.25. The test for zero covers the case that no memory reading has succeeded.
  s.memory_percent =
      s.total_mem_mb == 0 ? 0 : static_cast<double>(s.process_mem_mb) / static_cast<double>(s.total_mem_mb) * 100;
  auto counts = stats::GetAllTimeCounts();
  s.message_count = counts.single + counts.group;
  s.num_goroutine = stats::GetSystemStats().goroutines;
  s.db_size = gDBSize;
  // Measured with the system clock, so setting that clock changes the uptime shown.
  auto up = std::chrono::system_clock::now() - Values().startTime;
  s.uptime = std::chrono::duration_cast<std::chrono::seconds>(up).count();
  s.uptime_str = FormatUptime(up);
  s.version = comm::GetVersion();
  s.arch = "amd64";
  return s;
}

// Works only from the snapshot, without touching the atomics or the database, so the record
// describes the moment the snapshot was taken.
comm::Any SystemInfoJSON(const SystemInfo& s) {
  comm::Any modules = comm::Any::Array();
  for (const auto& m : s.modules) {
    modules.push_back(comm::Any::Record({{"name", m.name},
                                         {"status", m.status},
                                         {"port", comm::Any::Int(m.port)},
                                         {"uptime_str", m.uptime_str},
                                         {"load", comm::Any::Int(m.load)}}));
  }
  comm::Any aux = comm::Any::Array();
  for (const auto& a : s.aux_services) {
    aux.push_back(comm::Any::Record({{"name", a.name}, {"port", comm::Any::Int(a.port)}, {"running", a.running}}));
  }
  return comm::Any::Record({
      {"go_version", s.go_version},
      {"hostname", s.hostname},
      {"os_name", s.os_name},
      {"os_ver", s.os_ver},
      {"kernel_version", s.kernel_version},
      {"kernel_arch", s.kernel_arch},
      {"virtualization", s.virtualization},
      {"sys_uptime", s.sys_uptime},
      {"cpu_percent", Finite(s.cpu_percent)},
      {"cpu_freq", Finite(s.cpu_freq)},
      {"cpu_model", s.cpu_model},
      {"cpu_cores", comm::Any::Int(s.cpu_cores)},
      {"cpu_threads", comm::Any::Int(s.cpu_threads)},
      {"process_mem_mb", comm::Any::Uint(s.process_mem_mb)},
      {"total_mem_mb", comm::Any::Uint(s.total_mem_mb)},
      {"available_mem_mb", comm::Any::Uint(s.available_mem_mb)},
      {"memory_percent", Finite(s.memory_percent)},
      {"disk_used", comm::Any::Uint(s.disk_used)},
      {"disk_total", comm::Any::Uint(s.disk_total)},
      {"disk_percent", Finite(s.disk_percent)},
      {"disk_path", s.disk_path},
      {"message_count", comm::Any::Int(s.message_count)},
      {"num_goroutine", comm::Any::Int(s.num_goroutine)},
      {"db_open_conns", comm::Any::Int(s.db_open_conns)},
      {"db_max_conns", comm::Any::Int(s.db_max_conns)},
      {"db_type", s.db_type},
      {"db_version", s.db_version},
      {"db_size", comm::Any::I64(s.db_size)},
      {"uptime", comm::Any::Int(s.uptime)},
      {"uptime_str", s.uptime_str},
      {"modules", modules},
      {"aux_services", aux},
      {"version", s.version},
      {"arch", s.arch},
  });
}

// Each count is a query of its own, and one that fails leaves its field at the default without
// affecting the others. Groups marked as deleted are left out.
DashboardCounts GetDashboardCounts() {
  DashboardCounts c;
  auto h = db::DatabaseHandle();
  if (!h) return c;
  if (auto n = h->QueryI64("SELECT COUNT(*) FROM vorn_user")) c.users = *n;
  if (auto n = h->QueryI64("SELECT COUNT(*) FROM vorn_group WHERE deleted = 0")) c.groups = *n;
  // Departments are counted only in run mode 0; in other modes the field keeps its default.
  if (config::GetRunMode() == 0) {
    if (auto n = h->QueryI64("SELECT COUNT(*) FROM vorn_dept")) c.depts = *n;
  }
  return c;
}

// The sources are read one after another, so the figures can belong to slightly different moments.
// The message count is the same sum of single and group messages that GetSystemInfo reports.
comm::Any GetMessageStats() {
  auto counts = stats::GetAllTimeCounts();
  auto all = stats::GetMessageStats();
  auto push = push::GetPushService().GetStats();
  auto rt = stats::GetRealtimeStats();
  return comm::Any::Record({
      {"message_count", comm::Any::I64(counts.single + counts.group)},
      {"push_total", comm::Any::I64(push.total)},
      {"push_success", comm::Any::I64(push.success)},
      {"push_failed", comm::Any::I64(push.failed)},
      {"push_dropped", comm::Any::I64(push.dropped)},
      {"push_queue", comm::Any::Int(push.load)},
      {"push_workers", comm::Any::Int(20)},
      {"inbound_qps", comm::Any::I64(rt.inbound_qps)},
      {"outbound_qps", comm::Any::I64(rt.outbound_qps)},
      {"peak_qps", comm::Any::I64(rt.peak_qps)},
      {"peak_time", rt.peak_time},
      {"single_ratio", comm::Any::Int(all.single_ratio)},
      {"group_ratio", comm::Any::Int(all.group_ratio)},
      {"group_message_count", comm::Any::I64(counts.group)},
      {"offline_message_count", comm::Any::I64(all.offline_total)},
      {"broadcast_count", comm::Any::I64(all.broadcast_total)},
  });
}

}  // namespace manager
