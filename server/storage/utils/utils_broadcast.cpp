/*
 * Stores bulletins with their receivers and reads them back, singly or as a list, as JSON values.
 * Creation writes the bulletin first because each receiver is added under its id. Database errors
 * on the bulletin or the list go back to the caller, except that a bulletin not found is answered
 * as an empty one.
 */
#include "server/storage/utils/utils_broadcast.h"

#include <limits>
#include <string>

#include "server/comm/comm_decode.h"
#include "server/db/dao_broadcast.h"
#include "server/stats/stats.h"
#include "server/storage/utils/utils_upload.h"

namespace storage {

comm::Result<uint32_t> CreateBroadcast(uint32_t senduid, std::string_view title, std::string_view msgbuff,
                                       std::string_view msgtime, std::string_view range) {
  auto bid = db::CreateBroadcast(senduid, title, msgbuff, msgtime);
  if (!bid) return bid;
  stats::RecordBroadcast();
  std::string users;
  if (!comm::JsonRecord().Text("users", &users).Decode(range)) {
    // "1001;0;1002" adds 1001 and 1002. A repeated id is handed to the database again, as nothing
    // here filters repeats.
    for (std::string_view rest = users;;) {
      std::size_t semi = rest.find(';');
      if (auto uid = parseUint32(rest.substr(0, semi)); uid && *uid != 0) {
        (void)db::AddBroadcastReceiver(*bid, *uid);  // a receiver that cannot be added is skipped
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return bid;
}

comm::Result<comm::Any> GetOneBroadcast(uint32_t bid) {
  auto b = db::LoadOneBroadcast(bid);
  // A bulletin nobody sent reads as an empty one: sender 0, no content, time 0.
  if (!b && b.error().Kind() == comm::ErrorKind::NotFound) b = db::BroadcastInfo{.BID = bid};
  if (!b) return std::unexpected(b.error());
  return comm::Any::Map({{"bid", bid}, {"msgbuff", b->MsgBuff}, {"msgtime", b->MsgTime}, {"senduid", b->SendUID}});
}

comm::Result<comm::Any> GetBroadcastList(uint32_t uid, int64_t box) {
  // The range is checked before the cast because a narrowed number could land on a real box: with
  // a 32-bit int, 4294967297 would turn into 1.
  int b = box >= std::numeric_limits<int>::min() && box <= std::numeric_limits<int>::max() ? static_cast<int>(box)
                                                                                            : db::kBroadcastBoxReceived;
  auto items = db::LoadBroadcastList(uid, b);
  if (!items) return std::unexpected(items.error());
  comm::Any list = comm::Any::NilArray();
  for (const auto& it : *items) {
    list.push_back(comm::Any::Map({{"bdtitle", it.BDTitle},
                                   {"bid", it.BID},
                                   {"msgtime", it.MsgTime},
                                   {"senduid", it.SendUID},
                                   {"state", it.State}}));
  }
  return list;
}

}  // namespace storage
