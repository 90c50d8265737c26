/*
 * Starts child processes with piped output and gives tests their folders, ports and loopback
 * connections. Pump is the one place that reads the pipes; WaitForStdout, Drain and Wait loop over
 * it, so output gathered by one call remains visible to the next. Wait reaps the child and sets
 * reaped_, after which the process id is no longer signalled. Ports pass a bind test and then a
 * reservation shared between processes before WriteServerConfig puts them into a server's
 * settings.
 */
#include "tests/e2e/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <random>
#include <set>
#include <stdexcept>

extern char** environ;

namespace e2e {

ChildProcess::ChildProcess(const ChildOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // The split is at the first "=", so "A=b=c" gives the name A and the value "b=c". The map lets
    // opts.env replace an inherited variable instead of adding a second entry.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, because growing the vector would move the
  // strings they point into.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold a
  // write end open and delay end of file. The dup2 actions below give this child plain copies as 1
  // and 2. The parent closes its own write ends after the spawn for the same reason.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no signal blocked; a mask inherited from the calling thread could leave
  // a signal sent by Signal pending.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // argv[0] is used as a path, with no search of PATH. The error number comes back as rc, not in
  // errno.
  int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("spawn ") + args[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  // A reaped process id may already belong to another process, so only an unreaped child is
  // killed; waitpid then keeps it from staying a zombie.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool ChildProcess::Pump(std::chrono::milliseconds limit) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(limit.count()));
  // A time-out or an interrupted poll still answers true, as the streams are open; callers watch
  // their own deadline.
  if (rc <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[8192];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool isOut = fds[i].fd == outFd_;
    // End of file or a real read error closes the stream and sets its descriptor to -1, which
    // leaves it out of the next poll. An interrupted read keeps it open.
    if (got > 0) {
      (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole buffer is searched each time, so text that arrived during an earlier call counts at
  // once.
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!Pump(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void ChildProcess::Drain() {
  for (;;) {
    // One Pump reads at most 8192 bytes per stream: 20000 bytes waiting on one stream take three
    // rounds, and a fourth that adds nothing ends the loop.
    std::size_t before = out_.size() + err_.size();
    if (!Pump(std::chrono::milliseconds(0)) || out_.size() + err_.size() == before) return;
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Output is read until both streams close, so a child that writes much cannot block on a full
  // pipe and never end.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!Pump(left)) break;
  }
  // Closed streams do not prove that the child ended, so its exit is polled every 10 ms up to the
  // same deadline. At least one waitpid comes before the kill, so a child that ended just in time
  // keeps its status.
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    ::usleep(10000);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

ChildResult RunChild(const ChildOptions& opts, std::chrono::milliseconds limit) {
  ChildProcess child(opts);
  ChildResult r;
  // After a time-out the code is -1 and the output read until then is still returned.
  r.code = child.Wait(limit);
  r.out = child.Stdout();
  r.err = child.Stderr();
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kv-e2e-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the writable string.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go to ec and are dropped, so a file that cannot be removed does not make the destructor
  // throw.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives "", just as an empty one does.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  {
    // The inner scope closes and flushes the stream before the mode is set; chmod then applies the
    // mode regardless of the umask.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

namespace {

sockaddr_in Loopback4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Whether nothing holds port on 127.0.0.1 or [::] (the server binds both).
bool PortFree(int port) {
  int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback4(port);
  // The IPv4 socket is closed before the IPv6 bind, since a socket on [::] covers IPv4 too by
  // default and would collide with it. Without IPv6 sockets the IPv4 result stands.
  bool ok = fd4 >= 0 && ::bind(fd4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd4 >= 0) ::close(fd4);
  int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ok && fd6 >= 0) {
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    b.sin6_addr = in6addr_any;
    ok = ::bind(fd6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  }
  if (fd6 >= 0) ::close(fd6);
  return ok;
}

// Takes the port for this process: a Unix socket bound to an abstract name
// for the port, held until the process ends (the descriptor is never
// closed); false when another process holds it. The kernel lets the name go
// with the process, so nothing is left behind on disk.
bool ReservePort(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An abstract name starts with a NUL byte and is not NUL-terminated.
  const std::string name = "kestrova-e2e-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // The length marks the end of the name: for port 20000 the name has 23 characters, plus the
  // leading NUL and the family field. Passing the full structure size would make the trailing
  // zeros part of the name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace

int FreeTcpPort() {
  // Below the ephemeral range (32768 up), so neither a bind to port 0 nor an
  // outgoing connection of another test can be handed the same port.
  static std::mt19937 rng(std::random_device{}());
  static std::set<int> given;
  for (int tries = 0; tries < 1000; ++tries) {
    int port = std::uniform_int_distribution<int>(20000, 32000)(rng);
    // ReservePort comes last because a reservation cannot be given back; a port that fails an
    // earlier test must not use one up.
    if (!given.contains(port) && PortFree(port) && ReservePort(port)) {
      given.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no free port");
}

ServerPorts FreeServerPorts() {
  ServerPorts p;
  for (int* port : {&p.login, &p.kernel, &p.storage, &p.tarnwick, &p.repeater, &p.manager}) *port = FreeTcpPort();
  return p;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback4(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectClient(int port, uint32_t source, bool nonBlocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(source);
  sockaddr_in dst = Loopback4(port);
  // The source address is bound before connecting, with port 0 so that the kernel picks one.
  // EINPROGRESS counts as success only for a non-blocking socket, whose caller must still wait for
  // the outcome.
  bool ok = (source == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0) &&
            (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 || (nonBlocking && errno == EINPROGRESS));
  if (!ok) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool Accepts(int port) {
  // The probe is a real connection, closed at once, so the server sees a client come and go.
  int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

bool AcceptsWithin(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Accepts(port)) {
    // The deadline is checked after an attempt, so even a limit of 0 tries once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void WriteServerConfig(const std::string& dir, const ServerPorts& p) {
  std::filesystem::create_directories(dir + "/config");
  std::ostringstream ini;
  ini << "[server]\nlogin_port = " << p.login << "\nkernel_port = " << p.kernel << "\nstorage_port = " << p.storage
      << "\ntarnwick_port = " << p.tarnwick << "\nrepeater_port = " << p.repeater << "\nmanager_port = " << p.manager
      << "\n\n[database]\ntype = sqlite\n\n[runtime]\nrun_mode = 0\n";
  WriteFile(dir + "/config/kestrovasvr.ini", ini.str(), 0600);
}

}  // namespace e2e
