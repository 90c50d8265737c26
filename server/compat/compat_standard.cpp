/*
 * Reads host, processor, memory, disk and process figures on Linux, mostly from text under /proc,
 * with sysconf, uname and statvfs for the rest. Small helpers split lines into fields and turn
 * them into numbers; the public functions combine these into result structs or pass on the read
 * error. Processor load needs two samples: a call with a positive interval takes both itself,
 * while an interval of 0 compares with a remembered one. That memory is process-wide and under a
 * mutex for CPUPercent, and held in the object for Process::Percent.
 */
#include "server/compat/compat_standard.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/strconv.h"

namespace compat {
namespace {

using comm::ReadFile;
using platform::base::kASCIISpace;
using platform::base::Trim;

// Runs of blanks count as one separator, so no field is empty and column padding does not shift
// the indexes.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Malformed or overflowing text becomes 0, so callers cannot tell it from a real zero.
uint64_t ToU64(std::string_view s) { return comm::ParseDecimal<uint64_t>(s).value_or(0); }

// "KEY=value" lines of os-release; values may be quoted.
std::string OsReleaseValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The '=' must follow the key at once, so "ID" does not pick up "ID_LIKE=". The size test
    // comes first and keeps the index in range.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v(Trim(std::string_view(line).substr(key.size() + 1), kASCIISpace));
    // Quotes go only as a matching pair; the size test keeps a lone quote from counting as both
    // ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

// Best effort: containers by their marker files, virtual machines by the CPU's
// hypervisor flag and the firmware's product name.
void DetectVirtualization(HostInfoStat& h) {
  // Marker files come before the processor flag, because a container on a virtual machine can show
  // that flag too and should be named as the container.
  if (access("/.dockerenv", F_OK) == 0) {
    h.VirtualizationSystem = "docker";
    h.VirtualizationRole = "guest";
    return;
  }
  if (access("/run/.containerenv", F_OK) == 0) {
    h.VirtualizationSystem = "podman";
    h.VirtualizationRole = "guest";
    return;
  }
  auto cpuinfo = ReadFile("/proc/cpuinfo");
  if (!cpuinfo || cpuinfo->find(" hypervisor") == std::string::npos) return;
  // Set before the lookup, so an unknown hypervisor still reports "guest" and leaves the system
  // name untouched.
  h.VirtualizationRole = "guest";
  auto product = ReadFile("/sys/class/dmi/id/product_name");
  auto vendor = ReadFile("/sys/class/dmi/id/sys_vendor");
  std::string id = (product ? *product : "") + " " + (vendor ? *vendor : "");
  // The needles below are lower case. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kKnown[] = {
      {"kvm", "kvm"}, {"qemu", "kvm"}, {"vmware", "vmware"}, {"virtualbox", "vbox"},
      {"xen", "xen"}, {"hyper-v", "hyperv"}, {"microsoft", "hyperv"}, {"amazon", "kvm"}, {"google", "kvm"},
  };
  // The first needle found wins, so table order decides when the text holds two of them.
  for (const auto& [needle, name] : kKnown) {
    if (id.find(needle) != std::string::npos) {
      h.VirtualizationSystem = name;
      return;
    }
  }
}

// Calls fn(key, value) for every "key : value" line of /proc/cpuinfo text.
template <class F>
void ForEachCpuinfoField(const std::string& text, F&& fn) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    // Blank lines between processors are dropped as well, so callers must recognise a new entry by
    // its "processor" key.
    if (colon == std::string::npos) continue;
    fn(std::string(Trim(std::string_view(line).substr(0, colon), kASCIISpace)),
       std::string(Trim(std::string_view(line).substr(colon + 1), kASCIISpace)));
  }
}

// Cumulative clock ticks; a single sample says little, and load comes from the difference of two.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The "cpu" line first, then one per processor.
comm::Result<std::vector<CpuTimes>> ReadCpuTimes() {
  auto text = ReadFile("/proc/stat");
  if (!text) return std::unexpected(text.error());
  std::vector<CpuTimes> out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu")) continue;
    auto f = Fields(line);
    // The label and four numbers are the least that reaches the idle column.
    if (f.size() < 5) continue;
    // user nice system idle iowait irq softirq steal; guest time is already
    // counted in user and nice.
    uint64_t v[8] = {};
    // f[0] is the label, hence the shift by one. Columns missing from the line stay 0, and
    // stopping after eight keeps guest time from being added twice.
    for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) v[i] = ToU64(f[i + 1]);
    CpuTimes t;
    for (uint64_t x : v) t.total += x;
    // Idle and iowait both count as not busy: "cpu 100 0 50 800 50" gives a total of 1000 and 150
    // busy.
    t.busy = t.total - v[3] - v[4];
    out.push_back(t);
  }
  if (out.empty()) return comm::Fail("/proc/stat: no cpu lines");
  return out;
}

