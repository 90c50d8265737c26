// kvupdater: finishes an upgrade of the server. It waits for the old server
// process to end, swaps the executable for the new file (keeping the old one
// as <target>.old), starts the service, and removes the backup once the
// service is up. When the new version does not come up it puts the old one
// back and restarts it. It shares nothing with the server but the files.
//
// Exit status: 0 done; 1 missing --pid, missing new file, failed backup or
// install; 2 bad command line; 3 the new version did not start (rolled
// back); 4 done, but the old process had not exited when the swap was made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_linux.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVersion = "13.0.2";
constexpr const char* kRule = "========================================";

// ---- command line (one or two dashes, "-name value" or "-name=value";
// switches take a value only after "="; parsing stops at the first argument
// that is not an option or after "--") ----

enum class Kind { kInt, kString, kBool };

struct FlagDef {
  const char* name;
  Kind kind;
  const char* usage;
  const char* def;  // shown in the usage when not the zero value
};

// In name order, as the usage lists them.
constexpr FlagDef kFlags[] = {
    {"new", Kind::kString, "New version file path", ""},
    {"pid", Kind::kInt, "Main program process ID", "0"},
    {"service", Kind::kString, "Service name", "kestrovasvr"},
    {"target", Kind::kString, "Target file name", ""},
    {"v", Kind::kBool, "Show version information (short)", "false"},
    {"version", Kind::kBool, "Show version information", "false"},
};

struct Options {
  long pid = 0;
  std::string service = "kestrovasvr";
  std::string target;
  std::string newPath;
  bool version = false;
  bool v = false;
  std::vector<std::string> positional;
};

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Usage(const char* prog) {
  std::string out = std::string("Usage of ") + prog + ":\n";
  for (const FlagDef& f : kFlags) {
    std::string line = std::string("  -") + f.name;
    if (f.kind == Kind::kInt) line += " int";
    if (f.kind == Kind::kString) line += " string";
    // One-letter switches keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    if (f.kind == Kind::kString && *f.def) line += std::string(" (default ") + Quote(f.def) + ")";
    if (f.kind == Kind::kInt && std::string_view(f.def) != "0") line += std::string(" (default ") + f.def + ")";
    out += line + "\n";
  }
  return out;
}

// Decimal digits only: a sign or a base prefix would let "-3" or "0x10"
// reach kill(), where a negative number names a process group.
bool ParsePid(std::string_view s, long* out, std::string* why) {
  if (s.empty()) {
    *why = "parse error";
    return false;
  }
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      *why = "parse error";
      return false;
    }
    if (v > (INT_MAX - (c - '0')) / 10) {
      *why = "value out of range";
      return false;
    }
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool ParseBool(std::string_view s, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

enum class ParseResult { kOk, kHelp, kError };

ParseResult ParseArgs(int argc, char** argv, Options* o, std::string* err) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *err = "bad flag syntax: " + std::string(arg);
      return ParseResult::kError;
    }
    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (!def) {
      if (name == "help" || name == "h") return ParseResult::kHelp;
      *err = "flag provided but not defined: -" + std::string(name);
      return ParseResult::kError;
    }
    if (def->kind == Kind::kBool) {
      bool b = true;
      if (hasValue && !ParseBool(value, &b)) {
        *err = "invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": parse error";
        return ParseResult::kError;
      }
      (name == "v" ? o->v : o->version) = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *err = "flag needs an argument: -" + std::string(name);
        return ParseResult::kError;
      }
      value = argv[++i];
    }
    if (def->kind == Kind::kInt) {
      std::string why;
      if (!ParsePid(value, &o->pid, &why)) {
        *err = "invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " + why;
        return ParseResult::kError;
      }
    } else if (name == "service") {
      o->service = value;
    } else if (name == "target") {
      o->target = value;
    } else {
      o->newPath = value;
    }
  }
  for (; i < argc; ++i) o->positional.emplace_back(argv[i]);
  return ParseResult::kOk;
}

// ---- paths ----

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool abs = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

std::string Dir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::string Join(const std::string& a, const std::string& b) {
  if (b.empty()) return Clean(a);
  return Clean(a + "/" + b);
}

// The parent of the folder that holds this program (it lies in <root>/bin).
std::string getRootDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return Dir(Dir(std::string(buf, static_cast<std::size_t>(n))));
}

// ---- log: every line to standard output and to <root>/data/logs/updater.log,
// unbuffered, so nothing is lost when the program ends at any step ----

int logFd = -1;

void MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty() || path == "/" || path == ".") return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  MkdirAll(Dir(path), mode);
  ::mkdir(path.c_str(), mode);
}

