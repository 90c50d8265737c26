// The configuration store: config/kestrovasvr.ini, loaded once at start-up and
// then held in memory behind one reader-writer lock.
//
// Every module reads its settings here by section and key. A read creates a
// missing section or key in memory (empty), and a read with a default stores
// that default when the value is missing or unusable, so the next save of any
// kind writes it into the file. Writes either save the whole file at once
// (Set) or change memory only until a later Save (SetNoSave).
//
// Integers are read in integer-literal syntax (0x, 0o, 0b, leading 0 octal,
// "_" between digits); booleans accept 1/t/T/TRUE/true/True/y/YES/yes/Yes/
// ON/On/on and their false counterparts.
//
// The file holds the database password: it is written with mode 0600, and
// neither it nor the connection string is ever logged.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sql/engine.h"
#include "server/comm/comm_error.h"

namespace comm {
class Any;
}

namespace config {

// The error of every write before Load.
inline constexpr std::string_view kErrNotLoaded = "配置未加载";

// ---- loading and saving ----

// Parses the file (relative paths against the working directory) and keeps
// it with its path. A missing, unreadable or unparsable file logs
// "加载配置文件失败 [path]: error" and ends the process with status 1.
void Load(const std::string& path);
// Rewrites the file at the loaded path atomically, mode 0600.
comm::Error Save();

// ---- generic reads ----

std::string GetString(std::string_view section, std::string_view key);
int64_t GetInt(std::string_view section, std::string_view key);
int64_t GetInt64(std::string_view section, std::string_view key);
bool GetBool(std::string_view section, std::string_view key);
std::string GetStringDefault(std::string_view section, std::string_view key, std::string_view def);
int64_t GetIntDefault(std::string_view section, std::string_view key, int64_t def);
bool GetBoolDefault(std::string_view section, std::string_view key, bool def);
// Whether the loaded file holds the key; unlike the reads, nothing is created.
bool HasKey(std::string_view section, std::string_view key);

// ---- writes ----

// Sets the key (creating section and key) and saves the file. Errors: not
// loaded, "value cannot be stored" (nothing changes), or the save error (the
// change stays in memory).
comm::Error Set(std::string_view section, std::string_view key, std::string_view value);
comm::Error Set(std::string_view section, std::string_view key, const char* value);
comm::Error Set(std::string_view section, std::string_view key, bool value);
// Integers in decimal. A template, so that no integer type is ambiguous
// between the bool and int64_t forms.
template <std::integral T>
  requires(!std::same_as<T, bool>)
comm::Error Set(std::string_view section, std::string_view key, T value) {
  return Set(section, key, std::string_view(std::to_string(value)));
}

// The same change in memory only; nothing when not loaded. A value that
// cannot be stored is not taken (a warning names section and key).
void SetNoSave(std::string_view section, std::string_view key, std::string_view value);
void SetNoSave(std::string_view section, std::string_view key, const char* value);
void SetNoSave(std::string_view section, std::string_view key, bool value);
template <std::integral T>
  requires(!std::same_as<T, bool>)
void SetNoSave(std::string_view section, std::string_view key, T value) {
  SetNoSave(section, key, std::string_view(std::to_string(value)));
}

// ---- derived values ----

// [server] id_market in market mode, else [server] id_office.
std::string ServerID();

// The database settings, read with their defaults (and stored like every
// read). The database layer opens connections from these fields, quoting
// them by each engine's rules; nothing here is ever logged.
struct DBParams {
  std::string type;  // as configured: sqlite, mysql, mssql/sqlserver, postgres/postgresql
  platform::sql::Engine engine = platform::sql::Engine::SQLite;  // what type selects
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string name;     // db_market in market mode, else db_office
  std::string charset;  // mysql only
  std::string sslmode;  // postgres only
  std::string path;     // sqlite only: <base>/imdata/<name>.db
};
// An unsupported type logs "不支持的数据库类型: <type>" and ends the process
// with status 1.
DBParams GetDBParams();
// The connection text of the configured engine (the SQLite file path for
// SQLite). Values are put in unescaped: use GetDBParams to connect.
std::string GetDSN();

// The six settings clients receive: data_addr, data_port, kernel_addr,
// kernel_port, run_mode, ssl.
comm::Any GetBasicConfig();

// Raises [version] attr_ver (default 1) by one and saves, as one step.
comm::Error IncrAttrVer();

// The console's switch to another database: sets [database] type and, unless
// it is "sqlite", host, port, user, password and (when dbName is not empty)
// the name for the current run mode; then saves.
comm::Error UpdateDatabaseConfig(std::string_view dbType, std::string_view host, int64_t port,
                                 std::string_view user, std::string_view password, std::string_view dbName);

// Whether the Login service really serves HTTPS (its own lock, independent of
// the store).
void SetActualSSLEnabled(bool enabled);
bool GetActualSSLEnabled();

// ---- named settings ----

int64_t LoginPort();
int64_t KernelPort();
int64_t StoragePort();
int64_t TarnwickPort();
int64_t RepeaterPort();
int64_t ManagerPort();
std::string KernelAddr();
std::string DataAddr();
int64_t GetRunMode();
bool IsMarketMode();
bool IsOfficeMode();
std::string Organization();
std::string DBType();
int64_t MaxOpenConns();
int64_t MaxIdleConns();
std::string LogIPRegionDB();
int64_t AttrVer();
std::string StickerURL();
bool FeatureGroup();
bool FeatureGroupManager();
bool FeatureCloud();
bool FeatureBroadcast();
bool FeatureFlashScreen();
bool FeatureReadState();
bool FeatureOfficeTools();
bool FeatureEditMsg();
bool FeatureDeleteBoth();
bool FeatureDisableFriend();
bool FeatureGroupDeleteManagerOnly();
bool FeatureMentionAllManagerOnly();
bool RegisterEnabled();
bool RegisterRequireApproval();
bool RegisterRandomAvatar();
bool RegisterRandomSignature();
bool RegisterForbidAutoAddFriend();
bool RegisterAutoFriend();
std::string RegisterAutoFriends();
int64_t RegisterDefaultDept();
std::string DefaultSignature();
std::string NewUserLimitOn();
std::string NewUserLimitOff();
int64_t NewUserUploadSpeed();
int64_t NewUserDownloadSpeed();
int64_t GroupDefaultMaxUser();
int64_t ClampGroupMaxUser(int64_t n);  // 2 .. 3500
int64_t GroupNewMemberHistory();
int64_t ClampGroupNewMemberHistory(int64_t n);  // 0 .. 1000
int64_t RevokeSeconds();
// [message] max_file_size_mb as written (no unit conversion).
int64_t TransferMaxSize();
// The one file-size limit in MiB: [message] transfer_max_size_mb when above
// 0, else max_file_size_mb when above 0, else 0 (no limit).
int64_t TransferMaxSizeMB();
std::string ManagerUsername();
std::string WebhookMessageURL();
int64_t WebhookTimeout();
std::string AIAPI();
std::string TarnwickSiteTitle();
std::string TarnwickSiteDesc();
std::string TarnwickSiteURL();
int64_t TarnwickMaxUploadSizeMB();
int64_t TarnwickAdminUID();

// Drops the loaded document, as before Load (tests only).
void ResetForTest();

}  // namespace config
