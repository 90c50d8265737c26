// The client command relays: user, department, friend-request and
// status-report notices (and, in kernel_sync_group.cpp, group notices) are
// forwarded as they arrived to the connections they concern, with the send
// helpers every relay and push shares. A new chat message over TCP is refused:
// messages enter only through the Login service.
#pragma once

#include <cstdint>

#include "server/kernel/client_conn.h"
#include "server/kernel/group_list.h"
#include "server/kernel/ptl/ptl_imp_sync_group.h"
#include "server/protocol/ptl_protocol.h"

namespace kernel {

// Puts the relay handlers into the command table (20230605-08, 11, 12, 15, 16).
void RegisterRelayCommands();

// ---- send helpers (one shared frame, never blocking; a null frame sends nothing) ----

// False when the user has no connection; else sends to each of them except
// skipConnID (0 skips none).
bool sendToClient(uint32_t uid, const protocol::Frame& frame, uint32_t skipConnID);
// A's connections except skipConnID, then all of B's.
void sendToClientPair(uint32_t a, uint32_t b, const protocol::Frame& frame, uint32_t skipConnID);
// Every logged-in connection except skipConnID; the number sent.
std::size_t broadcastToAll(const protocol::Frame& frame, uint32_t skipConnID);
// Every connection of every uid in the set; skipConnID is skipped only among
// skipUID's connections. Muted members are not left out.
void broadcastToUsersWithSkip(const protocol::Frame& frame, const UIDSet& uids, uint32_t skipUID, uint32_t skipConnID);
// Every connection of every unmuted cached member of the group except the
// sender's sending connection; an uncached group goes to the member loader.
void broadcastToGroupOnlineUsers(uint32_t gid, uint32_t senderUID, uint32_t senderConnID, const protocol::Frame& frame);
// A group notice with the head of `body` and the given kind, no tail.
protocol::Frame buildSyncGroupNotify(const ptl::PtlSyncGroup& body, uint8_t kind);

// ---- handlers ----

void handleData(const ClientConnPtr& conn, protocol::Packet& packet);
void handleSyncUser(const ClientConnPtr& conn, protocol::Packet& packet);
void handleSyncDept(const ClientConnPtr& conn, protocol::Packet& packet);
void handleMarketRequest(const ClientConnPtr& conn, protocol::Packet& packet);
void handleMarketResponse(const ClientConnPtr& conn, protocol::Packet& packet);
void handleMessageStatusReport(const ClientConnPtr& conn, protocol::Packet& packet);
void handleSyncGroup(const ClientConnPtr& conn, protocol::Packet& packet);
void handleSyncGroupOwner(const ClientConnPtr& conn, protocol::Packet& packet);

// Waits until every queued status-report job has run (tests).
void DrainStatusJobsForTest();

}  // namespace kernel
