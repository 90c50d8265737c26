#include "server/repeater/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace repeater {

using boost::system::error_code;

namespace {

std::mutex gPoolMu;
std::vector<std::unique_ptr<RelayBuffer>> gPool;

}  // namespace

std::unique_ptr<RelayBuffer> TakeRelayBuffer() {
  {
    std::lock_guard lock(gPoolMu);
    if (!gPool.empty()) {
      auto buf = std::move(gPool.back());
      gPool.pop_back();
      return buf;
    }
  }
  return std::make_unique<RelayBuffer>();
}

void ReturnRelayBuffer(std::unique_ptr<RelayBuffer> buf) {
  if (!buf) return;
  std::lock_guard lock(gPoolMu);
  gPool.push_back(std::move(buf));
}

// ---- the wait ----

class Waiter : public std::enable_shared_from_this<Waiter> {
  // Binds a step to this object's lifetime and strand.
  template <class F>
  auto Bind(F f) {
    return OnStrand(s_->strand, shared_from_this(), f);
  }

 public:
  Waiter(std::shared_ptr<Session> s, std::shared_ptr<SessionManager> manager, const Timing& timing)
      : s_(std::move(s)),
        manager_(std::move(manager)),
        timing_(timing),
        limit_(s_->strand),
        tick_(s_->strand),
        writeDeadline_(s_->strand) {}

  void Start() {
    s_->waiter = shared_from_this();
    limit_.expires_after(timing_.waitLimit);
    limit_.async_wait(Bind([](Waiter& w, const error_code& ec) {
      if (!ec && w.state_ == State::Waiting) w.Finish();
    }));
    if (s_->IsServer) ArmTick();
    Read();
  }

  // A partner has taken this session: stop reading and timing, let a
  // keep-alive write in flight finish, keep what the last read brought, then
  // give the connection to the partner through `reply(true)`. reply(false)
  // when the wait has already ended.
  void Paired(std::function<void(bool)> reply) {
    if (state_ != State::Waiting) {
      reply(false);
      return;
    }
    state_ = State::HandingOver;
    reply_ = std::move(reply);
    limit_.cancel();
    tick_.cancel();
    if (reading_) readCancel_.emit(asio::cancellation_type::terminal);
    MaybeHandOver();
  }

 private:
  enum class State { Waiting, HandingOver, Ended };

  void Read() {
    reading_ = true;
    s_->Conn.async_read_some(
        asio::buffer(readBuf_),
        asio::bind_cancellation_slot(readCancel_.slot(),
                                     Bind([](Waiter& w, const error_code& ec, std::size_t n) { w.OnRead(ec, n); })));
  }

  void OnRead(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (n > 0) s_->AddPrePair(std::span<const uint8_t>(readBuf_.data(), n));
    if (state_ == State::HandingOver) {
      MaybeHandOver();
      return;
    }
    if (state_ != State::Waiting) return;
    if (ec) {
      Finish();
      return;
    }
    Read();
  }

  void ArmTick() {
    tick_.expires_after(timing_.keepAliveEvery);
    tick_.async_wait(Bind([](Waiter& w, const error_code& ec) {
      if (!ec && w.state_ == State::Waiting) w.SendKeepAlive();
    }));
  }

  // A failed or late keep-alive is ignored: a broken connection ends the
  // wait through its read.
  void SendKeepAlive() {
    writing_ = true;
    uint64_t gen = ++writeGen_;
    writeDeadline_.expires_after(timing_.keepAliveWrite);
    writeDeadline_.async_wait(Bind([gen](Waiter& w, const error_code& ec) {
      if (!ec && w.writing_ && w.writeGen_ == gen) w.writeCancel_.emit(asio::cancellation_type::terminal);
    }));
    asio::async_write(
        s_->Conn, asio::buffer(kKeepAliveText),
        asio::bind_cancellation_slot(writeCancel_.slot(), Bind([](Waiter& w, const error_code&, std::size_t) {
                                       w.writing_ = false;
                                       w.writeDeadline_.cancel();
                                       if (w.state_ == State::HandingOver) {
                                         w.MaybeHandOver();
                                       } else if (w.state_ == State::Waiting) {
                                         w.ArmTick();
                                       }
                                     })));
  }