// Share of the elapsed ticks that were busy: from 150 of 1000 to 200 of 1200 is 50 / 200, or 25
// percent.
double BusyPercent(const CpuTimes& a, const CpuTimes& b) {
  // Guards the division and the unsigned subtraction when no tick has passed or the counters went
  // back.
  if (b.total <= a.total) return 0;
  double busy = b.busy >= a.busy ? static_cast<double>(b.busy - a.busy) : 0;
  double pct = busy / static_cast<double>(b.total - a.total) * 100;
  return pct > 100 ? 100 : pct;
}

// The sample that the next interval-0 call of CPUPercent compares with; mu guards last once
// callers run.
struct CpuBaseline {
  std::mutex mu;
  std::vector<CpuTimes> last;
};

// A function-local static is built on first use, so the initializer below can rely on it during
// static initialization.
CpuBaseline& Baseline() {
  static CpuBaseline b;
  return b;
}

// The first interval-0 call compares with the process start.
[[maybe_unused]] const bool kBaselineTaken = [] {
  auto t = ReadCpuTimes();
  // After a failed read last stays empty, and Percents then reports 0 instead of failing.
  if (t) Baseline().last = *t;
  return true;
}();

std::vector<double> Percents(const std::vector<CpuTimes>& a, const std::vector<CpuTimes>& b, bool perCpu) {
  std::vector<double> out;
  if (!perCpu) {
    out.push_back(a.empty() || b.empty() ? 0 : BusyPercent(a[0], b[0]));
    return out;
  }
  // Row 0 is the sum over all processors, so the single ones start at 1. A processor absent from
  // the older sample gets 0.
  for (size_t i = 1; i < b.size(); ++i) out.push_back(i < a.size() ? BusyPercent(a[i], b[i]) : 0);
  return out;
}

long TicksPerSecond() {
  long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? hz : 100;
}

// The fields of /proc/<pid>/stat after the command name: f[0] is field 3
// (state), so field n is f[n - 3].
comm::Result<std::vector<std::string>> StatFields(int32_t pid) {
  auto text = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::unexpected(text.error());
  // The command name stands in brackets and may itself contain blanks or ')', so only the last
  // bracket marks its end.
  auto close = text->rfind(')');
  if (close == std::string::npos) return comm::Fail(fmt::format("/proc/{}/stat: malformed", pid));
  auto f = Fields(std::string_view(*text).substr(close + 1));
  // Twenty entries reach f[19], the start time, which is the highest index used by the callers.
  if (f.size() < 20) return comm::Fail(fmt::format("/proc/{}/stat: malformed", pid));
  return f;
}

// utime+stime in seconds, and the start time in seconds after boot.
comm::Result<std::pair<double, double>> ProcCpu(int32_t pid) {
  auto f = StatFields(pid);
  if (!f) return std::unexpected(f.error());
  // utime is field 14, stime 15, starttime 22.
  double hz = static_cast<double>(TicksPerSecond());
  // With 100 ticks per second, 250 user and 50 system ticks make 3 seconds.
  return std::pair{static_cast<double>(ToU64((*f)[11]) + ToU64((*f)[12])) / hz,
                   static_cast<double>(ToU64((*f)[19])) / hz};
}

comm::Result<double> UptimeSeconds() {
  auto text = ReadFile("/proc/uptime");
  if (!text) return std::unexpected(text.error());
  // The file holds two numbers; strtod stops at the blank after the first, the uptime.
  return std::strtod(text->c_str(), nullptr);
}

}  // namespace

// Only uname and the uptime can make this fail; without an os-release file the platform fields
// keep their defaults.
comm::Result<HostInfoStat> HostInfo() {
  HostInfoStat h;
  struct utsname u{};
  if (::uname(&u) != 0) return comm::Fail(fmt::format("uname: {}", comm::ErrnoText(errno)));
  h.Hostname = u.nodename;
  h.KernelVersion = u.release;
  h.KernelArch = u.machine;
  auto osr = ReadFile("/etc/os-release");
  if (!osr) osr = ReadFile("/usr/lib/os-release");
  if (osr) {
    h.Platform = OsReleaseValue(*osr, "ID");
    h.PlatformVersion = OsReleaseValue(*osr, "VERSION_ID");
  }
  auto up = UptimeSeconds();
  if (!up) return std::unexpected(up.error());
  // Clamped before the cast, as converting a negative double to an unsigned type is undefined.
  h.Uptime = static_cast<uint64_t>(*up > 0 ? *up : 0);
  DetectVirtualization(h);
  return h;
}

