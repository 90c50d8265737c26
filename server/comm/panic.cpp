#include "server/comm/panic.h"

#include "server/comm/background_pool.h"
#include "server/comm/comm_log.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <typeinfo>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_textfmt.h"

namespace comm {
namespace {

constexpr std::string_view kRule = "================================================\n";
constexpr std::string_view kThinRule = "------------------------------------------------\n";

std::mutex gRingMu;
std::deque<PanicRecord> gRing;  // oldest first
int64_t gLastID = 0;

std::shared_mutex gStartMu;
std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> gStartTimes;

std::mutex gCrashDirMu;
std::string gCrashDirOverride;

std::string CrashDir() {
  {
    std::lock_guard lock(gCrashDirMu);
    if (!gCrashDirOverride.empty()) return gCrashDirOverride;
  }
  return GetCrashPath();
}

bool IsCrashLog(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == ".log"; }

// When the folder holds the cap or more entries, removes the first ".log"
// file in name order (one per report).
void TrimCrashFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  size_t count = 0;
  std::string first;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++count;
    if (!IsCrashLog(name) || (found && name >= first)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) continue;
    first = name;
    found = true;
  }
  ::closedir(d);
  if (count >= kCrashFolderCap && found) ::unlink((dir + "/" + first).c_str());
}

}  // namespace

std::string FormatCrashReport(std::string_view time, std::string_view module, std::string_view message,
                              std::string_view stack) {
  std::string out;
  out.reserve(256 + message.size() + stack.size());
  out += kRule;
  out += "KESTROVA CRASH REPORT\n";
  out += kRule;
  out += fmt::format("Time:    {}\nModule:  {}\nMessage: {}\n", time, module, message);
  out += kThinRule;
  out += "STACK TRACE:\n";
  out += stack;
  out += '\n';
  return out;
}

void WriteCrashFile(const std::string& dir, std::string_view time, std::string_view module,
                    std::string_view message, std::string_view stack) {
  if (EnsureDir(dir)) return;
  TrimCrashFolder(dir);
  std::string stamp = FormatCrashStamp(std::chrono::system_clock::now());
  std::string text = FormatCrashReport(time, module, message, stack);
  // Two reports of one module within a second get "_2", "_3", ... rather
  // than overwriting each other.
  for (int i = 1; i <= 1000; ++i) {
    std::string path = i == 1 ? fmt::format("{}/crash_{}_{}.log", dir, stamp, module)
                              : fmt::format("{}/crash_{}_{}_{}.log", dir, stamp, module, i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteAll(fd, text);
      ::close(fd);
      return;
    }
    if (errno != EEXIST) return;
  }
}

namespace {

// Crash files are written by one background writer, in order. A burst of
// panics (a faulty handler hit by every client) therefore costs one thread,
// not one per panic; beyond kMaxPendingCrashFiles waiting reports the file is
// skipped (the folder keeps only the latest 100 anyway; the ring keeps all).
constexpr size_t kMaxPendingCrashFiles = 256;

struct PendingCrash {
  std::string dir;
  PanicRecord rec;
};

void QueueCrashFile(PendingCrash p) {
  try {
    // Made at the first panic and never destroyed: it may still be writing
    // while the process exits. When no thread can be started now, a later
    // panic tries again.
    static auto* writer = new BackgroundPool("crash-files", 1, kMaxPendingCrashFiles);
    writer->Submit([p = std::move(p)] { WriteCrashFile(p.dir, p.rec.Time, p.rec.Module, p.rec.Message, p.rec.Stack); },
                   WhenFull::kDrop);
  } catch (const std::system_error&) {
  }
}

}  // namespace

void AddPanicRecord(std::string module, std::string message, std::string stack) {
  try {
    std::string dir = CrashDir();
    PendingCrash p;
    {
      std::lock_guard lock(gRingMu);
      PanicRecord rec;
      rec.ID = ++gLastID;
      rec.Time = FormatPanicTime(std::chrono::system_clock::now());
      rec.Module = std::move(module);
      rec.Message = std::move(message);
      rec.Stack = std::move(stack);
      if (gRing.size() >= kPanicRingSize) gRing.pop_front();
      gRing.push_back(rec);
      p = PendingCrash{std::move(dir), std::move(rec)};
    }
    QueueCrashFile(std::move(p));
  } catch (...) {
    // Recording a panic must never throw (memory exhaustion at worst).
  }
}

std::vector<PanicRecord> GetPanicRecords() {
  std::lock_guard lock(gRingMu);
  return {gRing.rbegin(), gRing.rend()};
}

Any PanicRecordsToAny(const std::vector<PanicRecord>& records) {
  Any list = Any::Array();
  for (const auto& r : records) {
    list.push_back(Any::Record({{"id", Any::I64(r.ID)},
                                {"time", r.Time},
                                {"module", r.Module},
                                {"message", r.Message},
                                {"stack", r.Stack}}));
  }
  return list;
}

void UpdateModuleStartTime(std::string_view name) {
  auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(gStartMu);
  gStartTimes.insert_or_assign(std::string(name), now);
}

int64_t GetModuleUptime(std::string_view name) {
  std::shared_lock lock(gStartMu);
  auto it = gStartTimes.find(name);
  if (it == gStartTimes.end()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - it->second).count();
}