  void MaybeHandOver() {
    if (reading_ || writing_) return;
    state_ = State::Ended;
    s_->waiter.reset();
    auto reply = std::move(reply_);
    reply(true);
  }

  // The wait ended without a partner.
  void Finish() {
    state_ = State::Ended;
    limit_.cancel();
    tick_.cancel();
    writeDeadline_.cancel();
    s_->waiter.reset();
    manager_->Unregister(s_.get());
    s_->Release();
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<SessionManager> manager_;
  const Timing timing_;
  asio::steady_timer limit_;
  asio::steady_timer tick_;
  asio::steady_timer writeDeadline_;
  asio::cancellation_signal readCancel_;
  asio::cancellation_signal writeCancel_;
  std::array<uint8_t, kPrePairSize> readBuf_{};
  State state_ = State::Waiting;
  bool reading_ = false;
  bool writing_ = false;
  uint64_t writeGen_ = 0;
  std::function<void(bool)> reply_;
};

void WaitForPair(const std::shared_ptr<Session>& s, std::shared_ptr<SessionManager> manager, const Timing& timing) {
  std::make_shared<Waiter>(s, std::move(manager), timing)->Start();
}

void PairWith(std::shared_ptr<Session> waiting, std::shared_ptr<Session> later,
              std::shared_ptr<SessionManager> manager) {
  asio::post(waiting->strand, [waiting, later = std::move(later), manager = std::move(manager)]() mutable {
    // The reply holds the waiting session: once its wait has handed over,
    // nothing else keeps it alive until the relay takes it.
    auto reply = [waiting, later, manager](bool ready) {
      asio::post(later->strand, [waiting, later, manager, ready] {
        if (ready) {
          Relay(later, manager);
          return;
        }
        // The waiting side left before it could hand over: nobody will
        // ever relay for this session.
        manager->Unregister(later.get());
        later->Release();
      });
    };
    if (auto w = waiting->waiter.lock()) {
      w->Paired(std::move(reply));
    } else {
      reply(false);
    }
  });
}

// ---- the relay ----

namespace {

constexpr int kChunksPerTurn = 16;

// Pipes of 256 KiB move a stream at about twice the speed of the default
// 64 KiB, but their pages count against the user's pipe allowance (64 MiB by
// default; beyond it the kernel hands out tiny pipes to everything the user
// runs). So only this many pipes are enlarged at once (16 MiB); relays
// beyond them keep the default size.
constexpr int kLargePipeSize = 256 * 1024;
constexpr int kMaxLargePipes = 64;
std::atomic<int> gLargePipes{0};

class Relayer : public std::enable_shared_from_this<Relayer> {
  // Binds a step to this object's lifetime and strand.
  template <class F>
  auto Bind(F f) {
    return OnStrand(strand_, shared_from_this(), f);
  }

 public:
  Relayer(std::shared_ptr<Session> a, std::shared_ptr<Session> b, std::shared_ptr<SessionManager> manager)
      : a_(std::move(a)), b_(std::move(b)), manager_(std::move(manager)), strand_(a_->strand) {}
  ~Relayer() { ClosePipes(); }

  void Start() {
    // The partner's pre-pair data to the session, then the session's to the partner.
    WritePrePair(*b_, *a_, [](Relayer& r) { r.WritePrePair(*r.a_, *r.b_, [](Relayer& r2) { r2.StartCopying(); }); });
  }

