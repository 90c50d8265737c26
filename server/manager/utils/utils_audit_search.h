// Keyword search inside one audited conversation: the conversation is read
// backwards in batches, each message decoded and matched in memory. One
// request stops after 50 hits, 20,000 messages or 3 seconds (checked before
// each batch) and answers a cursor to continue from. At most two searches
// run at once in the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/dao_audit.h"
#include "server/manager/utils/utils_audit.h"

namespace manager {

// {"items","next_before","done","scanned","scanned_to"}; errors: kind
// Invalid for a bad conversation or an empty keyword, IsAuditSearchBusy
// when both slots are taken, else a database error.
comm::Result<comm::Any> AuditSearchChat(const AuditChatQuery& q, std::string_view keyword, int64_t from, int64_t to);
bool IsAuditSearchBusy(const comm::Error& err);

// The text a message is searched in ("" when nothing of it is searchable).
std::string auditSearchableText(std::string_view content);
// keyword must already be lower case.
bool auditMessageMatches(std::string_view content, std::string_view keyword);

struct AuditScanLimits {
  int hits = 50;
  int64_t examined = 20000;
  int batch = 500;
  std::chrono::milliseconds time{3000};
};
struct AuditScan {
  std::vector<db::AuditRawMessage> hits;  // newest first
  uint64_t cursor = 0;
  bool done = false;
  int64_t examined = 0;
  int64_t lastTime = 0;
};
using AuditFetch = std::function<comm::Result<std::vector<db::AuditRawMessage>>(const db::AuditRange&)>;
comm::Result<AuditScan> auditScan(const AuditFetch& fetch, uint64_t cursor, std::string_view keyword,
                                  const AuditScanLimits& limits, const db::OptTime& since, const db::OptTime& until);

}  // namespace manager
