// One audited conversation read page by page: the latest page, older and
// newer pages, a page around one message or around a point in time. Rows
// become display records: decoded content, sender names, status flags,
// quoted-message summaries and signed links to attachments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/dao_audit.h"
#include "server/manager/utils/utils_audit.h"

namespace manager {

// A valid conversation: the table id of the look-ups (the gid, 0 for
// one-to-one), its key ("u:<uid>:<peer>" or "g:<gid>") and its row fetch.
struct AuditConversation {
  uint32_t tableID = 0;
  std::string key;
  std::function<comm::Result<std::vector<db::AuditRawMessage>>(const db::AuditRange&)> fetch;
};
// nullopt unless flag type 0 with uid and peer, or flag type 1 with gid.
std::optional<AuditConversation> auditConversation(const AuditChatQuery& q);

// The refusal of a query that names no valid conversation (kind Invalid).
comm::Error AuditInvalidRequest();

// The page as the route answers it (without "status"): items, has_more,
// next_before, has_newer, next_after, focus_mid.
comm::Result<comm::Any> AuditLoadChat(const AuditChatQuery& q);

// Display records of rows given oldest first; rows of types 0 and 9 are
// left out.
comm::Any buildAuditItems(uint32_t tableID, const std::string& conv, const std::vector<db::AuditRawMessage>& rows);

// Row limits of a page: below 1 is 50, above 200 is 200.
int64_t clampAuditLimit(int64_t limit);

}  // namespace manager
