// The twelve settings pages of the console: one record per page, read from
// and saved to the configuration store.
//
// A read goes through the store's accessors with the defaults the services
// use, so a value it stores for a missing key is the one the services would
// store: opening a page never switches a feature off. A save sets each of
// its keys in memory and then writes the file once; there is no validation
// beyond the page rules, and a field the request lacked is saved as its zero
// value unless it is optional.
//
// Each record lists its JSON keys in order through Visit(v), with v(key,
// field); records travel as JSON through comm::RecordToAny and comm::DecodeRecord.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/comm/comm_decode.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace manager {

struct ServerConfig {
  std::string Organization;
  int64_t LoginPort = 0, KernelPort = 0, StoragePort = 0;
  template <class V>
  void Visit(V&& v) {
    v("organization", Organization), v("login_port", LoginPort), v("kernel_port", KernelPort);
    v("storage_port", StoragePort);
  }
};

struct DatabaseConfig {
  std::string Type;
  std::string DBName;  // read only
  std::string DataDir, Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;  // never read back; an empty one keeps the stored password
  int64_t MaxOpenConns = 0, MaxIdleConns = 0, ConnTimeout = 0;
  template <class V>
  void Visit(V&& v) {
    v("type", Type), v("db_name", DBName), v("data_dir", DataDir), v("host", Host), v("port", Port);
    v("user", User), v("password", Password), v("max_open_conns", MaxOpenConns), v("max_idle_conns", MaxIdleConns);
    v("conn_timeout", ConnTimeout);
  }
};

struct ModeConfig {
  int64_t RunMode = 0;
  bool AutoFriend = false;
  std::string AutoFriends;
  bool ForbidAutoAddFriend = false;
  template <class V>
  void Visit(V&& v) {
    v("run_mode", RunMode), v("auto_friend", AutoFriend), v("auto_friends", AutoFriends);
    v("forbid_auto_add_friend", ForbidAutoAddFriend);
  }
};

struct FeatureConfig {
  bool Group = false, Cloud = false, Broadcast = false, GroupManager = false, FlashScreen = false, ReadState = false,
       DeleteBoth = false, EditMsg = false, GroupDeleteManagerOnly = false, MentionAllManagerOnly = false;
  std::optional<bool> OfficeTools;  // saved only when sent
  template <class V>
  void Visit(V&& v) {
    v("group", Group), v("cloud", Cloud), v("broadcast", Broadcast), v("group_manager", GroupManager);
    v("flash_screen", FlashScreen), v("read_state", ReadState), v("delete_both", DeleteBoth), v("edit_msg", EditMsg);
    v("group_delete_manager_only", GroupDeleteManagerOnly), v("mention_all_manager_only", MentionAllManagerOnly);
    v("office_tools", OfficeTools);
  }
};

struct MessageConfig {
  int64_t RevokeSeconds = 0, TransferMaxSizeMB = 0;
  std::optional<int64_t> NewMemberHistory;  // saved only when sent, clamped to 0..1000
  template <class V>
  void Visit(V&& v) {
    v("revoke_seconds", RevokeSeconds), v("transfer_max_size_mb", TransferMaxSizeMB);
    v("new_member_history", NewMemberHistory);
  }
};

struct AIConfig {
  std::string API;
  template <class V>
  void Visit(V&& v) {
    v("api", API);
  }
};

struct EmojiConfig {
  std::string StickerURL;
  template <class V>
  void Visit(V&& v) {
    v("sticker_url", StickerURL);
  }
};

struct CloudConfig {
  int64_t PublicCloudSizeMB = 0;
  template <class V>
  void Visit(V&& v) {
    v("public_cloud_size_mb", PublicCloudSizeMB);
  }
};

struct DefaultConfig {
  std::string DefaultSignature;
  // The rights of new accounts (33 switches, 0 or 1) with upload_speed and
  // download_speed; saved only when sent.
  std::optional<std::map<std::string, int64_t>> NewUserLimit;
  template <class V>
  void Visit(V&& v) {
    v("default_signature", DefaultSignature), v("new_user_limit", NewUserLimit);
  }
};

struct ClientConfig {
  bool ForceUpgrade = false;
  std::string PCVersion, AndroidVersion, IOSVersion;
  template <class V>
  void Visit(V&& v) {
    v("force_upgrade", ForceUpgrade), v("pc_version", PCVersion), v("android_version", AndroidVersion);
    v("ios_version", IOSVersion);
  }
};

struct RemoteConfig {
  int64_t RepeaterPort = 0;
  template <class V>
  void Visit(V&& v) {
    v("repeater_port", RepeaterPort);
  }
};

struct TarnwickConfig {
  int64_t Port = 0, AdminUID = 0;
  std::string SiteTitle, SiteDesc, SiteURL;
  template <class V>
  void Visit(V&& v) {
    v("port", Port), v("admin_uid", AdminUID), v("site_title", SiteTitle), v("site_desc", SiteDesc);
    v("site_url", SiteURL);
  }
};

ServerConfig GetServerConfig();
comm::Error SaveServerConfig(const ServerConfig& c);
// The password is never read: it comes back empty.
DatabaseConfig GetDatabaseConfig();
comm::Error SaveDatabaseConfig(const DatabaseConfig& c);
ModeConfig GetModeConfig();
comm::Error SaveModeConfig(const ModeConfig& c);
FeatureConfig GetFeatureConfig();
comm::Error SaveFeatureConfig(const FeatureConfig& c);
MessageConfig GetMessageConfig();
comm::Error SaveMessageConfig(const MessageConfig& c);
comm::Error SaveAIConfig(const AIConfig& c);
comm::Error SaveEmojiConfig(const EmojiConfig& c);
comm::Error SaveCloudConfig(const CloudConfig& c);
// new_user_limit: the rights template of new accounts (0 or 1 each) with the
// two speeds.
DefaultConfig GetDefaultConfig();
comm::Error SaveDefaultConfig(const DefaultConfig& c);
ClientConfig GetClientConfig();
comm::Error SaveClientConfig(const ClientConfig& c);
comm::Error SaveRemoteConfig(const RemoteConfig& c);
TarnwickConfig GetTarnwickConfig();
comm::Error SaveTarnwickConfig(const TarnwickConfig& c);

// The on and off lists a new_user_limit map saves as [default]
// new_user_limit_on / new_user_limit_off: the catalogue's keys (login_login
// skipped) whose sent value differs from every right on but linux_pc_only.
struct NewUserLimitLists {
  std::string on, off;
};
NewUserLimitLists NewUserLimitToLists(const std::map<std::string, int64_t>& limit);

}  // namespace manager