comm::Result<std::vector<CPUInfoStat>> CPUInfo() {
  auto text = ReadFile("/proc/cpuinfo");
  if (!text) return std::unexpected(text.error());
  std::vector<CPUInfoStat> out;
  ForEachCpuinfoField(*text, [&](const std::string& key, const std::string& val) {
    // Each "processor" line opens a new element, and the fields after it fill that one. Fields
    // ahead of the first are skipped, since back() on an empty vector is undefined.
    if (key == "processor") {
      out.emplace_back();
    } else if (out.empty()) {
      return;
    } else if (key == "model name") {
      out.back().ModelName = val;
    } else if (key == "cpu MHz") {
      out.back().Mhz = std::strtod(val.c_str(), nullptr);
    } else if (key == "cpu cores") {
      out.back().Cores = comm::ParseDecimal<int32_t>(val).value_or(0);
    }
  });
  return out;
}

comm::Result<std::vector<double>> CPUPercent(std::chrono::milliseconds interval, bool perCpu) {
  // Blocks the caller for the interval and leaves the shared baseline alone.
  if (interval.count() > 0) {
    auto a = ReadCpuTimes();
    if (!a) return std::unexpected(a.error());
    std::this_thread::sleep_for(interval);
    auto b = ReadCpuTimes();
    if (!b) return std::unexpected(b.error());
    return Percents(*a, *b, perCpu);
  }
  auto now = ReadCpuTimes();
  if (!now) return std::unexpected(now.error());
  CpuBaseline& base = Baseline();
  // Held over both the comparison and the replacement, so no other caller can change the baseline
  // between them.
  std::lock_guard lock(base.mu);
  auto out = Percents(base.last, *now, perCpu);
  // All interval-0 callers share this baseline, so a result covers the time since the last such
  // call by anyone, not by the same caller.
  base.last = *now;
  return out;
}

// Logical counts come from sysconf, with the processor entries as fallback. Physical cores are the
// distinct pairs of physical id and core id, so two hardware threads with the pair (0, 3) count
// once.
comm::Result<int> CPUCounts(bool logical) {
  if (logical) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<int>(n);
  }
  auto text = ReadFile("/proc/cpuinfo");
  if (!text) return std::unexpected(text.error());
  int processors = 0;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  ForEachCpuinfoField(*text, [&](const std::string& key, const std::string& val) {
    if (key == "processor") {
      ++processors;
      // Keeps the previous entry's physical id from leaking into one that has none.
      physical.clear();
    } else if (key == "physical id") {
      physical = val;
    } else if (key == "core id") {
      // Relies on "physical id" preceding "core id" within an entry.
      cores.emplace(physical, val);
    }
  });
  // Where no core ids are listed, each processor counts as a core.
  if (logical || cores.empty()) return processors;
  return static_cast<int>(cores.size());
}

comm::Result<VirtualMemoryStat> VirtualMemory() {
  auto text = ReadFile("/proc/meminfo");
  if (!text) return std::unexpected(text.error());
  uint64_t total = 0, available = 0, freeKb = 0, buffers = 0, cached = 0;
  bool haveAvailable = false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    uint64_t kb = ToU64(f[1]);
    if (f[0] == "MemTotal:") total = kb;
    else if (f[0] == "MemAvailable:") available = kb, haveAvailable = true;
    else if (f[0] == "MemFree:") freeKb = kb;
    else if (f[0] == "Buffers:") buffers = kb;
    else if (f[0] == "Cached:") cached = kb;
  }
  // Kernels before 3.14 have no MemAvailable.
  if (!haveAvailable) available = freeKb + buffers + cached;
  VirtualMemoryStat m;
  // The kernel gives these figures in units of 1024 bytes; the result is in bytes.
  m.Total = total * 1024;
  m.Available = available * 1024;
  // The unsigned difference would wrap if available exceeded the total, which the fallback sum
  // does not rule out.
  m.Used = m.Total > m.Available ? m.Total - m.Available : 0;
  m.UsedPercent = m.Total > 0 ? static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100 : 0;
  return m;
}

comm::Result<DiskUsageStat> DiskUsage(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return comm::Fail(fmt::format("statvfs {}: {}", path, comm::ErrnoText(errno)));
  // Block counts are in f_frsize units; f_bsize stands in only when that is 0.
  uint64_t frsize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskUsageStat d;
  d.Total = static_cast<uint64_t>(st.f_blocks) * frsize;
  d.Used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * frsize;
  // f_bavail leaves out the root reserve that f_bfree includes. With 100 blocks, 40 free and 35
  // available, 60 are used and the percentage is 60 / 95, about 63.
  uint64_t avail = static_cast<uint64_t>(st.f_bavail) * frsize;
  // Blocks reserved for root count neither as used nor as available.
  d.UsedPercent = d.Used + avail > 0 ? static_cast<double>(d.Used) / static_cast<double>(d.Used + avail) * 100 : 0;
  return d;
}

