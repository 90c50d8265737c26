// Bulletins: a titled message one user sends to a list of receivers
// (vorn_broadcast, one vorn_broadcast_user row per receiver), listed by box
// and opened by id. Every operation runs on conn when given, else on a
// connection leased for the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/engine.h"
#include "server/comm/comm_error.h"

namespace platform::sql {
class Conn;
}

namespace db {

using platform::sql::Conn;

struct BroadcastInfo {
  uint32_t BID = 0;
  uint32_t SendUID = 0;
  std::string MsgBuff{};
  int64_t MsgTime = 0;  // Unix seconds
};

struct BroadcastListItem {
  uint32_t BID = 0;
  uint32_t SendUID = 0;
  std::string BDTitle;
  int64_t MsgTime = 0;  // Unix seconds
  int State = 0;        // always 0
};

// Boxes of LoadBroadcastList; any other value lists the received box.
inline constexpr int kBroadcastBoxReceived = 0;
inline constexpr int kBroadcastBoxSent = 1;
inline constexpr int kBroadcastBoxBoth = 2;

// Stores a bulletin and returns its bid. The time is the client's text
// (date and time, a zone optional: without one it is server local time);
// text that is no date-time stores the current time.
comm::Result<uint32_t> CreateBroadcast(uint32_t sendUID, std::string_view title, std::string_view content,
                                       std::string_view msgTime, Conn* conn = nullptr);
// One receiver row; adding a receiver twice stores two rows.
comm::Error AddBroadcastReceiver(uint32_t bid, uint32_t ruid, Conn* conn = nullptr);
// A bid that does not exist: a NotFound error.
comm::Result<BroadcastInfo> LoadOneBroadcast(uint32_t bid, Conn* conn = nullptr);
// By bid ascending: sent (box 1), sent and received, each once (box 2), or
// received (any other box; a bulletin addressed to the user twice is listed
// twice).
comm::Result<std::vector<BroadcastListItem>> LoadBroadcastList(uint32_t uid, int box, Conn* conn = nullptr);

// Statement texts of the engine: the insert that returns the new bid on its
// own connection, and the list of a box.
std::string BroadcastInsertSQL(platform::sql::Engine engine);
std::string BroadcastListSQL(platform::sql::Engine engine, int box);

}  // namespace db
