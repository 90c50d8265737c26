// Small file helpers: existence, size, copies, atomic replacement and the
// random signature for new users.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace comm {

// The whole file ("open <path>: <reason>" and the like on failure).
Result<std::string> ReadFile(std::string_view path);

// True when the path can be examined (it exists and is reachable).
bool FileExist(std::string_view path);

// Size in bytes; 0 when the path cannot be examined.
int64_t GetFileSize(std::string_view path);

// A file written beside its final name and renamed over it on Commit, so that
// readers see the old file or the whole new one, never a part. The mode is
// applied as by open(2), through the process umask. Dropping an uncommitted
// AtomicFile removes the temporary file.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(std::string path, mode_t mode);

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Error Write(std::string_view bytes);
  // fsync, rename over the final name, fsync of the folder. Without sync,
  // only the rename: readers still see the whole file or none, but a crash
  // of the machine may lose it (for files that live seconds anyway).
  Error Commit(bool sync = true);

  int Fd() const { return fd_; }
  const std::string& TempPath() const { return temp_; }

 private:
  AtomicFile() = default;
  void Discard();

  std::string path_;
  std::string temp_;
  int fd_ = -1;
};

// Replaces path with bytes atomically (see AtomicFile; sync as in Commit).
Error WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t mode, bool sync = true);

// Copies src to dst (created 0666 before the umask, with its folder), replacing
// dst only once the whole copy is on disk.
Error CopyFile(std::string_view src, std::string_view dst);

// A random non-empty, trimmed line of <base>/frame/signature/sign.txt, or the
// built-in sentence when there is none.
std::string GetRandomSignature();

}  // namespace comm
