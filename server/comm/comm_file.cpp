/*
 * Reads whole files, and replaces files by filling a hidden temporary file in the target's folder
 * and renaming it over the target. WriteFileAtomic and CopyFile both go through AtomicFile: Create
 * opens the temporary file, Write appends to it, and Commit closes and renames it. An fd_ of -1
 * marks an object that owns no open file, so its destructor has nothing to remove.
 * GetRandomSignature builds on ReadFile and falls back to a constant when it finds no usable line.
 */
#include "server/comm/comm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_textfmt.h"

namespace comm {
namespace {

constexpr std::string_view kFallbackSignature =
    "我们晓得我们都有知识，但知识叫人自高自大，惟有爱心能造就人。";

std::string DirOf(const std::string& path) {
  // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x". The root case stands apart
  // because substr(0, 0) would give an empty folder name.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(PathError("write", name, errno));
    }
    // write may take fewer bytes than asked, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(std::string_view path) {
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", name, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", name, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileExist(std::string_view path) {
  struct stat st{};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

int64_t GetFileSize(std::string_view path) {
  struct stat st{};
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

Result<AtomicFile> AtomicFile::Create(std::string path, mode_t mode) {
  if (path.empty()) return Fail(PathError("open", path, ENOENT));
  std::string dir = DirOf(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // Six random bytes give a suffix of 12 hex digits. O_EXCL refuses a name that already exists,
  // and only that failure is worth another round with a new suffix.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    if (!platform::crypto::RandomBytes(rnd, sizeof rnd)) return Fail("random source failed");
    std::string temp = dir + "/." + base + ".tmp" +
                       platform::crypto::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError("open", path, errno));
    }
    AtomicFile f;
    f.path_ = std::move(path);
    f.temp_ = std::move(temp);
    f.fd_ = fd;
    return f;
  }
  return Fail(PathError("open", path, EEXIST));
}

// The source is left with fd_ -1, so its destructor neither closes the descriptor nor unlinks the
// file that now belongs to this object.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // An uncommitted file of this object is removed before its path and descriptor are
    // overwritten; otherwise both would leak.
    Discard();
    path_ = std::move(o.path_);
    temp_ = std::move(o.temp_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
    fd_ = -1;
  }
}

Error AtomicFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Error(PathError("write", temp_, EBADF));
  return WriteAll(fd_, bytes, temp_);
}

Error AtomicFile::Commit(bool sync) {
  // A second Commit, or one on a moved-from object, ends here with EBADF.
  if (fd_ < 0) return Error(PathError("write", temp_, EBADF));
  if (sync && ::fsync(fd_) != 0) {
    Error err(PathError("sync", temp_, errno));
    Discard();
    return err;
  }
  // From here Discard does nothing, so each failure below unlinks the temporary file itself.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    Error err(PathError("close", temp_, errno));
    ::unlink(temp_.c_str());
    return err;
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    Error err(fmt::format("rename {} {}: {}", temp_, path_, ErrnoText(errno)));
    ::unlink(temp_.c_str());
    return err;
  }
  if (!sync) return {};
  // The rename itself must survive a crash too.
  int dfd = ::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place by now, so this step is best effort and does not change the
  // result.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t mode, bool sync) {
  auto f = AtomicFile::Create(std::string(path), mode);
  if (!f) return f.error();
  if (Error err = f->Write(bytes)) return err;
  return f->Commit(sync);
}

Error CopyFile(std::string_view src, std::string_view dst) {
  std::string from(src);
  // Opened before EnsureDir runs, so a missing source does not leave a new destination folder
  // behind.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error(PathError("open", from, errno));
  std::string to(dst);
  Error err = EnsureDir(DirOf(to));
  Result<AtomicFile> out = err ? Result<AtomicFile>(std::unexpected(err)) : AtomicFile::Create(to, 0666);
  if (!out) {
    ::close(in);
    return out.error();
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error(PathError("read", from, errno));
      break;
    }
    if (n == 0) break;
    if ((err = out->Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  ::close(in);
  // Returning without Commit destroys out, which unlinks the temporary file and leaves dst as it
  // was.
  if (err) return err;
  return out->Commit();
}

std::string GetRandomSignature() {
  // These are views into *text, so text must outlive them; the chosen line is copied on return.
  std::vector<std::string_view> lines;
  auto text = ReadFile(JoinClean(GetSignaturePath(), "sign.txt"));
  if (text) {
    std::string_view rest = *text;
    for (;;) {
      size_t nl = rest.find('\n');
      // On the last line nl is npos and substr takes all that remains, so a final line without a
      // newline counts too.
      std::string_view line = TrimSpace(rest.substr(0, nl));
      if (!line.empty()) lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (lines.empty()) return std::string(kFallbackSignature);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock picks the line: with 3 lines, ns = 8 gives index 2. A clock before 1970 gives a
  // negative remainder, hence the sign change below.
  int64_t idx = ns % static_cast<int64_t>(lines.size());
  if (idx < 0) idx = -idx;
  return std::string(lines[static_cast<size_t>(idx)]);
}

}  // namespace comm
