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

// Departments, groups and their members, visibility rules.
#define KV_TEXTS_DIRECTORY(X)                                     \
  X(kDirBadRequest, "无效的请求", exact)                          \
  X(kDirDiskUsedFailed, "获取云盘用量失败", exact)                \
  X(kDirDiskSizeFailed, "更新云盘大小失败", exact)                \
  X(kDeptStatsFailed, "获取统计失败", exact)                      \
  X(kDeptListFailed, "获取部门列表失败", exact)                   \
  X(kDeptInvalidID, "无效的部门ID", exact)                        \
  X(kDeptNotFound, "部门不存在", exact)                           \
  X(kDeptUsersFailed, "获取用户列表失败", exact)                  \
  X(kDeptNameEmpty, "部门名称不能为空", exact)                    \
  X(kDeptCreateFailed, "创建部门失败", exact)                     \
  X(kDeptIDEmpty, "部门ID不能为空", exact)                        \
  X(kDeptUpdateFailed, "更新部门失败", exact)                     \
  X(kDeptMoveToSelf, "不能移动到自身", exact)                     \
  X(kDeptParentNotFound, "目标父部门不存在", exact)               \
  X(kDeptMoveUnderChild, "不能移动到子部门下", exact)             \
  X(kDeptMoveFailed, "移动部门失败", exact)                       \
  X(kDeptChildCheckFailed, "检查子部门失败", exact)               \
  X(kDeptHasChildren, "该部门下有子部门，无法删除", exact)        \
  X(kDeptUserCheckFailed, "检查部门用户失败", exact)              \
  X(kDeptHasUsers, "该部门下有用户，无法删除", exact)             \
  X(kDeptDeleteFailed, "删除部门失败", exact)                     \
  X(kDeptRegSwitchFailed, "更新注册开关失败", exact)              \
  X(kDeptCreated, "创建成功", exact)                              \
  X(kDeptMoved, "移动成功", exact)                                \
  X(kDeptDeleted, "删除成功", exact)                              \
  X(kGroupPageFailed, "获取群组列表失败", exact)                  \
  X(kGroupInvalidID, "无效的群组ID", exact)                       \
  X(kGroupGone, "群组不存在或者已经解散", exact)                  \
  X(kGroupNameEmpty, "群名称不能为空", exact)                     \
  X(kGroupCreateFailed, "创建群组失败", exact)                    \
  X(kGroupDeleteFailed, "删除群组失败", exact)                    \
  X(kGroupIDEmpty, "群组ID不能为空", exact)                       \
  X(kGroupNotMember, "该用户不是群成员", exact)                   \
  X(kGroupOnlyDissolved, "只能永久删除已解散的群组", exact)       \
  X(kGroupMaxUserRange, "人数上限范围为 {} ~ {}", format)         \
  X(kGroupFull, "群成员已达上限", exact)                          \
  X(kGroupMembersFailed, "获取群成员失败", exact)                 \
  X(kGroupAddFailed, "添加成员失败", exact)                       \
  X(kGroupRemoveFailed, "移除成员失败", exact)                    \
  X(kGroupOwnerNotManager, "群主不能设为管理员", exact)           \
  X(kGroupCreated, "群组创建成功", exact)                         \
  X(kGroupUpdated, "群组更新成功", exact)                         \
  X(kGroupDissolved, "群组已解散", exact)                         \
  X(kGroupSaved, "保存成功", exact)                               \
  X(kGroupPermanentlyDeleted, "群组已永久删除", exact)            \
  X(kGroupMembersAdded, "成员添加成功", exact)                    \
  X(kGroupMembersRemoved, "成员已移除", exact)                    \
  X(kGroupOwnerTransferred, "群主已转让", exact)                  \
  X(kVisInvalidUserID, "无效的用户ID", exact)                     \
  X(kVisUserNotFound, "用户不存在", exact)                        \
  X(kVisUserIDEmpty, "用户ID不能为空", exact)                     \
  X(kVisUpdateFailed, "更新失败", exact)                          \
  X(kVisSelectUsers, "请选择要更新的用户", exact)                 \
  X(kVisSelectDepts, "请选择要更新的部门", exact)                 \
  X(kVisBatchUpdated, "批量更新成功", exact)                      \
  X(kVisBatchUpdateFailed, "批量更新失败", exact)                 \
  X(kVisGetFailed, "获取失败", exact)

