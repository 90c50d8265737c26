// The cloud drive's operations: listings, folders (one or whole paths),
// file entries, file information, delete, rename, move and share.
//
// Scopes: 0 a user's drive (owner uid), 1 a department's (did), 2 the
// public drive (no owner), 3 a group's (gid); any other number is treated
// as 0. A name is unique in a folder across folders and files; each name
// check holds the folder's lock together with the write that follows it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace storage {

struct CloudOwner {
  int dtype = 0;
  uint32_t uid = 0;
  uint32_t did = 0;
  uint32_t gid = 0;

  // The scope as the tables read it (0 to 3) and the id its owner key names
  // (0 for the public drive).
  int Scope() const;
  uint32_t Owner() const;
};

// {"dirlist": folders with their "sublist"s (null when none), "disksize":
// quota MB, "usedsize": bytes}. expands: folder ids separated by ",".
comm::Result<comm::Any> GetCloudDirList(const CloudOwner& o, int64_t pid, std::string_view expands);
// {"paths": [{"id", "path"}...] or null}: the folders of each path of
// pathlist (paths separated by ";", names by "/") below pid, made where missing.
comm::Any PrepareCloudDirs(const CloudOwner& o, int64_t pid, uint32_t createUID, std::string_view pathlist);
// The new folder's entry, or the duplicate answer.
comm::Result<comm::Any> CreateCloudDir(const CloudOwner& o, int64_t pid, uint32_t createUID, std::string_view name);
// {"dirlist", "filelist", "page_count", "page_index", "pid", "routepath"}.
comm::Any GetCloudFileList(const CloudOwner& o, int ftype, int64_t pid, int64_t pageIndex, bool simple);
// The new file entry, or the duplicate answer.
comm::Result<comm::Any> CreateCloudFile(const CloudOwner& o, int64_t pid, std::string_view hash, int64_t ftype,
                                        uint64_t size, std::string_view name, uint32_t createUID);
// {"file_list": [{"hash", "id", "name", "size"}...]} of the scope's file
// rows with those ids, whoever owns them.
comm::Result<comm::Any> GetCloudFileInfo(int dtype, const std::vector<int64_t>& ids);
// One item each; "result" tells whether the statement ran.
comm::Any DeleteCloudItem(const CloudOwner& o, bool isDir, int64_t id);
comm::Any RenameCloudItem(const CloudOwner& o, bool isDir, int64_t id, std::string_view name);
comm::Any MoveCloudItem(const CloudOwner& o, int64_t destID, bool isDir, int64_t id);
comm::Any ShareCloudFile(const CloudOwner& o, bool share, int64_t id);

}  // namespace storage
