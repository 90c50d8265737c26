// Sessions of the repeater and the registry in which they wait for a partner
// under their numeric ID.
//
// A session belongs to one connection. Its socket is driven by one strand at
// a time: the connection's own strand while it waits, the later partner's
// strand once the pair relays. Close() may be called from any thread: it
// shuts the socket down, which ends whatever operation is pending on it, and
// the strand that drives the socket releases the descriptor afterwards.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

namespace repeater {

class Waiter;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// A completion handler that runs f(*self, results...) on the strand and
// keeps self alive until then.
template <class Self, class F>
auto OnStrand(const Strand& strand, std::shared_ptr<Self> self, F f) {
  // The return type keeps the lambda SFINAE-friendly for Asio's overloads.
  return asio::bind_executor(
      strand,
      [self = std::move(self), f](auto&&... args) -> decltype(std::declval<const F&>()(
                                                      std::declval<Self&>(), std::forward<decltype(args)>(args)...)) {
        return f(*self, std::forward<decltype(args)>(args)...);
      });
}

inline constexpr int kSessionLimit = 500;
inline constexpr std::size_t kIDBlockSize = 250;
inline constexpr std::size_t kPrePairSize = 1024;
inline constexpr int64_t kDefaultPort = 6898;

// Every wait of the repeater; tests shorten them.
struct Timing {
  std::chrono::milliseconds detectPause{100};       // before the first read of a new connection
  std::chrono::milliseconds detectWindow{500};      // for that first read; no byte in it = viewer
  std::chrono::milliseconds greetingWrite{5000};    // the version text to a viewer
  std::chrono::milliseconds blockRead{30000};       // the rest of the 250-byte ID block
  std::chrono::milliseconds keepAliveEvery{60000};  // to a waiting desktop
  std::chrono::milliseconds keepAliveWrite{2000};
  std::chrono::milliseconds waitLimit{std::chrono::hours(10)};  // for a partner
  std::chrono::milliseconds dialTimeout{10000};                 // direct mode: resolve and connect
};

class Session {
 public:
  // id 0 and isServer false for the bare sessions of direct mode.
  Session(int64_t id, tcp::socket conn, Strand strand, bool isServer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const int64_t ID;
  const bool IsServer;
  tcp::socket Conn;
  const Strand strand;  // drives Conn until a relay adopts it

  // Bytes received before the partner arrived, handed to it first.
  std::array<uint8_t, kPrePairSize> Buffer{};
  std::size_t BufferLen = 0;
  // Appends a chunk only when it fits whole; a chunk that does not fit is
  // dropped, and a later, smaller one may still fit.
  void AddPrePair(std::span<const uint8_t> chunk);

  // The partner once linked (set under the registry's lock).
  std::weak_ptr<Session> Peer;
  // The wait for a partner while there is one (read and written on strand).
  std::weak_ptr<Waiter> waiter;

  // Any thread, once: shuts the connection down both ways so that every
  // pending operation on it ends.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  // The driving strand only: closes the descriptor (implies Close).
  void Release();

 private:
  std::mutex fdMu_;  // keeps Close from touching a descriptor that Release has closed
  const int fd_;
  bool released_ = false;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<Session> NewSession(int64_t id, tcp::socket conn, Strand strand, bool isServer);

// The registry of one start of the repeater. Waiting sessions are kept per
// side under their ID; a pair that has been linked leaves the waiting maps
// but stays counted until its relay ends.
class SessionManager {
 public:
  explicit SessionManager(int limit = kSessionLimit) : limit_(limit) {}

  // True while fewer sessions than the limit are registered. Takes no lock,
  // so connections accepted at the same moment may all pass.
  bool CanAccept() const { return activeCount_.load() < limit_; }

  // Registers the session and returns the waiting partner of the other side
  // that it has been linked with, or null when it must wait. A session
  // already waiting under the same ID on the same side is replaced and
  // closed. After Clean the newcomer is closed at once and null returned.
  std::shared_ptr<Session> RegisterServer(const std::shared_ptr<Session>& s);
  std::shared_ptr<Session> RegisterClient(const std::shared_ptr<Session>& s);

  // Removes the session (by identity) when it is still registered.
  void Unregister(const Session* s);

  // Closes every registered session, waiting or paired, and empties the
  // registry for good.
  void Clean();

  int32_t ActiveCount() const { return activeCount_.load(); }
  // True while a session waits under id on that side.
  bool IsWaiting(int64_t id, bool serverSide) const;

 private:
  using WaitMap = std::map<int64_t, std::shared_ptr<Session>>;
  std::shared_ptr<Session> Register(const std::shared_ptr<Session>& s, WaitMap& own, WaitMap& other);

  const int limit_;
  mutable std::mutex mu_;
  WaitMap servers_;
  WaitMap clients_;
  std::unordered_map<const Session*, std::weak_ptr<Session>> registered_;
  bool cleaned_ = false;
  std::atomic<int32_t> activeCount_{0};
};

std::shared_ptr<SessionManager> NewSessionManager();

}  // namespace repeater
