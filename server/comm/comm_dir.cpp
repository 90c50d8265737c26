/*
 * Turns a base folder, two configurable storage folders and file names into cleaned paths, and
 * creates the folder tree they describe. The fixed-layout path functions go through InBase, which
 * looks up the base folder anew and cleans the joined text; hash paths start from the chat or
 * cloud folder instead. The two configured folders are shared state behind one mutex, and they
 * must be set before EnsureAllDirs, which creates the folders the getters name at that moment.
 * Cleaning works on text alone, so symbolic links are not resolved by it.
 */
#include "server/comm/comm_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "server/comm/comm_textfmt.h"

namespace comm {
namespace {

std::mutex gDirsMu;
std::string gChatDataDir;
std::string gCloudDataDir;

// Takes the global by reference so that the copy is made under the lock; copying it at the call
// site would race with the setters.
std::string ConfiguredDir(const std::string& dir) {
  std::lock_guard lock(gDirsMu);
  return dir;
}

// Any stat failure counts as absent, including a dangling link or a parent folder that may not be
// searched.
bool Exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path, bool follow) {
  struct stat st{};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

std::string WorkingDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  // getcwd ends the path with a NUL; without this cut the string would keep its zero padding up to
  // 4096 bytes.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Lexical cleaning of a slash-separated path: repeated slashes collapsed, "."
// dropped, ".." resolved ("/.." is "/"), no trailing slash; "" gives ".".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last part written: "/a/b" shrinks to "/a", and "/a" to "/". At the root there is
      // nothing to drop, while a relative path has to keep its "..".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Raises the floor so that a later ".." cannot remove this one: "a/../../b" first empties
        // out, then writes "..", and ends as "../b".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string HashPath(const std::string& folder, std::string_view hash) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  if (hash.empty() || hash == "." || hash == ".." || hash.find_first_of(std::string_view("/\\\0", 3)) != hash.npos) {
    return {};
  }
  if (hash.size() < 6) return JoinClean(folder, hash);
  std::string_view a = hash.substr(0, 2), b = hash.substr(2, 2), c = hash.substr(4, 2);
  // Each pair becomes a folder of its own, so "ab..cdef" would give ab/../cd and Clean would then
  // remove a level.
  if (a == ".." || b == ".." || c == "..") return {};
  return JoinClean(folder, a, b, c, hash);
}

Error MkdirAll(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error(PathError("mkdir", path, ENOTDIR));
  }
  // Finds the parent by passing over trailing slashes and then the last name: for "/a/b/", i is 4
  // and j is 3, so "/a" is made first. With j at 0 or 1 the parent is the current folder or the
  // root, and the recursion ends.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error err = MkdirAll(path.substr(0, j - 1))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    // Another thread or process may have made the folder since the stat above, which counts as
    // success. errno is saved first because lstat can overwrite it.
    if (IsDir(path, false)) return {};
    return Error(PathError("mkdir", path, e));
  }
  return {};
}

std::string InBase(std::initializer_list<std::string_view> rest) {
  std::string base = GetBaseDir();
  std::string joined = JoinCleanList(rest);
  return JoinClean(base, joined);
}

}  // namespace

std::string JoinCleanList(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // No separator goes before the first part, so {"", "a"} stays the relative "a" and does not
    // become "/a".
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return {};
  return Clean(joined);
}

Result<std::string> GetExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating NUL; its count is the only mark of the end.
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

void SetChatDataDir(std::string dir) {
  std::lock_guard lock(gDirsMu);
  gChatDataDir = std::move(dir);
}

void SetCloudDataDir(std::string dir) {
  std::lock_guard lock(gDirsMu);
  gCloudDataDir = std::move(dir);
}

std::string GetBaseDir() {
  std::string wd = WorkingDir();
  // An empty wd must not reach the join, which would skip it and test the bare relative path.
  if (!wd.empty() && Exists(JoinClean(wd, kConfigRelPath))) return wd;
  if (auto exe = GetExecutablePath()) {
    size_t slash = exe->rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : exe->substr(0, slash));
    if (Exists(JoinClean(dir, kConfigRelPath))) return dir;
  }
  // Still "" when getcwd failed, and InBase then yields relative paths.
  return wd;
}

