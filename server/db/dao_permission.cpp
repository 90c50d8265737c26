#include "server/db/dao_permission.h"

#include <algorithm>
#include <vector>

#include "platform/base/text.h"
#include "server/comm/comm.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"

namespace db {

namespace {

// The field of cfg that holds the right named col; null for any other name.
bool* limitConfigField(LimitConfig& cfg, std::string_view col) {
  bool* found = nullptr;
  cfg.Visit([&](const char* name, bool& field) {
    if (name == col) found = &field;
  });
  return found;
}

// Sets the rights named in a comma list to value. Names are trimmed and
// matched exactly; login_login is never changed here.
void applyLimitList(LimitConfig& cfg, std::string_view list, bool value) {
  for (std::string_view piece : platform::base::Split(list, ",")) {
    std::string_view name = comm::TrimSpace(piece);
    if (!name.empty() && name != "login_login") {
      if (bool* field = limitConfigField(cfg, name)) *field = value;
    }
  }
}

}  // namespace

LimitConfig GetDefaultLimitConfig() { return LimitConfig{}; }

std::map<std::string, int8_t> LimitConfigToMap(const LimitConfig& cfg) {
  std::map<std::string, int8_t> out;
  LimitConfig copy = cfg;
  copy.Visit([&](const char* name, bool& field) { out.emplace(name, field ? 1 : 0); });
  return out;
}

LimitConfig GetNewUserLimitConfig() {
  LimitConfig cfg = GetDefaultLimitConfig();
  applyLimitList(cfg, config::GetString("default", "new_user_limit_on"), true);
  applyLimitList(cfg, config::GetString("default", "new_user_limit_off"), false);
  cfg.LoginLogin = true;
  return cfg;
}

comm::Error SaveUserLimit(uint32_t uid, const std::optional<LimitConfig>& cfg, platform::sql::Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  LimitConfig rights = cfg.value_or(GetDefaultLimitConfig());
  Limit row;
  row.UID = uid;
  // Column order is shared by both records, so the switches map one to one.
  std::vector<bool> values;
  rights.Visit([&](const char*, bool& on) { values.push_back(on); });
  size_t i = 0;
  row.Visit([&](std::string_view col, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<T, int8_t>) {
      if (i < values.size()) field = values[i++] ? 1 : 0;
    }
    (void)col;
  });
  // Explicit: a right that is off is stored as 0, not as its column default.
  return ErrorOf(Create(*c, row, Fill::Explicit));
}

comm::Error SaveNewUserLimit(uint32_t uid, platform::sql::Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  if (auto err = SaveUserLimit(uid, GetNewUserLimitConfig(), c.get())) return err;
  int64_t up = config::GetIntDefault("default", "new_user_upload_speed", 0);
  int64_t down = config::GetIntDefault("default", "new_user_download_speed", 0);
  if (up <= 0 && down <= 0) return {};
  return ErrorOf(c->Exec("UPDATE vorn_limit SET upload_speed = ?, download_speed = ? WHERE uid = ?",
                         {std::max<int64_t>(up, 0), std::max<int64_t>(down, 0), uid}));
}

}  // namespace db
