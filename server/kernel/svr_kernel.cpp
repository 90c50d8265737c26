/*
 * Runs the TCP side of the Kernel as chains of asynchronous steps. StartServer prepares the
 * command table, the peer allow list, the state cache and the sweep, then blocks while Accept
 * gives each client its own strand. On a connection, ReadHeader, ReadBody and Dispatch follow one
 * another, and Dispatch leads back to ReadHeader or on to EndConnection, so one read at most is
 * outstanding. Listener and sweep state is changed on their own strands, while the pointers to
 * them, the peer link and the allow list sit behind mutexes. A stop closes the acceptor on its
 * strand, which fulfils the promise StartServer waits for.
 */
#include "server/kernel/svr_kernel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <cerrno>
#include <future>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "platform/base/text.h"
#include "platform/io/io.h"
#include "platform/io/tcp.h"
#include "server/comm/comm.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/netaddr.h"
#include "server/comm/panic.h"
#include "server/config/config.h"
#include "server/kernel/kernel_login.h"
#include "server/kernel/kernel_relay.h"
#include "server/kernel/state_cache.h"
#include "server/kernel/user_list.h"

namespace kernel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// ---- command table ----

constexpr uint32_t kCmdBase = 20230600;
constexpr std::size_t kCmdSlots = 32;

// A null fn marks a slot without a handler.
struct CommandEntry {
  CommandHandler fn = nullptr;
  RunOn where = RunOn::Strand;
};
// Dispatch carries a pointer to a slot over to the worker pool; that works because the array has a
// fixed place and never reallocates.
std::array<CommandEntry, kCmdSlots> gCommands;

const CommandEntry* FindCommand(uint32_t cmd) {
  // The range check comes first, so the subtraction below cannot wrap: command 1 is refused here,
  // while 20230614 maps to slot 14.
  if (cmd < kCmdBase || cmd >= kCmdBase + kCmdSlots) return nullptr;
  const auto& e = gCommands[cmd - kCmdBase];
  return e.fn ? &e : nullptr;
}

KernelTimings gTimings;

// ---- Kernel-wide state ----

std::atomic<bool> gRunning{false};
// Not reset by a new start, so ids go on rising across module restarts.
std::atomic<uint32_t> gConnID{0};
std::atomic<uint16_t> gPort{0};

// The listener of the current start, with the strand its operations run on.
struct Listener {
  // The strand is declared before the acceptor and the retry timer because both are built from it.
  explicit Listener(Strand s) : strand(std::move(s)), acceptor(strand) {}
  Strand strand;
  tcp::acceptor acceptor;
  // Fulfilled by EndAccepting; StartServer blocks on its future.
  std::promise<void> done;
  bool ended = false;  // on the strand
  asio::steady_timer retry{strand};
};
std::mutex gListenerMu;
std::shared_ptr<Listener> gListener;

// The idle sweep of the current start.
struct Sweep {
  explicit Sweep(Strand s) : strand(std::move(s)), timer(strand) {}
  Strand strand;
  asio::steady_timer timer;
  bool stopped = false;  // on the strand
};
std::mutex gSweepMu;
std::shared_ptr<Sweep> gSweep;

std::shared_mutex gPeerMu;
// A strong reference: the connection object lives at least until the link is cleared or replaced.
ClientConnPtr gPeer;

// [network] kernel_peer_allow, read at each start.
std::mutex gAllowMu;
std::vector<comm::IPNet> gPeerAllow;

// An entry that does not parse is dropped with a warning and the others still count. If nothing
// usable remains the list is empty, and PeerAllowed then refuses everyone.
std::vector<comm::IPNet> ParseAllowList(std::string_view text) {
  std::vector<comm::IPNet> out;
  for (std::string_view piece : platform::base::Split(text, ",")) {
    std::string_view entry = comm::TrimSpace(piece);
    // A doubled or trailing comma leaves an empty piece, which is no cause for a warning.
    if (entry.empty()) continue;
    if (auto net = comm::ParseCIDR(entry)) {
      out.push_back(*net);
      continue;
    }
    // The entry as it was read: a lone address as its one-address range.
    std::string shown(entry);
    // Changes only the text of the warning: with a colon the entry is shown as IPv6, so
    // "localhost" appears as "localhost/32".
    if (shown.find('/') == std::string::npos) shown += shown.find(':') != std::string::npos ? "/128" : "/32";
    comm::LogWarn("kernel", "kernel_peer_allow: ignored entry " + shown);
  }
  return out;
}

