// The binary department list of the relation snapshot (also sent alone,
// Base64-encoded, when a user registers in office mode) and the department
// visibility rule that applies to a user: the rule of the user's department
// or of its nearest ancestor that has one.
//
// Every operation takes an optional trailing connection (see dao_conn.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/db_tables.h"
#include "server/protocol/ptl_protocol.h"

namespace db {

using platform::sql::Conn;
using Bytes = std::vector<uint8_t>;

// Lists carry at most this many entries; longer ones are cut.
inline constexpr size_t kMaxListEntries = 65535;
inline uint16_t ListCount(size_t n) { return static_cast<uint16_t>(n > kMaxListEntries ? kMaxListEntries : n); }

// u16 count, then per department: u32 did, u32 pdid, text name, u16 rorder,
// byte regswitch (rorder as its low 16 bits).
void WriteDeptList(protocol::MemWriter& w, const std::vector<Dept>& depts);
// The list of every department in the order rorder, then did.
comm::Result<Bytes> GenerateDeptListBuffer(Conn* conn = nullptr);

// The department's rule as a text (its bytes and 0x00); no bytes when the
// text is empty (no error) or the row is missing (not-found).
comm::Result<Bytes> GetDeptVisiblePermission(uint32_t did, Conn* conn = nullptr);
// The rule text the statement reads for the id, encoded as above.
comm::Result<Bytes> PermissionTextBytes(std::string_view sql, uint32_t id, Conn* conn);
comm::Result<uint32_t> GetParentDeptID(uint32_t did, Conn* conn = nullptr);

}  // namespace db
