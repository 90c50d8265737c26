// Connection login, presence and disconnect: the commands that bind a
// connection to a user (20230603), end it (20230604), answer the test
// (20230602) and keep it alive (20230613), the replacement of a user's older
// connections, the offline notice and the disconnect steps.
#pragma once

#include <cstdint>

#include "server/kernel/client_conn.h"
#include "server/protocol/ptl_protocol.h"

namespace kernel {

// Broadcast when a user's last connection closes.
inline constexpr uint8_t kStateOffline = 7;

void handleLoginFast(const ClientConnPtr& conn, protocol::Packet& packet);
void handleLoginOffline(const ClientConnPtr& conn, protocol::Packet& packet);
void handleTest(const ClientConnPtr& conn, protocol::Packet& packet);
void handleHeartbeat(const ClientConnPtr& conn, protocol::Packet& packet);

// Ends every other connection of uid (not keepConnID): out of the lists
// first, then the offline notice with reason 2 and a graceful close.
void offlineExistingConnections(uint32_t uid, uint32_t keepConnID);
// Queues the offline notice (Code 200, 0, reason) on conn.
void terminateOnlineUser(const ClientConnPtr& conn, uint8_t reason);
void recordUserPresence(uint32_t uid);
void broadcastUserState(uint32_t uid, uint8_t state, uint32_t connID);
// The disconnect steps; run once by every ending connection.
void OnDisconnected(const ClientConnPtr& conn);

// Session numbers of user notices 7 and 8: 1001, 1002, ...
uint32_t getNextSessionID();

}  // namespace kernel
