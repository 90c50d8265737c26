/*
 * Deletes temporary files once their marks are old enough, along with reply files that have gone
 * stale unmarked. One process-wide FileCleaner sits behind CleanerRef; the public functions take a
 * shared copy of it, so it outlives a concurrent stop. Marks and sweeps meet in files_ under mu_,
 * with Sweep run by the cleaner's own thread or by a caller. The stop order matters: the thread is
 * joined first, then the remaining marks are deleted, and after that new marks are refused.
 */
#include "server/comm/comm_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"

namespace comm {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A top-level reply file: not a folder, a name longer than 3 characters
// ending in ".dat".
bool IsReplyFileName(std::string_view name) { return name.size() > 3 && name.ends_with(".dat"); }

class FileCleaner {
 public:
  explicit FileCleaner(FileCleanupOptions o) : opt_(std::move(o)) {
    if (opt_.tempDir.empty()) opt_.tempDir = GetTempPath();
    if (!opt_.steadyNow) opt_.steadyNow = [] { return std::chrono::steady_clock::now(); };
    if (!opt_.wallNow) opt_.wallNow = [] { return std::chrono::system_clock::now(); };
    // Needs steadyNow filled in above, as calling an empty std::function throws. Starting from now
    // delays the first stale scan by a full staleScanEvery.
    lastStaleScan_ = opt_.steadyNow();
  }

  void Purge() {
    ForEachReplyFile([](const std::string& path, const struct stat&) { ::unlink(path.c_str()); },
                     /*logFailure=*/true);
  }

  void Start() {
    thread_ = std::thread([this] { SweepLoop(); });
  }

  // False once stopped: the caller then treats the cleaner as absent.
  bool Mark(const std::string& path) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    files_[path] = opt_.steadyNow();
    return true;
  }

  void Sweep() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    SteadyTime now = opt_.steadyNow();
    // Erasing inside the range-for would invalidate its iterator, so finished paths are collected
    // first. A path whose unlink fails stays in files_ with its old mark and is retried at the
    // next sweep.
    std::vector<std::string> done;
    for (const auto& [path, marked] : files_) {
      if (now - marked < opt_.markAge) continue;
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        done.push_back(path);
      } else {
        Logf("Failed to delete file {}: {}", path, PathError("remove", path, errno));
      }
    }
    for (const auto& p : done) files_.erase(p);
    if (now - lastStaleScan_ >= opt_.staleScanEvery) {
      lastStaleScan_ = now;
      DeleteStaleLocked();
    }
  }

  void Stop() {
    {
      // The lock is released before the join, because the sweep thread needs mu_ to wake and
      // finish. Marks arriving until stopped_ is set are still accepted and deleted below.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (const auto& [path, marked] : files_) ::unlink(path.c_str());
    files_.clear();
    stopped_ = true;
  }

 private:
  template <class F>
  void ForEachReplyFile(F&& fn, bool logFailure) {
    DIR* d = ::opendir(opt_.tempDir.c_str());
    if (d == nullptr) {
      if (logFailure) Logf("Warning: failed to read temp directory: {}", PathError("open", opt_.tempDir, errno));
      return;
    }
    while (dirent* e = ::readdir(d)) {
      if (!IsReplyFileName(e->d_name)) continue;
      struct stat st{};
      // AT_SYMLINK_NOFOLLOW judges a link itself, so a link to a folder is passed on and unlink
      // removes just the link.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      fn(opt_.tempDir + "/" + e->d_name, st);
    }
    ::closedir(d);
  }

  // Reply files nobody fetched: unmarked and older than staleAge.
  void DeleteStaleLocked() {
    auto cutoff = opt_.wallNow() - opt_.staleAge;
    ForEachReplyFile(
        [&](const std::string& path, const struct stat& st) {
          auto mtime = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
          if (mtime > cutoff || files_.contains(path)) return;
          ::unlink(path.c_str());
        },
        /*logFailure=*/false);
  }

  void SweepLoop() {
    auto next = std::chrono::steady_clock::now() + opt_.period;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
      }
      Sweep();
      // Steps from the planned time, not from the sweep's end: with a 30 s period, a sweep due at
      // 30 that ends at 31 is followed by one at 60, and one that ends at 95 by one at 125.
      next += opt_.period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + opt_.period;  // ticks missed while asleep are dropped
    }
  }

  FileCleanupOptions opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Full path to last mark time, guarded by mu_. The stale scan spares a marked file only when it
  // was marked under the same text, tempDir + "/" + name.
  std::unordered_map<std::string, SteadyTime> files_;
  SteadyTime lastStaleScan_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

struct CleanerRef {
  std::mutex mu;
  std::shared_ptr<FileCleaner> cleaner;
};

// Never destroyed: a cleaner still running at exit must not be torn down
// under its sweep thread.
CleanerRef& Ref() {
  static auto* r = new CleanerRef();
  return *r;
}

std::shared_ptr<FileCleaner> Current() {
  std::lock_guard lock(Ref().mu);
  return Ref().cleaner;
}

}  // namespace

void InitFileCleanup(FileCleanupOptions options) {
  std::shared_ptr<FileCleaner> c;
  {
    std::lock_guard lock(Ref().mu);
    if (Ref().cleaner) return;
    c = std::make_shared<FileCleaner>(std::move(options));
    Ref().cleaner = c;
  }
  c->Purge();
  c->Start();
}

void MarkFileForDeletion(const std::string& path) {
  auto c = Current();
  if (!c || !c->Mark(path)) Logf("Warning: file cleanup manager not initialized");
}

void StopFileCleanup() {
  auto c = Current();
  if (!c) return;
  c->Stop();
  std::lock_guard lock(Ref().mu);
  // Another stop may already have cleared the reference and a new start filled it, so only this
  // cleaner is removed.
  if (Ref().cleaner == c) Ref().cleaner.reset();
}

void SweepFileCleanupNow() {
  if (auto c = Current()) c->Sweep();
}

}  // namespace comm
