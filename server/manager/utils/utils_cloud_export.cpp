/*
 * Turns a selection of cloud-drive folders and files into a ZIP download in two stages.
 * Preparation loads the rows of the scope, walks them into archive paths, checks which stored
 * files exist, applies the limits and leaves the result as a ticket behind a token. The download
 * looks the ticket up by that token and streams the archive from it without going back to the
 * folder rows. Name clashes are settled during preparation through one shared name table, so the
 * paths in a ticket are final. Files can disappear between the stages, so both check for them.
 */
#include "server/manager/utils/utils_cloud_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <set>

#include "platform/text/text.h"
#include "server/comm/comm_dir.h"
#include "server/db/oplog_texts.h"
#include "server/manager/utils/utils_audit.h"
#include "server/manager/utils/utils_tickets.h"

namespace manager {
namespace {

constexpr std::chrono::minutes kTicketLifetime{10};
constexpr int kMaxDepth = 64;
constexpr std::string_view kMissingFileName = "缺失的文件.txt";
constexpr std::string_view kMissingHeader = "以下文件在服务器上已不存在，没有打包：";

// Built on first use and shared by the whole process. The clock is the steady clock plus the gap
// between AuditNow and the system clock: with no test shift the gap is about zero, while a shift
// of 11 minutes adds more than the whole ticket lifetime.
TicketStore<CloudExportTicket>& Tickets() {
  static TicketStore<CloudExportTicket> store(kTicketLifetime, TicketUse::Reusable, [] {
    // The audit clock's test shift applies to tickets too.
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               AuditNow() - std::chrono::time_point_cast<comm::TimePoint::duration>(std::chrono::system_clock::now()));
  });
  return store;
}

// Works on pointers into the caller's row vectors, so those vectors must stay alive and unchanged
// until the walk is over. All selected folders go through one Walker, which is how they share
// walked and the name tables.
struct Walker {
  const std::vector<db::CloudDirRow>& dirs;
  std::map<uint64_t, const db::CloudDirRow*> byID;
  std::map<uint64_t, std::vector<const db::CloudDirRow*>> children;
  std::map<uint64_t, std::vector<const db::CloudFileRow*>> files;
  std::set<uint64_t> walked;
  ExportNames* names;
  std::vector<CloudExportEntry> out;

  void Walk(const db::CloudDirRow& d, const std::string& parent, int depth) {
    // walked stops endless recursion when parent links form a loop. It also keeps a folder from
    // being packed twice when both it and its parent are selected: it stays where the walk met it
    // first.
    if (walked.contains(d.ID) || depth > kMaxDepth) return;
    walked.insert(d.ID);
    const std::string path = parent + names->Place(parent, d.Name) + "/";
    auto kids = children.find(d.ID);
    auto own = files.find(d.ID);
    const bool noKids = kids == children.end() || kids->second.empty();
    const bool noFiles = own == files.end() || own->second.empty();
    // Folders with content get no entry of their own, since the paths of their content imply them.
    // An empty one would vanish from the archive without this entry.
    if (noKids && noFiles) {
      out.push_back({path, "", 0});
      return;
    }
    // Files claim their names before the sub-folders do. With a file "docs" and a sub-folder
    // "docs" side by side, the file keeps its name and the folder becomes "docs (2)".
    if (!noFiles) {
      for (const db::CloudFileRow* f : own->second) out.push_back({path + names->Place(path, f->Name), f->Hash, f->Size});
    }
    if (!noKids) {
      for (const db::CloudDirRow* c : kids->second) Walk(*c, path, depth + 1);
    }
  }
};

// Uses the server's local time zone. localtime_r fills the local tm, so concurrent requests share
// no buffer.
std::string LocalStamp(comm::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return buf;
}

}  // namespace

// The general "invalid request" error has the same kind, so only the text tells a refusal apart.
// These texts must stay identical to those CloudPrepareExport returns.
bool IsExportRefusal(const comm::Error& err) {
  return err.Is(platform::base::ErrorKind::Invalid) &&
         (err.Text() == "empty" || err.Text() == "too_many" || err.Text() == "too_large");
}

