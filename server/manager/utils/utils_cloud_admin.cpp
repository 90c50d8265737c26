/*
 * Serves the console's view of the cloud drives: their owners and usage, a drive's folder tree,
 * pages of its folders and files, deletion, and the operation log entries. A drive is a dtype from
 * 0 to 3 plus an owner. The tree, the file page and the deletion first turn that pair into a
 * scope, and refuse the request if it is not valid. The same pair also has a short text form, the
 * scope tag, which is passed along when file links are signed and which LogCloudDownload parses
 * back into a drive.
 */
#include "server/manager/utils/utils_cloud_admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/http/mime.h"
#include "platform/http/response.h"
#include "platform/text/text.h"
#include "server/comm/comm_dir.h"
#include "server/db/dao_audit.h"
#include "server/db/dao_cloud.h"
#include "server/db/oplog_texts.h"
#include "server/manager/utils/utils_audit.h"
#include "server/manager/utils/utils_operlog.h"
#include "server/manager/utils/utils_values.h"

namespace manager {
namespace {

using comm::Any;

// Bounds the climb from a folder to its parents, so parent ids that form a loop cannot make Path
// recurse forever.
constexpr int kMaxPathDepth = 64;

// 0 gives 50, 120 stays and 500 gives 200. The log viewer's correctPaging differs, as it turns a
// size above 200 into 50.
int64_t ClampPageSize(int64_t size) {
  if (size < 1) return 50;
  return std::min<int64_t>(size, 200);
}

// (page - 1) * size without overflow; a page below 1 is the first.
int64_t PageOffset(int64_t page, int64_t size) {
  if (page < 1) page = 1;
  int64_t off = 0;
  // Stopping at INT64_MAX places a huge page number behind the end of the list, so callers return
  // an empty page instead of using a wrapped offset.
  if (__builtin_mul_overflow(page - 1, size, &off)) return INT64_MAX;
  return off;
}

// Works out folder paths by climbing to the parents and remembers each result, so siblings share
// the work done for their parent. byID points into the caller's vector, which must neither go away
// nor be resized meanwhile. The memo entry for id 0, the top level, is what ends a normal climb.
struct DirPaths {
  const std::vector<db::CloudDirRow>* dirs;
  std::map<uint64_t, const db::CloudDirRow*> byID;
  std::map<uint64_t, std::string> memo{{0, ""}};

