/*
 * Checks at start-up that a port can be bound, and runs external programs without a shell. Spawn
 * sets up the child's descriptors and signals, starts it, and then either leaves it to a reaper
 * thread or stays in a poll loop. That loop drains the output pipe, watches for the exit and
 * enforces the time-out, and ends only when the child has been reaped and the read end is closed.
 * The caller's thread is blocked for that whole time.
 */
#include "server/comm/comm_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/io/tcp.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"

extern char** environ;

namespace comm {
void CheckPortAvailability(std::string_view addr, std::string_view name) {
  auto fd = platform::io::ListenTCP(addr, 1);
  if (fd) {
    ::close(*fd);
    return;
  }
  WriteStdout(fmt::format("\n\33[31m[FAILED]\33[0m {} Service: Port \33[33m{}\33[31m is already in use.\33[0m\n", name,
                          addr));
  Exit(1);
}

namespace {

// Reads what is available, keeping up to max bytes; false at end of stream
// or on error.
bool ReadSome(int fd, std::string& out, size_t max) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty for now but still open, so the caller keeps the descriptor.
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    // The inner min keeps the unsigned subtraction from wrapping. Once out is full, room is 0 and
    // bytes are still read, so the writer does not stall on a full pipe.
    size_t room = max - std::min(max, out.size());
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

int OpenDevNull(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

// A pidfd becomes readable when the process exits, so one poll can wait for both output and exit.
// On -1, Spawn checks the child every 10 ms instead.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

SpawnResult Spawn(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  SpawnResult res;
  if (argv.empty()) {
    res.err = Error("exec: no command");
    return res;
  }
  bool capture = opt.captureStdout || opt.captureStderr;
  int pipefd[2] = {-1, -1};
  if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    res.err = Error(fmt::format("pipe: {}", ErrnoText(errno)));
    return res;
  }
  // Only our end is non-blocking: the child's end must block when the pipe is
  // full, or a child writing faster than we read fails with EAGAIN.
  if (capture) ::fcntl(pipefd[0], F_SETFL, ::fcntl(pipefd[0], F_GETFL) | O_NONBLOCK);
  int devnull = OpenDevNull(O_RDWR);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 gives the child copies without close-on-exec, while the originals carry O_CLOEXEC and
  // vanish at exec. Capturing both streams points 1 and 2 at the same pipe.
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, opt.captureStdout ? pipefd[1] : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, opt.captureStderr ? pipefd[1] : devnull, 2);

  // The server blocks SIGINT/SIGTERM and ignores SIGPIPE; children must not inherit either.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, unlike handlers, so they have to be reset
  // explicitly.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // The pointers refer to argv's own strings, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value; errno is not used here.
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (devnull >= 0) ::close(devnull);
  // While this process held a write end, the read end could never report end of stream.
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  if (rc != 0) {
    if (pipefd[0] >= 0) ::close(pipefd[0]);
    // A name without a slash is searched on PATH, so ENOENT means that no directory had it;
    // otherwise the path itself is reported.
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      res.err = Error(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
    } else {
      res.err = Error(PathError("fork/exec", argv[0], rc));
    }
    return res;
  }

  if (opt.detach) {
    if (pipefd[0] >= 0) ::close(pipefd[0]);
    // The thread exists to collect the exit status, without which the child would remain a zombie.
    // exitCode stays -1 for the caller.
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return res;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + opt.timeout;
  int pidfd = OpenPidfd(pid);
  int readFd = pipefd[0];
  int status = 0;
  bool exited = false;
  // Both conditions are needed: a child may close its output and run on, or exit with output still
  // unread.
  while (!exited || readFd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (readFd >= 0) fds[n++] = {readFd, POLLIN, 0};
    if (!exited && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int wait = -1;
    if (!exited && pidfd < 0) wait = 10;  // no pidfd: look at the child now and then
    if (!exited && opt.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast drops fractions, so 0.4 ms left would become 0 and make poll spin; adding 1 waits
      // slightly past the deadline instead.
      left = std::max<long long>(left, 0) + 1;
      wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
    }
    if (n > 0 || wait >= 0) ::poll(fds, n, wait);
    if (readFd >= 0 && !ReadSome(readFd, res.output, opt.maxOutput)) {
      ::close(readFd);
      readFd = -1;
    }
    // WNOHANG returns 0 while the child runs. The exited flag stops a second wait on a pid that is
    // already reaped.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (!exited && opt.timeout.count() > 0 && Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
    }
    if (exited && readFd >= 0) {
      // The child is gone; take what it wrote and do not wait for programs it left behind.
      ReadSome(readFd, res.output, opt.maxOutput);
      ::close(readFd);
      readFd = -1;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // After death by signal exitCode keeps its -1, so the next check also produces the "signal: ..."
  // text.
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (res.exitCode != 0) res.err = Error(WaitStatusError(status));
  return res;
}

Error SpawnWait(const std::vector<std::string>& argv) { return Spawn(argv).err; }

}  // namespace comm
