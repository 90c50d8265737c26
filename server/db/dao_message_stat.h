// What happened while a client was away: unread one-to-one messages per
// sender, unread group messages per group, groups where somebody mentioned
// the user, pending friend events (market mode), and the user's one-to-one
// sync mark.
//
// A group entry is a map {"gid", "last_mid"}; its numbers may be any JSON
// number form or decimal text (client bodies) or the unsigned kinds these
// operations produce. Count maps are keyed by the decimal uid or gid, each
// value {"count": i64}.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/engine.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace platform::sql {
class Conn;
}

namespace db {

using platform::sql::Conn;

// Received messages numbered above `since`, counted per sender.
comm::Result<comm::Any> GetUserMessageStat(uint32_t uid, uint64_t since, Conn* conn = nullptr);

// One entry {"gid", "last_mid"} per input entry, in input order, for the
// groups the user is a member of; "last_mid" is the larger of the member's
// sync mark and history mark, so a member never counts history it cannot
// fetch. Groups without a member row are left out (their activity is not the
// user's to see); a failed read reports no group.
std::vector<comm::Any> GetGroupMessageStatWithSyncMID(uint32_t uid, const std::vector<comm::Any>& groups,
                                                      Conn* conn = nullptr);
// Messages above each entry's "last_mid", for the groups that have a table
// and something new; failures leave the group out.
comm::Any GetGroupMessageStat(const std::vector<comm::Any>& groups, Conn* conn = nullptr);
// The groups with a message above "last_mid", sent by someone else, whose
// mention list names the user or everyone; failures leave the group out.
std::set<uint32_t> GetGroupMentionedGIDs(uint32_t uid, const std::vector<comm::Any>& groups, Conn* conn = nullptr);
// Fields split at '+' and ',', empty ones dropped, each trimmed: "all" or
// "4294967295" mention everyone, else a field equal to uidText names the user.
bool mentionHasUID(std::string_view text, std::string_view uidText);

// {"count", "events"}: the friend events addressed to the user, each
// {"iid", "ruid", "raccount", "rname", "rmessage", "evtm"} with the ids and
// the time (Unix seconds) as decimal text. Office mode: no events, no query.
// On a failed read the empty summary comes with the error.
std::pair<comm::Any, comm::Error> GetOfflineFriendEventList(uint32_t uid, Conn* conn = nullptr);

// The user's one-to-one sync mark; 0 without a row or on a failed read.
uint64_t GetUserSyncMID(uint32_t uid, Conn* conn = nullptr);
// Raises the mark, never lowering it, in one atomic statement: concurrent
// calls leave the largest mark, concurrent first calls one row.
comm::Error UpdateUserSyncMID(uint32_t uid, uint64_t mark, Conn* conn = nullptr);
// That statement (values: uid, mark, now).
std::string UserSyncMarkUpsertSQL(platform::sql::Engine engine);

}  // namespace db