void initLog(const std::string& root) {
  std::string dir = Join(root, "data/logs");
  MkdirAll(dir, 0755);
  logFd = ::open(Join(dir, "updater.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

__attribute__((format(printf, 1, 2))) void logMsg(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string msg(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, format, ap2);
  va_end(ap2);

  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(when) + " [updater] " + msg + "\n";
  WriteAll(1, line);
  if (logFd >= 0) WriteAll(logFd, line);
}

void closeLog() {
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
}

// ---- file operations, with error texts naming the operation and paths ----

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return "";
  return "rename " + from + " " + to + ": " + ErrnoText(errno);
}

std::string Remove(const std::string& path) {
  if (::remove(path.c_str()) == 0) return "";
  return "remove " + path + ": " + ErrnoText(errno);
}

// Gives `from` a second name `to` while it stays in place, so the path
// never goes missing; where hard links are not possible it falls back to
// moving the file. *linked tells which was done.
std::string KeepCopy(const std::string& from, const std::string& to, bool* linked) {
  *linked = ::link(from.c_str(), to.c_str()) == 0;
  if (*linked) return "";
  return Rename(from, to);
}

// The new version did not come up: keep it as <target>.failed for a look,
// put the old one back in its place and start that.
int RollBack(const std::string& service, const std::string& targetPath, const std::string& backupPath) {
  logMsg("Rolling back to previous version...");
  if (!Exists(backupPath)) {
    // Nothing older to go back to: the new file is the only copy, so it stays.
    logMsg("Error: rollback failed: %s", ("no backup of the previous version: " + backupPath).c_str());
    return 3;
  }
  std::string failedPath = targetPath + ".failed";
  std::string err;
  if (Exists(failedPath)) err = Remove(failedPath);
  bool linked = false;
  if (err.empty()) err = KeepCopy(targetPath, failedPath, &linked);
  if (err.empty()) err = Rename(backupPath, targetPath);
  if (err.empty()) err = restartService(service);
  if (err.empty()) {
    logMsg("Rollback completed");
  } else {
    logMsg("Error: rollback failed: %s", err.c_str());
  }
  return 3;
}

int Run(int argc, char** argv) {
  Options o;
  std::string perr;
  switch (ParseArgs(argc, argv, &o, &perr)) {
    case ParseResult::kHelp:
      std::fputs(Usage(argv[0]).c_str(), stderr);
      return 0;
    case ParseResult::kError:
      std::fprintf(stderr, "%s\n%s", perr.c_str(), Usage(argv[0]).c_str());
      return 2;
    case ParseResult::kOk:
      break;
  }
  bool showVersion = o.version || o.v;
  for (const auto& p : o.positional) showVersion = showVersion || p == "version" || p == "v";
  if (showVersion) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (o.target.empty()) o.target = "kestrovasvr";

  std::string root = getRootDir();
  initLog(root);
  logMsg("%s", kRule);
  logMsg("Kestrova Updater started");
  logMsg("Platform: %s", "Linux");
  logMsg("PID: %ld, Service: %s, Target: %s", o.pid, o.service.c_str(), o.target.c_str());
  if (o.pid == 0) {
    logMsg("Error: missing --pid parameter");
    return 1;
  }

  // Errors ignored: the paths below are absolute, and a relative --new
  // then resolves from where the program was started.
  (void)!::chdir(root.c_str());
  logMsg("Working directory: %s", root.c_str());

  std::string targetPath = Join(root, o.target);
  std::string newPath = o.newPath.empty() ? targetPath + ".new" : o.newPath;
  std::string backupPath = targetPath + ".old";
  logMsg("Target file: %s", targetPath.c_str());
  logMsg("New version file: %s", newPath.c_str());

  struct stat st {};
  if (::stat(newPath.c_str(), &st) != 0 && errno == ENOENT) {
    logMsg("Error: new version file not found: %s", newPath.c_str());
    return 1;
  }

  logMsg("Waiting for main program (PID: %ld) to exit...", o.pid);
  std::string waitErr = waitForProcess(static_cast<pid_t>(o.pid), 60s);
  if (!waitErr.empty()) logMsg("Warning: failed to wait for process exit: %s", waitErr.c_str());
  logMsg("Main program exited");
  SleepFor(2s);

  logMsg("Starting file replacement...");
  if (Exists(backupPath)) {
    logMsg("Deleting old backup: %s", backupPath.c_str());
    if (std::string err = Remove(backupPath); !err.empty()) logMsg("Warning: failed to delete old backup: %s", err.c_str());
  }
  // The old file gets its backup name while it stays at the target path, and
  // the new one then replaces it in one rename: whenever the program stops,
  // the target path holds either the old or the new executable.
  bool linked = false;
  if (Exists(targetPath)) {
    logMsg("Backing up current file: %s -> %s", targetPath.c_str(), backupPath.c_str());
    if (std::string err = KeepCopy(targetPath, backupPath, &linked); !err.empty()) {
      logMsg("Error: backup failed: %s", err.c_str());
      return 1;
    }
  }

  logMsg("Installing new version: %s -> %s", newPath.c_str(), targetPath.c_str());
  if (std::string err = Rename(newPath, targetPath); !err.empty()) {
    logMsg("Error: failed to install new version: %s", err.c_str());
    logMsg("Attempting rollback...");
    // A failed rename left the target as it was; with a hard-linked backup
    // the old file is still there and only its second name goes.
    std::string rerr = linked ? Remove(backupPath) : Rename(backupPath, targetPath);
    if (!rerr.empty()) logMsg("Error: rollback failed: %s", rerr.c_str());
    return 1;
  }

  if (::chmod(targetPath.c_str(), 0755) != 0) {
    logMsg("Warning: failed to set executable permission: %s", ("chmod " + targetPath + ": " + ErrnoText(errno)).c_str());
  }
  logMsg("File replacement successful");

  logMsg("Starting service: %s", o.service.c_str());
  if (std::string err = startService(o.service); !err.empty()) {
    logMsg("Error: failed to start service: %s", err.c_str());
    int rc = RollBack(o.service, targetPath, backupPath);
    closeLog();
    return rc;
  }
  logMsg("Service started successfully");

  SleepFor(3s);
  if (Exists(backupPath)) {
    logMsg("Cleaning up backup file: %s", backupPath.c_str());
    Remove(backupPath);
  }
  int rc = 0;
  if (waitErr.empty()) {
    logMsg("Upgrade completed");
  } else {
    // systemctl start on a unit whose old process still runs changes nothing.
    logMsg("Upgrade completed with warnings (old process did not exit)");
    rc = 4;
  }
  logMsg("%s", kRule);
  closeLog();
  return rc;
}

}  // namespace
}  // namespace updater

int main(int argc, char** argv) { return updater::Run(argc, argv); }