 private:
  struct Direction {
    Session* src = nullptr;
    Session* dst = nullptr;
    std::unique_ptr<RelayBuffer> buf;
    int pipeR = -1;
    int pipeW = -1;
    std::size_t inPipe = 0;  // bytes read into the pipe, not yet written on
    std::size_t pipeSize = 0;
    bool largePipe = false;
  };

  template <class Next>
  void WritePrePair(Session& from, Session& to, Next next) {
    if (from.BufferLen == 0) {
      next(*this);
      return;
    }
    asio::async_write(to.Conn, asio::buffer(from.Buffer.data(), from.BufferLen),
                      Bind([next](Relayer& r, const error_code& ec, std::size_t) {
                        if (ec) {
                          r.Teardown();
                          r.End();
                          return;
                        }
                        next(r);
                      }));
  }

  void StartCopying() {
    dirs_[0] = {a_.get(), b_.get(), nullptr};
    dirs_[1] = {b_.get(), a_.get(), nullptr};
    running_ = 2;
    // Reads and writes are first tried at once; only a socket that is not
    // ready costs a trip through the event loop.
    error_code ignored;
    a_->Conn.non_blocking(true, ignored);
    b_->Conn.non_blocking(true, ignored);
    if (OpenPipes()) {
      Splice(0);
      Splice(1);
      return;
    }
    for (auto& d : dirs_) d.buf = TakeRelayBuffer();
    Copy(0);
    Copy(1);
  }

  // Each direction moves its bytes through a kernel pipe of fixed size
  // (splice), so they are never copied through this process; without the
  // descriptors for that the pooled buffers do the work instead.
  bool OpenPipes() {
    for (auto& d : dirs_) {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ClosePipes();
        return false;
      }
      d.pipeR = fds[0];
      d.pipeW = fds[1];
      if (gLargePipes.fetch_add(1) < kMaxLargePipes && ::fcntl(d.pipeW, F_SETPIPE_SZ, kLargePipeSize) >= 0) {
        d.largePipe = true;
      } else {
        gLargePipes.fetch_sub(1);
      }
      int size = ::fcntl(d.pipeW, F_GETPIPE_SZ);
      d.pipeSize = size > 0 ? static_cast<std::size_t>(size) : 65536;
    }
    return true;
  }

  void ClosePipes() {
    for (auto& d : dirs_) {
      if (d.pipeR >= 0) ::close(d.pipeR);
      if (d.pipeW >= 0) ::close(d.pipeW);
      d.pipeR = d.pipeW = -1;
      if (d.largePipe) gLargePipes.fetch_sub(1);
      d.largePipe = false;
    }
  }

  // Like Copy, through the direction's pipe: the pipe is emptied into the
  // destination before the source is read again, so at most one pipe's worth
  // is ever on its way and a slow side slows its peer.
  void Splice(int i) {
    Direction& d = dirs_[i];
    for (int turn = 0; turn < kChunksPerTurn; ++turn) {
      if (d.inPipe == 0) {
        ssize_t n = SpliceStep(i, *d.src, d.pipeW, d.pipeSize, tcp::socket::wait_read);
        if (n < 0) return;
        d.inPipe = static_cast<std::size_t>(n);
      }
      ssize_t w = SpliceStep(i, *d.dst, d.pipeR, d.inPipe, tcp::socket::wait_write);
      if (w < 0) return;
      d.inPipe -= static_cast<std::size_t>(w);
    }
    asio::post(strand_, [self = shared_from_this(), i] { self->Splice(i); });
  }

