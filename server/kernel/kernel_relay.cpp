/*
 * Relays what clients send to one another and provides the send helpers that the server's own
 * pushes share. A handler unpacks the head of a packet, picks the receivers from it and normally
 * passes the received bytes on as they came; only the session kinds patch a copy. Database work is
 * reached through hooks, which may be unset, and the relay goes on without them.
 * RegisterRelayCommands ties each command to its handler and to where it runs.
 */
#include "server/kernel/kernel_relay.h"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "server/comm/background_pool.h"
#include "server/comm/comm_log.h"
#include "server/kernel/kernel_hooks.h"
#include "server/kernel/kernel_login.h"
#include "server/kernel/ptl/ptl.h"
#include "server/kernel/state_cache.h"
#include "server/kernel/svr_kernel.h"
#include "server/kernel/user_list.h"

namespace kernel {
namespace {

// Read receipts go to the database off the connection's handler; when the
// queue is full the report is stored on the caller, so a flooding client
// slows itself down instead of losing data.
comm::BackgroundPool& statusJobs() {
  static auto* pool = new comm::BackgroundPool("kernel-status", 2, 10000);  // used until the process ends
  return *pool;
}

// Keeps a frame that came in over the peer link from being sent straight back over it.
void sendToPeerUnlessFrom(const ClientConnPtr& sender, const protocol::Frame& frame) {
  ClientConnPtr peer = GetPeerLink();
  if (peer && peer != sender) peer->Send(frame);
}

// A private, patchable copy of a received frame.
std::vector<uint8_t> copyOf(const protocol::Packet& packet) { return *packet.RawBytes(); }

// Takes the buffer over and makes it const, so patch the bytes before this call; afterwards
// several connections may share them.
protocol::Frame share(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

}  // namespace

// The result says whether the user has a connection, not whether anything was sent: it is also
// true for a null frame or when the only connection is the skipped one.
bool sendToClient(uint32_t uid, const protocol::Frame& frame, uint32_t skipConnID) {
  auto conns = UserList().FindUser(uid);
  if (conns.empty()) return false;
  if (!frame) return true;
  for (const auto& c : conns) {
    if (skipConnID != 0 && c->ID() == skipConnID) continue;
    c->Send(frame);
  }
  return true;
}

// skipConnID holds for a only; b gets the frame on all connections.
void sendToClientPair(uint32_t a, uint32_t b, const protocol::Frame& frame, uint32_t skipConnID) {
  sendToClient(a, frame, skipConnID);
  sendToClient(b, frame, 0);
}

std::size_t broadcastToAll(const protocol::Frame& frame, uint32_t skipConnID) {
  if (!frame) return 0;
  return UserList().SendToAll(frame, skipConnID);
}

void broadcastToUsersWithSkip(const protocol::Frame& frame, const UIDSet& uids, uint32_t skipUID, uint32_t skipConnID) {
  if (!frame) return;
  std::vector<ClientConnPtr> targets;
  for (uint32_t uid : uids) UserList().CollectUser(uid, targets, uid == skipUID ? skipConnID : 0);
  SendToConns(targets, frame);
}

void broadcastToGroupOnlineUsers(uint32_t gid, uint32_t senderUID, uint32_t senderConnID, const protocol::Frame& frame) {
  auto group = GroupList().GetGroupInfo(gid);
  if (!group || group->members.empty()) {
    // With no cached members the whole send is handed to the loader, sender details included, so
    // that the sender's connection can still be left out. This comes before the null check, so the
    // loader is called for a null frame too.
    if (const auto& loader = Hooks().groupMemberLoader) loader(gid, frame, senderUID, senderConnID, true);
    return;
  }
  if (!frame) return;
  std::vector<ClientConnPtr> targets;
  for (uint32_t uid : group->members) {
    // Muted members are left out here, unlike in BroadcastSyncGroup. This holds for a muted
    // sender's other connections as well.
    if (group->muted.contains(uid)) continue;
    UserList().CollectUser(uid, targets, uid == senderUID ? senderConnID : 0);
  }
  SendToConns(targets, frame);
}

protocol::Frame buildSyncGroupNotify(const ptl::PtlSyncGroup& body, uint8_t kind) {
  ptl::PtlSyncGroup notice = body;
  notice.Kind = kind;
  return notice.Pack();
}

// Unpacks the body only to log who sent what; the message is neither relayed nor stored.
void handleData(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlDataServer body;
  body.Unpack(packet);
  comm::LogWarn("kernel", fmt::format("已拒绝 TCP 通道 PTL_DATA（该入口已停用）: connID={} 连接UID={} remote={} 包内 "
                                      "send_uid={} group_gid={} recv_uid={} server_mid={}",
                                      conn->ID(), conn->UID(), conn->RemoteAddr(), body.SendUID, body.GroupID,
                                      body.RecvUID, body.ServerMID));
}

void handleSyncUser(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlSyncDeptUser head;
  head.Unpack(packet);
  const uint32_t a = head.UID;
  const uint32_t b = head.PeerID;
  const uint32_t connID = conn->ID();
  const protocol::Frame& frame = packet.RawBytes();

  switch (head.Kind) {
    case ptl::kUserSyncState:
      // A state report is recorded in the user list and handed to the state cache; the received
      // frame itself is not relayed.
      UserList().UpdateUserState(a, head.Value);
      AddUserState(a, head.Value);
      return;
    case 1:
    case 2:
      broadcastToAll(frame, connID);
      return;
    case ptl::kUserSyncAver:
      // The stored value is the one the hook returns, not the one in the packet, and it is in
      // place before others hear of the change.
      if (const auto& updater = Hooks().userAverUpdater) UserList().UpdateUserAver(a, updater(a));
      broadcastToAll(frame, connID);
      return;
    case ptl::kUserSyncAdded:
    case ptl::kUserSyncRemoved:
      // Skip id 0 sends the notice back to its sender too, unlike the kinds above.
      broadcastToAll(frame, 0);
      sendToPeerUnlessFrom(conn, frame);
      return;
    case ptl::kUserSyncSession:
    case ptl::kUserSyncSessionEcho: {
      // The number goes in before any copy leaves, so the echo and the relay agree.
      auto bytes = copyOf(packet);
      // The number takes four bytes at kSessionIDOffset, so a shorter frame is left unpatched
      // rather than written past its end.
      if (bytes.size() >= ptl::kSessionIDOffset + 4) ptl::SetSessionID(bytes, getNextSessionID());
      if (head.Kind == ptl::kUserSyncSessionEcho) {
        // The echo needs its own copy because its type changes, while the relayed frame must keep
        // the kind it came with.
        auto echo = bytes;
        ptl::SetSyncType(echo, ptl::kUserSyncSessionReply);
        conn->Send(share(std::move(echo)));
      }
      // Moves `bytes` away, so it has to stay the last use. The sending connection is skipped for
      // a.
      sendToClientPair(a, b, share(std::move(bytes)), connID);
      return;
    }
    case ptl::kUserSyncGroupAver:
      // For this kind b is the group id and a the sender. The update runs before the group is
      // told, so a member who asks at once finds it done.
      if (const auto& updater = Hooks().groupAverUpdater) updater(b);
      broadcastToGroupOnlineUsers(b, a, connID, frame);
      return;
    case ptl::kUserSyncNameColor:
      return;
    default:  // 6, 9-13, 16-255: pair notices the clients define
      sendToClientPair(a, b, frame, connID);
      return;
  }
}

void handleSyncDept(const ClientConnPtr& conn, protocol::Packet& packet) {
  const protocol::Frame& frame = packet.RawBytes();
  broadcastToAll(frame, 0);
  sendToPeerUnlessFrom(conn, frame);
}

void handleMarketRequest(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlMarketRequest body;
  body.Unpack(packet);
  // An offline target: the request comes back, so the requester learns it was not delivered.
  if (!sendToClient(body.AnswerUID, packet.RawBytes(), 0)) conn->Send(packet.RawBytes());
}

void handleMarketResponse(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlMarketResponse body;
  body.Unpack(packet);
  // The result is ignored: if the requester is offline, the answer is not sent back as a request
  // would be.
  sendToClient(body.RequestUID, packet.RawBytes(), 0);
}

void handleMessageStatusReport(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlMessageStatusReport body;
  body.Unpack(packet);
  // The entries follow the body in the same packet, so they can be read only after Unpack has
  // moved past it.
  std::vector<ptl::MidSendUIDPair> read = ptl::ReadStatusEntries(packet, body.Count);

  if (const auto& updater = Hooks().messageStatusUpdater) {
    // Everything is captured by value because the job may run after this handler has returned and
    // its locals are gone.
    statusJobs().Submit([updater, body, entries = read] {
      updater(body.Kind, body.GroupID, body.ReporterUID, body.Status, entries);
    }, comm::WhenFull::kRunOnCaller);
  }

  // Any status is stored, but only a read report is passed on to the senders.
  if (body.Status != ptl::kStatusRead) return;
  std::unordered_set<uint32_t> seen;
  for (const auto& e : read) {
    // Each sender gets the whole report once: entries from senders 7, 7 and 9 cause two sends, not
    // three.
    if (seen.insert(e.SendUID).second) sendToClient(e.SendUID, packet.RawBytes(), 0);
  }
}

// Waits until the queued reports are stored, so a test can look at the outcome.
void DrainStatusJobsForTest() { statusJobs().WaitIdle(); }

// The handlers placed on the strand call no hooks; they unpack, log or queue frames and return
// quickly.
void RegisterRelayCommands() {
  RegisterCommand(ptl::kCmdData, handleData, RunOn::Strand);
  // Kinds 3 and 14 call hooks that reach the database.
  RegisterCommand(ptl::kCmdSyncUser, handleSyncUser, RunOn::Pool);
  RegisterCommand(ptl::kCmdSyncGroup, handleSyncGroup, RunOn::Pool);
  RegisterCommand(ptl::kCmdSyncDept, handleSyncDept, RunOn::Strand);
  RegisterCommand(ptl::kCmdMarketRequest, handleMarketRequest, RunOn::Strand);
  RegisterCommand(ptl::kCmdMarketResponse, handleMarketResponse, RunOn::Strand);
  // A full status queue makes the report run on its own handler.
  RegisterCommand(ptl::kCmdMessageStatusReport, handleMessageStatusReport, RunOn::Pool);
  RegisterCommand(ptl::kCmdSyncGroupOwner, handleSyncGroupOwner, RunOn::Pool);
}

}  // namespace kernel