// Message audit, signed file links, avatars, cloud-drive administration
// and export. The file, avatar and export-download routes answer in plain
// text; the others in the console frame.
#define KV_TEXTS_AUDIT(X)                                          \
  X(kAuditInvalidMID, "invalid mid", exact)                        \
  X(kAuditInvalidUID, "invalid uid", exact)                        \
  X(kAuditInvalidRequest, "invalid request", exact)                \
  X(kAuditQueryFailed, "query failed", exact)                      \
  X(kAuditBusy, "busy", exact)                                     \
  X(kLinkExpired, "link expired", exact)                           \
  X(kAuditFileNotFound, "file not found", exact)                   \
  X(kUnsupportedVoice, "unsupported voice data", exact)            \
  X(kAuditReadFailed, "read failed", exact)                        \
  X(kNoThumbnail, "no thumbnail", exact)                           \
  X(kAvatarMissingUID, "missing uid", exact)                       \
  X(kAvatarInvalidUID, "invalid uid", exact)                       \
  X(kAvatarMissingGID, "missing gid", exact)                       \
  X(kAvatarInvalidGID, "invalid gid", exact)                       \
  X(kAvatarNotFound, "avatar not found", exact)                    \
  X(kAvatarReadFailed, "failed to read avatar", exact)             \
  X(kExportEmpty, "empty", exact)                                  \
  X(kExportTooMany, "too_many", exact)                             \
  X(kExportTooLarge, "too_large", exact)

// Dashboard, statistics, log views, self-upgrade, channels and branding.
#define KV_TEXTS_VIEWS(X)                                                              \
  X(kInvalidDateRange, "invalid date range", exact)                                    \
  X(kLogInvalidRequest, "invalid request", exact)                                      \
  X(kLoginLogQueryFailed, "failed to query login logs", exact)                         \
  X(kOperLogQueryFailed, "failed to query oper logs", exact)                           \
  X(kLogKindInvalid, "kind must be login or oper", exact)                              \
  X(kCleanupFailed, "cleanup failed", exact)                                           \
  X(kSuccess, "success", exact)                                                        \
  X(kUpdateCheckFailed, "Update check failed: ", prefix)                               \
  X(kNoUpdateService, "no update service is set: name its https address in [manager] update_base", exact) \
  X(kUpgradeInProgress, "Upgrade already in progress", exact)                          \
  X(kUpgradeStarted, "Upgrade started", exact)                                         \
  X(kUpgradeReady, "Ready", exact)                                                     \
  X(kUpgradeDownloadingStart, "Downloading new version...", exact)                     \
  X(kUpgradeDownloading, "Downloading... {}%", format)                                 \
  X(kUpgradeVerifying, "Verifying file integrity...", exact)                           \
  X(kUpgradeExtracting, "Extracting...", exact)                                        \
  X(kUpgradeInstalling, "Installing...", exact)                                        \
  X(kUpgradeScriptStarted, "Upgrade script started, service will restart...", exact)  \
  X(kUpgradeSuccessful, "Upgrade successful", exact)                                   \
  X(kUpgradeFailed, "Upgrade failed", exact)                                           \
  X(kDownloadFailed, "Download failed: ", prefix)                                      \
  X(kVerificationFailed, "File verification failed: ", prefix)                         \
  X(kExtractionFailed, "Extraction failed: ", prefix)                                  \
  X(kProgramPathFailed, "Failed to get program path: ", prefix)                        \
  X(kExecutableMissing, "Executable file not found in upgrade package", exact)         \
  X(kUpgradeProcessFailed, "Failed to start upgrade process: ", prefix)                \
  X(kCreated, "创建成功", exact)                                                       \
  X(kUpdated, "更新成功", exact)                                                       \
  X(kDeleted, "删除成功", exact)                                                       \
  X(kRequestParamsBad, "请求参数错误", exact)                                          \
  X(kChannelNameEmpty, "频道名称不能为空", exact)                                      \
  X(kChannelURLEmpty, "频道网址不能为空", exact)                                       \
  X(kChannelIDEmpty, "频道ID不能为空", exact)                                          \
  X(kChannelCreateFailed, "创建频道失败", exact)                                       \
  X(kChannelUpdateFailed, "更新频道失败", exact)                                       \
  X(kChannelDeleteFailed, "删除频道失败", exact)                                       \
  X(kChannelListFailed, "获取频道列表失败", exact)                                     \
  X(kChannelIDInvalid, "无效的频道ID", exact)                                          \
  X(kChannelNotFound, "频道不存在", exact)                                             \
  X(kFileTooLarge, "文件大小不能超过 512KB", exact)                                    \
  X(kNoUploadFile, "未找到上传文件", exact)                                            \
  X(kFileReadFailed, "读取文件失败", exact)                                            \
  X(kOnlyPNG, "仅支持 PNG 格式", exact)                                                \
  X(kIconSaveFailed, "保存图标失败", exact)                                            \
  X(kFormParseFailed, "请求解析失败", exact)                                           \
  X(kOnlyPNGOrSVG, "仅支持 .png 和 .svg 格式", exact)                                  \
  X(kDeleteFailed, "删除失败", exact)