bool PeerAllowed(std::string_view host) {
  auto addr = comm::ParseIP(host.substr(0, host.find('%')));  // a link-local peer's "%zone" names no other address
  // A host that is not a plain address is refused, never looked up.
  if (!addr) return false;
  std::lock_guard lock(gAllowMu);
  return std::any_of(gPeerAllow.begin(), gPeerAllow.end(), [&](const comm::IPNet& n) { return n.Contains(*addr); });
}

// ---- one connection ----

void ReadHeader(const ClientConnPtr& conn);

// The closing steps: the disconnect steps (they may call the presence hook, so
// on the worker pool), then Close. Runs once per connection, after its last
// handler has returned.
void EndConnection(const ClientConnPtr& conn) {
  // The job holds conn by value, which keeps the object alive until Close has run.
  platform::io::PostWork([conn] {
    // A fault in the disconnect steps is recorded and swallowed, so that Close below still runs.
    try {
      OnDisconnected(conn);
    } catch (...) {
      auto p = comm::CurrentPanic();
      comm::AddPanicRecord("Kernel", p.message, p.stack);
    }
    conn->Close();
  });
}

// Called from a catch block, while the exception is still current. It closes conn, and
// EndConnection later closes it again, so Close must tolerate repeated calls.
void RecordCrash(const ClientConnPtr& conn) {
  auto p = comm::CurrentPanic();
  comm::Logf("!!! 连接崩溃 !!!\nRemote: {}\nError: {}\nStack: {}", conn->RemoteAddr(), p.message, p.stack);
  comm::AddPanicRecord("Kernel", p.message, p.stack);
  conn->Close();
}

// Runs the handler; false when it failed with a fault.
bool RunHandler(const CommandEntry& e, const ClientConnPtr& conn, protocol::Packet& packet) {
  try {
    e.fn(conn, packet);
    return true;
  } catch (...) {
    RecordCrash(conn);
    return false;
  }
}

// Each path must end in exactly one ReadHeader or EndConnection. Two would break the
// one-packet-at-a-time order, and none would leave the connection hanging.
void Dispatch(const ClientConnPtr& conn, protocol::Frame frame, uint32_t cmd) {
  const CommandEntry* e = FindCommand(cmd);
  if (!e) {
    ReadHeader(conn);
    return;
  }
  if (e->where == RunOn::Strand) {
    auto packet = protocol::NewPacketFromBytes(std::move(frame));
    if (RunHandler(*e, conn, packet)) {
      ReadHeader(conn);
    } else {
      EndConnection(conn);
    }
    return;
  }
  // No read is outstanding while the job runs, so a slow handler holds back only its own client's
  // next packets.
  platform::io::PostWork([conn, frame = std::move(frame), e]() mutable {
    auto packet = protocol::NewPacketFromBytes(std::move(frame));
    bool ok = RunHandler(*e, conn, packet);
    // Back to the strand, because the next read uses the socket and header buffer that belong to
    // it.
    asio::post(conn->GetStrand(), [conn, ok] {
      if (ok) {
        ReadHeader(conn);
      } else {
        EndConnection(conn);
      }
    });
  });
}

// total counts the whole frame, header included: for 14 bytes, 10 are copied from the header
// buffer and 4 are read. ParsePacketHeader must have refused smaller totals, or the subtraction
// would wrap.
void ReadBody(const ClientConnPtr& conn, uint16_t total, uint32_t cmd) {
  auto buf = std::make_shared<std::vector<uint8_t>>(total);
  // The next header overwrites HeaderBuf, and the footer check and the packet need the frame in
  // one piece.
  std::copy(conn->HeaderBuf().begin(), conn->HeaderBuf().end(), buf->begin());
  asio::async_read(conn->Socket(), asio::buffer(buf->data() + protocol::kHeaderSize, total - protocol::kHeaderSize),
                   [conn, buf, cmd](const error_code& ec, std::size_t) {
                     if (ec) {
                       EndConnection(conn);
                       return;
                     }
                     if (!protocol::ValidateFooter(*buf)) {
                       comm::Logf("Footer watermark validation failed! From {}", conn->RemoteAddr());
                       EndConnection(conn);
                       return;
                     }
                     // A closing connection dispatches nothing more.
                     if (conn->IsClosed()) {
                       EndConnection(conn);
                       return;
                     }
                     Dispatch(conn, std::move(buf), cmd);
                   });
}

void ReadHeader(const ClientConnPtr& conn) {
  // The handler of the previous packet, the sweep or a disconnect-all may have closed the
  // connection meanwhile.
  if (conn->IsClosed()) {
    EndConnection(conn);
    return;
  }
  // Completes only with a full header, so a client that sends 3 of the 10 bytes stays under the
  // first-header deadline.
  asio::async_read(conn->Socket(), asio::buffer(conn->HeaderBuf()), [conn](const error_code& ec, std::size_t) {
    if (ec) {
      EndConnection(conn);
      return;
    }
    // The deadline applies to the first header only.
    conn->ReadTimer().cancel();
    auto hdr = protocol::ParsePacketHeader(conn->HeaderBuf());
    if (!hdr) {
      comm::Logf("Invalid protocol header from {}: {}", conn->RemoteAddr(), hdr.error());
      EndConnection(conn);
      return;
    }
    ReadBody(conn, hdr->total, hdr->cmd);
  });
}

