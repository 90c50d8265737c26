/*
 * Keeps the server's settings as one parsed INI document in memory, behind a reader-writer lock,
 * and serves typed reads and writes on it. Load has to run first: until then value reads return
 * their defaults and saving writes return kErrNotLoaded. A read that finds no usable value puts
 * its default into the document in memory, and that default reaches the file with the next save.
 * Set, IncrAttrVer and UpdateDatabaseConfig change the document and write the file under one
 * exclusive lock, whereas SetNoSave leaves the file alone. The named settings at the end tie a
 * section, key and default together.
 */
#include "server/config/config.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/ini/ini.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"

namespace config {
namespace {

constexpr mode_t kFileMode = 0600;  // the file holds the database password

// `mu` guards both `doc` and `path`. `doc` stays empty until Load succeeds, so code must test it
// under the lock before using it.
struct Store {
  std::shared_mutex mu;
  std::optional<platform::ini::Document> doc;
  std::string path;
};

// A function-local static is built on first use and its initialization is thread-safe, so settings
// can be read from other static initializers without depending on their order.
Store& TheStore() {
  static Store s;
  return s;
}

// Lives outside the document and its lock: it is run-time state that is never saved, and it can be
// read while another thread holds the store.
std::atomic<bool> gActualSSL{false};

// Returning nullopt rather than 0 lets callers tell unreadable text from a stored zero.
std::optional<int64_t> ParseIntValue(std::string_view v) {
  comm::IntParse r = comm::ParseInt(v, 0, 64);
  if (!r.ok) return std::nullopt;
  return r.value;
}

std::optional<bool> ParseBoolValue(std::string_view v) {
  if (auto b = comm::ParseBool(v)) return b;
  if (v == "y" || v == "YES" || v == "yes" || v == "Yes" || v == "ON" || v == "On" || v == "on") return true;
  if (v == "n" || v == "NO" || v == "No" || v == "no" || v == "OFF" || v == "Off" || v == "off") return false;
  return std::nullopt;
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

// The value of a key when `usable` accepts it; otherwise `fallback` is stored
// (creating section and key) and returned. nullopt when nothing is loaded.
// The common case (key present and usable) only takes the shared lock.
template <class Usable>
std::optional<std::string> ReadOrStore(std::string_view section, std::string_view key, Usable usable,
                                       std::string_view fallback) {
  Store& s = TheStore();
  {
    // The inner scope gives the shared lock up before the exclusive one is requested. A
    // std::shared_mutex cannot be upgraded, and a thread asking for it exclusively while still
    // holding it shared would block itself.
    std::shared_lock lock(s.mu);
    if (!s.doc) return std::nullopt;
    // A value that already equals the fallback needs no write either (an
    // empty value under an empty default).
    if (auto v = s.doc->Get(section, key); v && (usable(*v) || *v == fallback)) return v;
  }
  std::unique_lock lock(s.mu);
  if (!s.doc) return std::nullopt;
  // Looks again because another thread may have stored a value, or loaded another document,
  // between the two locks. Without this check the default could overwrite a value that was set a
  // moment ago.
  if (auto v = s.doc->Get(section, key); v && usable(*v)) return v;
  // A default that has no storable form is still returned.
  (void)s.doc->Set(section, key, fallback);
  return std::string(fallback);
}

// Accepts an empty value too, so GetString keeps a key that is present but blank and stores
// something only when the key is missing.
bool Present(const std::string&) { return true; }
bool NotEmpty(const std::string& v) { return !v.empty(); }
bool IsInt(const std::string& v) { return ParseIntValue(v).has_value(); }
bool IsBool(const std::string& v) { return ParseBoolValue(v).has_value(); }

// GetIntDefault's rule on a document the caller already holds exclusively.
int64_t IntDefaultLocked(platform::ini::Document& doc, std::string_view section, std::string_view key, int64_t def) {
  // Works on the document directly because the public getters lock the mutex themselves, and it is
  // not recursive: calling one from here would deadlock.
  if (auto v = doc.Get(section, key)) {
    if (auto n = ParseIntValue(*v)) return *n;
  }
  (void)doc.Set(section, key, std::to_string(def));
  return def;
}

// The caller holds the exclusive lock and has checked that `doc` is set. Keeping the lock during
// the file write makes saves happen one after another, so an older text cannot replace a newer
// one. If writing fails, the change stays in memory and goes out with the next successful save.
comm::Error SaveLocked(const Store& s) {
  auto text = s.doc->Write();
  if (!text) return comm::Error(text.error());
  return comm::WriteFileAtomic(s.path, *text, kFileMode);
}

comm::Error SetImpl(std::string_view section, std::string_view key, std::string_view value) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  if (!s.doc) return comm::Error(std::string(kErrNotLoaded));
  if (auto r = s.doc->Set(section, key, value); !r) return comm::Error(r.error());
  return SaveLocked(s);
}

void SetNoSaveImpl(std::string_view section, std::string_view key, std::string_view value) {
  Store& s = TheStore();
  {
    // The scope ends the lock before the warning is logged, so logging never holds up other users
    // of the settings. With nothing loaded the call returns silently.
    std::unique_lock lock(s.mu);
    if (!s.doc || s.doc->Set(section, key, value)) return;
  }
  // Section and key only: the value may be a secret.
  comm::LogWarn("config", fmt::format("[{}] {}: {}", section, key, platform::ini::kErrNotStorable));
}

}  // namespace

// ---- loading and saving ----

void Load(const std::string& path) {
  // Reading and parsing happen before the lock is taken, so the store is touched only once a
  // complete document exists. The dereferences below rely on LogFatalf not returning.
  auto text = comm::ReadFile(path);
  if (!text) comm::LogFatalf("加载配置文件失败 [{}]: {}", path, text.error());
  auto doc = platform::ini::Document::Parse(*text);
  if (!doc) comm::LogFatalf("加载配置文件失败 [{}]: {}", path, doc.error());
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.doc = std::move(*doc);
  s.path = path;
}

comm::Error Save() {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  if (!s.doc) return comm::Error(std::string(kErrNotLoaded));
  return SaveLocked(s);
}

void ResetForTest() {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.doc.reset();
  s.path.clear();
  gActualSSL = false;
}

// ---- generic reads ----

std::string GetString(std::string_view section, std::string_view key) {
  // A missing key is created with an empty value; with nothing loaded the result is empty as well.
  return ReadOrStore(section, key, Present, "").value_or("");
}

// Missing or unreadable text gives 0, so a caller that must tell this from a real 0 has to use
// another default.
int64_t GetInt(std::string_view section, std::string_view key) { return GetIntDefault(section, key, 0); }

int64_t GetInt64(std::string_view section, std::string_view key) { return GetIntDefault(section, key, 0); }

bool GetBool(std::string_view section, std::string_view key) { return GetBoolDefault(section, key, false); }

std::string GetStringDefault(std::string_view section, std::string_view key, std::string_view def) {
  // An empty value counts as unset: a blank `host` in the database section is replaced by the
  // default given here.
  return ReadOrStore(section, key, NotEmpty, def).value_or(std::string(def));
}

int64_t GetIntDefault(std::string_view section, std::string_view key, int64_t def) {
  // The default travels as text and is parsed back below. With `login_port` set to "abc" and a
  // default of 6800, "6800" replaces "abc" in the document and 6800 is returned.
  auto v = ReadOrStore(section, key, IsInt, std::to_string(def));
  if (!v) return def;
  return ParseIntValue(*v).value_or(def);
}

bool GetBoolDefault(std::string_view section, std::string_view key, bool def) {
  auto v = ReadOrStore(section, key, IsBool, BoolText(def));
  if (!v) return def;
  return ParseBoolValue(*v).value_or(def);
}

bool HasKey(std::string_view section, std::string_view key) {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  // Creates nothing, unlike the value reads. Since those store their defaults, a key that was
  // absent from the file can show up here after someone has read it.
  return s.doc && s.doc->Get(section, key).has_value();
}

// ---- writes ----

comm::Error Set(std::string_view section, std::string_view key, std::string_view value) {
  return SetImpl(section, key, value);
}
// Needed for string literals: a pointer converts to bool by a standard conversion, which C++
// prefers over the user-defined one to string_view. Without this overload, passing "abc" would
// choose the bool version and store "true".
comm::Error Set(std::string_view section, std::string_view key, const char* value) {
  return SetImpl(section, key, value);
}
comm::Error Set(std::string_view section, std::string_view key, bool value) {
  return SetImpl(section, key, BoolText(value));
}

void SetNoSave(std::string_view section, std::string_view key, std::string_view value) {
  SetNoSaveImpl(section, key, value);
}
// Guards literals against the bool overload in the same way as the matching Set.
void SetNoSave(std::string_view section, std::string_view key, const char* value) {
  SetNoSaveImpl(section, key, value);
}
void SetNoSave(std::string_view section, std::string_view key, bool value) {
  SetNoSaveImpl(section, key, BoolText(value));
}

// ---- derived values ----

std::string ServerID() {
  // Only mode 1 selects the market id; any other value uses the office one.
  return GetString("server", GetRunMode() == 1 ? "id_market" : "id_office");
}

DBParams GetDBParams() {
  DBParams p;
  p.type = DBType();
  const int64_t mode = GetRunMode();
  // The office name is read (and its default stored) in both modes.
  p.name = GetStringDefault("database", "db_office", "kestrova_office");
  if (mode == 1) p.name = GetStringDefault("database", "db_market", "kestrova_market");

  using platform::sql::Engine;
  auto engine = platform::sql::ParseEngine(p.type);
  // An engine name that cannot be parsed stops the server here, since nothing below could choose a
  // port or a connection format for it.
  if (!engine) comm::LogFatalf("不支持的数据库类型: {}", p.type);
  p.engine = *engine;
  // SQLite needs only a file path. Returning here also keeps host, port and user defaults from
  // being stored in the document of an installation that has no use for them.
  if (p.engine == Engine::SQLite) {
    p.path = comm::GetDatabasePath(p.name);
    return p;
  }
  const bool mysql = p.engine == Engine::MySQL, sqlserver = p.engine == Engine::SQLServer;
  p.host = GetStringDefault("database", "host", sqlserver ? "localhost" : "127.0.0.1");
  // The default follows the engine: 3306 for MySQL, 1433 for SQL Server and 5432 for Postgres.
  // Because the first read stores it, a later change of engine alone keeps the old port;
  // UpdateDatabaseConfig writes type and port together.
  p.port = GetIntDefault("database", "port", mysql ? 3306 : sqlserver ? 1433 : 5432);
  p.user = GetString("database", "user");
  p.password = GetString("database", "password");
  if (mysql) p.charset = GetStringDefault("database", "charset", "utf8mb4");
  if (p.engine == Engine::Postgres) p.sslmode = GetStringDefault("database", "sslmode", "disable");
  return p;
}

// Builds the connection text in the form each engine's entry expects, from the values GetDBParams
// has already completed with defaults. For the server engines the result contains the password, so
// keep it out of logs and messages.
std::string GetDSN() {
  const DBParams p = GetDBParams();
  switch (p.engine) {
    case platform::sql::Engine::MySQL:
      return fmt::format("{}:{}@tcp({}:{})/{}?charset={}&parseTime=True&loc=Local", p.user, p.password, p.host,
                         p.port, p.name, p.charset);
    case platform::sql::Engine::SQLServer:
      return fmt::format("sqlserver://{}:{}@{}:{}?database={}", p.user, p.password, p.host, p.port, p.name);
    case platform::sql::Engine::Postgres:
      return fmt::format("host={} port={} user={} password={} dbname={} sslmode={}", p.host, p.port, p.user,
                         p.password, p.name, p.sslmode);
    // Has no connection text of its own; the database path after the switch is the result.
    case platform::sql::Engine::SQLite: break;
  }
  return p.path;
}

comm::Any GetBasicConfig() {
  // The ssl entry reports the run-time flag, not a setting from the document. The other entries
  // use the defaulting getters, so building this map can add missing keys to the document in
  // memory.
  return comm::Any::Map({
      {"ssl", GetActualSSLEnabled()},
      {"run_mode", comm::Any::Int(GetRunMode())},
      {"kernel_addr", KernelAddr()},
      {"kernel_port", comm::Any::Int(KernelPort())},
      {"data_addr", DataAddr()},
      {"data_port", comm::Any::Int(StoragePort())},
  });
}

comm::Error IncrAttrVer() {
  Store& s = TheStore();
  // One exclusive lock covers the read, the increment and the save, so two concurrent calls cannot
  // both turn 7 into 8. A missing version counts as 1, and the first call then saves 2.
  std::unique_lock lock(s.mu);
  if (!s.doc) return comm::Error(std::string(kErrNotLoaded));
  // Wraps from the largest value to the smallest instead of overflowing (a
  // signed overflow would be undefined).
  const auto next = static_cast<int64_t>(static_cast<uint64_t>(IntDefaultLocked(*s.doc, "version", "attr_ver", 1)) + 1);
  (void)s.doc->Set("version", "attr_ver", std::to_string(next));
  return SaveLocked(s);
}

comm::Error UpdateDatabaseConfig(std::string_view dbType, std::string_view host, int64_t port,
                                 std::string_view user, std::string_view password, std::string_view dbName) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  if (!s.doc) return comm::Error(std::string(kErrNotLoaded));
  // For SQLite only the type is changed. The other arguments are ignored and the stored server
  // settings remain, ready for a switch back.
  const bool sqlite = dbType == "sqlite";
  const std::string portText = std::to_string(port);
  // All or nothing: refuse before changing anything when one value has no
  // storable form.
  using platform::ini::Document;
  bool storable = Document::CanStore("database", "type", dbType);
  if (!sqlite) {
    storable = storable && Document::CanStore("database", "host", host) &&
               Document::CanStore("database", "user", user) && Document::CanStore("database", "password", password) &&
               Document::CanStore("database", "db_office", dbName);
  }
  if (!storable) return comm::Error(std::string(platform::ini::kErrNotStorable));

