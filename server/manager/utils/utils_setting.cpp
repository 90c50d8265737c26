/*
 * Moves the console's settings pages between their records and the configuration store. A read
 * builds a record from config accessors; a save puts the record's fields in the store with
 * SetNoSave and ends in a single config::Save, whose error goes back to the caller. Optional
 * fields are skipped when the request lacked them, which leaves their stored values alone. The
 * rights of new accounts take a longer path: they are read as one map of switches and speeds, but
 * saved as two comma-separated lists of differences plus two speed keys.
 */
#include "server/manager/utils/utils_setting.h"

#include <algorithm>

#include "server/comm/comm_log.h"
#include "server/config/config.h"
#include "server/db/dao_permission.h"
#include "server/manager/utils/utils_permission.h"

namespace manager {
namespace {

using config::SetNoSave;

// The host and port the database layer assumes for an engine, so that a
// page read stores what opening the database would.
struct EngineDefaults {
  // Points at a string literal, so the record can be copied and returned without owning the text.
  const char* host;
  int64_t port;
};
std::optional<EngineDefaults> DefaultsOf(std::string_view type) {
  if (type == "mysql") return EngineDefaults{"127.0.0.1", 3306};
  if (type == "postgres" || type == "postgresql") return EngineDefaults{"127.0.0.1", 5432};
  if (type == "mssql" || type == "sqlserver") return EngineDefaults{"localhost", 1433};
  return std::nullopt;
}

}  // namespace

ServerConfig GetServerConfig() {
  // Filled by position, so the values must follow the field order of ServerConfig; the three ports
  // share one type, and swapping two would still compile.
  return {config::Organization(), config::LoginPort(), config::KernelPort(), config::StoragePort()};
}

comm::Error SaveServerConfig(const ServerConfig& c) {
  SetNoSave("runtime", "organization", c.Organization);
  SetNoSave("server", "login_port", c.LoginPort);
  SetNoSave("server", "kernel_port", c.KernelPort);
  SetNoSave("server", "storage_port", c.StoragePort);
  return config::Save();
}

DatabaseConfig GetDatabaseConfig() {
  DatabaseConfig c;
  c.Type = config::DBType();
  // The run mode picks which of two keys holds the database name, each with its own default.
  c.DBName = config::IsMarketMode() ? config::GetStringDefault("database", "db_market", "kestrova_market")
                                    : config::GetStringDefault("database", "db_office", "kestrova_office");
  c.DataDir = config::GetString("database", "data_dir");
  // Defaults exist only for a listed engine. For "mysql" with no stored port the page shows 3306;
  // for other types host and port are read without a default from here.
  if (auto d = DefaultsOf(c.Type)) {
    c.Host = config::GetStringDefault("database", "host", d->host);
    c.Port = config::GetIntDefault("database", "port", d->port);
  } else {
    c.Host = config::GetString("database", "host");
    c.Port = config::GetInt("database", "port");
  }
  c.User = config::GetString("database", "user");
  c.MaxOpenConns = config::MaxOpenConns();
  c.MaxIdleConns = config::MaxIdleConns();
  c.ConnTimeout = config::GetInt("database", "conn_timeout");
  return c;
}

// DBName is not written: the page only displays it, so a name sent back in the record has no
// effect.
comm::Error SaveDatabaseConfig(const DatabaseConfig& c) {
  SetNoSave("database", "type", c.Type);
  SetNoSave("database", "data_dir", c.DataDir);
  SetNoSave("database", "host", c.Host);
  SetNoSave("database", "port", c.Port);
  SetNoSave("database", "user", c.User);
  // The page never shows the stored password, so an empty one means "keep".
  if (!c.Password.empty()) SetNoSave("database", "password", c.Password);
  SetNoSave("database", "max_open_conns", c.MaxOpenConns);
  SetNoSave("database", "max_idle_conns", c.MaxIdleConns);
  SetNoSave("database", "conn_timeout", c.ConnTimeout);
  return config::Save();
}

ModeConfig GetModeConfig() {
  return {config::GetRunMode(), config::RegisterAutoFriend(), config::RegisterAutoFriends(),
          config::RegisterForbidAutoAddFriend()};
}

comm::Error SaveModeConfig(const ModeConfig& c) {
  SetNoSave("runtime", "run_mode", c.RunMode);
  SetNoSave("register", "auto_friend", c.AutoFriend);
  SetNoSave("register", "auto_friends", c.AutoFriends);
  SetNoSave("register", "forbid_auto_add_friend", c.ForbidAutoAddFriend);
  return config::Save();
}

FeatureConfig GetFeatureConfig() {
  FeatureConfig c;
  c.Group = config::FeatureGroup();
  c.Cloud = config::FeatureCloud();
  c.Broadcast = config::FeatureBroadcast();
  c.GroupManager = config::FeatureGroupManager();
  c.FlashScreen = config::FeatureFlashScreen();
  c.ReadState = config::FeatureReadState();
  c.DeleteBoth = config::FeatureDeleteBoth();
  c.EditMsg = config::FeatureEditMsg();
  c.GroupDeleteManagerOnly = config::FeatureGroupDeleteManagerOnly();
  c.MentionAllManagerOnly = config::FeatureMentionAllManagerOnly();
  // A read fills this optional, so a page that sends back all it was given also saves it.
  c.OfficeTools = config::FeatureOfficeTools();
  return c;
}

comm::Error SaveFeatureConfig(const FeatureConfig& c) {
  SetNoSave("feature", "group", c.Group);
  SetNoSave("feature", "cloud", c.Cloud);
  SetNoSave("feature", "broadcast", c.Broadcast);
  SetNoSave("feature", "group_manager", c.GroupManager);
  SetNoSave("feature", "flash_screen", c.FlashScreen);
  SetNoSave("feature", "read_state", c.ReadState);
  SetNoSave("feature", "delete_both", c.DeleteBoth);
  SetNoSave("feature", "edit_msg", c.EditMsg);
  SetNoSave("feature", "group_delete_manager_only", c.GroupDeleteManagerOnly);
  SetNoSave("feature", "mention_all_manager_only", c.MentionAllManagerOnly);
  // Tests whether the field was sent, not its value: a sent false is stored, and only an absent
  // field keeps the old setting.
  if (c.OfficeTools) SetNoSave("feature", "office_tools", *c.OfficeTools);
  comm::Error err = config::Save();
  // The failure is logged here and still returned, so the caller has to handle it as with the
  // other saves.
  if (err) comm::Logf("SaveFeatureConfig failed: {}", err);
  return err;
}

MessageConfig GetMessageConfig() {
  return {config::RevokeSeconds(), config::GetInt("message", "transfer_max_size_mb"), config::GroupNewMemberHistory()};
}

comm::Error SaveMessageConfig(const MessageConfig& c) {
  SetNoSave("message", "revoke_seconds", c.RevokeSeconds);
  SetNoSave("message", "transfer_max_size_mb", c.TransferMaxSizeMB);
  if (c.NewMemberHistory) {
    // The limit is stored under "group", unlike the other two message settings. It is clamped
    // before storing, so a sent 5000 is kept as 1000; a sent 0 is stored too, since the test above
    // is for presence.
    SetNoSave("group", "new_member_history", config::ClampGroupNewMemberHistory(*c.NewMemberHistory));
  }
  return config::Save();
}

comm::Error SaveAIConfig(const AIConfig& c) {
  SetNoSave("ai", "api", c.API);
  return config::Save();
}

comm::Error SaveEmojiConfig(const EmojiConfig& c) {
  // The sticker address lives in the "version" section, not in one named after the page.
  SetNoSave("version", "sticker_url", c.StickerURL);
  return config::Save();
}

comm::Error SaveCloudConfig(const CloudConfig& c) {
  SetNoSave("cloud", "public_cloud_size_mb", c.PublicCloudSizeMB);
  return config::Save();
}

// Walks the catalogue rather than the map, which gives the lists a fixed order and drops unknown
// keys, the two speeds among them. A right missing from the map joins neither list, exactly like
// one sent with its reference value.
NewUserLimitLists NewUserLimitToLists(const std::map<std::string, int64_t>& limit) {
  NewUserLimitLists lists;
  auto append = [](std::string& list, std::string_view key) {
    if (!list.empty()) list += ',';
    list += key;
  };
  for (const PermissionGroup& g : GetPermissionGroups()) {
    for (const PermissionItem& item : g.items) {
      if (item.key == "login_login") continue;  // the login right is never switched off here
      // The map compares std::string keys only, so the item's key has to become one for the
      // search.
      auto it = limit.find(std::string(item.key));
      if (it == limit.end()) continue;
      // Any value but 0 counts as on, so 7 and -1 both do.
      const bool on = it->second != 0;
      const bool reference = item.key != "linux_pc_only";
      // With send_file at 0, on is false and reference true, so the key goes to the off list;
      // linux_pc_only at 1 goes to the on list. send_msg at 1 equals its reference and is left
      // out.
      if (on != reference) append(on ? lists.on : lists.off, item.key);
    }
  }
  return lists;
}

// Joins the rights row, as one 0 or 1 per right, with the two speeds under the same key names that
// SaveDefaultConfig looks up, so the map can be sent back as it was read.
DefaultConfig GetDefaultConfig() {
  std::map<std::string, int64_t> limit;
  for (const auto& [key, on] : db::LimitConfigToMap(db::GetNewUserLimitConfig())) limit[key] = on;
  limit["upload_speed"] = config::NewUserUploadSpeed();
  limit["download_speed"] = config::NewUserDownloadSpeed();
  return {config::DefaultSignature(), std::move(limit)};
}

comm::Error SaveDefaultConfig(const DefaultConfig& c) {
  SetNoSave("default", "default_signature", c.DefaultSignature);
  if (c.NewUserLimit) {
    NewUserLimitLists lists = NewUserLimitToLists(*c.NewUserLimit);
    // A missing or negative speed becomes 0: an upload_speed of -5 is stored as 0.
    auto speed = [&](const char* key) {
      auto it = c.NewUserLimit->find(key);
      return it == c.NewUserLimit->end() ? 0 : std::max<int64_t>(it->second, 0);
    };
    // Both lists are written even when empty; otherwise a right set back to its reference value
    // would stay in the list stored earlier.
    SetNoSave("default", "new_user_limit_on", lists.on);
    SetNoSave("default", "new_user_limit_off", lists.off);
    SetNoSave("default", "new_user_upload_speed", speed("upload_speed"));
    SetNoSave("default", "new_user_download_speed", speed("download_speed"));
  }
  return config::Save();
}

ClientConfig GetClientConfig() {
  // Positional again: the three version strings share a type, so their order must match
  // ClientConfig.
  return {config::GetBool("client", "force_upgrade"), config::GetString("client", "pc_version"),
          config::GetString("client", "android_version"), config::GetString("client", "ios_version")};
}

comm::Error SaveClientConfig(const ClientConfig& c) {
  SetNoSave("client", "force_upgrade", c.ForceUpgrade);
  SetNoSave("client", "pc_version", c.PCVersion);
  SetNoSave("client", "android_version", c.AndroidVersion);
  SetNoSave("client", "ios_version", c.IOSVersion);
  return config::Save();
}

comm::Error SaveRemoteConfig(const RemoteConfig& c) {
  // This page's single value is kept among the ports of the "server" section.
  SetNoSave("server", "repeater_port", c.RepeaterPort);
  return config::Save();
}

TarnwickConfig GetTarnwickConfig() {
  return {config::TarnwickPort(), config::TarnwickAdminUID(), config::TarnwickSiteTitle(), config::TarnwickSiteDesc(),
          config::TarnwickSiteURL()};
}

comm::Error SaveTarnwickConfig(const TarnwickConfig& c) {
  // The port goes to "server" beside the other ports, while the rest of the page has a section of
  // its own.
  SetNoSave("server", "tarnwick_port", c.Port);
  SetNoSave("tarnwick", "admin_uid", c.AdminUID);
  SetNoSave("tarnwick", "site_title", c.SiteTitle);
  SetNoSave("tarnwick", "site_desc", c.SiteDesc);
  SetNoSave("tarnwick", "site_url", c.SiteURL);
  return config::Save();
}

}  // namespace manager
