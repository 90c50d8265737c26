// One-to-one messages (vorn_msg_data_user), their per-receiver states
// (vorn_msg_status_user), the action history clients replay
// (vorn_msg_action_history) and the per-user post sequence numbers.
//
// Every operation runs on conn when given (a caller that holds a connection
// passes it down), else on a connection leased for the call. None logs; each
// returns its error to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace platform::sql {
class Conn;
class Row;
}

namespace db {

using platform::sql::Conn;

// Status bits of a message for one receiver, with the time column each one
// stamps the first time it is set, in statement order.
struct StatusTimeColumn {
  uint32_t bit;
  const char* column;
};
inline constexpr StatusTimeColumn kStatusTimeColumns[] = {
    {0x02, "sent_time"},    {0x04, "delivered_time"}, {0x20, "read_time"},
    {0x80, "edited_time"},  {0x40, "revoked_time"},   {0x100, "deleted_time"},
};

// Conversation kinds of the action history.
inline constexpr uint32_t kFlagTypeUser = 0;
inline constexpr uint32_t kFlagTypeGroup = 1;

struct MIDStatusPair {
  uint64_t MID = 0;
  uint32_t Status = 0;
};

// The next post sequence number of uid; 0 when the user could not be seeded
// from the database or has no numbers left. Seeded from the larger of the
// user's stored numbers and the user's one-to-one sync mark, so numbers that
// clients already hold are not issued again after their messages were
// cleared. A caller holding a connection passes it (the seed runs on it).
uint32_t GetNextPostMID(uint32_t uid, Conn* conn = nullptr);
// The highest post number of uid in vorn_msg_data_user (0 when none).
comm::Result<uint64_t> GetUserMaxPostMID(uint32_t uid, Conn* conn = nullptr);

// Stores one message with both post numbers; sendTime is Unix seconds, a
// refMID of 0 stores no quoted message (NULL). Result: the new mid.
comm::Result<uint64_t> SaveUserMessageData(uint32_t sendUID, uint32_t recvUID, uint32_t sendPost, uint32_t recvPost,
                                           std::string_view content, uint32_t sendTime, uint64_t refMID,
                                           Conn* conn = nullptr);
// Stores one message and the receiver's status row with `status`, both
// committed before it returns (see CommitWrite). Result: the new mid. A
// status row that cannot be written does not fail the message: its error
// goes to statusErr.
comm::Result<uint64_t> StoreUserMessage(uint32_t sendUID, uint32_t recvUID, uint32_t sendPost, uint32_t recvPost,
                                        std::string_view content, uint32_t sendTime, uint64_t refMID, uint32_t status,
                                        comm::Error* statusErr);
// The receiver's status row of a new message; sent_time is now.
comm::Error SaveUserMessageStatus(uint64_t mid, uint32_t sendUID, uint32_t recvUID, uint32_t status,
                                  Conn* conn = nullptr);
// ORs the bits into the rows of that sender and receiver that carry none of
// them, stamping the time column of each bit with now; a row that carries any
// of the bits is left as it is. An empty list runs nothing.
comm::Error UpdateUserMessageStatus(const std::vector<uint64_t>& mids, uint32_t sendUID, uint32_t recvUID,
                                    uint32_t status, Conn* conn = nullptr);
comm::Error UpdateUserMessageContent(uint64_t mid, std::string_view content, Conn* conn = nullptr);
// By the sender's number when sendPost is not 0, else by the receiver's. No
// such message: the not-found error.
comm::Result<uint64_t> GetUserMessageMID(uint32_t sendUID, uint32_t recvUID, uint32_t sendPost, uint32_t recvPost,
                                         Conn* conn = nullptr);
// (mid, status) of the listed messages that have a status row, by mid.
comm::Result<std::vector<MIDStatusPair>> GetUserMessageStatus(uint32_t sendUID, uint32_t recvUID,
                                                             const std::vector<uint64_t>& mids, Conn* conn = nullptr);
// {"status"} plus each of the six times (Unix seconds) that is set; a missing
// row gives {"status": 0}.
comm::Result<comm::Any> GetUserMessageStatusDetail(uint32_t recvUID, uint64_t mid, Conn* conn = nullptr);

comm::Error SaveMessageActionHistory(uint32_t flagType, uint32_t flagID, uint32_t recvUID, uint64_t postMID,
                                     uint32_t status, std::string_view content, Conn* conn = nullptr);
// Two rows in one statement, one per side of a one-to-one message, each in
// that side's own numbering; recv_uid is idB for a group action, else 0.
comm::Error SaveMessageActionHistoryEx(uint32_t flagType, uint32_t idA, uint64_t postA, uint32_t idB, uint64_t postB,
                                       uint32_t status, std::string_view content, Conn* conn = nullptr);
// The highest hid of that conversation (for a group, of the rows for every
// member and for recvUID); 0 when none.
comm::Result<uint64_t> GetMaxActionHistoryID(uint32_t flagType, uint32_t flagID, uint32_t recvUID,
                                             Conn* conn = nullptr);

// The status detail of one message for one receiver, shared with the group
// statuses: the statement on a status table (parameters mid, receiver) and
// the map made from its row.
std::string StatusDetailSQL(std::string_view table);
comm::Any StatusDetailFromRow(const platform::sql::Row& row);

}  // namespace db
