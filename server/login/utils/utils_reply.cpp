/*
 * Builds the failure replies shared by the Login workers, choosing the code from the error's kind,
 * and turns replies into JSON or compressed text.
 */
#include "server/login/utils/utils_reply.h"

#include "server/comm/comm.h"

namespace login {

int FailureCode(const comm::Error& err, std::initializer_list<comm::KindStatus> routeRows) {
  // 0 stands for no matching row. With a row {NotFound, 200} a NotFound error gives 200 here;
  // without it, the general table gives 404.
  if (int code = comm::StatusOf(err, routeRows, 0)) return code;
  return comm::StatusOf(err,
                        {{comm::ErrorKind::Invalid, 400}, {comm::ErrorKind::NotFound, 404}, {comm::ErrorKind::Duplicate, 409}},
                        500);
}

comm::Any FailureReply(int code, std::optional<int64_t> action, TextKey key, std::string_view text) {
  // Indexed by TextKey, so the order must match the enumerators: kMsg is 2 and picks "msg".
  static constexpr std::string_view kKeys[] = {"error", "message", "msg"};
  comm::Any reply = comm::Any::Map({{"code", code}, {kKeys[static_cast<int>(key)], text}});
  // Tests for presence, not value: an action of 0 is still sent.
  if (action) reply.Set("action", *action);
  return reply;
}

comm::Any FailureReply(const comm::Error& err, std::optional<int64_t> action, TextKey key,
                       std::initializer_list<comm::KindStatus> routeRows) {
  return FailureReply(FailureCode(err, routeRows), action, key, err.Text());
}

comm::Result<std::string> EncodeReply(const comm::Any& reply) { return comm::json::Encode(reply); }

comm::Result<CompressedReply> CompressReply(const comm::Any& reply) { return comm::CompressJSON(reply); }

}  // namespace login
