// Every reply text of the console, once. The console's web application
// translates these texts by their exact wording; a text that carries a
// variable part after (or before) a fixed part is matched by that part. The
// build writes web/src/generated/server-texts.json from this list
// (tools/server_texts.cpp), and the application's translation table is
// checked against it, so a text changed here is a change of the console's
// interface.
//
// Each area keeps its own list; a new list is added to KV_MANAGER_TEXTS.
// An entry is X(constant, text, match) with match one of:
//   exact   the whole text
//   prefix  a fixed beginning followed by a variable part (an error text)
//   suffix  a variable part (a name) followed by a fixed ending
//   format  a fmt format: "{}" stands for each variable part
#pragma once

#include <string_view>

#include "server/backup/messages.h"

// Server, gate and embedded application.
#define KV_TEXTS_SERVER(X)                         \
  X(kUnauthorized, "Unauthorized", exact)          \
  X(kAPINotFound, "API endpoint not found", exact) \
  X(kFileNotFound, "File not found", exact)        \
  X(kIndexNotFound, "index.html not found", exact) \
  X(kInternalServerError, "Internal Server Error", exact)

// Administrator sign-in and sessions.
#define KV_TEXTS_AUTH(X)                                                \
  X(kLoginSuccessful, "Login successful", exact)                        \
  X(kInvalidRequest, "Invalid request", exact)                          \
  X(kInvalidCredentials, "Invalid username or password", exact)         \
  X(kSessionFailed, "Failed to create session", exact)                  \
  X(kLogoutSuccessful, "Logout successful", exact)                      \
  X(kPasswordChanged, "Password changed successfully", exact)           \
  X(kPasswordTooShort, "Password must be at least 6 characters", exact) \
  X(kInvalidOldPassword, "Invalid old password", exact)                 \
  X(kPasswordSaveFailed, "Failed to save new password", exact)

// Settings pages.
#define KV_TEXTS_SETTING(X)        \
  X(kBadParams, "参数错误", exact) \
  X(kSaveFailed, "保存失败: ", prefix)

// Maintenance, server restart and module restart.
#define KV_TEXTS_MAINTENANCE(X)                                                           \
  X(kInvalidParams, "参数无效", exact)                                                    \
  X(kPasswordRequired, "请输入管理密码", exact)                                           \
  X(kWrongPassword, "密码错误", exact)                                                    \
  X(kServerRestarting, "服务器即将重启", exact)                                           \
  X(kBadRequestFormat, "请求格式错误: ", prefix)                                          \
  X(kInvalidModuleName, "无效的模块名称: ", prefix)                                       \
  X(kModuleNamesHint, "（支持: Login / Kernel / Storage / Tarnwick / Repeater）", suffix) \
  X(kRestartFailed, "重启失败: ", prefix)                                                 \
  X(kModuleRestarted, " 模块已成功重启", suffix)

// Database backup, restore and migration: the routes' replies and the
// tasks' own event texts (the engines' texts are KV_TEXTS_BACKUP). The
// migration routes answer a bad body with kInvalidParams.
#define KV_TEXTS_DATABASE(X)                                                          \
  X(kTaskRunning, "已有任务正在执行", exact)                                          \
  X(kBackupStarted, "备份已开始", exact)                                              \
  X(kSpecifyFilename, "请指定文件名", exact)                                          \
  X(kInvalidFilename, "文件名无效", exact)                                            \
  X(kBackupFileNotFound, "备份文件不存在", exact)                                     \
  X(kSpecifyBackupName, "请指定备份文件名", exact)                                    \
  X(kRestoreStarted, "还原已开始", exact)                                             \
  X(kUploadReadFailed, "读取上传文件失败: ", prefix)                                  \
  X(kUploadBadFormat, "无效的文件格式，请上传 .zip 或 .db.gz 文件", exact)           \
  X(kUploadSaveFailed, "保存文件失败: ", prefix)                                      \
  X(kUploadRestoreStarted, "文件已上传，还原已开始", exact)                           \
  X(kConnectFailed, "连接失败: ", prefix)                                             \
  X(kConnectOK, "连接成功", exact)                                                    \
  X(kMigrateStarted, "迁移已开始", exact)                                             \
  X(kDownloadExpired, "Download link expired", exact)                                 \
  X(kEventDone, "done", exact)                                                        \
  X(kEventError, "error: ", prefix)                                                   \
  X(kBackingUpCurrent, "正在备份当前数据库...", exact)                                \
  X(kSafetyBackupFailed, "备份失败: ", prefix)                                        \
  X(kConnectingTarget, "正在连接目标数据库...", exact)                                \
  X(kConnectTargetFailed, "连接目标数据库失败: ", prefix)                             \
  X(kWritingTarget, "正在向目标数据库写入数据...", exact)                             \
  X(kMigrateFailed, "数据迁移失败: ", prefix)                                         \
  X(kUpdatingConfig, "正在更新配置文件...", exact)                                    \
  X(kConfigUpdateFailed, "数据迁移成功，但更新配置文件失败: ", prefix)                \
  X(kUnsupportedType, "不支持的数据库类型: ", prefix)                                 \
  X(kSQLiteTarget, "SQLite (文件: {})", format)                                       \
  X(kSameDatabase, "目标数据库与当前数据库相同", exact)

#define KV_MANAGER_TEXTS(X) \
  KV_TEXTS_SERVER(X)        \
  KV_TEXTS_AUTH(X)          \
  KV_TEXTS_SETTING(X)       \
  KV_TEXTS_MAINTENANCE(X)   \
  KV_TEXTS_DATABASE(X)      \
  KV_TEXTS_BACKUP(X)

namespace manager::msg {

enum class Match { exact, prefix, suffix, format };

#define KV_TEXT_CONSTANT(name, text, match) inline constexpr std::string_view name = text;
KV_MANAGER_TEXTS(KV_TEXT_CONSTANT)
#undef KV_TEXT_CONSTANT

struct Text {
  std::string_view name;
  std::string_view text;
  Match match;
};

#define KV_TEXT_ENTRY(name, text, match) Text{#name, text, Match::match},
inline constexpr Text kAll[] = {KV_MANAGER_TEXTS(KV_TEXT_ENTRY)};
#undef KV_TEXT_ENTRY

}  // namespace manager::msg
