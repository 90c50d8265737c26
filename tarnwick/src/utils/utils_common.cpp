/*
 * Gives the name to show for a user, with one anonymous name as the fallback when the user table
 * is absent, the read fails, or no record or name exists.
 */
#include "tarnwick/src/utils/utils_common.h"

#include "server/comm/comm_log.h"
#include "tarnwick/src/context/ctx.h"

namespace tarnwick::utils {

std::string GetUserName(uint64_t uid) {
  static constexpr const char* kAnonymous = "匿名用户";
  auto users = Running()->Users;
  if (!users) return kAnonymous;
  auto u = users->GetByUID(uid);
  if (!u) {
    comm::Logf("[tarnwick/utils] GetUserName uid={} err={}", uid, u.error().Text());
    return kAnonymous;
  }
  if (!*u || (*u)->Name.empty()) return kAnonymous;
  return (*u)->Name;
}

}  // namespace tarnwick::utils
