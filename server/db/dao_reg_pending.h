// Registrations waiting for an administrator's approval (vorn_reg_pending)
// and the login right that holds such a user back. A user is pending exactly
// while a row with the user's uid exists.
//
// Every operation takes an optional trailing connection (see dao_conn.h), so
// that a registration's user, rights and pending row form one transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/db_tables.h"

namespace db {

using platform::sql::Conn;

// Runs of 500 inside one transaction; an empty list does nothing.
comm::Error DeleteRegPendingByUIDs(const std::vector<uint32_t>& uids, Conn* conn = nullptr);
// Oldest first.
comm::Result<std::vector<RegPendingItem>> GetRegPendingList(Conn* conn = nullptr);
// False when there is no row or the read fails.
bool IsRegPending(uint32_t uid, Conn* conn = nullptr);
// Sets login_login of the user's rights row, creating the row (every other
// right at its default) when the user has none.
comm::Error SetUserLoginLogin(uint32_t uid, int8_t value, Conn* conn = nullptr);
comm::Error InsertRegPending(uint32_t uid, std::string_view account, std::string_view name, Conn* conn = nullptr);

}  // namespace db
