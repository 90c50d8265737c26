/*
 * Serves the broadcast requests: create one, get one, and list those for a user. The handlers
 * follow one path: refuse anything but POST, decode the typed JSON fields, call the matching
 * broadcast function, and write its result or a 500 reply with its error text.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "server/comm/comm_decode.h"
#include "server/storage/routes/routes.h"
#include "server/storage/utils/utils_broadcast.h"
#include "server/storage/utils/utils_reply.h"

namespace storage {
namespace {

// Passed to the decoder with each id because the handlers then narrow the 64-bit value to
// uint32_t.
constexpr uint64_t kMaxUint32 = std::numeric_limits<uint32_t>::max();

Response handleBroadcastCreate(Request& req) {
  if (req.Method() != "POST") return methodNotAllowed();
  uint64_t senduid = 0;
  std::string title, msgbuff, msgtime, range;
  // Decode returns an error, so a true condition means the body could not be read.
  if (comm::JsonRecord()
          .Uint("senduid", &senduid, kMaxUint32)
          .Text("title", &title)
          .Text("msgbuff", &msgbuff)
          .Text("msgtime", &msgtime)
          .Text("range", &range)
          .Decode(req.Body())) {
    return parseFailed();
  }
  auto bid = CreateBroadcast(static_cast<uint32_t>(senduid), title, msgbuff, msgtime, range);
  if (!bid) return errorJSON(500, bid.error().Text());
  return writeJSON(comm::Any::Map({{"bid", *bid}}));
}

Response handleBroadcastGetOne(Request& req) {
  if (req.Method() != "POST") return methodNotAllowed();
  uint64_t bid = 0;
  if (comm::JsonRecord().Uint("bid", &bid, kMaxUint32).Decode(req.Body())) return parseFailed();
  auto one = GetOneBroadcast(static_cast<uint32_t>(bid));
  if (!one) return errorJSON(500, one.error().Text());
  return writeJSON(*one);
}

Response handleBroadcastGetList(Request& req) {
  if (req.Method() != "POST") return methodNotAllowed();
  uint64_t uid = 0;
  int64_t box = 0;
  if (comm::JsonRecord().Uint("uid", &uid, kMaxUint32).Int("box", &box).Decode(req.Body())) return parseFailed();
  auto list = GetBroadcastList(static_cast<uint32_t>(uid), box);
  if (!list) return errorJSON(500, list.error().Text());
  // The list is moved into the reply, not copied, so it must not be used after this. The uid is
  // sent back beside it.
  return writeJSON(comm::Any::Map({{"bdlist", std::move(*list)}, {"uid", static_cast<uint32_t>(uid)}}));
}

}  // namespace

void RegisterBroadcastRoutes(Router& r) {
  // The routes are registered with Any, so the POST check is left to each handler.
  r.Any("/api/broadcast/create", handleBroadcastCreate, jsonRoute());
  r.Any("/api/broadcast/getone", handleBroadcastGetOne, jsonRoute());
  r.Any("/api/broadcast/getlist", handleBroadcastGetList, jsonRoute());
}

}  // namespace storage
