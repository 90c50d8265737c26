// The fixed texts that operation-log records carry in their target name,
// old and new values and remark, written by the Login service and the
// console alike. Records are stored in these words; the console shows them
// in its reader's language by matching a stored text against this list
// (tools/server_texts.cpp writes it to web/src/generated/oplog-texts.json,
// and the console's renderings are checked against it), so a text changed
// here is a change of what the console recognises.
//
// An entry is X(constant, text, match) with match one of:
//   exact   the whole text
//   format  a fmt format: "{}" stands for each variable part
#pragma once

#include <string_view>

#define KV_OPLOG_TEXTS(X)                                                         \
  X(kOplogOn, "开启", exact)                                                      \
  X(kOplogOff, "关闭", exact)                                                     \
  X(kOplogEnabled, "启用", exact)                                                 \
  X(kOplogDisabled, "禁用", exact)                                                \
  X(kOplogUnassigned, "未分配", exact)                                            \
  X(kOplogProfileUpdated, "手机/邮箱/职位等资料已更新", exact)                    \
  X(kOplogAsManager, "{}：管理员", format)                                        \
  X(kOplogAsMember, "{}：普通成员", format)                                       \
  X(kOplogGroupCreated, "{}（初始成员 {} 人）", format)                           \
  X(kOplogGroupCreatedWithOwner, "{}（群主 {}，初始成员 {} 人）", format)         \
  X(kOplogGroupMembers, "{}（成员 {} 人）", format)                               \
  X(kOplogMoreMembers, "{} 等 {} 人", format)                                     \
  X(kOplogDefaultLimitTarget, "新建群默认人数上限", exact)                        \
  X(kOplogLimitApplied, "{}（已应用到 {} 个群）", format)                         \
  X(kOplogBatchTarget, "批量操作", exact)                                         \
  X(kOplogBatchCount, "共 {} 项", format)                                         \
  X(kOplogBatchDept, "批量调整部门至「{}」", format)                              \
  X(kOplogBatchEnable, "批量启用账号", exact)                                     \
  X(kOplogBatchDisable, "批量禁用账号", exact)                                    \
  X(kOplogBatchDelete, "批量删除账号（{} 等）", format)                           \
  X(kOplogBatchCreate, "批量创建账号 {} 个，跳过 {} 个", format)                  \
  X(kOplogImport, "CSV 导入账号：成功 {}，跳过 {}，失败 {}", format)              \
  X(kOplogViewChat, "查看与 {}（{}）的聊天记录", format)                          \
  X(kOplogViewGroupChat, "查看群聊天记录", exact)                                 \
  X(kOplogViewGroupMember, "查看群聊天记录（只看 {}）", format)                   \
  X(kOplogSearchChat, "在与 {}（{}）的聊天记录中搜索：{}", format)                \
  X(kOplogSearchGroupChat, "在群聊天记录中搜索：{}", format)                      \
  X(kOplogChatDownload, "下载聊天附件：{}", format)                               \
  X(kOplogCloudPersonal, "个人云盘：{}", format)                                  \
  X(kOplogCloudDept, "部门云盘：{}", format)                                      \
  X(kOplogCloudGroup, "群云盘：{}", format)                                       \
  X(kOplogCloudPublic, "公共云盘", exact)                                         \
  X(kOplogCloudDownload, "下载：{}", format)                                      \
  X(kOplogCloudDelete, "删除 {}（{}）：{}", format)                               \
  X(kOplogFiles, "{} 个文件", format)                                             \
  X(kOplogFolders, "{} 个文件夹", format)                                         \
  X(kOplogFilesAndFolders, "{} 个文件、{} 个文件夹", format)                      \
  X(kOplogCloudExport, "导出 {} 个文件（{}）：{}", format)

namespace db::oplog {

enum class TextMatch { exact, format };

#define KV_OPLOG_TEXT_CONSTANT(name, text, match) inline constexpr std::string_view name = text;
KV_OPLOG_TEXTS(KV_OPLOG_TEXT_CONSTANT)
#undef KV_OPLOG_TEXT_CONSTANT

struct Text {
  std::string_view name;
  std::string_view text;
  TextMatch match;
};

#define KV_OPLOG_TEXT_ENTRY(name, text, match) Text{#name, text, TextMatch::match},
inline constexpr Text kAllTexts[] = {KV_OPLOG_TEXTS(KV_OPLOG_TEXT_ENTRY)};
#undef KV_OPLOG_TEXT_ENTRY

}  // namespace db::oplog