comm::Result<std::vector<DiskPartitionStat>> DiskPartitions(bool all) {
  auto mounts = ReadFile("/proc/self/mounts");
  if (!mounts) return std::unexpected(mounts.error());
  std::set<std::string> nodev;
  if (!all) {
    auto fs = ReadFile("/proc/filesystems");
    if (!fs) return std::unexpected(fs.error());
    std::istringstream in(*fs);
    for (std::string line; std::getline(in, line);) {
      auto f = Fields(line);
      // File systems without a device have two fields, "nodev" and the type; the others have the
      // type alone and are kept.
      if (f.size() == 2 && f[0] == "nodev") nodev.insert(f[1]);
    }
  }
  std::vector<DiskPartitionStat> out;
  std::istringstream in(*mounts);
  for (std::string line; std::getline(in, line);) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    if (!all && nodev.contains(f[2])) continue;
    // Blanks and the like in mount points are written as \ooo.
    std::string mp;
    // Decoding follows the split, or a decoded blank would cut the path in two. "/mnt/my\040disk"
    // becomes "/mnt/my disk", since octal 40 is 32, the blank.
    for (size_t i = 0; i < f[1].size(); ++i) {
      if (f[1][i] == '\\' && i + 3 < f[1].size() && std::isdigit(static_cast<unsigned char>(f[1][i + 1])) &&
          std::isdigit(static_cast<unsigned char>(f[1][i + 2])) && std::isdigit(static_cast<unsigned char>(f[1][i + 3]))) {
        mp += static_cast<char>(std::strtol(f[1].substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        mp += f[1][i];
      }
    }
    out.push_back({mp});
  }
  return out;
}

Process::Process(int32_t pid) : pid_(pid) {}

// Existence is tested only at this moment; if the process ends later, the methods return the read
// error.
comm::Result<Process> NewProcess(int32_t pid) {
  if (pid <= 0 || ::access(fmt::format("/proc/{}", pid).c_str(), F_OK) != 0) return comm::Fail("process does not exist");
  return Process(pid);
}

// 100 means one processor fully used, so a process with several busy threads can exceed it.
comm::Result<double> Process::Percent(std::chrono::milliseconds interval) {
  auto now = std::chrono::steady_clock::now();
  auto cpu = ProcCpu(pid_);
  if (!cpu) return std::unexpected(cpu.error());
  double cpuSec = cpu->first;
  if (interval.count() > 0) {
    std::this_thread::sleep_for(interval);
    auto later = ProcCpu(pid_);
    if (!later) return std::unexpected(later.error());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - now).count();
    // Saved so that a later interval-0 call continues from the end of this measurement.
    lastCpu_ = later->first;
    lastAt_ = std::chrono::steady_clock::now();
    return wall > 0 ? (later->first - cpuSec) / wall * 100 : 0;
  }
  double pct = 0;
  // A negative lastCpu_ means no sample yet, so the average since the process started is used: 30
  // CPU seconds, started at 100 with uptime 400, give 30 / 300, or 10 percent.
  if (lastCpu_ < 0) {
    auto up = UptimeSeconds();
    if (!up) return std::unexpected(up.error());
    double elapsed = *up - cpu->second;
    pct = elapsed > 0 ? cpuSec / elapsed * 100 : 0;
  } else {
    double wall = std::chrono::duration<double>(now - lastAt_).count();
    pct = wall > 0 ? (cpuSec - lastCpu_) / wall * 100 : 0;
  }
  lastCpu_ = cpuSec;
  lastAt_ = now;
  return pct < 0 ? 0 : pct;
}

comm::Result<ProcessMemoryInfo> Process::MemoryInfo() const {
  auto text = ReadFile(fmt::format("/proc/{}/statm", pid_));
  if (!text) return std::unexpected(text.error());
  auto f = Fields(*text);
  if (f.size() < 2) return comm::Fail(fmt::format("/proc/{}/statm: malformed", pid_));
  long page = ::sysconf(_SC_PAGESIZE);
  // The second field of statm is the resident size in pages; 2000 pages of 4096 bytes make 8192000
  // bytes.
  return ProcessMemoryInfo{ToU64(f[1]) * static_cast<uint64_t>(page > 0 ? page : 4096)};
}

comm::Result<int32_t> Process::NumThreads() const {
  auto f = StatFields(pid_);
  if (!f) return std::unexpected(f.error());
  return static_cast<int32_t>(ToU64((*f)[17]));  // field 20: num_threads
}

}  // namespace compat
