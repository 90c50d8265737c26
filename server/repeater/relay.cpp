#include "server/repeater/relay.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

class Relayer : public std::enable_shared_from_this<Relayer> {
  // Binds a step to this object's lifetime and strand.
  template <class F>
  auto Bind(F f) {
    return OnStrand(strand_, shared_from_this(), f);
  }

 public:
  Relayer(std::shared_ptr<Session> a, std::shared_ptr<Session> b, std::shared_ptr<SessionManager> manager)
      : a_(std::move(a)), b_(std::move(b)), manager_(std::move(manager)), strand_(a_->strand) {}

  void Start() {
    // The partner's pre-pair data to the session, then the session's to the partner.
    WritePrePair(*b_, *a_, [](Relayer& r) { r.WritePrePair(*r.a_, *r.b_, [](Relayer& r2) { r2.StartCopying(); }); });
  }

 private:
  struct Direction {
    Session* src = nullptr;
    Session* dst = nullptr;
    std::unique_ptr<RelayBuffer> buf;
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
    dirs_[0] = {a_.get(), b_.get(), TakeRelayBuffer()};
    dirs_[1] = {b_.get(), a_.get(), TakeRelayBuffer()};
    running_ = 2;
    // Reads and writes are first tried at once; only a socket that is not
    // ready costs a trip through the event loop.
    error_code ignored;
    a_->Conn.non_blocking(true, ignored);
    b_->Conn.non_blocking(true, ignored);
    Copy(0);
    Copy(1);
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
