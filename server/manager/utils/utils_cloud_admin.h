// The console's view of the cloud drive: owners with usage and quota, one
// scope's folder tree and boxes, pages of folders and files (also searched),
// signed links to the files, deletion of folders and files, and the
// cloud-drive operation-log records (type 3).
//
// A scope is one owner's drive: dtype 0 a user's, 1 a department's, 2 the
// public drive (no owner), 3 a group's. A refused scope or selection is an
// error of kind Invalid ("invalid request"); any other error is a failed
// database read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/dao_cloud_admin.h"

namespace manager {

comm::Error CloudInvalid();

struct CloudSelectItem {
  uint64_t id = 0;
  bool isdir = false;
};

struct CloudFilesQuery {
  int64_t dtype = 0;
  uint32_t owner = 0;
  int64_t box = 0;  // 0: the folder view
  uint64_t pid = 0;
  std::string keyword, sort;
  bool desc = false;
  int64_t page = 0, page_size = 0;
};

struct CloudOwnersPage {
  comm::Any items;  // array of owner records
  int64_t total = 0;
};

// Owners of one scope kind, sorted by usage (users, groups), paged unless all.
comm::Result<CloudOwnersPage> CloudOwners(int64_t dtype, std::string_view keyword, int64_t page, int64_t pageSize,
                                          bool all);
// {"dirs","boxes","used","files","quota_mb"} of one scope.
comm::Result<comm::Any> CloudLoadTree(int64_t dtype, uint32_t owner);
struct CloudFilesPage {
  comm::Any items;  // array of CloudItem records
  int64_t total = 0;
};
comm::Result<CloudFilesPage> CloudLoadFiles(const CloudFilesQuery& q);
comm::Result<db::CloudDeleted> CloudDelete(int64_t dtype, uint32_t owner, const std::vector<CloudSelectItem>& items);

// "cu:<uid>", "cd:<did>", "cg:<gid>", "cp".
std::string cloudScopeTag(int64_t dtype, uint32_t owner);
std::optional<db::CloudScope> parseCloudScopeTag(std::string_view tag);
// "image", "video" or "file" by the name's extension.
std::string_view cloudKind(std::string_view name);
// "个人云盘：<name>", "部门云盘：<name>", "群云盘：<name>", "公共云盘".
std::string cloudTargetName(int64_t dtype, uint32_t owner);
std::string cloudCountText(int64_t files, int64_t folders);
std::string cloudSizeText(int64_t bytes);
void logCloud(int64_t dtype, uint32_t owner, uint16_t code, std::string_view remark);
void LogCloudView(int64_t dtype, uint32_t owner);
void LogCloudDownload(std::string_view scopeTag, std::string_view name);
// The file's first bytes sniff as a picture (SVG excepted).
bool isImageFile(const std::string& path);

// The scope of a request, refused (nullopt) unless valid.
std::optional<db::CloudScope> CloudScopeOf(int64_t dtype, uint32_t owner);

}  // namespace manager