  std::string Path(uint64_t id, int depth) {
    if (auto it = memo.find(id); it != memo.end()) return it->second;
    if (depth > kMaxPathDepth) return {};
    auto it = byID.find(id);
    if (it == byID.end()) return {};
    // With folder 3 "a" at the top level and folder 5 "b" inside it, Path(3) is "a" and Path(5) is
    // "a/b". A folder whose parent is unknown gets its bare name, like one at the top level.
    std::string parent = Path(it->second->PID, depth + 1);
    std::string p = parent.empty() ? it->second->Name : parent + "/" + it->second->Name;
    memo[id] = p;
    return p;
  }
};

// Folder id -> its path ("" for the top level and unknown folders).
std::map<uint64_t, std::string> cloudDirPaths(const std::vector<db::CloudDirRow>& dirs) {
  DirPaths dp{&dirs, {}};
  // All folders are indexed before the first Path call, because a child may be listed ahead of its
  // parent.
  for (const auto& d : dirs) dp.byID[d.ID] = &d;
  std::map<uint64_t, std::string> out{{0, ""}};
  for (const auto& d : dirs) out[d.ID] = dp.Path(d.ID, 0);
  return out;
}

// A row without a time is sent as 0.
int64_t Unix(const db::OptTime& t) { return t ? t->sec : 0; }

// Appends one record per file row to items. Callers ask for paths when searching, since the hits
// may lie in different folders; otherwise the path stays empty.
void FileItems(const db::CloudScope& scope, const std::vector<db::CloudFileRow>& rows, bool withPath,
              const std::map<uint64_t, std::string>& paths, Any& items) {
  std::vector<uint32_t> creators;
  std::set<uint32_t> seen;
  for (const auto& r : rows) {
    // Each creator is asked for once, however many files they have on the page. Creator 0 is left
    // out and keeps an empty name below.
    if (r.CUser != 0 && seen.insert(r.CUser).second) creators.push_back(r.CUser);
  }
  auto names = db::AuditUserNames(creators);
  const std::string tag = cloudScopeTag(scope.DType, scope.Owner);
  for (const auto& r : rows) {
    Any it = Any::Record();
    it.Add("id", comm::Any::Uint(r.ID));
    it.Add("isdir", false);
    it.Add("name", r.Name);
    it.Add("pid", comm::Any::Uint(r.PID));
    std::string path;
    if (withPath) {
      auto p = paths.find(r.PID);
      if (p != paths.end()) path = p->second;
    }
    it.Add("path", path, true);
    it.Add("size", comm::Any::I64(r.Size), true);
    it.Add("date", comm::Any::I64(Unix(r.Date)));
    it.Add("ftype", static_cast<int>(r.FType), true);
    it.Add("cuser", r.CUser, true);
    std::string cname;
    if (r.CUser != 0) {
      auto n = names.find(r.CUser);
      // A creator without a name in the lookup is shown by the id's digits.
      cname = n == names.end() || n->second.empty() ? std::to_string(r.CUser) : n->second;
    }
    it.Add("cuser_name", cname, true);
    std::string_view kind = cloudKind(r.Name);
    it.Add("kind", std::string(kind), true);
    // A row can exist while its content cannot be found. Such a file is still listed, but marked
    // missing and with all three links empty.
    const bool missing = AuditResolveFilePath(r.Hash).empty();
    it.Add("missing", missing, true);
    std::string thumb, url, download;
    if (!missing) {
      download = SignCloudFile(r.Hash, "o", r.Name, tag, true);
      // Files of other kinds get only the download link. For images and videos the view link
      // differs from it in the last argument alone.
      if (kind == "image" || kind == "video") {
        url = SignCloudFile(r.Hash, "o", r.Name, tag, false);
        thumb = SignCloudFile(r.Hash, "t", "", tag, false);
      }
    }
    it.Add("thumb_url", thumb, true);
    it.Add("url", url, true);
    it.Add("download_url", download, true);
    items.push_back(std::move(it));
  }
}

}  // namespace

comm::Error CloudInvalid() { return comm::Error::Invalid("invalid request"); }

std::optional<db::CloudScope> CloudScopeOf(int64_t dtype, uint32_t owner) {
  // The range is checked before the cast to int, which could otherwise turn a large number into a
  // valid type: 4294967296 would become 0.
  if (dtype < 0 || dtype > 3) return std::nullopt;
  db::CloudScope s{static_cast<int>(dtype), owner};
  if (!s.Valid()) return std::nullopt;
  return s;
}

// Type 0 with owner 7 gives "cu:7". Type 2 has a single drive, so its tag carries no owner.
// parseCloudScopeTag reads these forms back, so both must change together.
std::string cloudScopeTag(int64_t dtype, uint32_t owner) {
  switch (dtype) {
    case 0: return "cu:" + std::to_string(owner);
    case 1: return "cd:" + std::to_string(owner);
    case 3: return "cg:" + std::to_string(owner);
    default: return "cp";
  }
}

std::optional<db::CloudScope> parseCloudScopeTag(std::string_view tag) {
  if (tag == "cp") return db::CloudScope{2, 0};
  std::size_t colon = tag.find(':');
  // A colon at position 2 also means at least three characters, so the substr(3) below stays in
  // range. "cg:12" gives type 3 and owner 12, while "cu:0" is refused.
  if (colon != 2) return std::nullopt;
  std::string_view prefix = tag.substr(0, 2);
  int dtype = prefix == "cu" ? 0 : prefix == "cd" ? 1 : prefix == "cg" ? 3 : -1;
  if (dtype < 0) return std::nullopt;
  comm::UintParse id = comm::ParseUint(tag.substr(3), 10, 32);
  if (!id.ok || id.value == 0) return std::nullopt;
  return db::CloudScope{dtype, static_cast<uint32_t>(id.value)};
}

std::string_view cloudKind(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // The dot must come after the last slash: in "a.b/c" it belongs to the folder, so the kind is
  // "file".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "file";
  // The extension is looked up in lower case and with its dot, so the sets in Values() have to
  // hold it in that form.
  std::string ext = platform::text::ToLower(name.substr(dot));
  if (Values().pictureExtensions.contains(ext)) return "image";
  if (Values().videoExtensions.contains(ext)) return "video";
  return "file";
}

std::string cloudTargetName(int64_t dtype, uint32_t owner) {
  std::string name;
  if (dtype == 0 || dtype == 1 || dtype == 3) {
    name = db::CloudOwnerName(static_cast<int>(dtype), owner);
    // An owner whose name cannot be found is logged by id; owner 0 keeps an empty name.
    if (name.empty() && owner != 0) name = std::to_string(owner);
  }
  switch (dtype) {
    case 0: return fmt::format(db::oplog::kOplogCloudPersonal, name);
    case 1: return fmt::format(db::oplog::kOplogCloudDept, name);
    case 3: return fmt::format(db::oplog::kOplogCloudGroup, name);
    default: return std::string(db::oplog::kOplogCloudPublic);
  }
}

std::string cloudCountText(int64_t files, int64_t folders) {
  // Folders are tested first, so a call with neither files nor folders gives the files text with
  // 0.
  if (folders == 0) return fmt::format(db::oplog::kOplogFiles, files);
  if (files == 0) return fmt::format(db::oplog::kOplogFolders, folders);
  return fmt::format(db::oplog::kOplogFilesAndFolders, files, folders);
}

// Units step by 1024 and show one decimal, except plain bytes: 1023 gives "1023 B", 1536 gives
// "1.5 KB" and 1572864 gives "1.5 MB".
std::string cloudSizeText(int64_t bytes) {
  if (bytes >= (int64_t(1) << 30)) return fmt::format("{:.1f} GB", double(bytes) / double(int64_t(1) << 30));
  if (bytes >= (int64_t(1) << 20)) return fmt::format("{:.1f} MB", double(bytes) / double(int64_t(1) << 20));
  if (bytes < 1024) return std::to_string(bytes) + " B";
  return fmt::format("{:.1f} KB", double(bytes) / 1024.0);
}

// The one way into the operation log here: 300 is a view, 301 a download and 303 a deletion.
void logCloud(int64_t dtype, uint32_t owner, uint16_t code, std::string_view remark) {
  LogManagerOperRemark(3, code, owner, cloudTargetName(dtype, owner), "", "", remark);
}

void LogCloudView(int64_t dtype, uint32_t owner) {
  // The throttle key contains the scope tag, as in "cv:cu:7", so views of one drive do not hold
  // back the entry for another.
  if (auditLogThrottled("cv:" + cloudScopeTag(dtype, owner))) return;
  logCloud(dtype, owner, 300, "");
}

void LogCloudDownload(std::string_view scopeTag, std::string_view name) {
  auto scope = parseCloudScopeTag(scopeTag);
  // A tag that does not parse names no drive, so nothing is logged.
  if (!scope) return;
  logCloud(scope->DType, scope->Owner, 301, fmt::format(db::oplog::kOplogCloudDownload, name));
}

// Judges by the first 512 bytes, not by the name. SVG is excluded although its type also begins
// with "image/", and a file that cannot be opened is no image.
bool isImageFile(const std::string& path) {
  auto f = platform::http::OpenFile::Open(path);
  if (!f) return false;
  std::string_view t = platform::http::DetectContentType(f->ReadAt(0, 512));
  return t.starts_with("image/") && !t.starts_with("image/svg");
}

// The type decides the shape of the answer. Type 1 returns all departments with their parent ids,
// ignoring keyword and paging; type 2 returns one entry. Types 0 and 3 are filtered by keyword,
// sorted by usage and paged unless all is set.
comm::Result<CloudOwnersPage> CloudOwners(int64_t dtype, std::string_view keyword, int64_t page, int64_t pageSize,
                                          bool all) {
  if (dtype < 0 || dtype > 3) return std::unexpected(CloudInvalid());
  auto usage = db::CloudUsageByOwner(static_cast<int>(dtype));
  if (!usage) return std::unexpected(usage.error());
  // Owners missing from the usage map are still listed, with a default usage record.
  auto use = [&](uint32_t id) {
    auto it = usage->find(id);
    return it == usage->end() ? db::CloudUsage{} : it->second;
  };
  struct Item {
    Any rec;
    int64_t used;
  };
  std::vector<Item> list;
  auto record = [](uint32_t id, uint32_t pid, const std::string& name, const std::string& account,
                   const db::CloudUsage& u, int64_t quota) {
    Any r = Any::Record();
    r.Add("id", id);
    r.Add("pid", pid, true);
    r.Add("name", name);
    r.Add("account", account, true);
    r.Add("used", comm::Any::I64(u.Bytes));
    r.Add("files", comm::Any::I64(u.Files));
    r.Add("quota_mb", comm::Any::I64(quota));
    return r;
  };
  CloudOwnersPage out;
  out.items = Any::Array();
  if (dtype == 1) {
    auto depts = db::CloudOwnerDepts();
    if (!depts) return std::unexpected(depts.error());
    for (const auto& d : *depts) out.items.push_back(record(d.DID, d.PDID, d.Name, "", use(d.DID), d.DiskSize));
    out.total = static_cast<int64_t>(depts->size());
    return out;
  }
  if (dtype == 2) {
    db::CloudUsage u = use(0);
    auto quota = db::GetDiskSize(2, 0, 0, 0);
    out.items.push_back(record(0, 0, "", "", u, quota ? *quota : 0));
    out.total = 1;
    return out;
  }
  if (dtype == 0) {
    auto users = db::CloudOwnerUsers(keyword);
    if (!users) return std::unexpected(users.error());
    for (const auto& u : *users) {
      db::CloudUsage us = use(u.UID);
      list.push_back({record(u.UID, 0, u.Name, u.Account, us, u.DiskSize), us.Bytes});
    }
  } else {
    auto groups = db::CloudOwnerGroups(keyword);
    if (!groups) return std::unexpected(groups.error());
    for (const auto& g : *groups) {
      db::CloudUsage us = use(g.GID);
      Any r = record(g.GID, 0, g.Name, "", us, g.DiskSize);
      r.Add("enabled", g.GroupDisk != 0);
      list.push_back({std::move(r), us.Bytes});
    }
  }
  // Sorting comes before paging, so the first page holds the largest users of the whole list. The
  // stable sort keeps the database's order among owners with equal use.
  std::stable_sort(list.begin(), list.end(), [](const Item& a, const Item& b) { return a.used > b.used; });
  out.total = static_cast<int64_t>(list.size());
  int64_t from = 0, count = out.total;
  if (!all) {
    int64_t size = ClampPageSize(pageSize);
    from = PageOffset(page, size);
    // With 120 owners and a size of 50, page 3 starts at 100 and holds min(50, 20) = 20 entries.
    // Page 4 starts at 150, past the end, and holds none.
    count = from >= out.total ? 0 : std::min(size, out.total - from);
  }
  for (int64_t i = 0; i < count; ++i) out.items.push_back(std::move(list[static_cast<std::size_t>(from + i)].rec));
  return out;
}

// Returns the folders as a flat list with parent ids, not nested, along with the drive's usage.
// File types with a count of 0 are left out of the boxes, and a quota that cannot be read is sent
// as 0.
comm::Result<Any> CloudLoadTree(int64_t dtype, uint32_t owner) {
  auto scope = CloudScopeOf(dtype, owner);
  if (!scope) return std::unexpected(CloudInvalid());
  auto dirs = db::CloudListDirs(*scope);
  if (!dirs) return std::unexpected(dirs.error());
  Any list = Any::Array();
  for (const auto& d : *dirs) {
    list.push_back(Any::Record({{"id", Any::Uint(d.ID)}, {"pid", Any::Uint(d.PID)}, {"name", d.Name}}));
  }
  Any boxes = Any::Array();
  for (const auto& [ftype, count] : db::CloudBoxCounts(*scope)) {
    if (count != 0) boxes.push_back(Any::Record({{"ftype", static_cast<int>(ftype)}, {"count", Any::I64(count)}}));
  }
  db::CloudUsage u = db::CloudUsageOf(*scope);
  auto quota = db::GetDiskSize(scope->DType, owner, owner, owner);
  return Any::Map({{"dirs", std::move(list)},
                   {"boxes", std::move(boxes)},
                   {"used", Any::I64(u.Bytes)},
                   {"files", Any::I64(u.Files)},
                   {"quota_mb", Any::I64(quota ? *quota : 0)}});
}

// Pages over one combined list, folders first and then files. A non-zero box lists files only;
// otherwise the content of folder pid is shown, or, with a keyword, matches from the whole drive.
comm::Result<CloudFilesPage> CloudLoadFiles(const CloudFilesQuery& q) {
  auto scope = CloudScopeOf(q.dtype, q.owner);
  if (!scope) return std::unexpected(CloudInvalid());
  const int64_t size = ClampPageSize(q.page_size);
  const std::string keyword(platform::text::TrimSpace(q.keyword));
  db::CloudFileQuery fq;
  fq.Scope = *scope;
  fq.Keyword = keyword;
  fq.Sort = q.sort;
  fq.Desc = q.desc;
  std::vector<const db::CloudDirRow*> picked;
  std::vector<db::CloudDirRow> dirs;
  std::map<uint64_t, std::string> paths;
  if (q.box != 0) {
    if (!scope->HasFType()) return std::unexpected(CloudInvalid());
    // A negative box sets no type filter, so FType keeps its default.
    if (q.box >= 0) fq.FType = q.box;
  } else {
    auto loaded = db::CloudListDirs(*scope);
    if (!loaded) return std::unexpected(loaded.error());
    dirs = std::move(*loaded);
    const std::string lowKw = platform::text::ToLower(keyword);
    for (const auto& d : dirs) {
      // With a keyword the folder pid no longer counts: any folder of the drive whose name
      // contains it matches, whatever the case.
      if (keyword.empty() ? d.PID == q.pid : platform::text::ToLower(d.Name).find(lowKw) != std::string::npos) {
        // These pointers refer into dirs, which must stay unchanged until the page is built.
        picked.push_back(&d);
      }
    }
    std::stable_sort(picked.begin(), picked.end(), [](auto* a, auto* b) {
      return platform::text::ToLower(a->Name) < platform::text::ToLower(b->Name);
    });
    // The request's pid is unsigned and the filter's is signed, so the cap keeps a huge id from
    // turning negative.
    if (keyword.empty()) fq.PID = static_cast<int64_t>(std::min<uint64_t>(q.pid, INT64_MAX));
    // The folder view limits the file types for these two scopes; a file of another type is
    // reached by giving that type as the box.
    if (scope->DType == 0) fq.MaxFType = 1;
    if (scope->DType == 3) fq.FType = 0;
    paths = cloudDirPaths(dirs);
  }
  auto count = db::CloudCountFiles(fq);
  if (!count) return std::unexpected(count.error());
  CloudFilesPage out;
  const int64_t nDirs = static_cast<int64_t>(picked.size());
  out.total = nDirs + *count;
  out.items = Any::Array();
  // Take 30 folders, 100 files and a size of 50. Page 1 shows all 30 folders, which leaves room
  // for files 0 to 19. Page 2 has offset 50, so it skips the folders and starts at file 50 - 30 =
  // 20. Page 3 starts at file 70 and shows the last 30.
  const int64_t offset = PageOffset(q.page, size);
  int64_t room = size;
  int64_t fileOffset = 0;
  if (offset < nDirs) {
    for (int64_t i = offset; i < nDirs && room > 0; ++i, --room) {
      const db::CloudDirRow& d = *picked[static_cast<std::size_t>(i)];
      Any it = Any::Record();
      it.Add("id", Any::Uint(d.ID));
      it.Add("isdir", true);
      it.Add("name", d.Name);
      it.Add("pid", Any::Uint(d.PID));
      auto p = paths.find(d.PID);
      it.Add("path", p == paths.end() ? std::string() : p->second, true);
      it.Add("date", Any::I64(Unix(d.Date)));
      out.items.push_back(std::move(it));
    }
  } else {
    fileOffset = offset - nDirs;
  }
  // No file query is made when folders already fill the page or the page lies beyond the last
  // file.
  if (room > 0 && fileOffset < *count) {
    fq.Offset = fileOffset;
    fq.MaxRows = room;
    auto rows = db::CloudListFiles(fq);
    if (!rows) return std::unexpected(rows.error());
    FileItems(*scope, *rows, !keyword.empty(), paths, out.items);
  }
  return out;
}

comm::Result<db::CloudDeleted> CloudDelete(int64_t dtype, uint32_t owner, const std::vector<CloudSelectItem>& items) {
  auto scope = CloudScopeOf(dtype, owner);
  if (!scope || items.empty()) return std::unexpected(CloudInvalid());
  std::vector<uint64_t> dirIDs, fileIDs;
  for (const auto& it : items) {
    // Items with id 0 are skipped. If none remain, the call succeeds without deleting or logging
    // anything.
    if (it.id == 0) continue;
    (it.isdir ? dirIDs : fileIDs).push_back(it.id);
  }
  // Names are collected before the deletion, while the rows can still be read. A failed lookup
  // only leaves names out of the log text and does not stop the deletion.
  std::vector<std::string> names;
  if (!dirIDs.empty()) {
    std::set<uint64_t> wanted(dirIDs.begin(), dirIDs.end());
    if (auto dirs = db::CloudListDirs(*scope)) {
      // Going through the drive's own folder list means an id from elsewhere adds no name. The "/"
      // marks folders in the log text.
      for (const auto& d : *dirs) {
        if (wanted.contains(d.ID)) names.push_back(d.Name + "/");
      }
    }
  }
  if (!fileIDs.empty()) {
    if (auto files = db::CloudFilesByIDs(*scope, fileIDs)) {
      for (const auto& f : *files) names.push_back(f.Name);
    }
  }
  db::CloudDeleted done;
  if (!dirIDs.empty() || !fileIDs.empty()) {
    auto r = db::CloudDeleteItems(*scope, dirIDs, fileIDs);
    if (!r) return std::unexpected(r.error());
    done = *r;
  }
  // Logged only when something was removed. Counts and bytes are those the deletion reports, while
  // the names are the selected items, joined as in "docs/、a.txt".
  if (done.Folders > 0 || done.Files > 0) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "、" : "") + names[i];
    logCloud(dtype, owner, 303,
             fmt::format(db::oplog::kOplogCloudDelete, cloudCountText(done.Files, done.Folders), cloudSizeText(done.Bytes),
                         joined));
  }
  return done;
}

}  // namespace manager
