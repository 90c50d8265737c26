// The Kernel's TCP connection service: listener, per-connection read chain,
// command table, idle sweep, peer link, disconnect-all, start and stop.
//
// A connection's packets are handled one at a time in arrival order: the next
// read is issued only when the handler of the previous packet has returned.
// Handlers that may block (hooks into the database) run on the worker pool
// while the connection's reading waits; the rest run on its strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "server/kernel/client_conn.h"
#include "server/kernel/ptl/ptl_imp_cmd.h"
#include "server/protocol/ptl_protocol.h"

namespace kernel {

// ---- command table ----

using CommandHandler = void (*)(const ClientConnPtr& conn, protocol::Packet& packet);
enum class RunOn { Strand, Pool };
// Sets the handler of a command (before the Kernel starts). Commands without
// a handler are ignored and the connection stays open.
void RegisterCommand(uint32_t cmd, CommandHandler fn, RunOn where);
// Registers every handler of the Kernel (called by StartServer; idempotent).
void InitCommandTable();

// ---- timings (the defaults are the service's; tests shorten them) ----

struct KernelTimings {
  std::chrono::milliseconds firstHeader{30000};  // from accept to the first complete header
  std::chrono::milliseconds writeTimeout{10000};  // one frame
  std::chrono::milliseconds sweepPeriod{60000};
  std::chrono::milliseconds idleLimit{70000};  // since the last heartbeat
  std::chrono::milliseconds graceful{3000};    // offline notice, then close
  std::chrono::milliseconds statePeriod{4000};  // state batches
  std::chrono::milliseconds acceptRetry{100};   // after running out of descriptors
};
const KernelTimings& Timings();
void SetTimingsForTest(const KernelTimings& t);

// ---- start and stop ----

// Starts the Kernel on `addr` (":port" = every interface, IPv4 and IPv6;
// "host:port" = that address) and returns only once it is stopped. A listen
// failure logs "无法启动 TCP 监听: ..." and ends the process.
void StartServer(const std::string& addr);
// Process stop: clears the running flag and closes the listener.
void StopServer();
// Module stop: DisconnectAllClients, clear the running flag, close the listener.
void KernelStop();
// Closes every connection of the online-user list (the maintenance callback).
void DisconnectAllClients();
bool IsRunning();
// The port the listener is bound to (0 when not listening).
uint16_t ListenPort();

// One idle sweep as of `now`: closes every logged-in connection whose last
// heartbeat is idleLimit or more before it.
void checkHeartbeatTimeout(std::chrono::steady_clock::time_point now);

// ---- peer link ----

ClientConnPtr GetPeerLink();
bool IsPeerLink(const ClientConn& conn);
// Makes conn the peer link when its address is in [network] kernel_peer_allow;
// false (with a warning) otherwise.
bool SetPeerLink(const ClientConnPtr& conn);
// Clears the peer link when it is conn; true when it was.
bool ClearPeerLink(const ClientConn& conn);

// ---- numbers ----

// Accepted connections so far (the last id handed out).
uint32_t LastConnID();

}  // namespace kernel
