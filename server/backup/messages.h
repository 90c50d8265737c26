// The texts of the backup, restore and migration engines that reach the
// console as progress events and error texts. The console translates them
// by their wording, so they are part of its interface: the console's
// message list (server/manager/messages.h) includes this list.
//
// An entry is X(constant, text, match) with match one of exact, prefix (a
// fixed beginning and an error text after it) or format (a fmt format with
// "{}" for each variable part).
#pragma once

#include <string_view>

// Nothing here produces code until a file passes in a macro of three arguments. The preprocessor
// then expands that macro once per entry, in order, so the constants and the console's own list
// come from one wording and cannot drift apart. Every line but the last ends in a backslash, and
// the notes between groups are block comments, because a line comment would swallow the rest of
// the joined lines. In a format entry the number and order of "{}" must fit the callers:
// kReadBackupTableFailed takes table name, offset and error. Prefix entries end in ": " because
// the error text follows directly.
#define KV_TEXTS_BACKUP(X)                                                                          \
  /* backup */                                                                                      \
  X(kBackupStart, "开始备份，共 {} 个静态表", format)                                              \
  X(kEmptyTable, "空表，跳过", exact)                                                               \
  X(kCompressing, "正在压缩备份文件...", exact)                                                     \
  X(kBackupDone, "备份完成，共 {} 行，文件大小 {}", format)                                        \
  X(kBackupFailed, "数据库备份失败: ", prefix)                                                      \
  X(kMkdirFailed, "创建备份目录失败: ", prefix)                                                     \
  X(kBackupTableFailed, "备份表 [{}] 失败: {}", format)                                            \
  X(kGroupListFailed, "获取群列表失败: ", prefix)                                                   \
  X(kMetaTableFailed, "创建 backup_meta 表失败: ", prefix)                                          \
  X(kMetaWriteFailed, "写入 backup_meta 失败: ", prefix)                                            \
  X(kZipFailed, "创建 ZIP 备份文件失败: ", prefix)                                                  \
  X(kCreateTableFailed, "在备份文件中创建表 [{}] 失败: {}", format)                                \
  X(kReadTableFailed, "读取表 [{}] 数据失败 (offset={}): {}", format)                              \
  X(kWriteTableFailed, "写入备份表 [{}] 失败 (offset={}): {}", format)                             \
  X(kOpenBackupFailed, "创建备份 SQLite 文件失败 [{}]: {}", format)                                \
  X(kCreateZipFailed, "创建 ZIP 文件失败 [{}]: {}", format)                                        \
  X(kMetaEncodeFailed, "序列化 meta.json 失败: ", prefix)                                           \
  X(kZipEntryFailed, "创建 ZIP 条目 [{}] 失败: {}", format)                                        \
  X(kMetaJSONWriteFailed, "写入 meta.json 失败: ", prefix)                                          \
  X(kOpenDBFileFailed, "打开数据库文件失败 [{}]: {}", format)                                      \
  X(kZipDBFailed, "写入数据库到 ZIP 失败: ", prefix)                                                \
  X(kZipCloseFailed, "关闭 ZIP writer 失败: ", prefix)                                              \
  /* restore and migration */                                                                       \
  X(kExtracting, "正在解压备份文件...", exact)                                                      \
  X(kBadArchiveName, "不支持的备份文件格式: ", prefix)                                              \
  X(kExtractFailed, "从 ZIP 提取数据库失败: ", prefix)                                              \
  X(kOpenWorkCopyFailed, "打开备份文件失败: ", prefix)                                              \
  X(kReadMetaFailed, "读取备份元信息失败（文件可能不是有效的备份文件）: ", prefix)                  \
  X(kReadMetaFailedMigrate, "读取备份元信息失败: ", prefix)                                         \
  X(kRunModeMismatch, "运行模式不匹配: 备份文件为 {}，当前服务器为 {}", format)                    \
  X(kOfficeMode, "办公模式", exact)                                                                 \
  X(kMarketMode, "运营模式", exact)                                                                 \
  X(kBackupInfo, "备份信息: 版本={}, 源库={}, 模式={}, 表={}, 行={}", format)                      \
  X(kBackupInfoMigrate, "备份信息: 版本={}, 源库={}, 表={}, 行={}", format)                        \
  X(kClearing, "正在清空目标数据库...", exact)                                                      \
  X(kRebuilding, "正在重建表结构...", exact)                                                        \
  X(kRebuildFailed, "目标库表结构迁移失败: ", prefix)                                               \
  X(kRestoreTableFailed, "还原表 [{}] 失败: {}", format)                                           \
  X(kResetCounters, "正在重设自增值...", exact)                                                     \
  X(kRestoreDone, "数据库还原完成", exact)                                                          \
  X(kCreatingTarget, "正在创建目标库表结构...", exact)                                              \
  X(kCreateTargetFailed, "目标库表结构创建失败: ", prefix)                                          \
  X(kMigrateTableFailed, "迁移表 [{}] 失败: {}", format)                                           \
  X(kInitSync, "正在初始化消息同步位置...", exact)                                                  \
  X(kRenewIDs, "正在重新生成服务器标识...", exact)                                                  \
  X(kMigrateDone, "数据迁移完成", exact)                                                            \
  X(kTableNotInBackup, "备份中无此表，跳过", exact)                                                 \
  X(kReadBackupTableFailed, "从备份读取表 [{}] 失败 (offset={}): {}", format)                      \
  X(kWriteTargetFailed, "写入目标表 [{}] 失败 (offset={}): {}", format)                            \
  X(kEntryMissing, "ZIP 中未找到 {}", format)                                                      \
  X(kOpenZipFailed, "打开 ZIP 文件失败 [{}]: {}", format)                                          \
  X(kReadEntryFailed, "读取 ZIP 条目 [{}] 失败: {}", format)                                       \
  X(kCreateDestFailed, "创建目标文件失败 [{}]: {}", format)                                        \
  X(kExtractDBFailed, "解压 backup.db 失败: ", prefix)                                              \
  X(kArchiveMissing, "备份文件不存在: ", prefix)                                                    \
  X(kNotZip, "无效的备份文件格式，期望 .zip 文件: ", prefix)                                        \
  X(kRestoreFailed, "数据库还原失败: ", prefix)                                                     \
  X(kGroupTablesFailed, "群表失败: ", prefix)                                                       \
  X(kSaveConfigFailed, "保存配置失败: ", prefix)

namespace backup::msg {

// Turns one entry into a constant and drops the third argument. The words exact, prefix and format
// therefore never reach the compiler in this expansion and need no declaration, though another
// user of the list may give them a meaning. Being inline, a constant is one object however many
// source files include the header; being constexpr, its text is known at compile time, which fmt
// can need for a format string. The semicolon belongs to this macro, since the entries of the list
// have no separator between them. A text must stay a string literal for this to work.
#define KV_BACKUP_TEXT_CONSTANT(name, text, match) inline constexpr std::string_view name = text;
// Declares the whole list inside backup::msg. For example, X(kEmptyTable, "空表，跳过", exact) becomes
// an inline constexpr std::string_view named kEmptyTable that holds 空表，跳过. A new message therefore
// needs only a new entry in the list, and two entries with the same constant name fail to compile.
// The helper macro is undefined straight after use because macros ignore namespaces and it would
// otherwise leak into each file that includes this header. KV_TEXTS_BACKUP stays defined on
// purpose, so that the console's list can expand it again with a macro of its own.
KV_TEXTS_BACKUP(KV_BACKUP_TEXT_CONSTANT)
#undef KV_BACKUP_TEXT_CONSTANT

}  // namespace backup::msg
