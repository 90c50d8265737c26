// The wait of a registered session for its partner, the hand-over of a
// waiting connection to the partner that arrives later, and the byte relay
// between two partners.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/repeater/node.h"

namespace repeater {

// Sent every Timing::keepAliveEvery to a desktop that waits for a viewer.
inline constexpr std::string_view kKeepAliveText = "REP 000.000\n";

inline constexpr std::size_t kRelayBufferSize = 32768;
using RelayBuffer = std::array<uint8_t, kRelayBufferSize>;

// The process-wide pool of relay buffers: a relay takes two and gives them
// back when it ends, so relays allocate nothing once the pool is warm.
std::unique_ptr<RelayBuffer> TakeRelayBuffer();
void ReturnRelayBuffer(std::unique_ptr<RelayBuffer> buf);

// Starts the wait of a session just registered without a partner. Must run
// on s->strand, in the same handler that registered it, so that a partner's
// hand-over request always finds the wait in place. Until a partner comes,
// bytes from the connection are kept as pre-pair data; the wait ends with the
// connection, after Timing::waitLimit, or when the session is closed, and
// then unregisters and releases the session.
void WaitForPair(const std::shared_ptr<Session>& s, std::shared_ptr<SessionManager> manager, const Timing& timing);

// `later` has just been linked with the waiting session `waiting`: asks the
// wait to stop reading and hand the connection over, then relays on later's
// strand. When the wait has already ended, `later` is unregistered and
// released instead.
void PairWith(std::shared_ptr<Session> waiting, std::shared_ptr<Session> later,
              std::shared_ptr<SessionManager> manager);

// Copies bytes both ways between s and its Peer on s's strand: first each
// side's pre-pair data to the other, then both directions through two pooled
// buffers, each direction reading again only after its last chunk has been
// written, so a slow side slows its peer. The first direction to end
// forwards the end to the other side and closes both sessions (unregistering
// them when manager is set; direct mode passes null).
void Relay(std::shared_ptr<Session> s, std::shared_ptr<SessionManager> manager);

}  // namespace repeater
