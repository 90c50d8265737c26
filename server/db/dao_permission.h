// The 33 per-user rights as a set of switches: the defaults, the template for
// new users from the configuration file, and the creation of a user's rights
// row (vorn_limit). Reading and changing an existing row is in dao_user.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/db_tables.h"

namespace db {

#define KV_LIMIT_CONFIG_FIELD(col, field) bool field = true;
#define KV_LIMIT_CONFIG_VISIT(col, field) v(col, field);

// The 33 rights in column order. A default-constructed LimitConfig holds the
// default rights: every right on except linux_pc_only.
struct LimitConfig {
  KV_LIMIT_SWITCHES(KV_LIMIT_CONFIG_FIELD)
  bool LinuxPCOnly = false;

  // v(column name, field) for each right, in column order.
  template <class V>
  void Visit(V&& v) {
    KV_LIMIT_SWITCHES(KV_LIMIT_CONFIG_VISIT)
    v("linux_pc_only", LinuxPCOnly);
  }
  friend bool operator==(const LimitConfig&, const LimitConfig&) = default;
};
#undef KV_LIMIT_CONFIG_FIELD
#undef KV_LIMIT_CONFIG_VISIT

LimitConfig GetDefaultLimitConfig();

// The 33 column names, each with 1 for on and 0 for off.
std::map<std::string, int8_t> LimitConfigToMap(const LimitConfig& cfg);

// The template for new users: the defaults, then [default]
// new_user_limit_on switched on, then [default] new_user_limit_off switched
// off (comma lists of exact column names; blanks around names are trimmed,
// anything else is ignored); login_login always stays on.
LimitConfig GetNewUserLimitConfig();

// Creates the user's rights row in one statement, every right as given (the
// defaults when none is given) and both speeds 0. A user who already has a
// row keeps it and gets the insert's error.
comm::Error SaveUserLimit(uint32_t uid, const std::optional<LimitConfig>& cfg = std::nullopt,
                          platform::sql::Conn* conn = nullptr);

// Creates a new user's rights row from the template, then sets the speeds of
// [default] new_user_upload_speed / new_user_download_speed (negative values
// as 0) when either is above 0.
comm::Error SaveNewUserLimit(uint32_t uid, platform::sql::Conn* conn = nullptr);

}  // namespace db
