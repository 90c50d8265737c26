// The console's visibility-rule routes for users and departments. User batch
// paths use a hyphen, department batch paths a slash.
#include <limits>

#include "server/comm/comm_decode.h"
#include "server/comm/comm_textfmt.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_visibility.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Reads and changes who can see whom, in two parallel sets of handlers: users, with unsigned
// 32-bit ids, and departments, with signed 64-bit ids. The two body structs decode both the single
// and the batch form of an update, chosen by a flag, and the handlers then test only the id field
// that form fills. Updates answer with a message alone, so a client reads the rule back through
// the get routes. Missing targets give 404 on the single reads, and failed work gives 500 on the
// updates and batch reads.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Relies on the kMaxU32 bound given to each UintList; without it the copy would cut larger ids to
// another user's id.
std::vector<uint32_t> U32s(const std::vector<uint64_t>& ids) { return {ids.begin(), ids.end()}; }

// A user rule body: the uid (or uids), the mode and both lists.
struct UserRuleBody {
  // A single update fills uid and leaves uids empty; a batch does the reverse. A handler must test
  // the one that matches the flag it passed.
  uint64_t uid = 0;
  std::vector<uint64_t> uids, visible, hidden;
  int64_t mode = 0;
  comm::Error Decode(const Request& req, bool batch) {
    comm::JsonRecord rec;
    // Only the key of the chosen form is registered, so a batch body never sets uid. The mode and
    // both lists are common to the two forms.
    if (batch) rec.UintList("uids", &uids, kMaxU32);
    else rec.Uint("uid", &uid, kMaxU32);
    // The mode gets no range here; the handlers pass it on as decoded.
    return rec.Int("mode", &mode)
        .UintList("visible_users", &visible, kMaxU32)
        .UintList("hidden_users", &hidden, kMaxU32)
        .Decode(req.Body());
  }
};

// Same scheme as the user body, but the ids are signed 64-bit and have no bound, so the lists go
// to the workers without conversion.
struct DeptRuleBody {
  int64_t did = 0;
  std::vector<int64_t> dids, visible, hidden;
  int64_t mode = 0;
  comm::Error Decode(const Request& req, bool batch) {
    comm::JsonRecord rec;
    if (batch) rec.IntList("dids", &dids);
    else rec.Int("did", &did);
    return rec.Int("mode", &mode).IntList("visible_depts", &visible).IntList("hidden_depts", &hidden).Decode(
        req.Body());
  }
};

Response handleGetUserVisibility(Request& req) {
  comm::UintParse id = comm::ParseUint(req.Param("id"), 10, 32);
  // Also refuses numbers above 32 bits, so the cast below cannot turn 4294967297 into user 1.
  if (!id.ok) return ErrorReply(400, msg::kVisInvalidUserID);
  auto info = GetUserVisibilityInfo(static_cast<uint32_t>(id.value));
  if (!info) return ErrorReply(404, msg::kVisUserNotFound);
  return OkData(VisibilityInfoJSON(*info));
}

Response handleUpdateUserVisibility(Request& req) {
  UserRuleBody b;
  if (b.Decode(req, false)) return ErrorReply(400, msg::kRequestParamsBad);
  // Catches a uid of 0 before the worker is called; whether the user exists is not checked here.
  if (b.uid == 0) return ErrorReply(400, msg::kVisUserIDEmpty);
  if (UpdateUserVisibility(static_cast<uint32_t>(b.uid), b.mode, U32s(b.visible), U32s(b.hidden))) {
    return ErrorReply(500, msg::kVisUpdateFailed);
  }
  return OkMessage(msg::kUpdated);
}

Response handleBatchUpdateUserVisibility(Request& req) {
  UserRuleBody b;
  if (b.Decode(req, true)) return ErrorReply(400, msg::kRequestParamsBad);
  // Empty visible and hidden lists are let through; only the list of targets must hold something.
  if (b.uids.empty()) return ErrorReply(400, msg::kVisSelectUsers);
  if (BatchUpdateUserVisibility(U32s(b.uids), b.mode, U32s(b.visible), U32s(b.hidden))) {
    return ErrorReply(500, msg::kVisBatchUpdateFailed);
  }
  return OkMessage(msg::kVisBatchUpdated);
}