// User accounts.
#define KV_TEXTS_USERS(X)                                                         \
  X(kUserSuccess, "success", exact)                                               \
  X(kUserInvalidRequest, "invalid request", exact)                                \
  X(kUserStatsFailed, "failed to get stats", exact)                               \
  X(kUserInvalidID, "invalid user id", exact)                                     \
  X(kUserNotFound, "user not found", exact)                                       \
  X(kUserInvalidUID, "invalid uid", exact)                                        \
  X(kUserGroupsFailed, "获取用户所在群失败", exact)                               \
  X(kUserAccountPasswordRequired, "account and password are required", exact)    \
  X(kUserAccountExists, "account already exists", exact)                          \
  X(kUserCreateFailed, "failed to create user", exact)                            \
  X(kUserUIDRequired, "uid is required", exact)                                   \
  X(kUserUpdateFailed, "failed to update user", exact)                            \
  X(kUserDeleteFailed, "failed to delete user", exact)                            \
  X(kUserStatusFailed, "failed to update status", exact)                          \
  X(kUserNewPasswordRequired, "new password is required", exact)                  \
  X(kUserPasswordFailed, "failed to reset password", exact)                       \
  X(kUserDiskSizeFailed, "failed to update disk size", exact)                     \
  X(kUserNoneSelected, "no users selected", exact)                                \
  X(kUserJoinNeedsBoth, "uid and gids are required", exact)                       \
  X(kUserBatchJoinNeedsBoth, "uids and gids are required", exact)                 \
  X(kUserJoinTooMany, "too many users or groups", exact)                          \
  X(kUserListFailed, "failed to get user list", exact)                            \
  X(kUserExportFailed, "failed to export users", exact)                           \
  X(kUserImportEmpty, "no data to import", exact)                                 \
  X(kUserImportTooMany, "cannot import more than 500 users at once", exact)       \
  X(kUserBadRange, "invalid number range", exact)                                 \
  X(kUserRangeReversed, "end must be greater than or equal to start", exact)      \
  X(kUserSeriesTooLong, "cannot create more than 100 users at once", exact)       \
  X(kUserPasswordRequired, "password is required", exact)

// Per-user permissions.
#define KV_TEXTS_PERMISSIONS(X)                             \
  X(kPermUpdated, "权限更新成功", exact)                    \
  X(kPermUpdateFailed, "更新权限失败", exact)               \
  X(kPermNoneGiven, "请指定要更新的权限", exact)            \
  X(kPermBatchUpdated, "批量更新权限成功", exact)           \
  X(kPermBatchUpdateFailed, "批量更新权限失败", exact)

// Self-registration settings and approval.
#define KV_TEXTS_REGISTER(X)                                   \
  X(kRegBadBody, "Invalid request body", exact)                \
  X(kRegConfigSaved, "配置已保存", exact)                      \
  X(kRegPendingFailed, "获取待审核列表失败", exact)            \
  X(kRegSelectApprove, "请选择要审核的用户", exact)            \
  X(kRegApproveFailed, "审核操作失败", exact)                  \
  X(kRegApproved, "审核通过", exact)                           \
  X(kRegSelectReject, "请选择要拒绝的用户", exact)             \
  X(kRegRejectFailed, "拒绝操作失败", exact)                   \
  X(kRegRejected, "已拒绝", exact)

#define KV_MANAGER_TEXTS(X) \
  KV_TEXTS_SERVER(X)        \
  KV_TEXTS_AUTH(X)          \
  KV_TEXTS_SETTING(X)       \
  KV_TEXTS_MAINTENANCE(X)   \
  KV_TEXTS_DATABASE(X)      \
  KV_TEXTS_VIEWS(X)         \
  KV_TEXTS_BACKUP(X)        \
  KV_TEXTS_DIRECTORY(X)     \
  KV_TEXTS_AUDIT(X)         \
  KV_TEXTS_USERS(X)         \
  KV_TEXTS_PERMISSIONS(X)   \
  KV_TEXTS_REGISTER(X)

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
