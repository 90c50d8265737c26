// Cloud-drive folders and files in four scopes: name tests, creation,
// listings (folders, pages of files, the path to the top), quotas and usage,
// delete, rename, move and share, the send and receive boxes of chat files,
// and every content hash for the stored-file migration.
//
// Scope 0 is a user's drive (owner uid), 1 a department's (did), 2 the public
// drive (no owner), 3 a group's (gid); every operation here treats any other
// scope number as 0, except GetDiskSize. Of the three owner arguments the one
// the scope names is used. Listings are JSON values whose maps keep the keys
// the Storage service sends to clients; an empty listing is an absent list
// (null).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/db_helper.h"

namespace db {

// Rows of a file listing per page.
inline constexpr int64_t kCloudPageSize = 20;

// The scope's folder table (isDir) or file table.
std::string GetCloudTableName(int scope, bool isDir);

// The id of the folder (or file) named name directly under pid, of that
// owner (any, for the public drive); the lowest id when several match. The
// not-found error when there is none.
comm::Result<int64_t> CheckDirExistByOwner(int scope, int64_t pid, std::string_view name, uint32_t uid, uint32_t did,
                                           uint32_t gid, Conn* conn = nullptr);
comm::Result<int64_t> CheckDirExist(int scope, int64_t pid, std::string_view name, uint32_t uid, uint32_t did,
                                    uint32_t gid, Conn* conn = nullptr);
comm::Result<int64_t> CheckFileExistByName(int scope, int64_t pid, std::string_view name, uint32_t uid, uint32_t did,
                                           uint32_t gid, Conn* conn = nullptr);

// pid and name of a folder or file row of any owner; not found when missing.
comm::Result<int64_t> GetCloudItemPID(int scope, bool isDir, int64_t id, Conn* conn = nullptr);
comm::Result<std::string> GetCloudItemName(int scope, bool isDir, int64_t id, Conn* conn = nullptr);

// Inserts a folder or file dated now; the new id.
comm::Result<uint64_t> AppendCloudDir(int scope, uint32_t uid, uint32_t did, uint32_t gid, int64_t pid,
                                      std::string_view name, uint32_t cuser, Conn* conn = nullptr);
comm::Result<uint64_t> AppendCloudFile(int scope, uint32_t uid, uint32_t did, uint32_t gid, int64_t pid,
                                       std::string_view hash, int64_t ftype, uint64_t size, std::string_view name,
                                       uint32_t cuser, Conn* conn = nullptr);

// The owner's folders directly under pid by id, as maps {"id", "pid", "type",
// "name", "user", "date"}; null when there are none.
comm::Result<comm::Any> LoadCloudDirList(int scope, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid,
                                         Conn* conn = nullptr);
// The same, each folder with a "sublist" of its own subfolders; folders in
// expandIDs are listed further down the same way, each at most once per call.
// Only the first level's error is returned.
comm::Result<comm::Any> LoadCloudDirListEx(int scope, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid,
                                           const std::vector<int64_t>& expandIDs, Conn* conn = nullptr);

// Files of a listing kind (0: a folder's content; scope 0: 1 shared, 2
// receive box, 3 send box; scope 3: 2 the group box, 3 the user's box
// entries) by id, page*20+1 to page*20+20 (a negative page: all), as maps
// {"id", "pid", "hash", "dtype", "user", "name", "size", "date", "ftype"};
// null when there are none.
comm::Result<comm::Any> LoadCloudFileList(int scope, int kind, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid,
                                          int64_t page, Conn* conn = nullptr);
// Number of 20-row pages of that listing.
comm::Result<int64_t> GetBoxListCount(int scope, int kind, int64_t pid, uint32_t uid, uint32_t did, uint32_t gid,
                                      Conn* conn = nullptr);
// The statement of one page of a listing (engine paging form included).
std::string LoadCloudFileListSQL(platform::sql::Engine engine, int scope, int kind, int64_t page);

// {"id", "name", "hash", "size"} of the rows of one of the four file tables
// with those ids, of any owner. Another table name: "非法的标识符: %s".
comm::Result<comm::Any> GetFileInfoList(std::string_view table, const std::vector<int64_t>& ids, Conn* conn = nullptr);

// Quota in MB: the user's, department's or group's disksize; the public
// quota ([cloud] public_cloud_size_mb, 8192 when 0 or less); 0 for another
// scope number.
comm::Result<int64_t> GetDiskSize(int scope, uint32_t uid, uint32_t did, uint32_t gid, Conn* conn = nullptr);
comm::Result<int64_t> GetUserDiskSize(uint32_t uid, Conn* conn = nullptr);
comm::Result<int64_t> GetDeptDiskSize(uint32_t did, Conn* conn = nullptr);
comm::Result<int64_t> GetGroupDiskSize(uint32_t gid, Conn* conn = nullptr);
// Bytes of the owner's files (every public file for scope 2).
comm::Result<int64_t> GetAllCloudSize(int scope, uint32_t uid, uint32_t did, uint32_t gid, Conn* conn = nullptr);

// One row of the owner (any row for the public drive); true whenever the
// statement ran, also when no row matched. A deleted folder's content stays.
comm::Result<bool> DeleteCloud(bool isDir, int64_t id, int scope, uint32_t uid, uint32_t did, uint32_t gid,
                               Conn* conn = nullptr);
comm::Result<bool> RenameCloud(bool isDir, int64_t id, int scope, uint32_t uid, uint32_t did, uint32_t gid,
                               std::string_view name, Conn* conn = nullptr);
// Refuses ("目标文件夹无效", nothing changed) a new pid that is neither 0 nor
// a folder of the same scope and owner, and a folder moved into itself or
// below itself.
comm::Result<bool> MoveItem(int scope, bool isDir, int64_t id, int64_t newPID, uint32_t uid, uint32_t did, uint32_t gid,
                            Conn* conn = nullptr);
// Sets a user file shared (ftype 1) or private (0); the user file table is
// the only one with uid and ftype, so other scopes fail.
comm::Result<bool> ShareCloud(int64_t id, int scope, uint32_t uid, bool share, Conn* conn = nullptr);

// {"id", "name"} from the folder up to the top, the folder first; null for an
// id of 0 or less or a missing folder. Ends where the chain meets an id
// already listed. Never fails.
comm::Any GetPathRoute(int scope, int64_t folderID, Conn* conn = nullptr);

// The sender's send-box row and the receiver's receive-box row of a chat
// file, in one statement: both or neither.
comm::Error AddFileToSendRecvBox(uint32_t sender, uint32_t receiver, std::string_view name, std::string_view hash,
                                 uint64_t size, Conn* conn = nullptr);

// Distinct content hashes (6 characters or more) of the four file tables, in
// no order. A table that cannot be read is skipped; Err is the first such
// failure, so a caller can tell a complete list from a partial one.
struct CloudFileHashes {
  std::vector<std::string> Hashes;
  comm::Error Err;
};
CloudFileHashes GetAllCloudFileHashes(Conn* conn = nullptr);

// The insert statements of AppendCloudDir and AppendCloudFile per engine.
std::string CloudDirInsertSQL(platform::sql::Engine engine, int scope);
std::string CloudFileInsertSQL(platform::sql::Engine engine, int scope);

}  // namespace db
