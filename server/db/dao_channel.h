// Channels: the web-link entries the console sets up and clients list,
// always in the order rorder, then rid.
//
// Every operation takes an optional trailing connection (see dao_conn.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/db_tables.h"

namespace db {

using platform::sql::Conn;

comm::Result<std::vector<Channel>> GetChannelList(Conn* conn = nullptr);
// not-found when there is no such channel.
comm::Result<Channel> GetChannelByID(int64_t rid, Conn* conn = nullptr);
comm::Error DeleteChannel(int64_t rid, Conn* conn = nullptr);
// The highest rorder; 0 for an empty table.
comm::Result<int64_t> GetMaxChannelOrder(Conn* conn = nullptr);
// Inserts the channel and sets its rid from the database.
comm::Error CreateChannel(Channel& channel, Conn* conn = nullptr);
// Writes every column of the channel over the row with its rid.
comm::Error UpdateChannel(const Channel& channel, Conn* conn = nullptr);

}  // namespace db
