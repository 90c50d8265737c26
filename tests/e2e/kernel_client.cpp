/*
 * Speaks the framed Kernel protocol over one socket for tests. Read is the only place that
 * receives: it waits on the socket, splits the bytes into frames and appends them to inbox_. The
 * waiting methods search inbox_ and call Read until a deadline, leaving frames they do not want
 * queued for later calls. Login stores the uid that Heartbeat sends afterwards. Stream and decode
 * problems gather as text in faults_ instead of stopping the client.
 */
#include "tests/e2e/kernel_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tests/e2e/child_process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as waiting without end.
Millis Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  return left.count() < 0 ? Millis(0) : left;
}

// Heartbeat nonces differ between clients of one process, so that no client
// takes another's echo for its own.
std::atomic<uint64_t> nextNonce{1};

}  // namespace

std::unique_ptr<KernelClient> KernelClient::Connect(int port, uint32_t source) {
  int fd = ConnectClient(port, source);
  if (fd < 0) return nullptr;
  return std::unique_ptr<KernelClient>(new KernelClient(fd));
}

KernelClient::~KernelClient() { Close(); }

// May be called repeatedly: resetting fd_ keeps the destructor from closing a descriptor number
// that has since been reused. Frames already in inbox_ stay readable.
void KernelClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

// Loops because send may take only part of a frame. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test process.
bool KernelClient::Send(const std::string& frame) {
  std::size_t off = 0;
  while (fd_ >= 0 && off < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return off == frame.size();
}

// False means the connection is closed. True promises no frame: a timeout, an interrupted wait or
// a partial frame also gives true, so callers check inbox_ and their own deadline.
bool KernelClient::Read(Millis limit) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (rc <= 0) return true;
  char buf[65536];
  ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
    closed_ = true;
    return false;
  }
  if (got < 0) return true;
  splitter_.Feed(buf, static_cast<std::size_t>(got));
  while (auto f = splitter_.Next()) inbox_.push_back(std::move(*f));
  // The splitter's error can still be set on later reads; the search keeps the same text from
  // being added again.
  if (!splitter_.Error().empty() && faults_.find(splitter_.Error()) == std::string::npos) {
    faults_ += "broken stream: " + splitter_.Error() + "\n";
  }
  return true;
}

void KernelClient::NoteDecodeFault(const wire::Frame& f) {
  faults_ += "command " + std::to_string(f.cmd) + ": body of " + std::to_string(f.body.size()) +
             " bytes does not decode\n";
}

// With a limit of zero and an empty inbox it still makes one read without waiting, and a frame
// that read brings in is returned.
std::optional<wire::Frame> KernelClient::Next(Millis limit) {
  auto deadline = Clock::now() + limit;
  while (inbox_.empty()) {
    if (!Read(Left(deadline)) || Clock::now() >= deadline) break;
  }
  if (inbox_.empty()) return std::nullopt;
  wire::Frame f = std::move(inbox_.front());
  inbox_.pop_front();
  return f;
}

// Takes out the first frame that fits and leaves the others in order. Because Read only appends,
// seen stays valid between rounds and match runs once per frame. A frame already queued is found
// even with a limit of zero.
std::optional<wire::Frame> KernelClient::WaitFor(uint32_t cmd, const std::function<bool(const wire::Frame&)>& match,
                                                 Millis limit) {
  auto deadline = Clock::now() + limit;
  std::size_t seen = 0;
  for (;;) {
    for (; seen < inbox_.size(); ++seen) {
      if (inbox_[seen].cmd == cmd && match(inbox_[seen])) {
        wire::Frame f = std::move(inbox_[seen]);
        inbox_.erase(inbox_.begin() + static_cast<long>(seen));
        return f;
      }
    }
    if (Clock::now() >= deadline || !Read(Left(deadline))) break;
  }
  // What arrived with the close still counts.
  for (; seen < inbox_.size(); ++seen) {
    if (inbox_[seen].cmd == cmd && match(inbox_[seen])) {
      wire::Frame f = std::move(inbox_[seen]);
      inbox_.erase(inbox_.begin() + static_cast<long>(seen));
      return f;
    }
  }
  return std::nullopt;
}

