// One client connection to the Kernel, as a chat client holds it: connection
// login, heartbeats, and frames read with a deadline. Every received frame
// goes to an inbox; a wait takes the first frame of a command that matches a
// condition (from the inbox, else from the socket until the deadline) and
// leaves the others for later waits.
//
// Two ways to show that something did not come:
//   NothingWithin(cmd, T)  reads for T and finds no frame of cmd;
//   NothingQueued(cmd)     sends a heartbeat and reads up to its echo: the
//                          server queues every frame of a connection in order,
//                          so a frame queued before the heartbeat arrived would
//                          come before the echo. Deliveries that the server
//                          queues before it answers an HTTP request are
//                          checked this way once that answer is in.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/e2e/kernel_wire.h"

namespace e2e {

using Millis = std::chrono::milliseconds;

class KernelClient {
 public:
  // Connects to 127.0.0.1:port, from the local address `source` (host order,
  // such as 0x7F000002 for 127.0.0.2) when not 0; nullptr when refused.
  static std::unique_ptr<KernelClient> Connect(int port, uint32_t source = 0);
  ~KernelClient();
  KernelClient(const KernelClient&) = delete;
  KernelClient& operator=(const KernelClient&) = delete;

  struct LoginOutcome {
    bool loggedIn = false;
    uint32_t connId = 0;
    std::optional<wire::LoginAnswer> answer;
    std::optional<uint8_t> offlineReason;  // the server refused with an offline notice
    bool closed = false;                   // the server closed the connection
    std::string error;                     // no answer, or one that does not decode
  };
  // Connection login; waits for the answer or the offline notice.
  LoginOutcome Login(uint8_t kind, uint32_t uid, uint8_t state, Millis limit = Millis(10000));

  bool Send(const std::string& frame);
  // A heartbeat and its echo (the echo is taken from the inbox); false when
  // no echo came within the limit.
  bool Heartbeat(Millis limit = Millis(10000));

  // The next frame, oldest first.
  std::optional<wire::Frame> Next(Millis limit);
  // The first frame of cmd for which match is true.
  std::optional<wire::Frame> WaitFor(uint32_t cmd, const std::function<bool(const wire::Frame&)>& match,
                                     Millis limit);
  // The first frame of the body type's command whose decoded body matches;
  // frames that do not decode are recorded in DecodeFaults().
  template <class Body>
  std::optional<Body> WaitFor(uint32_t cmd, const std::function<bool(const Body&)>& match, Millis limit) {
    std::optional<Body> out;
    WaitFor(
        cmd,
        [&](const wire::Frame& f) {
          auto b = Body::Decode(f.body);
          if (!b) {
            NoteDecodeFault(f);
            return false;
          }
          if (!match(*b)) return false;
          out = std::move(b);
          return true;
        },
        limit);
    return out;
  }
  bool NothingWithin(uint32_t cmd, Millis limit);
  bool NothingQueued(uint32_t cmd, Millis limit = Millis(10000));
  // Drops every frame of cmd from the inbox; how many there were.
  int Discard(uint32_t cmd);
  int Count(uint32_t cmd) const;

  // Whether the server has closed the connection (after reading what came
  // before); waits up to limit for it.
  bool WaitClosed(Millis limit);
  bool Closed() const { return closed_; }
  void Close();

  uint32_t Uid() const { return uid_; }
  uint32_t ConnId() const { return connId_; }
  int Fd() const { return fd_; }
  // Frames that came broken or did not decode as their command's body.
  const std::string& DecodeFaults() const { return faults_; }

 private:
  explicit KernelClient(int fd) : fd_(fd) {}
  // Reads whatever arrives within limit into the inbox; false once closed.
  bool Read(Millis limit);
  void NoteDecodeFault(const wire::Frame& f);

  int fd_ = -1;
  bool closed_ = false;
  uint32_t uid_ = 0;
  uint32_t connId_ = 0;
  uint64_t nonce_ = 0;
  wire::FrameSplitter splitter_;
  std::deque<wire::Frame> inbox_;
  std::string faults_;
};

}  // namespace e2e