  // Moves up to n bytes between the session's socket and a pipe end (into
  // the pipe when `what` is wait_read). -1 when the direction stops here:
  // the socket is not ready (a wait resumes it) or the stream has ended.
  ssize_t SpliceStep(int i, Session& s, int pipeEnd, std::size_t n, tcp::socket::wait_type what) {
    int sock = s.Conn.native_handle();
    bool in = what == tcp::socket::wait_read;
    ssize_t r;
    do {
      r = ::splice(in ? sock : pipeEnd, nullptr, in ? pipeEnd : sock, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EAGAIN) {
      SpliceWhenReady(i, s, what);
      return -1;
    }
    if (r <= 0) {
      EndDirection(i);
      return -1;
    }
    return r;
  }

  void SpliceWhenReady(int i, Session& s, tcp::socket::wait_type what) {
    s.Conn.async_wait(what, Bind([i](Relayer& r, const error_code& ec) {
                        if (ec) {
                          r.EndDirection(i);
                          return;
                        }
                        r.Splice(i);
                      }));
  }

  // Moves chunks from src to dst while both are ready, a bounded number per
  // turn so that the other direction and other connections get their share.
  void Copy(int i) {
    Direction& d = dirs_[i];
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
      error_code ec;
      std::size_t n = d.src->Conn.read_some(asio::buffer(*d.buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        d.src->Conn.async_read_some(asio::buffer(*d.buf), Bind([i](Relayer& r, const error_code& rec, std::size_t got) {
                                      if (rec) {
                                        r.EndDirection(i);
                                        return;
                                      }
                                      r.Forward(i, got);
                                    }));
        return;
      }
      if (ec) {
        EndDirection(i);
        return;
      }
      if (!WriteNow(i, n)) return;
    }
    asio::post(strand_, [self = shared_from_this(), i] { self->Copy(i); });
  }

  // n bytes read into the direction's buffer: written before the next read.
  void Forward(int i, std::size_t n) {
    if (WriteNow(i, n)) Copy(i);
  }

  // Writes what the destination takes at once; true when that was all of
  // it. Otherwise the rest is left to an asynchronous write (or the
  // direction ends) and the caller stops.
  bool WriteNow(int i, std::size_t n) {
    Direction& d = dirs_[i];
    error_code ec;
    std::size_t w = d.dst->Conn.write_some(asio::buffer(d.buf->data(), n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      w = 0;
    } else if (ec) {
      EndDirection(i);
      return false;
    }
    if (w < n) {
      FinishWrite(i, w, n);
      return false;
    }
    return true;
  }

  // The destination took bytes [0, from) of n: the rest waits for it.
  void FinishWrite(int i, std::size_t from, std::size_t n) {
    Direction& d = dirs_[i];
    asio::async_write(d.dst->Conn, asio::buffer(d.buf->data() + from, n - from),
                      Bind([i](Relayer& r, const error_code& ec, std::size_t) {
                        if (ec) {
                          r.EndDirection(i);
                          return;
                        }
                        r.Copy(i);
                      }));
  }

  // The source has ended (or the destination failed): the end travels on to
  // the destination, and both sessions close.
  void EndDirection(int i) {
    error_code ignored;
    dirs_[i].dst->Conn.shutdown(tcp::socket::shutdown_send, ignored);
    Teardown();
    if (--running_ == 0) End();
  }

  void Teardown() {
    if (tornDown_) return;
    tornDown_ = true;
    a_->Close();
    b_->Close();
    if (manager_) {
      manager_->Unregister(a_.get());
      manager_->Unregister(b_.get());
    }
  }

  void End() {
    ClosePipes();
    for (auto& d : dirs_) ReturnRelayBuffer(std::move(d.buf));
    a_->Release();
    b_->Release();
  }

  std::shared_ptr<Session> a_;
  std::shared_ptr<Session> b_;
  std::shared_ptr<SessionManager> manager_;
  Strand strand_;
  std::array<Direction, 2> dirs_;
  int running_ = 0;
  bool tornDown_ = false;
};

}  // namespace

void Relay(std::shared_ptr<Session> s, std::shared_ptr<SessionManager> manager) {
  auto partner = s->Peer.lock();
  if (!partner) {
    if (manager) manager->Unregister(s.get());
    s->Release();
    return;
  }
  std::make_shared<Relayer>(std::move(s), std::move(partner), std::move(manager))->Start();
}

}  // namespace repeater
