// The console's self-registration routes: settings, the pending list,
// approval and rejection, and the avatar and signature previews.
#include <limits>

#include "server/comm/comm_decode.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_register.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

Response handleRegisterConfig(Request&) { return OkData(RegisterConfigJSON(GetRegisterConfig())); }

Response handleRegisterConfigUpdate(Request& req) {
  RegisterConfigUpdate u;
  // The fields are decoded straight into the update structure. default_dept_id carries no bounds
  // here, so its value goes on to UpdateRegisterConfig as sent.
  if (comm::JsonRecord()
          .Bool("allow_register", &u.allowRegister)
          .Bool("require_approval", &u.requireApproval)
          .Int("default_dept_id", &u.defaultDeptID)
          .Bool("random_avatar", &u.randomAvatar)
          .Bool("random_signature", &u.randomSignature)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kRegBadBody);
  }
  // The error's own text is shown with a 500, unlike approval and rejection, which answer with
  // fixed texts.
  if (comm::Error err = UpdateRegisterConfig(u)) return ErrorReply(500, err.Text());
  return OkMessage(msg::kRegConfigSaved);
}

Response handleRegisterPending(Request&) {
  auto items = GetPendingUsers();
  if (!items) return ErrorReply(500, msg::kRegPendingFailed);
  comm::Any list = comm::Any::Array();
  for (const auto& p : *items) list.push_back(PendingUserItemJSON(p));
  // list has been moved from, so the total is taken from items. The list is not paged, which makes
  // the total equal to its length; with nobody pending the reply holds [] and 0.
  return OkData(comm::Any::Map({{"list", std::move(list)}, {"total", items->size()}}));
}

// The uids of an approval or rejection; false when the body does not decode.
bool DecodeUIDs(const Request& req, std::vector<uint32_t>* uids) {
  std::vector<uint64_t> ids;
  // kMaxU32 bounds each id here, so the narrowing in assign below loses nothing. assign replaces
  // what the caller's vector held, and on false that vector is left as it was.
  if (comm::JsonRecord().UintList("uids", &ids, kMaxU32).Decode(req.Body())) return false;
  uids->assign(ids.begin(), ids.end());
  return true;
}

Response handleRegisterApprove(Request& req) {
  std::vector<uint32_t> uids;
  if (!DecodeUIDs(req, &uids)) return ErrorReply(400, msg::kDirBadRequest);
  // An unreadable body and an empty selection are both 400 but with different texts, and
  // ApprovePendingUsers is not called for either.
  if (uids.empty()) return ErrorReply(400, msg::kRegSelectApprove);
  if (ApprovePendingUsers(uids)) return ErrorReply(500, msg::kRegApproveFailed);
  // count is the size of the decoded list, not a figure reported by ApprovePendingUsers: three
  // uids in the request give 3.
  return OkMessageData(msg::kRegApproved, comm::Any::Map({{"count", uids.size()}}));
}

Response handleRegisterReject(Request& req) {
  std::vector<uint32_t> uids;
  if (!DecodeUIDs(req, &uids)) return ErrorReply(400, msg::kDirBadRequest);
  if (uids.empty()) return ErrorReply(400, msg::kRegSelectReject);
  // Follows the same steps as approval: the whole list goes in one call, and one error answers for
  // all of it.
  if (RejectPendingUsers(uids)) return ErrorReply(500, msg::kRegRejectFailed);
  return OkMessageData(msg::kRegRejected, comm::Any::Map({{"count", uids.size()}}));
}

Response handleAvatarPreview(Request&) { return OkData(PreviewJSON(GetAvatarPreview())); }
Response handleSignaturePreview(Request&) { return OkData(PreviewJSON(GetSignaturePreview())); }

}  // namespace

void RegisterRegisterRoutes(platform::http::Router& r) {
  // The settings are read and saved under one path; the method selects the handler.
  r.Get("/api/register/config", handleRegisterConfig);
  r.Post("/api/register/config", handleRegisterConfigUpdate);
  r.Get("/api/register/pending", handleRegisterPending);
  r.Post("/api/register/approve", handleRegisterApprove);
  r.Post("/api/register/reject", handleRegisterReject);
  r.Get("/api/register/avatar-preview", handleAvatarPreview);
  r.Get("/api/register/signature-preview", handleSignaturePreview);
}

}  // namespace manager
