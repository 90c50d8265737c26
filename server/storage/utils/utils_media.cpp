/*
 * Queues thumbnail work and carries it out. createThumbnail picks the job by type code and returns
 * without waiting; a pool thread later runs the matching function, which reports failure only in
 * the log. Video jobs also need a slot in RunConverter, since the pool has four threads but only
 * two converters may run at once. Picture and video thumbnails are written beside the stored file,
 * with ".thumbnail" added to its name.
 */
#include "server/storage/utils/utils_media.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <mutex>
#include <semaphore>

#include "server/comm/background_pool.h"
#include "server/comm/comm_avatar.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/storage/messages.h"
#include "server/storage/utils/utils_lock.h"
#include "server/storage/utils/utils_upload.h"

namespace storage {
namespace {

comm::BackgroundPool& MediaPool() {
  static auto* pool = new comm::BackgroundPool("media", kMediaThreads, kMediaQueueLimit);  // used until the process ends
  return *pool;
}

std::counting_semaphore<kConverterRuns>& ConverterSlots() {
  static std::counting_semaphore<kConverterRuns> slots(kConverterRuns);
  return slots;
}

// The converter is handed absolute paths only: a relative data folder
// setting must not depend on the converter's working folder, and no
// argument can be taken for an option.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  // When the working folder cannot be read the path is returned unchanged. Normalising works on
  // the text alone and removes "." and ".." parts.
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

bool SubmitMediaJob(std::function<void()> job) {
  // A full queue refuses the job instead of making the upload's thread wait for room.
  if (MediaPool().Submit(std::move(job), comm::WhenFull::kDrop)) return true;
  comm::LogWarn(msg::kLogFile, msg::kQueueFull);
  return false;
}

void WaitMediaIdle() { MediaPool().WaitIdle(); }

std::string ConverterPath() { return comm::JoinClean(comm::GetBaseDir(), "bin/ffmpeg"); }

comm::SpawnResult RunConverter(const std::vector<std::string>& argv) {
  ConverterSlots().acquire();
  // Gives the slot back on every way out, an exception included. A slot that was lost would stay
  // lost, and after two of them each later call would wait forever. It is declared after acquire,
  // so only a slot really taken is released.
  struct Release {
    ~Release() { ConverterSlots().release(); }
  } release;
  comm::SpawnOptions opt;
  opt.timeout = kConverterTimeout;
  opt.captureStderr = true;
  opt.maxOutput = kConverterStderrLimit;
  return comm::Spawn(argv, opt);
}

void createThumbnail(int ftype, const std::string& hash, const std::string& flagid, int64_t objw, int64_t objh,
                     const std::string& storedPath) {
  if (isImageType(ftype)) {
    // The job captures copies: it runs after this call has returned, when the reference parameters
    // may be gone.
    SubmitMediaJob([storedPath, objw, objh] { createImageThumbnail(storedPath, objw, objh); });
  } else if (ftype == kTypeVideo) {
    SubmitMediaJob([storedPath] { createVideoThumbnail(storedPath); });
  } else if (isAvatarType(ftype)) {
    // Small avatars get no thumbnail; their old one is already gone.
    if (objw <= comm::kAvatarThumbnailWidth && objh <= comm::kAvatarThumbnailWidth) return;
    SubmitMediaJob([ftype, flagid, objw, objh] { createAvatarThumbnail(ftype, flagid, objw, objh); });
  }
}

void createImageThumbnail(const std::string& storedPath, int64_t objw, int64_t objh) {
  // Both sides must fit for the work to be skipped: 208 by 208 gets no thumbnail, 208 by 300 does.
  // Sizes left at 0 skip it too.
  if (objw <= kImageThumbnailWidth && objh <= kImageThumbnailWidth) return;
  const std::string thumb = storedPath + ".thumbnail";
  if (comm::Error err = comm::CreateImageThumbnailToFile(storedPath, thumb, kImageThumbnailWidth)) {
    comm::LogWarn(msg::kLogFile, std::string(msg::kImageThumbFailed) + err.Text());
    return;
  }
  int64_t stored = comm::GetFileSize(storedPath);
  // A thumbnail no smaller than its source saves nothing: with 9000 bytes stored and a 12000-byte
  // thumbnail, the stored file is copied over it.
  if (stored > 0 && comm::GetFileSize(thumb) >= stored) comm::CopyFile(storedPath, thumb);
}

void createVideoThumbnail(const std::string& storedPath) {
  const std::string converter = ConverterPath();
  if (!comm::FileExist(converter)) {
    comm::LogWarn(msg::kLogFile, std::string(msg::kFfmpegNotFound) + converter);
    return;
  }
  const std::string input = Absolute(storedPath);
  // Any earlier thumbnail is removed before the first run, because run takes an existing file as
  // proof that a picture was written.
  const std::string thumb = input + ".thumbnail";
  ::unlink(thumb.c_str());
  auto run = [&](const char* at) {
    // One frame is taken at the given time, 256 wide with the height following the ratio: 1920 by
    // 1080 gives 256 by 144. "-y" lets the converter overwrite without asking.
    comm::SpawnResult r = RunConverter({converter, "-i", input, "-ss", at, "-vframes", "1", "-vf", "scale=256:-1",
                                        "-f", "image2", "-y", thumb});
    // A clip shorter than the seek point ends the run without error and
    // without a picture: that run has failed, so the retry covers it.
    if (!r.err && !comm::FileExist(thumb)) r.err = comm::Error(std::string(msg::kNoThumbnailWritten));
    if (r.err) ::unlink(thumb.c_str());  // whatever a killed run left
    return r;
  };
  comm::SpawnResult first = run("00:00:01");
  if (!first.err) return;
  comm::LogWarn(msg::kLogFile,
                std::string(msg::kFfmpegFailed) + first.err.Text() + std::string(msg::kStderr) + first.output);
  comm::SpawnResult retry = run("00:00:00");
  if (!retry.err) return;
  comm::LogWarn(msg::kLogFile,
                std::string(msg::kFfmpegRetryFailed) + retry.err.Text() + std::string(msg::kStderr) + retry.output);
}

void createAvatarThumbnail(int ftype, const std::string& id, int64_t objw, int64_t objh) {
  auto make = [&] {
    // Clamped because the plain cast would wrap: 5000000000 becomes 2147483647, not some unrelated
    // small number.
    int w = static_cast<int>(std::clamp<int64_t>(objw, INT32_MIN, INT32_MAX));
    int h = static_cast<int>(std::clamp<int64_t>(objh, INT32_MIN, INT32_MAX));
    if (comm::Error err = comm::CreateSmallAvatarCore(ftype, id, w, h)) {
      comm::LogWarn(msg::kLogFile, std::string(msg::kAvatarThumbFailed) + err.Text());
    }
  };
  if (ftype != kTypeGroupAvatar) return make();
  // A group's avatar and thumbnail change together (see GroupAvatarLock).
  auto gid = parseUint32(id);
  // An id that does not parse uses the lock of group 0, so the work still runs under a lock.
  std::lock_guard lock(GroupAvatarLock(gid.value_or(0)));
  make();
}

}  // namespace storage