// Settles on whichever comes first in the queue, a login answer or an offline notice; other frames
// stay queued. The decoded answer is kept in the outcome even when its check fails, while loggedIn
// is set only after the check passes.
KernelClient::LoginOutcome KernelClient::Login(uint8_t kind, uint32_t uid, uint8_t state, Millis limit) {
  LoginOutcome out;
  wire::LoginRequest req;
  req.kind = kind;
  req.uid = uid;
  req.state = state;
  if (!Send(req.Encode())) {
    out.error = "send failed";
    out.closed = true;
    return out;
  }
  auto deadline = Clock::now() + limit;
  for (;;) {
    for (std::size_t i = 0; i < inbox_.size(); ++i) {
      const wire::Frame& fr = inbox_[i];
      if (fr.cmd == wire::kCmdLogin) {
        auto a = wire::LoginAnswer::Decode(fr.body);
        // Erased after decoding, since fr refers to this very element.
        inbox_.erase(inbox_.begin() + static_cast<long>(i));
        if (!a) {
          out.error = "login answer does not decode";
          return out;
        }
        out.answer = a;
        const wire::LoginRequest& e = a->echo;
        if (e.code != req.code || e.spare4 != req.spare4 || e.kind != req.kind || e.spare1 != req.spare1 ||
            e.uid != req.uid || e.state != req.state || e.spare8 != req.spare8 || a->result != 0 || a->spare2 != 0) {
          out.error = "login answer does not echo the request with result 0";
          return out;
        }
        out.loggedIn = true;
        out.connId = a->connId;
        uid_ = uid;
        connId_ = a->connId;
        return out;
      }
      if (fr.cmd == wire::kCmdOffline) {
        auto o = wire::Offline::Decode(fr.body);
        inbox_.erase(inbox_.begin() + static_cast<long>(i));
        if (!o) {
          out.error = "offline notice does not decode";
          return out;
        }
        out.offlineReason = o->reason;
        // An offline notice counts as the server's refusal, so error stays empty and the time left
        // goes to seeing whether the connection closes too.
        out.closed = WaitClosed(Left(deadline));
        return out;
      }
    }
    if (Clock::now() >= deadline) break;
    if (!Read(Left(deadline))) {
      out.closed = true;
      if (inbox_.empty()) break;
    }
  }
  if (out.error.empty()) out.error = out.closed ? "closed without an answer" : "no answer in time";
  return out;
}

// The echo must carry both this nonce and this uid, so a late echo of an earlier heartbeat does
// not count.
bool KernelClient::Heartbeat(Millis limit) {
  wire::Heartbeat hb;
  hb.uid = uid_;
  hb.nonce = nextNonce.fetch_add(1);
  if (!Send(hb.Encode())) return false;
  return WaitFor<wire::Heartbeat>(
             wire::kCmdHeartbeat, [&](const wire::Heartbeat& h) { return h.nonce == hb.nonce && h.uid == hb.uid; },
             limit)
      .has_value();
}

// Uses up the whole limit unless the connection closes. Frames queued before the call count too,
// so Discard older ones first.
bool KernelClient::NothingWithin(uint32_t cmd, Millis limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && Read(Left(deadline))) {
  }
  return Count(cmd) == 0;
}

// Quicker than NothingWithin: the heartbeat's echo marks a point in the stream, and frames sent
// ahead of it are in inbox_ by then. A missing echo also gives false.
bool KernelClient::NothingQueued(uint32_t cmd, Millis limit) { return Heartbeat(limit) && Count(cmd) == 0; }

int KernelClient::Discard(uint32_t cmd) {
  int n = 0;
  for (auto it = inbox_.begin(); it != inbox_.end();) {
    if (it->cmd == cmd) {
      it = inbox_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

int KernelClient::Count(uint32_t cmd) const {
  int n = 0;
  for (const auto& f : inbox_) n += f.cmd == cmd;
  return n;
}

// Frames that arrive while waiting are kept in inbox_. A client closed from this side gives true
// at once.
bool KernelClient::WaitClosed(Millis limit) {
  auto deadline = Clock::now() + limit;
  while (!closed_ && Clock::now() < deadline) Read(Left(deadline));
  return closed_;
}

}  // namespace e2e
