/*
 * Copies listed cloud files and their thumbnails from the chat store into the cloud store, then
 * writes the marker that ends later runs. The marker comes last, so a run cut short starts over,
 * and copyIfNeeded skips what already has the right size.
 */
#include "server/storage/utils/utils_migrate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/safego.h"
#include "server/db/dao_cloud.h"

namespace storage {
namespace {

std::atomic<bool> gRunning{false};

}  // namespace

int copyIfNeeded(const std::string& src, const std::string& dst) {
  struct stat s {}, d {};
  if (::stat(src.c_str(), &s) != 0) return kNoSource;
  // Only sizes are compared, not contents, which keeps a repeated run cheap.
  if (::stat(dst.c_str(), &d) == 0 && d.st_size == s.st_size) return kSameSize;
  return comm::CopyFile(src, dst) ? kCopyFailed : kCopied;
}

void writeMarker(const std::string& path, int64_t total, int64_t copied) {
  std::string text = fmt::format("migrated_at={}\ntotal={}\ncopied={}\n",
                                 comm::FormatPanicTime(std::chrono::system_clock::now()), total, copied);
  (void)comm::WriteFileAtomic(path, text, 0644);
}

void migrateCloudFiles() {
  // One run at a time: a second start while one copies returns at once.
  if (gRunning.exchange(true)) return;
  // Declared after the exchange, so only the run that set the flag clears it, on each return
  // below.
  struct Done {
    ~Done() { gRunning = false; }
  } done;
  const std::string marker = comm::JoinClean(comm::GetCloudDataPath(), ".migrated");
  if (comm::FileExist(marker)) return;
  db::CloudFileHashes list = db::GetAllCloudFileHashes();
  if (list.Err) return;
  int64_t copied = 0;
  for (const std::string& hash : list.Hashes) {
    // A hash is a path only when it is a safe one.
    if (!comm::IsSafeFileHash(hash)) continue;
    const std::string from = comm::GetHashFilePath(hash), to = comm::GetCloudHashFilePath(hash);
    // Only fresh copies of main files count: of 10 hashes with 3 already in place and 7 copied,
    // the marker says total=10 and copied=7.
    if (copyIfNeeded(from, to) == kCopied) ++copied;
    copyIfNeeded(from + ".thumbnail", to + ".thumbnail");
  }
  writeMarker(marker, static_cast<int64_t>(list.Hashes.size()), copied);
}

void StartCloudMigration() {
  comm::SafeGoTask("CloudMigration", migrateCloudFiles);
}

}  // namespace storage
