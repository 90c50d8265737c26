// A user's list of recent conversations, kept on the server as the client's
// own JSON text (never read here) so that another device can fetch it.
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

// Stores the text with its time (Unix seconds, kept as UTC); a time of 0
// removes the user's list instead. Of two first uploads at the same moment
// one may fail on the unique uid.
comm::Error UploadRecentContacts(uint32_t uid, std::string_view data, uint64_t lastTime, Conn* conn = nullptr);
// The stored text; empty without error when the user has none.
comm::Result<std::string> DownloadRecentContacts(uint32_t uid, Conn* conn = nullptr);

}  // namespace db