void handleConnection(const ClientConnPtr& conn) {
  conn->ReadTimer().expires_after(gTimings.firstHeader);
  // An error code means the wait was cancelled. On expiry the closed socket makes the pending read
  // fail, and that read leads to EndConnection, so the closing steps still run once.
  conn->ReadTimer().async_wait([conn](const error_code& ec) {
    if (!ec) conn->CloseSocketNow();
  });
  ReadHeader(conn);
}

// Errors are ignored: a connection lacking one of these options is still served.
void SetSocketOptions(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  // Seconds without traffic before TCP sends its first keepalive probe.
  int idle = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

// These conditions persist until something is released, so an immediate retry would fail again;
// Accept pauses for them and retries other errors at once.
bool OutOfResources(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Both a failed accept and CloseListener can get here for one stop. Without the flag the second
// set_value would throw.
void EndAccepting(const std::shared_ptr<Listener>& l) {
  if (l->ended) return;
  l->ended = true;
  l->done.set_value();
}

void Accept(const std::shared_ptr<Listener>& l) {
  // Made before the accept, so the new socket is bound to the connection's own strand from the
  // start.
  auto strand = asio::make_strand(platform::io::Context().get_executor());
  l->acceptor.async_accept(strand, [l, strand](const error_code& ec, tcp::socket socket) mutable {
    if (ec) {
      if (!gRunning || ec == asio::error::operation_aborted || !l->acceptor.is_open()) {
        EndAccepting(l);
        return;
      }
      comm::Logf("Accept 错误: {}", ec.message());
      if (OutOfResources(ec)) {
        // A full descriptor table: pause instead of spinning on the error.
        l->retry.expires_after(gTimings.acceptRetry);
        l->retry.async_wait([l](const error_code& wec) {
          if (wec || !gRunning || !l->acceptor.is_open()) {
            EndAccepting(l);
            return;
          }
          Accept(l);
        });
        return;
      }
      Accept(l);
      return;
    }
    // Accepted and closed at once, so the client sees a close instead of waiting; no id is used
    // up.
    if (comm::IsMaintenanceMode()) {
      error_code ignored;
      socket.close(ignored);
    } else {
      // fetch_add returns the old value, so the first id is 1.
      uint32_t id = gConnID.fetch_add(1) + 1;
      SetSocketOptions(socket);
      auto conn = std::make_shared<ClientConn>(std::move(socket), strand, id);
      // This handler runs on the listener's strand; the connection's work has to start on its own.
      asio::post(strand, [conn] { handleConnection(conn); });
    }
    Accept(l);
  });
}

void StartSweep() {
  auto s = std::make_shared<Sweep>(asio::make_strand(platform::io::Context().get_executor()));
  std::shared_ptr<Sweep> old;
  {
    std::lock_guard lock(gSweepMu);
    old = std::exchange(gSweep, s);
  }
  // stopped has no lock, so it is set on the old sweep's strand.
  if (old) asio::post(old->strand, [old] { old->stopped = true; old->timer.cancel(); });
  // A local struct gives Arm a name by which it can arm itself again.
  struct Tick {
    static void Arm(const std::shared_ptr<Sweep>& s) {
      s->timer.expires_after(gTimings.sweepPeriod);
      s->timer.async_wait([s](const error_code& ec) {
        // Cancelling cannot recall a wait whose handler is already queued with a clear error code;
        // the flag catches that tick.
        if (ec || s->stopped) return;
        if (!gRunning) return;  // the ticker stops with the Kernel
        // The walk may close many connections: off the I/O threads.
        platform::io::PostWork([] { checkHeartbeatTimeout(std::chrono::steady_clock::now()); });
        Arm(s);
      });
    }
  };
  asio::post(s->strand, [s] { Tick::Arm(s); });
}

void StopSweep() {
  std::shared_ptr<Sweep> s;
  {
    std::lock_guard lock(gSweepMu);
    s = gSweep;
  }
  if (s) asio::post(s->strand, [s] { s->stopped = true; s->timer.cancel(); });
}

void CloseListener() {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(gListenerMu);
    l = gListener;
  }
  // Empty before the first start and after StartServer has returned, so a repeated stop does
  // nothing.
  if (!l) return;
  asio::post(l->strand, [l] {
    error_code ec;
    l->retry.cancel();
    l->acceptor.close(ec);
    // No accept may be pending (the retry wait): end here.
    EndAccepting(l);
  });
}

}  // namespace

