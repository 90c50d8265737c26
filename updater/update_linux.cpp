#include "updater/update_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace updater {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::base::kASCIISpace;
using platform::base::Trim;

int Divisor() {
  static const int divisor = [] {
    const char* v = std::getenv("KVUPDATER_TEST_TIME_DIVISOR");
    if (!v || !*v) return 1;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (*end == 0 && n >= 1 && n <= 1000) ? static_cast<int>(n) : 1;
  }();
  return divisor;
}

// systemctl <verb> <name>, else service <name> <verb>; "" on success, and
// *bySystemctl tells which of the two did it.
std::string WithFallback(const std::string& name, const std::string& verb, bool* bySystemctl) {
  *bySystemctl = RunProgram("systemctl", {verb, name}, true).err.empty();
  if (*bySystemctl) return "";
  ProgramResult s = RunProgram("service", {name, verb}, true);
  if (s.err.empty()) return "";
  return "failed to " + verb + " service: " + s.err + ", output: " + std::string(Trim(s.output, kASCIISpace));
}

// What systemctl show reports of the unit; a property it does not know
// stays empty.
struct UnitSample {
  std::string activeState, mainPid, restarts;
};

UnitSample Sample(const std::string& name) {
  UnitSample u;
  std::string out = RunProgram("systemctl", {"show", "-p", "ActiveState,MainPID,NRestarts", name}, false).output;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line(Trim(std::string_view(out).substr(pos, end - pos), kASCIISpace));
    pos = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ActiveState") u.activeState = value;
    if (key == "MainPID") u.mainPid = value;
    if (key == "NRestarts") u.restarts = value;
  }
  return u;
}

// Under Restart=always a binary that exits soon after each start still shows
// "active" between crashes. It counts as up only once it has stayed active
// for 10 s with one main process and no restart counted.
std::string Settle(const std::string& name) {
  UnitSample first = Sample(name);
  if (first.activeState != "active") return "service status: " + first.activeState;
  if (first.mainPid.empty() || first.mainPid == "0") return "service has no main process";
  // Counted rather than timed, so that a slow query never shortens the watch.
  for (int i = 0; i < 10; ++i) {
    SleepFor(1s);
    UnitSample now = Sample(name);
    if (now.activeState != "active") return "service status: " + now.activeState;
    if (now.mainPid != first.mainPid) return "service restarted: main process " + first.mainPid + " -> " + now.mainPid;
    if (now.restarts != first.restarts) return "service restarted: restarts " + first.restarts + " -> " + now.restarts;
  }
  return "";
}

}  // namespace

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) { return d / Divisor(); }

void SleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(Scaled(d)); }

std::string waitForProcess(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + Scaled(timeout);
  while (Clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return "";
    SleepFor(500ms);
  }
  return "wait timeout";
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, bool combined) {
  ProgramResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = "pipe: " + ErrnoText(errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (combined) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    res.err = rc == ENOENT ? "exec: \"" + program + "\": executable file not found in $PATH"
                           : "fork/exec " + program + ": " + ErrnoText(rc);
    return res;
  }
  // Keep what a message can use; drain the rest so the child never blocks.
  constexpr std::size_t kKeep = 64 * 1024;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = kKeep - std::min(kKeep, res.output.size());
    res.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.err = "wait: " + ErrnoText(errno);
      return res;
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) res.err = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.err = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  return res;
}

std::string startService(const std::string& name) {
  bool bySystemctl = false;
  if (std::string err = WithFallback(name, "start", &bySystemctl); !err.empty() || !bySystemctl) return err;
  // A unit whose start job is still running reports "activating"; it gets
  // until 30 s after the start: asked after 2 s, then once a second. The
  // questions are counted rather than timed, so that slow answers never cut
  // the wait short.
  constexpr int kQuestions = 29;
  SleepFor(2s);
  for (int asked = 1;; ++asked) {
    std::string state(Trim(RunProgram("systemctl", {"is-active", name}, false).output, kASCIISpace));
    if (state == "active") return Settle(name);
    if ((state == "activating" || state == "reloading") && asked < kQuestions) {
      SleepFor(1s);
      continue;
    }
    return "service status: " + state;
  }
}

std::string restartService(const std::string& name) {
  bool bySystemctl = false;
  return WithFallback(name, "restart", &bySystemctl);
}

}  // namespace updater
