// A child process with captured output, for whole-process tests: started with
// an argument vector (no shell), extra environment and a working folder, and
// always bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct ChildOptions {
  std::vector<std::string> argv;              // argv[0] is the program path
  std::map<std::string, std::string> env;     // set on top of this process's environment
  std::string cwd;                            // empty: this process's folder
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& opts);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until standard output contains `text` or the time runs out.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit);
  void Signal(int sig);
  // Reads until the child ends; its exit status, or -1 after a signal or a
  // time-out (the child is then killed).
  int Wait(std::chrono::milliseconds limit);

  // Moves whatever output is ready now into the buffers, so that a child
  // that logs a lot never blocks on a full pipe while the test talks to it.
  void Drain();
  // Moves available output into the buffers, waiting at most `limit` for
  // some; false once both streams are closed.
  bool Pump(std::chrono::milliseconds limit);
  pid_t Pid() const { return pid_; }

  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
  bool reaped_ = false;
};

struct ChildResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the child to its end (at most `limit`).
ChildResult RunChild(const ChildOptions& opts, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh private folder (mkdtemp) removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The six listening ports of a test server.
struct ServerPorts {
  int login = 0, kernel = 0, storage = 0, tarnwick = 0, repeater = 0, manager = 0;
};

// A TCP port, free on 127.0.0.1 and [::] a moment ago, not handed out before
// by this process, and reserved for this process's life: every process that
// picks its ports here holds a socket bound to an abstract name for each
// port it took (gone with the process, no file left), so test processes
// that run at the same time never pick the same port.
int FreeTcpPort();
// Six different ports from FreeTcpPort.
ServerPorts FreeServerPorts();
// Writes <dir>/config/kestrovasvr.ini: the given ports, SQLite, office mode.
void WriteServerConfig(const std::string& dir, const ServerPorts& ports);

// A TCP connection to 127.0.0.1:port (receives time out after 5 s); -1
// when refused.
int ConnectLoopback(int port);
// A client connection to 127.0.0.1:port as chat clients hold them (no Nagle
// delay), from the local IPv4 address `source` (host order, such as
// 0x7F000002 for 127.0.0.2) when not 0. Non-blocking: the connect is only
// started. -1 when it failed.
int ConnectClient(int port, uint32_t source = 0, bool nonBlocking = false);
// Whether something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port);
// Asks until something accepts on 127.0.0.1:port or the limit passes. The
// modules listen from tasks of their own and the start-up banner waits only a
// moment for them, so a loaded machine can print it before they listen.
bool AcceptsWithin(int port, std::chrono::milliseconds limit);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);

}  // namespace e2e