void RegisterCommand(uint32_t cmd, CommandHandler fn, RunOn where) {
  // A command outside the 32 slots is dropped silently. Inside them a later call replaces the
  // earlier handler, and a null fn removes it.
  if (cmd < kCmdBase || cmd >= kCmdBase + kCmdSlots) return;
  gCommands[cmd - kCmdBase] = {fn, where};
}

void InitCommandTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCommand(ptl::kCmdTesst, handleTest, RunOn::Pool);  // the peer role may call the presence hook
    RegisterCommand(ptl::kCmdLoginFast, handleLoginFast, RunOn::Pool);
    RegisterCommand(ptl::kCmdOffline, handleLoginOffline, RunOn::Strand);
    RegisterCommand(ptl::kCmdHeartbeat, handleHeartbeat, RunOn::Strand);
    RegisterRelayCommands();
  });
}

const KernelTimings& Timings() { return gTimings; }
void SetTimingsForTest(const KernelTimings& t) { gTimings = t; }

void StartServer(const std::string& addr) {
  InitCommandTable();
  {
    // Parsed before the lock is taken, so PeerAllowed never waits for the parsing.
    auto allow = ParseAllowList(config::GetStringDefault("network", "kernel_peer_allow", "127.0.0.0/8,::1/128"));
    std::lock_guard lock(gAllowMu);
    gPeerAllow = std::move(allow);
  }
  InitUserStateCache();
  StartSweep();

  auto l = std::make_shared<Listener>(asio::make_strand(platform::io::Context().get_executor()));
  if (auto err = platform::io::Listen(l->acceptor, addr)) comm::LogFatalf("无法启动 TCP 监听: {}", err);
  error_code ec;
  // Asked from the socket, because addr may carry port 0 and leave the choice to the system.
  gPort = l->acceptor.local_endpoint(ec).port();
  auto done = l->done.get_future();
  {
    std::lock_guard lock(gListenerMu);
    gListener = l;
  }
  // Set before the first accept is posted: with the flag clear, a failed accept would end the
  // listener.
  gRunning = true;
  asio::post(l->strand, [l] { Accept(l); });
  // Blocks the caller until EndAccepting has run on the strand, so it must not hold an I/O thread
  // the strand needs.
  done.wait();
  gPort = 0;
  std::lock_guard lock(gListenerMu);
  // A newer start may already have stored its own listener, which must stay.
  if (gListener == l) gListener.reset();
}

void StopServer() {
  // Leaves existing connections open; the sweep ends by itself at its next tick.
  gRunning = false;
  CloseListener();
}

void KernelStop() {
  DisconnectAllClients();
  gRunning = false;
  CloseListener();
  // The timers of this start end with it; a new start makes its own.
  StopSweep();
  StopUserStateCache();
}

void DisconnectAllClients() {
  auto all = UserList().GetAllClients(0);
  for (auto& c : all) c->Close();
  // Counts listed connections only; one that has not logged in is neither closed nor counted.
  comm::Logf("[Kernel] Maintenance: disconnected {} clients", all.size());
}

bool IsRunning() { return gRunning; }
uint16_t ListenPort() { return gPort; }
uint32_t LastConnID() { return gConnID; }

void checkHeartbeatTimeout(std::chrono::steady_clock::time_point now) {
  for (auto& c : UserList().GetAllClients(0)) {
    if (!c->IsActive(gTimings.idleLimit, now)) c->Close();
  }
}

ClientConnPtr GetPeerLink() {
  // The returned copy keeps the connection alive even if the link is cleared once the lock is
  // gone.
  std::shared_lock lock(gPeerMu);
  return gPeer;
}

bool IsPeerLink(const ClientConn& conn) {
  std::shared_lock lock(gPeerMu);
  return gPeer.get() == &conn;
}

bool SetPeerLink(const ClientConnPtr& conn) {
  if (!PeerAllowed(conn->RemoteHost())) {
    comm::LogWarn("kernel", fmt::format("peer link refused: connID={} remote={}", conn->ID(), conn->RemoteAddr()));
    return false;
  }
  // A new peer replaces the previous one, whose connection is not closed here.
  std::unique_lock lock(gPeerMu);
  gPeer = conn;
  return true;
}

bool ClearPeerLink(const ClientConn& conn) {
  std::unique_lock lock(gPeerMu);
  // Compared and reset under one lock, so the late disconnect of a former peer cannot clear its
  // successor.
  if (gPeer.get() != &conn) return false;
  gPeer.reset();
  return true;
}

}  // namespace kernel