std::string cloudSafeName(std::string_view name) {
  std::string out;
  // Steps by the byte length DecodeRune reports, so multi-byte characters are taken whole.
  for (std::size_t i = 0, len = 0; i < name.size(); i += len) {
    char32_t cp = platform::text::DecodeRune(name, i, &len);
    if (cp < 32 || cp == 127) continue;
    // The check for cp < 128 must come before the cast to char: U+012F would otherwise be cut to
    // 0x2F and be taken for a slash.
    if (cp < 128 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(cp)) != std::string_view::npos) {
      out.push_back('_');
      continue;
    }
    platform::text::AppendRune(out, cp);
  }
  // Trimming comes after the replacement, so " a/b?.txt. " first becomes " a_b_.txt. " and ends as
  // "a_b_.txt". A name of dots alone ends as "_".
  std::string t(platform::text::TrimSpace(out));
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
  return t.empty() ? "_" : t;
}

std::string ExportNames::Place(const std::string& folder, std::string_view name) {
  const std::string safe = cloudSafeName(name);
  auto& table = tables_[folder];
  // Counts by the lower-case name, but the returned name keeps its case: "Report.TXT" after
  // "report.txt" gives "Report (2).TXT".
  const int64_t count = ++table[platform::text::ToLower(safe)];
  if (count == 1) return safe;
  std::size_t dot = safe.rfind('.');
  const std::string base = dot == std::string::npos ? safe : safe.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : safe.substr(dot);
  // The number starts at the count and moves on while the candidate is taken. If "a (2).txt" is
  // already there, a second "a.txt" becomes "a (3).txt".
  for (int64_t n = count;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + ext;
    std::string lower = platform::text::ToLower(candidate);
    if (!table.contains(lower)) {
      // Records the generated name as well, so a later file that really has this name is renamed
      // in turn.
      table[lower] = 1;
      return candidate;
    }
  }
}