CaughtPanic CurrentPanic() {
  CaughtPanic out;
  try {
    throw;
  } catch (const ErrorException& e) {
    out.message = e.what();
    out.isError = true;
    out.error = e.Err();
    out.stack = FormatStack(CaptureStack(2));
  } catch (const Fault& e) {
    out.message = e.what();
    out.stack = FormatStack(e.Frames());
  } catch (const std::exception& e) {
    out.message = e.what();
    out.stack = FormatStack(CaptureStack(2));
  } catch (...) {
    out.message = "unknown exception";
    out.stack = FormatStack(CaptureStack(2));
  }
  return out;
}

void SetCrashDirForTest(std::string dir) {
  std::lock_guard lock(gCrashDirMu);
  gCrashDirOverride = std::move(dir);
}

// ---- fatal signals ----
//
// Everything the handler needs is prepared before it can run: the folder
// path, the UTC offset and the libgcc unwinder (backtrace loads it lazily).
// The handler itself uses only async-signal-safe system calls.

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char gSigDir[4096];
long gSigUtcOffset = 0;
std::atomic<int> gSigBusy{0};

// Small fixed-buffer text builder for the handler.
struct SigBuf {
  char data[8192];
  size_t len = 0;
  void Add(const char* s, size_t n) {
    if (n > sizeof data - len) n = sizeof data - len;
    std::memcpy(data + len, s, n);
    len += n;
  }
  void Add(std::string_view s) { Add(s.data(), s.size()); }
  void Add(const char* s) { Add(s, std::strlen(s)); }
  void Num(long v, int width = 0) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    while (n < width) tmp[n++] = '0';
    if (neg) tmp[n++] = '-';
    while (n > 0) Add(&tmp[--n], 1);
  }
};

struct Civil {
  long y;
  int mon, d, h, min, s;
};

// Local civil time from Unix seconds and a fixed offset (days-from-civil
// inverse, valid for the proleptic Gregorian calendar).
Civil CivilFromUnix(long t) {
  long days = t / 86400;
  long rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  long doe = days - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  Civil c{};
  c.d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.mon = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.y = yoe + era * 400 + (c.mon <= 2 ? 1 : 0);
  c.h = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem / 60 % 60);
  c.s = static_cast<int>(rem % 60);
  return c;
}

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// TrimCrashFolder without the C library's allocating directory calls.
void SigTrimFolder(int dirFd) {
  static char buf[32768];
  static char first[256];
  bool found = false;
  size_t count = 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, dirFd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<linux_dirent64*>(buf + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      size_t len = std::strlen(name);
      if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) continue;
      ++count;
      if (len < 4 || len >= sizeof first || std::memcmp(name + len - 4, ".log", 4) != 0) continue;
      if (found && std::strcmp(name, first) >= 0) continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        isDir = ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) continue;
      std::memcpy(first, name, len + 1);
      found = true;
    }
  }
  if (count >= kCrashFolderCap && found) ::unlinkat(dirFd, first, 0);
}

void SigWriteReport(int sig) {
  int dirFd = ::open(gSigDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    ::mkdir(gSigDir, 0755);
    dirFd = ::open(gSigDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
  }
  SigTrimFolder(dirFd);

  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  Civil c = CivilFromUnix(static_cast<long>(ts.tv_sec) + gSigUtcOffset);

  SigBuf stamp;
  stamp.Num(c.y, 4), stamp.Num(c.mon, 2), stamp.Num(c.d, 2), stamp.Add("_");
  stamp.Num(c.h, 2), stamp.Num(c.min, 2), stamp.Num(c.s, 2);

  int fd = -1;
  for (int i = 1; i <= 100 && fd < 0; ++i) {
    SigBuf name;
    name.Add("crash_"), name.Add(stamp.data, stamp.len), name.Add("_signal");
    if (i > 1) name.Add("_"), name.Num(i);
    name.Add(".log"), name.Add("\0", 1);
    fd = ::openat(dirFd, name.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  ::close(dirFd);
  if (fd < 0) return;

  SigBuf head;
  head.Add(kRule), head.Add("KESTROVA CRASH REPORT\n"), head.Add(kRule);
  head.Add("Time:    ");
  head.Num(c.y, 4), head.Add("-"), head.Num(c.mon, 2), head.Add("-"), head.Num(c.d, 2), head.Add(" ");
  head.Num(c.h, 2), head.Add(":"), head.Num(c.min, 2), head.Add(":"), head.Num(c.s, 2);
  head.Add("\nModule:  signal\nMessage: signal "), head.Num(sig), head.Add("\n");
  head.Add(kThinRule), head.Add("STACK TRACE:\n");
  WriteAll(fd, {head.data, head.len});
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  WriteAll(fd, "\n");
  ::close(fd);
}

void FatalSignalHandler(int sig, siginfo_t*, void*) {
  int saved = errno;
  int self = static_cast<int>(::syscall(SYS_gettid));
  int owner = 0;
  if (gSigBusy.compare_exchange_strong(owner, self)) {
    SigWriteReport(sig);
  } else if (owner != self) {
    // Another thread is already writing the report; it ends the process.
    for (;;) ::pause();
  }
  // (owner == self: a fault while writing the report; just end.)
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  errno = saved;
  // Pending until this handler returns; a hardware fault also recurs when
  // the faulting instruction runs again.
  ::raise(sig);
}

}  // namespace

void InstallFatalSignalHandler(std::string crashDir) {
  if (crashDir.empty()) crashDir = GetCrashPath();
  size_t n = std::min(crashDir.size(), sizeof gSigDir - 1);
  std::memcpy(gSigDir, crashDir.data(), n);
  gSigDir[n] = '\0';

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  gSigUtcOffset = tm.tm_gmtoff;

  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside the handler

  EnsureSignalStack();
  struct sigaction sa{};
  sa.sa_sigaction = FatalSignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace comm
