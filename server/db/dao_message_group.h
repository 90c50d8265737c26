// Group messages: every group keeps its messages in a table of its own
// (vorn_msg_group_<gid>, mids from 1 in each group) and the members' states
// of them in a second one (vorn_msg_group_<gid>_status).
//
// Tables are made when a group is created or, at the latest, by its first
// saved message; only a live group (a vorn_group row not dissolved) gets
// them. Reads of a group without tables answer with nothing. Every operation
// runs on conn when given, else on a connection leased for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/engine.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/db_tables.h"

namespace platform::sql {
class Conn;
}

namespace db {

using platform::sql::Conn;

// The group's table names and empty records bound to them (no database
// access).
std::string GetGroupMessageTableName(uint32_t gid);        // "vorn_msg_group_%d"
std::string GetGroupMessageStatusTableName(uint32_t gid);  // "vorn_msg_group_%d_status"
MsgDataGroup NewMsgDataGroup(uint32_t gid);
MsgStatusGroup NewMsgStatusGroup(uint32_t gid);

// Creates the table when missing, else adds the columns it lacks, then its
// indexes when missing (an index that cannot be made is not reported). Safe
// to run any number of times, from several tasks at once.
comm::Error CreateGroupMessageTable(uint32_t gid, Conn* conn = nullptr);
comm::Error CreateGroupMessageStatusTable(uint32_t gid, Conn* conn = nullptr);
// Both, the first error ending it; afterwards saves trust that they exist.
// Without conn, on SQLite, they are made on the table-making connection.
comm::Error PrepareGroupDataTable(uint32_t gid, Conn* conn = nullptr);

// Runs fn on the connection that makes group tables: on SQLite one kept
// connection, held by one caller at a time (a caller may nest, and runs on the
// same connection); elsewhere a leased one, without waiting for other
// callers. SQLite reads its whole schema again on every connection that
// finds it changed by another, at a cost that grows with the number of group
// tables; the connection that made the change does not. Work that makes a
// group's tables and then goes on with the group runs here whole, so that
// its time does not grow with the number of groups.
comm::Error OnGroupTableMaker(const std::function<comm::Error(Conn&)>& fn);
// The table maker's connection when this thread is inside OnGroupTableMaker;
// otherwise null.
Conn* HeldTableMakerConn();

// Stores one message (sendTime in Unix seconds; refMID 0 when it quotes
// nothing) and returns its mid, the id of this very insert. A group whose
// tables are missing gets them first when it is live; otherwise the error
// "群组不存在或者已经解散" (kind not found) and mid 0.
comm::Result<uint64_t> SaveGroupMessageData(uint32_t gid, uint32_t sendUID, std::string_view content,
                                            std::string_view mention, uint32_t sendTime, uint64_t refMID,
                                            Conn* conn = nullptr);

// Sets the member's status row of each listed message to exactly `status`
// (creating it when missing) and stamps the time column of every set bit
// with now; the time columns of other bits keep their values. An empty list
// runs nothing.
comm::Error UpdateGroupMessageStatus(const std::vector<uint64_t>& mids, uint32_t gid, uint32_t recvUID,
                                     uint32_t status, Conn* conn = nullptr);

// The sender of a message; 0 when it cannot be read.
uint32_t GetGroupMessageSender(uint32_t gid, uint64_t mid, Conn* conn = nullptr);
// A missing table is an error, a missing row is none.
comm::Error UpdateGroupMessageContent(uint32_t gid, uint64_t mid, std::string_view content, Conn* conn = nullptr);
// The highest mid; 0 when the group has no table or no message.
comm::Result<uint64_t> GetGroupMaxMID(uint32_t gid, Conn* conn = nullptr);
// The history mark of a member joining now that leaves the n newest
// messages visible: n <= 0 gives the highest mid, fewer than n messages (or
// no table) give 0.
uint64_t GetNewMemberFirstMID(uint32_t gid, int64_t n, Conn* conn = nullptr);
// Members whose status of the message has the read bit (32); empty without a
// status table.
comm::Result<std::vector<uint32_t>> GetGroupMessageStatusReadList(uint32_t gid, uint64_t mid, Conn* conn = nullptr);
// The member's status detail as for one-to-one messages ({"status": 0} for a
// member without a row); none when the group has no status table.
comm::Result<std::optional<comm::Any>> GetGroupMemberMessageStatusDetail(uint32_t gid, uint32_t recvUID, uint64_t mid,
                                                                         Conn* conn = nullptr);

// Whether the group's message table (status: its status table) exists; a
// group whose tables were prepared in this process is not probed.
bool GroupMessageTableExists(Conn& conn, uint32_t gid, bool status = false);

// Statement texts that differ per engine.
// The insert of one message that returns its mid on the insert's connection.
std::string GroupMessageInsertSQL(platform::sql::Engine engine, uint32_t gid);
// The status upsert of `rows` messages (SQL Server: one MERGE per message,
// rows is 1). Values per row: mid, receiver, status, then the time of each
// set bit (SQL Server: those times twice, for the update and the insert).
std::string GroupStatusUpsertSQL(platform::sql::Engine engine, uint32_t gid, uint32_t status, size_t rows);

}  // namespace db