Response handleBatchGetUserVisibility(Request& req) {
  std::vector<uint64_t> uids;
  if (comm::JsonRecord().UintList("uids", &uids, kMaxU32).Decode(req.Body())) return ErrorReply(400, msg::kRequestParamsBad);
  auto info = GetBatchUserVisibility(U32s(uids));
  if (!info) return ErrorReply(500, msg::kVisGetFailed);
  // The result has two layers: an empty outer one is a failed lookup, handled above, while an
  // empty inner one means success with no rule to show and is sent as an empty value. Hence the
  // double dereference.
  return OkData(*info ? VisibilityInfoJSON(**info) : comm::Any());
}

Response handleGetDeptVisibility(Request& req) {
  // Signed parsing, so a negative id gets past this point and is left to the lookup.
  comm::IntParse id = comm::ParseInt(req.Param("id"), 10, 64);
  if (!id.ok) return ErrorReply(400, msg::kDeptInvalidID);
  auto info = GetDeptVisibilityInfo(id.value);
  if (!info) return ErrorReply(404, msg::kDeptNotFound);
  return OkData(DeptVisibilityInfoJSON(*info));
}

Response handleUpdateDeptVisibility(Request& req) {
  DeptRuleBody b;
  if (b.Decode(req, false)) return ErrorReply(400, msg::kRequestParamsBad);
  // Only 0 counts as missing; a negative id is passed on.
  if (b.did == 0) return ErrorReply(400, msg::kDeptIDEmpty);
  if (UpdateDeptVisibility(b.did, b.mode, b.visible, b.hidden)) return ErrorReply(500, msg::kVisUpdateFailed);
  return OkMessage(msg::kUpdated);
}

Response handleBatchUpdateDeptVisibility(Request& req) {
  DeptRuleBody b;
  if (b.Decode(req, true)) return ErrorReply(400, msg::kRequestParamsBad);
  if (b.dids.empty()) return ErrorReply(400, msg::kVisSelectDepts);
  if (BatchUpdateDeptVisibility(b.dids, b.mode, b.visible, b.hidden)) {
    return ErrorReply(500, msg::kVisBatchUpdateFailed);
  }
  return OkMessage(msg::kVisBatchUpdated);
}

Response handleBatchGetDeptVisibility(Request& req) {
  std::vector<int64_t> dids;
  // An empty dids list is not refused, unlike in the batch update.
  if (comm::JsonRecord().IntList("dids", &dids).Decode(req.Body())) return ErrorReply(400, msg::kRequestParamsBad);
  auto info = GetBatchDeptVisibility(dids);
  if (!info) return ErrorReply(500, msg::kVisGetFailed);
  // Same two layers as in the user version: reading **info is valid only after both have been
  // tested.
  return OkData(*info ? DeptVisibilityInfoJSON(**info) : comm::Any());
}

}  // namespace

void RegisterVisibilityRoutes(platform::http::Router& r) {
  r.Get("/api/visibility/user/{id}", handleGetUserVisibility);
  r.Post("/api/visibility/user/update", handleUpdateUserVisibility);
  r.Post("/api/visibility/user/batch-update", handleBatchUpdateUserVisibility);
  r.Post("/api/visibility/user/batch-get", handleBatchGetUserVisibility);
  r.Get("/api/visibility/dept/{id}", handleGetDeptVisibility);
  r.Post("/api/visibility/dept/update", handleUpdateDeptVisibility);
  // The slash forms are part of the address the client calls, so aligning them with the user paths
  // would break it.
  r.Post("/api/visibility/dept/batch/update", handleBatchUpdateDeptVisibility);
  r.Post("/api/visibility/dept/batch/get", handleBatchGetDeptVisibility);
}

}  // namespace manager