std::string GetConfigPath() { return InBase({kConfigRelPath}); }
std::string GetImDataPath() { return InBase({"imdata"}); }

std::string GetDataPath() {
  std::string dir = ConfiguredDir(gChatDataDir);
  return dir.empty() ? InBase({"imdata", "data"}) : dir;
}

std::string GetTempPath() { return InBase({"imdata", "temp"}); }
std::string GetLogsPath() { return InBase({"imdata", "logs"}); }
std::string GetCrashPath() { return InBase({"imdata", "crash"}); }

std::string GetDatabasePath(std::string_view name) {
  std::string file(name);
  file += ".db";
  return InBase({"imdata", file});
}

std::string GetCloudDataPath() {
  std::string dir = ConfiguredDir(gCloudDataDir);
  return dir.empty() ? InBase({"imdata", "cloud"}) : dir;
}

std::string GetPublicPath() { return InBase({"public"}); }
std::string GetAssetsPath() { return InBase({"public", "assets"}); }
std::string GetUserAvatarDir() { return InBase({"public", "users"}); }
std::string GetGroupAvatarDir() { return InBase({"public", "groups"}); }
std::string GetUserAvatarPath(uint32_t uid) { return InBase({"public", "users", std::to_string(uid) + ".png"}); }
std::string GetGroupAvatarPath(uint32_t gid) { return InBase({"public", "groups", std::to_string(gid) + ".png"}); }
std::string GetDefaultUserAvatarPath() { return InBase({"public", "assets", "def_user.png"}); }
std::string GetDefaultGroupAvatarPath() { return InBase({"public", "assets", "def_group.png"}); }
std::string GetDefaultImagePath() { return InBase({"public", "assets", "def_image.png"}); }
std::string GetDefaultVideoPath() { return InBase({"public", "assets", "def_video.png"}); }
std::string GetFramePath() { return InBase({"frame"}); }
std::string GetPhotoPath() { return InBase({"frame", "photo"}); }
std::string GetSignaturePath() { return InBase({"frame", "signature"}); }

std::string GetHashFilePath(std::string_view hash) { return HashPath(GetDataPath(), hash); }
std::string GetCloudHashFilePath(std::string_view hash) { return HashPath(GetCloudDataPath(), hash); }

// Stricter than HashPath, which also accepts "abcde" and "abc.ef". The lower bound matches the
// length at which HashPath starts to use subfolders.
bool IsSafeFileHash(std::string_view hash) {
  if (hash.size() < 6 || hash.size() > 128) return false;
  for (char c : hash) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string GetFileTypeIconPath(std::string_view ext) {
  std::string dir = InBase({"public", "assets", "ext"});
  // With letters and digits alone, ext cannot bring a slash or ".." into the path. Case is kept,
  // so "PDF" looks for PDF.svg.
  bool ok = !ext.empty() && ext.size() <= 16;
  for (char c : ext) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }
  if (ok) {
    std::string path = JoinClean(dir, std::string(ext) + ".svg");
    if (Exists(path)) return path;
  }
  return JoinClean(dir, "default.svg");
}

Error EnsureAllDirs() {
  const std::string dirs[] = {
      GetImDataPath(),    GetDataPath(),     GetTempPath(),       GetLogsPath(),
      GetCrashPath(),     GetPublicPath(),   GetUserAvatarDir(),  GetGroupAvatarDir(),
      GetAssetsPath(),    GetCloudDataPath(), JoinClean(GetAssetsPath(), "ext"),
  };
  // A failure leaves the folders made so far in place; a repeated call passes over them, because
  // MkdirAll accepts an existing folder.
  for (const std::string& d : dirs) {
    if (Error err = MkdirAll(d)) return err;
  }
  return {};
}

Error EnsureDir(std::string_view path) { return MkdirAll(std::string(path)); }

}  // namespace comm