std::vector<CloudExportEntry> CloudBuildExportEntries(const std::vector<db::CloudDirRow>& dirs,
                                                      const std::vector<uint64_t>& selectedDirs,
                                                      const std::vector<db::CloudFileRow>& subtreeFiles,
                                                      const std::vector<db::CloudFileRow>& selectedFiles,
                                                      ExportNames* names) {
  Walker w{dirs, {}, {}, {}, {}, names, {}};
  for (const auto& d : dirs) {
    w.byID[d.ID] = &d;
    w.children[d.PID].push_back(&d);
  }
  for (auto& [pid, kids] : w.children) {
    // Siblings are walked by ascending ID, which makes the numbering of equal names independent of
    // the order of the rows.
    std::stable_sort(kids.begin(), kids.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
  }
  for (const auto& f : subtreeFiles) w.files[f.PID].push_back(&f);
  for (uint64_t id : selectedDirs) {
    // An ID that is not among the loaded folders is skipped without an error.
    auto it = w.byID.find(id);
    if (it != w.byID.end()) w.Walk(*it->second, "", 0);
  }
  for (const auto& f : selectedFiles) w.out.push_back({names->Place("", f.Name), f.Hash, f.Size});
  // out is a member of w, so a plain return would copy the vector.
  return std::move(w.out);
}

comm::Result<CloudExportInfo> CloudPrepareExport(int64_t dtype, uint32_t owner,
                                                 const std::vector<CloudSelectItem>& items) {
  auto scope = CloudScopeOf(dtype, owner);
  if (!scope || items.empty()) return std::unexpected(CloudInvalid());
  std::vector<uint64_t> dirIDs, fileIDs;
  for (const auto& it : items) {
    // Zero IDs are dropped. A selection of nothing else gets past the check above and ends in the
    // "empty" refusal further down.
    if (it.id == 0) continue;
    (it.isdir ? dirIDs : fileIDs).push_back(it.id);
  }
  std::vector<db::CloudDirRow> dirs;
  std::vector<db::CloudFileRow> inDirs, selected;
  if (!dirIDs.empty()) {
    auto loaded = db::CloudListDirs(*scope);
    if (!loaded) return std::unexpected(loaded.error());
    dirs = std::move(*loaded);
    std::vector<uint64_t> subtree = db::CloudSubtree(dirs, dirIDs);
    if (!subtree.empty()) {
      auto files = db::CloudFilesInDirs(*scope, subtree);
      if (!files) return std::unexpected(files.error());
      inDirs = std::move(*files);
    }
  }
  if (!fileIDs.empty()) {
    auto files = db::CloudFilesByIDs(*scope, fileIDs);
    if (!files) return std::unexpected(files.error());
    selected = std::move(*files);
  }
  ExportNames names;
  std::vector<CloudExportEntry> entries = CloudBuildExportEntries(dirs, dirIDs, inDirs, selected, &names);
  CloudExportTicket t;
  t.Scope = *scope;
  std::vector<std::string> topLevel;
  for (auto& e : entries) {
    const bool folder = !e.Path.empty() && e.Path.back() == '/';
    std::string_view inner = std::string_view(e.Path).substr(0, e.Path.size() - (folder ? 1 : 0));
    if (inner.find('/') == std::string_view::npos) topLevel.push_back(e.Path);
    if (folder) {
      t.Entries.push_back(std::move(e));
    } else if (comm::IsSafeFileHash(e.Hash) && !AuditResolveFilePath(e.Hash).empty()) {
      ++t.Files;
      // Adds the size from the database row, not the size on disk. Missing files count towards
      // neither limit.
      t.Bytes += e.Size;
      t.Entries.push_back(std::move(e));
    } else {
      t.Missing.push_back(std::move(e.Path));
    }
  }
  // Empty folders alone, or missing files alone, are enough for an export. This refusal is for
  // selections that led to no entry at all.
  if (t.Files == 0 && t.Missing.empty() && t.Entries.empty()) return std::unexpected(comm::Error::Invalid("empty"));
  if (t.Files > kExportMaxFiles) return std::unexpected(comm::Error::Invalid("too_many"));
  if (t.Bytes > kExportMaxBytes) return std::unexpected(comm::Error::Invalid("too_large"));
  // The missing-files text takes its name through the root's table, so it
  // never replaces a file of the selection when unpacked.
  t.MissingName = names.Place("", kMissingFileName);
  std::string owner_name = db::CloudOwnerName(scope->DType, owner);
  if (owner_name.empty()) owner_name = cloudTargetName(dtype, owner);
  t.FileName = cloudSafeName(owner_name) + "_" + LocalStamp(AuditNow()) + ".zip";
  // The figures are copied before the ticket is moved into the store, as t must not be read after
  // that.
  CloudExportInfo info;
  info.files = t.Files;
  info.bytes = t.Bytes;
  info.missing = static_cast<int64_t>(t.Missing.size());
  auto token = Tickets().Issue(std::move(t));
  if (!token) return std::unexpected(token.error());
  info.url = "/api/cloud/export/download?t=" + *token;
  std::string joined;
  for (std::size_t i = 0; i < topLevel.size(); ++i) joined += (i ? "、" : "") + topLevel[i];
  logCloud(dtype, owner, 302, fmt::format(db::oplog::kOplogCloudExport, info.files, cloudSizeText(info.bytes), joined));
  return info;
}

std::shared_ptr<const CloudExportTicket> CloudExportLookup(std::string_view token) {
  return Tickets().Redeem(token);
}

comm::Error CloudWriteExport(const CloudExportTicket& ticket, const platform::archive::ZipStream::Sink& sink) {
  platform::archive::ZipStream zip(sink);
  // A copy, because the ticket is const and may serve several downloads. Files that vanished since
  // preparation are added for this download only.
  std::vector<std::string> missing = ticket.Missing;
  for (const auto& e : ticket.Entries) {
    if (e.Hash.empty()) {
      if (auto err = zip.AddFolder(e.Path, AuditNowUnix())) return err;
      continue;
    }
    std::string path = AuditResolveFilePath(e.Hash);
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      missing.push_back(e.Path);
      continue;
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    const int64_t mtime = stated ? static_cast<int64_t>(st.st_mtim.tv_sec) : AuditNowUnix();
    const uint64_t size = stated && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    // Passes the larger of the size on disk and the recorded one: 700 bytes on disk against 500
    // recorded gives 700. If fstat fails or the file is not a regular one, the recorded size alone
    // counts, with a negative one taken as 0.
    comm::Error err = zip.BeginFile(e.Path, mtime, std::max<uint64_t>(size, static_cast<uint64_t>(std::max<int64_t>(e.Size, 0))));
    if (!err) err = zip.WriteFrom(fd);
    ::close(fd);
    // Checked only after the descriptor is closed, so a failed write does not leak it.
    if (err) return err;
  }
  if (!missing.empty()) {
    std::string text(kMissingHeader);
    text += "\r\n\r\n";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? "\r\n" : "") + missing[i];
    text += "\r\n";
    if (!zip.BeginFile(ticket.MissingName, std::nullopt, text.size())) (void)zip.Write(text);
  }
  return zip.Close();
}

}  // namespace manager
