// Runs a piece of a test in a forked child: for code that ends the process
// or changes the working directory.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kvtest {

// A private folder (mkdtemp under $TMPDIR or /tmp), removed with its contents
// when the object goes.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/kvcore.XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(std::string_view rel) const { return path + "/" + std::string(rel); }
};

struct ChildOutcome {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;    // everything the child wrote to stdout
};

// fn runs in the child with stdout sent to the parent; returning from fn ends
// the child with status 0. The parent waits at most 20 s.
template <class F>
ChildOutcome RunInChild(F&& fn) {
  ChildOutcome r;
  int p[2];
  if (::pipe(p) != 0) return r;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(p[1]);
  char buf[4096];
  for (int waited = 0; waited < 20000;) {
    pollfd pfd{p[0], POLLIN, 0};
    int n = ::poll(&pfd, 1, 100);
    if (n == 0) {
      waited += 100;
      continue;
    }
    ssize_t got = ::read(p[0], buf, sizeof buf);
    if (got <= 0) break;
    r.out.append(buf, static_cast<size_t>(got));
  }
  ::close(p[0]);
  ::kill(pid, SIGKILL);  // no-op for a child that has already ended
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

}  // namespace kvtest
