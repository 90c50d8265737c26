// Reads behind the console's chat audit: a user's one-to-one peers and
// groups with their last activity, conversations paged by message id or
// time, quoted messages, receivers' status bits, names and in-group
// nicknames. Everything here only reads.
//
// A group without a message table is no error for AuditListUserGroups,
// AuditGroupLastTime and AuditGroupMaxMID; AuditFetchGroupMessages returns
// the database's error then, and the map reads return empty maps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {

// A one-to-one peer of the audited user.
struct AuditPeer {
  uint32_t UID = 0;
  std::string Name;
  uint64_t LastMID = 0;  // the newest message between the two (not sent out)
  OptTime LastTime;      // its send time; none: the zero time
  int64_t Count = 0;     // messages in both directions
};
// {"uid", "name", "last_time", "count"}.
comm::Any AuditPeerJSON(const AuditPeer& p);

// A group of the audited user.
struct AuditGroup {
  uint32_t GID = 0;
  std::string Name;
  OptTime LastTime;  // send time of the group's newest message, when there is one
};
// {"gid", "name", "last_time"}; last_time left out when absent.
comm::Any AuditGroupJSON(const AuditGroup& g);

// One stored message as the audit reads it (content unchanged).
struct AuditRawMessage {
  uint64_t MID = 0;
  uint32_t SendUID = 0, RecvUID = 0;  // RecvUID 0 for group messages
  std::string Content, Mention;       // Mention: group messages only
  OptTime SendTime;
  std::optional<uint64_t> RefMID;  // the quoted message; none when NULL or 0
};

// The window of a message read.
struct AuditRange {
  uint64_t BeforeMID = 0;  // mid < BeforeMID when not 0
  uint64_t AfterMID = 0;   // mid > AfterMID when not 0
  OptTime Since, Until;    // send_time >= Since, send_time < Until when given
  bool Ascending = false;  // mid ASC, else mid DESC
  int RowLimit = 0;        // at most this many rows when above 0

  // Adds the conditions to q in the order above and returns the ORDER BY and
  // row limit in the engine's form.
  std::string apply(Conditions& q, platform::sql::Engine engine) const;
};

// Everyone the user wrote to or heard from one-to-one, merged over both
// directions, newest conversation first; the first `limit` when
// 0 < limit < number of peers.
comm::Result<std::vector<AuditPeer>> AuditListUserPeers(uint32_t uid, int limit, Conn* conn = nullptr);
// The user's live groups; those with messages first, newest first, the
// others behind them in the order read. The newest message of each group is
// read at most 8 groups at a time, on threads of this call's own.
comm::Result<std::vector<AuditGroup>> AuditListUserGroups(uint32_t uid, Conn* conn = nullptr);
// Send time of the group's newest message; none when the table is empty,
// missing or unreadable.
std::optional<DateTime> AuditGroupLastTime(uint32_t gid, Conn* conn = nullptr);
// The group's highest mid; 0 when empty, missing or unreadable.
int64_t AuditGroupMaxMID(uint32_t gid, Conn* conn = nullptr);

// Messages between a and b in both directions, within the range.
comm::Result<std::vector<AuditRawMessage>> AuditFetchUserMessages(uint32_t uidA, uint32_t uidB, const AuditRange& range,
                                                                  Conn* conn = nullptr);
// A group's messages within the range, only those of sender when not 0.
comm::Result<std::vector<AuditRawMessage>> AuditFetchGroupMessages(uint32_t gid, uint32_t sender,
                                                                   const AuditRange& range, Conn* conn = nullptr);
// Messages by id, one-to-one ones for gid 0 (for quoted messages: Mention and
// RefMID stay empty). Empty on no ids or a failed read.
std::map<uint64_t, AuditRawMessage> AuditFetchByMIDs(uint32_t gid, const std::vector<uint64_t>& mids,
                                                     Conn* conn = nullptr);
// mid -> the union of (status AND mask) over the receivers' rows that carry
// any bit of mask (one-to-one rows for gid 0). Empty on no ids, mask 0 or a
// failed read.
std::map<uint64_t, uint64_t> AuditFetchStatus(uint32_t gid, const std::vector<uint64_t>& mids, uint64_t mask,
                                              Conn* conn = nullptr);
// uid -> name; a failed read keeps what was read before it.
std::map<uint32_t, std::string> AuditUserNames(const std::vector<uint32_t>& uids, Conn* conn = nullptr);
// uid -> the member's non-empty nickname in the group.
std::map<uint32_t, std::string> AuditGroupNicknames(uint32_t gid, const std::vector<uint32_t>& uids,
                                                    Conn* conn = nullptr);
// The group's name whatever its state; "" without a row or on a failure.
std::string AuditGroupName(uint32_t gid, Conn* conn = nullptr);
// mid -> send time of those messages of a message table.
std::map<uint64_t, DateTime> auditMessageTimes(std::string_view table, const std::vector<uint64_t>& mids,
                                               Conn* conn = nullptr);

}  // namespace db
