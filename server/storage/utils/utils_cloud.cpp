/*
 * Runs the cloud drive's operations on top of the database layer and shapes their JSON answers.
 * Most take a CloudOwner, whose dtype and ids go to the database as given, while Scope() and
 * Owner() reduce them to the key of the folder locks. Operations that put a name into a folder
 * lock that folder, look the name up and write before letting go; a taken name yields the
 * duplicate answer instead of an error. Some database failures become a false "result" or an empty
 * value, others are returned as errors.
 */
#include "server/storage/utils/utils_cloud.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/text.h"
#include "server/comm/comm.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/dao_cloud.h"
#include "server/db/dao_cloud_admin.h"
#include "server/storage/messages.h"
#include "server/storage/utils/utils_lock.h"

namespace storage {
namespace {

using comm::Any;
using platform::base::Split;

// Lookups that fail count as "not there", as for a name nobody has.
std::optional<int64_t> FindDir(const CloudOwner& o, int64_t pid, std::string_view name) {
  auto r = db::CheckDirExistByOwner(o.dtype, pid, name, o.uid, o.did, o.gid);
  return r ? std::optional<int64_t>(*r) : std::nullopt;
}

std::optional<int64_t> FindFile(const CloudOwner& o, int64_t pid, std::string_view name) {
  auto r = db::CheckFileExistByName(o.dtype, pid, name, o.uid, o.did, o.gid);
  return r ? std::optional<int64_t>(*r) : std::nullopt;
}

Any Duplicate(std::string_view name, bool dir) {
  return Any::Map({{"error", msg::kDuplicate}, {"name", name}, {"type", dir ? "dir" : "file"}});
}

// The duplicate answer when another folder or file of the folder holds the
// name; the item itself (isDir, id) does not count.
std::optional<Any> NameTaken(const CloudOwner& o, int64_t folder, std::string_view name, bool isDir, int64_t id) {
  // Kind and id are compared together: renaming file 12 to the name it already has is no
  // duplicate, but a folder 12 holding that name is one.
  if (auto d = FindDir(o, folder, name); d && !(isDir && *d == id)) return Duplicate(name, true);
  if (auto f = FindFile(o, folder, name); f && !(!isDir && *f == id)) return Duplicate(name, false);
  return std::nullopt;
}

// Keyed by the reduced scope, not the raw dtype, so that dtype 0 and an unknown 9 share one lock
// for the same uid and folder.
std::mutex& FolderLock(const CloudOwner& o, int64_t folder) { return CloudNameLock(o.Scope(), o.Owner(), folder); }

template <class T>
bool Ran(const comm::Result<T>& r) {
  // False both for a database error and for a statement that ran and gave a false or zero value.
  return r && *r;
}

// Turns null into an empty array, so that clients can loop over the field without a null check.
Any OrEmptyList(Any v) { return v.IsNil() ? Any::Array() : std::move(v); }

}  // namespace

int CloudOwner::Scope() const { return dtype >= 0 && dtype <= 3 ? dtype : 0; }

uint32_t CloudOwner::Owner() const {
  switch (Scope()) {
    case 1:
      return did;
    case 2:
      return 0;
    case 3:
      return gid;
    default:
      return uid;
  }
}

comm::Result<Any> GetCloudDirList(const CloudOwner& o, int64_t pid, std::string_view expands) {
  // A size that cannot be read shows as 0 and does not stop the listing; a failure of the folder
  // list itself does.
  int64_t disk = db::GetDiskSize(o.dtype, o.uid, o.did, o.gid).value_or(0);
  int64_t used = db::GetAllCloudSize(o.dtype, o.uid, o.did, o.gid).value_or(0);
  std::vector<int64_t> expanded;
  for (std::string_view piece : Split(expands, ",")) {
    // Pieces that are no numbers are dropped: "3, x, 5" expands 3 and 5.
    if (auto id = comm::Atoi(comm::TrimSpace(piece))) expanded.push_back(*id);
  }
  auto list = db::LoadCloudDirListEx(o.dtype, pid, o.uid, o.did, o.gid, expanded);
  if (!list) return std::unexpected(list.error());
  return Any::Map({{"dirlist", std::move(*list)}, {"disksize", disk}, {"usedsize", used}});
}

Any PrepareCloudDirs(const CloudOwner& o, int64_t pid, uint32_t createUID, std::string_view pathlist) {
  // One record per path text; a later one replaces an earlier one in place.
  std::vector<std::pair<std::string, Any>> records;
  auto record = [&](std::string path, int64_t id) {
    Any rec = Any::Map({{"id", id}, {"path", path}});
    for (auto& [p, r] : records) {
      if (p == path) {
        r = std::move(rec);
        return;
      }
    }
    records.emplace_back(std::move(path), std::move(rec));
  };
  for (std::string_view path : Split(pathlist, ";")) {
    int64_t parent = pid;
    std::string walked;
    for (std::string_view name : Split(path, "/")) {
      // Empty names are skipped, so "/a//b/" walks the same folders as "a/b".
      if (name.empty()) continue;
      std::optional<int64_t> id;
      {
        // The lock covers one level at a time, and both the lookup and the append happen under it;
        // otherwise two requests preparing the same path could each find the folder missing and
        // both add it.
        std::lock_guard lock(FolderLock(o, parent));
        id = FindDir(o, parent, name);
        if (!id) {
          auto made = db::AppendCloudDir(o.dtype, o.uid, o.did, o.gid, parent, name, createUID);
          if (made) id = static_cast<int64_t>(*made);
        }
      }
      if (!id) break;  // the rest of this path cannot be made
      walked.append(name).push_back('/');
      // For "a/b;a/c" the records are "a/", "a/b/" and "a/c/": the second path meets "a/" again
      // and replaces its record where it stands. Folders reached before a failure stay recorded.
      record(walked, *id);
      parent = *id;
    }
  }
  Any paths = Any::NilArray();
  for (auto& [p, rec] : records) paths.push_back(std::move(rec));
  return Any::Map({{"paths", std::move(paths)}});
}

comm::Result<Any> CreateCloudDir(const CloudOwner& o, int64_t pid, uint32_t createUID, std::string_view name) {
  // Taken before the lookups and held through the append, so that no other holder of this lock can
  // add the name in between.
  std::lock_guard lock(FolderLock(o, pid));
  if (FindDir(o, pid, name)) return Duplicate(name, true);
  if (FindFile(o, pid, name)) return Duplicate(name, false);
  auto id = db::AppendCloudDir(o.dtype, o.uid, o.did, o.gid, pid, name, createUID);
  if (!id) return std::unexpected(id.error());
  return Any::Map({{"dtype", o.dtype}, {"ftype", 0}, {"hash", ""}, {"id", *id}, {"name", name}, {"pid", pid},
                   {"size", 0}});
}

Any GetCloudFileList(const CloudOwner& o, int ftype, int64_t pid, int64_t pageIndex, bool simple) {
  Any dirs = Any::Array();
  // The folder list stays an empty array for a simple request or ftype 1, and also when the query
  // fails.
  if (!simple && ftype != 1) {
    if (auto d = db::LoadCloudDirList(o.dtype, pid, o.uid, o.did, o.gid)) dirs = OrEmptyList(std::move(*d));
  }
  int64_t pageCount = db::GetBoxListCount(o.dtype, ftype, pid, o.uid, o.did, o.gid).value_or(0);
  int64_t page = pageIndex;
  // The page to load is clamped into the existing range: with 3 pages, index 7 loads page 2 and
  // index -1 loads page 0. The reply's "page_index" repeats the number the client sent.
  if (pageCount > 0 && page >= pageCount) page = pageCount - 1;
  if (page < 0) page = 0;
  Any files = Any::Array();
  if (auto f = db::LoadCloudFileList(o.dtype, ftype, pid, o.uid, o.did, o.gid, page)) files = OrEmptyList(std::move(*f));
  Any route = simple ? Any() : db::GetPathRoute(o.dtype, pid);
  return Any::Map({{"dirlist", std::move(dirs)},
                   {"filelist", std::move(files)},
                   {"page_count", pageCount},
                   {"page_index", pageIndex},
                   {"pid", pid},
                   {"routepath", std::move(route)}});
}

comm::Result<Any> CreateCloudFile(const CloudOwner& o, int64_t pid, std::string_view hash, int64_t ftype,
                                  uint64_t size, std::string_view name, uint32_t createUID) {
  std::lock_guard lock(FolderLock(o, pid));
  if (FindFile(o, pid, name)) return Duplicate(name, false);
  if (FindDir(o, pid, name)) return Duplicate(name, true);
  auto id = db::AppendCloudFile(o.dtype, o.uid, o.did, o.gid, pid, hash, ftype, size, name, createUID);
  if (!id) return std::unexpected(id.error());
  return Any::Map({{"dtype", o.dtype}, {"ftype", ftype}, {"hash", hash}, {"id", *id}, {"name", name}, {"pid", pid},
                   {"size", size}});
}

comm::Result<Any> GetCloudFileInfo(int dtype, const std::vector<int64_t>& ids) {
  // Answered without the database, so the query below gets at least one id.
  if (ids.empty()) return Any::Map({{"file_list", Any::Array()}});
  auto list = db::GetFileInfoList(db::GetCloudTableName(dtype, false), ids);
  if (!list) return std::unexpected(list.error());
  return Any::Map({{"file_list", OrEmptyList(std::move(*list))}});
}

Any DeleteCloudItem(const CloudOwner& o, bool isDir, int64_t id) {
  bool result;
  // The id must be positive because it is cast to unsigned below, where -1 would become a huge
  // number. Owner 0 is accepted just for scope 2, whose owner is 0 by definition; other cases take
  // the single-item delete.
  if (isDir && id > 0 && (o.Scope() == 2 || o.Owner() != 0)) {
    // A folder goes with everything below it, in one transaction.
    auto r = db::CloudDeleteItems(db::CloudScope{o.Scope(), o.Owner()}, {static_cast<uint64_t>(id)}, {});
    result = r.has_value();
  } else {
    result = Ran(db::DeleteCloud(isDir, id, o.dtype, o.uid, o.did, o.gid));
  }
  return Any::Map({{"did", o.did},
                   {"dtype", o.dtype},
                   {"gid", o.gid},
                   {"id", id},
                   {"isdir", isDir},
                   {"result", result},
                   {"uid", o.uid}});
}

Any RenameCloudItem(const CloudOwner& o, bool isDir, int64_t id, std::string_view name) {
  // The parent is looked up first because it decides which folder's lock to take; without it the
  // answer is a false result.
  auto parent = db::GetCloudItemPID(o.dtype, isDir, id);
  if (!parent) return Any::Map({{"id", id}, {"name", name}, {"result", false}, {"uid", o.uid}});
  std::lock_guard lock(FolderLock(o, *parent));
  if (auto dup = NameTaken(o, *parent, name, isDir, id)) return std::move(*dup);
  bool result = Ran(db::RenameCloud(isDir, id, o.dtype, o.uid, o.did, o.gid, name));
  return Any::Map({{"id", id}, {"name", name}, {"result", result}, {"uid", o.uid}});
}

Any MoveCloudItem(const CloudOwner& o, int64_t destID, bool isDir, int64_t id) {
  // The item keeps its name when it moves, so this is the name to look for in the destination.
  auto name = db::GetCloudItemName(o.dtype, isDir, id);
  if (!name) return Any::Map({{"id", id}, {"isdir", isDir}, {"result", false}});
  // The destination's lock is enough for the name check: the source folder just loses a name,
  // which cannot create a duplicate there.
  std::lock_guard lock(FolderLock(o, destID));
  if (auto dup = NameTaken(o, destID, *name, isDir, id)) return std::move(*dup);
  // The database refuses a folder moved into its own subtree and a target
  // that is no folder of the owner: the tree stays free of cycles.
  bool result = Ran(db::MoveItem(o.dtype, isDir, id, destID, o.uid, o.did, o.gid));
  return Any::Map({{"id", id}, {"isdir", isDir}, {"result", result}});
}

Any ShareCloudFile(const CloudOwner& o, bool share, int64_t id) {
  // Sharing passes uid as the sole owner id; did and gid play no part here.
  bool result = Ran(db::ShareCloud(id, o.dtype, o.uid, share));
  return Any::Map({{"id", id}, {"result", result}, {"share", share}});
}

}  // namespace storage
