// The console's cloud-drive administration: one owner's area of the drive
// (CloudScope), owners with usage and quota, folder trees and box counts,
// paged and searched file lists, and the delete of folders with everything
// below them (also used by Storage).
//
// Table and column names come only from the fixed lists of CloudScope; every
// value is bound. Offsets and row counts are taken as the caller gives them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {

// One owner's area of the cloud drive. DType 0 a user's drive, 1 a
// department's, 2 the public drive, 3 a group's; Owner is the uid, did or gid
// (unused for the public drive). Any other DType selects the user tables
// without an owner condition and without ftype.
struct CloudScope {
  int DType = 0;
  uint32_t Owner = 0;

  // The file tables of DType 0 and 3 have an ftype column.
  bool HasFType() const { return DType == 0 || DType == 3; }
  // DType 0, 1 and 3 need an owner; DType 2 needs none; others are invalid.
  bool Valid() const;
  std::string DirTable() const;
  std::string FileTable() const;
  // "uid", "did", "gid", or "" when the area has no owner column.
  std::string ownerCol() const;
  // Adds "<owner column> = ?" with Owner; nothing without an owner column.
  void whereOwner(Conditions& q) const;
  // The file columns a listing selects (ftype only where it exists).
  std::string fileColumns() const;
};

struct CloudUsage {
  uint32_t Owner = 0;
  int64_t Bytes = 0;  // sum of sizes
  int64_t Files = 0;
};

struct CloudOwnerUser {
  uint32_t UID = 0;
  std::string Name, Account;
  int64_t DiskSize = 0;  // MB
};

struct CloudOwnerDept {
  uint32_t DID = 0, PDID = 0;
  std::string Name;
  int64_t ROrder = 0;
  int64_t DiskSize = 0;  // MB
};

struct CloudOwnerGroup {
  uint32_t GID = 0;
  std::string Name;
  int64_t DiskSize = 0;   // MB
  int64_t GroupDisk = 0;  // the group's cloud-drive switch, non-zero when on
};

struct CloudDirRow {
  uint64_t ID = 0, PID = 0;
  std::string Name;
  OptTime Date;
};

struct CloudFileRow {
  uint64_t ID = 0, PID = 0;
  std::string Hash, Name;
  uint32_t CUser = 0;
  int64_t Size = 0;  // bytes
  OptTime Date;
  int64_t FType = 0;  // 0 where the area has no ftype
};

// One file search. -1 in PID, FType and MaxFType means no such filter.
struct CloudFileQuery {
  CloudScope Scope;
  int64_t PID = -1;       // files directly in this folder when >= 0
  int64_t FType = -1;     // DType 0 and 3: this ftype when >= 0
  int64_t MaxFType = -1;  // DType 0 and 3: ftype at most this when >= 0 and FType < 0
  std::string Keyword;    // name search (CloudLikePattern); "" for none
  std::string Sort;       // "name" or "size"; anything else sorts by date
  bool Desc = false;
  int64_t Offset = 0;   // applied when > 0
  int64_t MaxRows = 0;  // applied when > 0

  // The file table's conditions, in their order, not yet run.
  Conditions base() const;
};

struct CloudDeleted {
  int64_t Folders = 0, Files = 0, Bytes = 0;
};

// The LIKE pattern of a keyword: trimmed, lower-cased, "!", "%" and "_"
// escaped with "!", wrapped in "%"; "" for a blank keyword. Used as
// "LOWER(col) LIKE ? ESCAPE '!'".
std::string CloudLikePattern(std::string_view keyword);

// owner -> usage, one entry per owner with files in the DType's file table
// (one entry, owner 0, for an area without owner column).
comm::Result<std::map<uint32_t, CloudUsage>> CloudUsageByOwner(int dtype, Conn* conn = nullptr);
// Usage of one area (Owner 0 in the result); zeros when the query fails.
CloudUsage CloudUsageOf(const CloudScope& scope, Conn* conn = nullptr);

// Users by uid; a keyword matches name or account.
comm::Result<std::vector<CloudOwnerUser>> CloudOwnerUsers(std::string_view keyword, Conn* conn = nullptr);
// Every department by rorder, then did.
comm::Result<std::vector<CloudOwnerDept>> CloudOwnerDepts(Conn* conn = nullptr);
// Live groups by gid; a keyword matches the name, and a keyword of 1 to 10
// digits also the gid.
comm::Result<std::vector<CloudOwnerGroup>> CloudOwnerGroups(std::string_view keyword, Conn* conn = nullptr);
// The owner's name ("" for the public drive, another DType, no row or a
// failed read).
std::string CloudOwnerName(int dtype, uint32_t id, Conn* conn = nullptr);

// Every folder of the area, by id.
comm::Result<std::vector<CloudDirRow>> CloudListDirs(const CloudScope& scope, Conn* conn = nullptr);
// ftype -> number of files, for DType 0 and 3; empty for the others and when
// the query fails.
std::map<int64_t, int64_t> CloudBoxCounts(const CloudScope& scope, Conn* conn = nullptr);

comm::Result<int64_t> CloudCountFiles(const CloudFileQuery& q, Conn* conn = nullptr);
comm::Result<std::vector<CloudFileRow>> CloudListFiles(const CloudFileQuery& q, Conn* conn = nullptr);
// The area's files with those ids (500 ids per statement, in no order within
// a statement), or whose folder is one of those ids (by id within each
// statement). The first failing statement ends the read with its error.
comm::Result<std::vector<CloudFileRow>> CloudFilesByIDs(const CloudScope& scope, const std::vector<uint64_t>& ids,
                                                        Conn* conn = nullptr);
comm::Result<std::vector<CloudFileRow>> CloudFilesInDirs(const CloudScope& scope, const std::vector<uint64_t>& dirIDs,
                                                         Conn* conn = nullptr);

// The roots that are folders of `dirs` (given order, each once), then all
// their descendants breadth first; each id once, also on a cycle.
std::vector<uint64_t> CloudSubtree(const std::vector<CloudDirRow>& dirs, const std::vector<uint64_t>& roots);

// Deletes the given folders with every folder below them, the files in all
// of those and the given files, only rows of the area, in one transaction
// (files first, then folders, 500 ids per statement). An invalid scope
// deletes nothing and is no error. On any failure nothing is deleted (on a
// caller's transaction the deletes join it, and the caller's rollback undoes
// them). Only ids, parents and sizes are read: a subtree of more than 500
// folders reads the owner's files once instead of one "pid IN" run per 500.
comm::Result<CloudDeleted> CloudDeleteItems(const CloudScope& scope, const std::vector<uint64_t>& dirIDs,
                                            const std::vector<uint64_t>& fileIDs, Conn* conn = nullptr);
// One delete statement of CloudDeleteItems on the open transaction.
comm::Error deleteByIDs(Conn& tx, int dtype, uint32_t owner, std::string_view table, const std::vector<uint64_t>& ids);

}  // namespace db
