// Mobile devices and their push parameters: one vorn_device row per user,
// replaced when the user's app registers a new token. Every operation runs
// on conn when given, else on a connection leased for the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace platform::sql {
class Conn;
}

namespace db {

using platform::sql::Conn;

struct PushParameter {
  std::string DevToken;
  int DevType = 0;  // 6 and 7: Android; anything else: iOS
  std::string DevIP;
  int BadgeCnt = 0;
  int8_t PreviewTxt = 0;  // 1: the push may show the message text
  std::string IOSLang;
  std::string PushHost;
};

// Creates the user's device row or sets its token and type. On SQLite the
// user's row is replaced whole (a new did, other columns back to defaults);
// elsewhere it keeps its did and other columns.
comm::Error UpdateAppToken(uint32_t uid, std::string_view token, int devType, Conn* conn = nullptr);
// Clears the token only while the row still holds this one, so a token
// registered meanwhile survives; an empty token does nothing.
comm::Error ClearUserPushToken(uint32_t uid, std::string_view token, Conn* conn = nullptr);
comm::Error DeleteAppDevice(uint32_t uid, Conn* conn = nullptr);
// A user without device row: the not-found error.
comm::Result<PushParameter> GetUserPushParameter(uint32_t uid, Conn* conn = nullptr);

}  // namespace db