  (void)s.doc->Set("database", "type", dbType);
  if (!sqlite) {
    (void)s.doc->Set("database", "host", host);
    (void)s.doc->Set("database", "port", portText);
    (void)s.doc->Set("database", "user", user);
    (void)s.doc->Set("database", "password", password);
    // An empty name leaves the stored one as it is.
    if (!dbName.empty()) {
      // The run mode decides which name key is written, matching the choice GetDBParams makes when
      // reading. It is read through the locked helper because GetRunMode would take the mutex this
      // thread already holds.
      const bool market = IntDefaultLocked(*s.doc, "runtime", "run_mode", 0) == 1;
      (void)s.doc->Set("database", market ? "db_market" : "db_office", dbName);
    }
  }
  return SaveLocked(s);
}

void SetActualSSLEnabled(bool enabled) { gActualSSL = enabled; }
bool GetActualSSLEnabled() { return gActualSSL; }

// ---- named settings ----

int64_t LoginPort() { return GetIntDefault("server", "login_port", 6800); }
int64_t KernelPort() { return GetIntDefault("server", "kernel_port", 6866); }
int64_t StoragePort() { return GetIntDefault("server", "storage_port", 6888); }
int64_t TarnwickPort() { return GetIntDefault("server", "tarnwick_port", 6816); }
int64_t RepeaterPort() { return GetIntDefault("server", "repeater_port", 6898); }
int64_t ManagerPort() { return GetIntDefault("server", "manager_port", 6980); }
std::string KernelAddr() { return GetString("network", "kernel_addr"); }
std::string DataAddr() { return GetString("network", "data_addr"); }
// 1 is market and 0 is office. Any other number, such as 2, makes both checks below false,
// although ServerID and GetDBParams then still use the office keys.
int64_t GetRunMode() { return GetIntDefault("runtime", "run_mode", 0); }
bool IsMarketMode() { return GetRunMode() == 1; }
bool IsOfficeMode() { return GetRunMode() == 0; }
std::string Organization() { return GetStringDefault("runtime", "organization", "Kestrova"); }
std::string DBType() { return GetStringDefault("database", "type", "sqlite"); }
int64_t MaxOpenConns() { return GetIntDefault("database", "max_open_conns", 100); }
int64_t MaxIdleConns() { return GetIntDefault("database", "max_idle_conns", 10); }
// With an empty default, a blank value equals the fallback, so ReadOrStore returns it under the
// shared lock instead of rewriting it on each read.
std::string LogIPRegionDB() { return GetStringDefault("log", "ip_region_db", ""); }
// The default has to stay equal to the one in IncrAttrVer, so that the first increment gives 2
// whether or not this was read before.
int64_t AttrVer() { return GetIntDefault("version", "attr_ver", 1); }
std::string StickerURL() { return GetString("version", "sticker_url"); }
// The default also decides what unreadable text means: "maybe" turns this feature on, while for a
// setting that defaults to false it means off.
bool FeatureGroup() { return GetBoolDefault("feature", "group", true); }
bool FeatureGroupManager() { return GetBoolDefault("feature", "group_manager", true); }
bool FeatureCloud() { return GetBoolDefault("feature", "cloud", true); }
bool FeatureBroadcast() { return GetBoolDefault("feature", "broadcast", true); }
bool FeatureFlashScreen() { return GetBoolDefault("feature", "flash_screen", true); }
bool FeatureReadState() { return GetBoolDefault("feature", "read_state", true); }
bool FeatureOfficeTools() { return GetBoolDefault("feature", "office_tools", true); }
bool FeatureEditMsg() { return GetBoolDefault("feature", "edit_msg", false); }
bool FeatureDeleteBoth() { return GetBoolDefault("feature", "delete_both", false); }
bool FeatureDisableFriend() { return GetBoolDefault("feature", "disable_friend", false); }
bool FeatureGroupDeleteManagerOnly() { return GetBoolDefault("feature", "group_delete_manager_only", false); }
bool FeatureMentionAllManagerOnly() { return GetBoolDefault("feature", "mention_all_manager_only", false); }
bool RegisterEnabled() { return GetBoolDefault("register", "enabled", false); }
bool RegisterRequireApproval() { return GetBoolDefault("register", "require_approval", false); }
bool RegisterRandomAvatar() { return GetBoolDefault("register", "random_avatar", true); }
bool RegisterRandomSignature() { return GetBoolDefault("register", "random_signature", true); }
bool RegisterForbidAutoAddFriend() { return GetBoolDefault("register", "forbid_auto_add_friend", false); }
bool RegisterAutoFriend() { return GetBoolDefault("register", "auto_friend", false); }
std::string RegisterAutoFriends() { return GetString("register", "auto_friends"); }
int64_t RegisterDefaultDept() { return GetIntDefault("register", "default_dept", 0); }
std::string DefaultSignature() { return GetStringDefault("default", "default_signature", ""); }
std::string NewUserLimitOn() { return GetString("default", "new_user_limit_on"); }
std::string NewUserLimitOff() { return GetString("default", "new_user_limit_off"); }
int64_t NewUserUploadSpeed() { return GetIntDefault("default", "new_user_upload_speed", 0); }
int64_t NewUserDownloadSpeed() { return GetIntDefault("default", "new_user_download_speed", 0); }
// The limit is applied on reading only, so the document keeps the number as entered. A stored 5000
// is returned as 3500, a stored 1 as 2, and the default 500 passes unchanged.
int64_t GroupDefaultMaxUser() { return ClampGroupMaxUser(GetIntDefault("group", "default_max_user", 500)); }
int64_t ClampGroupMaxUser(int64_t n) { return std::clamp<int64_t>(n, 2, 3500); }
int64_t GroupNewMemberHistory() {
  return ClampGroupNewMemberHistory(GetIntDefault("group", "new_member_history", 100));
}
// Zero is allowed here, unlike the group size: -1 becomes 0 and 5000 becomes 1000.
int64_t ClampGroupNewMemberHistory(int64_t n) { return std::clamp<int64_t>(n, 0, 1000); }
int64_t RevokeSeconds() { return GetIntDefault("message", "revoke_seconds", 120); }
int64_t TransferMaxSize() { return GetInt64("message", "max_file_size_mb"); }
int64_t TransferMaxSizeMB() {
  // The first positive value wins. With `transfer_max_size_mb` missing or 0 and `max_file_size_mb`
  // at 200 the result is 200; negative numbers are passed over like 0, and if neither is positive
  // the result is 0.
  if (int64_t mb = GetInt("message", "transfer_max_size_mb"); mb > 0) return mb;
  if (int64_t mb = TransferMaxSize(); mb > 0) return mb;
  return 0;
}
std::string ManagerUsername() { return GetStringDefault("manager", "username", "admin"); }
std::string WebhookMessageURL() { return GetString("webhook", "message_url"); }
int64_t WebhookTimeout() { return GetIntDefault("webhook", "timeout", 5); }
std::string AIAPI() { return GetString("ai", "api"); }
std::string TarnwickSiteTitle() { return GetStringDefault("tarnwick", "site_title", "Tarnwick"); }
std::string TarnwickSiteDesc() { return GetStringDefault("tarnwick", "site_desc", "知识分享平台"); }
std::string TarnwickSiteURL() { return GetStringDefault("tarnwick", "site_url", ""); }
int64_t TarnwickMaxUploadSizeMB() { return GetIntDefault("tarnwick", "max_upload_size_mb", 500); }
int64_t TarnwickAdminUID() { return GetIntDefault("tarnwick", "admin_uid", 0); }

}  // namespace config
