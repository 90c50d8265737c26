#include "server/kernel/kernel_login.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "server/comm/comm_log.h"
#include "server/kernel/kernel_hooks.h"
#include "server/kernel/online_stats.h"
#include "server/kernel/ptl/ptl_imp_cmd.h"
#include "server/kernel/ptl/ptl_imp_login.h"
#include "server/kernel/ptl/ptl_imp_sync_user.h"
#include "server/kernel/ptl/ptl_imp_tesst.h"
#include "server/kernel/state_cache.h"
#include "server/kernel/svr_kernel.h"
#include "server/kernel/user_list.h"

namespace kernel {

namespace {

std::atomic<uint32_t> gSessionID{1000};

// Serialises, per user, "end the other connections, then add this one"
// against "remove, then announce the user offline", so that two logins of
// one user cannot both survive the single-login rule and a closing
// connection cannot announce a user offline after a newer login.
std::array<std::mutex, 64> gUIDStripes;
std::mutex& Stripe(uint32_t uid) { return gUIDStripes[uid & 63]; }

// Takes a bound connection out of the lists; when it was the user's last
// connection, the user goes offline (state 7, logout counted).
void LeaveLists(const ClientConnPtr& conn, uint32_t uid) {
  recordUserPresence(uid);
  std::lock_guard lock(Stripe(uid));
  UserList().RemoveClient(conn->ID());
  if (UserList().IsUserOnline(uid)) return;
  broadcastUserState(uid, kStateOffline, conn->ID());
  UserLogout(uid);
}

// Kind "f": the connection becomes the peer link (from an allowed address
// only). A bound connection gives up its user first: the peer link is in no
// list.
void BecomePeer(const ClientConnPtr& conn) {
  if (!SetPeerLink(conn)) return;
  uint32_t uid = conn->UID();
  if (uid == 0) return;
  LeaveLists(conn, uid);
  conn->SetUID(0);
}

void Refuse(const ClientConnPtr& conn, uint32_t uid, uint8_t reason) {
  comm::LogWarn("kernel", fmt::format("拒绝快速登录（账号已删除或已禁用）: UID={} connID={} remote={} reason={}", uid,
                                      conn->ID(), conn->RemoteAddr(), reason));
  terminateOnlineUser(conn, reason);
  conn->CloseGracefully(Timings().graceful);
}

}  // namespace

void handleLoginFast(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlLoginFast req;
  req.Unpack(packet);

  if (req.Kind == ptl::kKindPeer) {
    BecomePeer(conn);
    return;
  }
  uint32_t uid = req.UID;
  if (uid == 0) {
    // Nothing can be delivered to user 0: no binding, no entry left behind.
    conn->Close();
    return;
  }
  uint32_t bound = conn->UID();
  if (bound != 0) {
    if (bound != uid) {
      // One connection carries one user.
      conn->Close();
      return;
    }
    conn->SetState(req.State);
    UserList().UpdateUserState(uid, req.State);
    conn->Send(ptl::PackLoginFastResponse(req, 0, conn->ID()));
    AddUserState(uid, req.State);
    return;
  }

  const auto& hooks = Hooks();
  if (hooks.userLoginAllowed) {
    LoginAllowed check = hooks.userLoginAllowed(uid);
    if (!check.allowed) {
      if (check.reason == 0) {
        // The check itself failed: the client reconnects later, and no notice
        // tells it that its account is gone.
        conn->Close();
      } else {
        Refuse(conn, uid, check.reason);
      }
      return;
    }
  }
  uint32_t aver = hooks.userAverLoader ? hooks.userAverLoader(uid).aver : 0;
  bool multiple = hooks.userLoginMultiple ? hooks.userLoginMultiple(uid) : true;
  {
    std::lock_guard lock(Stripe(uid));
    // A connection replaced by a newer login (its UID is 0 again) or closed
    // while this login waited for a worker must not bind: it would end the
    // newer login and then go away itself, leaving the user with nothing.
    // A replacement closes under this same lock, so the check cannot miss it.
    if (conn->IsClosed()) return;
    if (!multiple) offlineExistingConnections(uid, conn->ID());
    conn->SetBusiness(uid, req.State, aver);
    UserList().AddClient(conn);
  }
  recordUserPresence(uid);
  UserLogin(uid, conn->RemoteAddr());
  conn->Send(ptl::PackLoginFastResponse(req, 0, conn->ID()));
  AddUserState(uid, req.State);
}

void offlineExistingConnections(uint32_t uid, uint32_t keepConnID) {
  std::vector<ClientConnPtr> others;
  for (auto& c : UserList().FindUser(uid)) {
    if (c->ID() == keepConnID) continue;
    UserList().RemoveClient(c->ID());
    c->SetUID(0);  // its own disconnect steps now do nothing
    others.push_back(std::move(c));
  }
  for (auto& c : others) {
    comm::LogInfo("kernel",
                  fmt::format("UID={} 被同账号他处登录挤下线: oldConnID={}, oldRemote={}", uid, c->ID(), c->RemoteAddr()));
    terminateOnlineUser(c, ptl::kOfflineElsewhere);
    c->CloseGracefully(Timings().graceful);
  }
}

void terminateOnlineUser(const ClientConnPtr& conn, uint8_t reason) {
  ptl::PtlOffline notice;
  notice.Code = ptl::kCodeOK;
  notice.Reason = reason;
  conn->Send(notice.Pack());
}

void handleLoginOffline(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlOffline body;
  body.Unpack(packet);
  conn->Close();
}

void handleTest(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlTesst req;
  req.Unpack(packet);
  if (req.Kind == ptl::kKindPeer) BecomePeer(conn);
  ptl::PtlTesst ans;
  ans.Code = 201;
  ans.Result = 1;
  ans.Kind = req.Kind;
  conn->Send(ans.Pack());
}

void handleHeartbeat(const ClientConnPtr& conn, protocol::Packet& packet) {
  auto frame = packet.RawBytes();
  if (ptl::GetHeartbeatUID(*frame) != 0) conn->UpdateHeartbeat();
  conn->Send(frame);  // echoed unchanged
}

void recordUserPresence(uint32_t uid) {
  if (uid != 0 && Hooks().userPresence) Hooks().userPresence(uid);
}

void broadcastUserState(uint32_t uid, uint8_t state, uint32_t) { AddUserState(uid, state); }

void OnDisconnected(const ClientConnPtr& conn) {
  ClearPeerLink(*conn);
  uint32_t uid = conn->UID();
  if (uid == 0) {
    UserList().RemoveClient(conn->ID());
    return;
  }
  LeaveLists(conn, uid);
}

uint32_t getNextSessionID() { return gSessionID.fetch_add(1) + 1; }

}  // namespace kernel
