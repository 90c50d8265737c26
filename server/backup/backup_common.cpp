// Names, folders, the metadata record and the helpers both engines use.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "server/backup/backup.h"
#include "server/backup/backup_internal.h"
#include "server/backup/messages.h"
#include "server/comm/comm_decode.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"

namespace backup {

namespace sql = platform::sql;

// ---- metadata ----

comm::Any MetaJSONToAny(const MetaJSON& m) {
  return comm::Any::Record({
      {"filename", m.Filename},
      {"file_size", comm::Any::I64(m.FileSize)},
      {"backup_time", m.BackupTime},
      {"server_ver", m.ServerVer},
      {"source_db", m.SourceDB},
      {"run_mode", comm::Any::Int(m.RunMode)},
      {"table_count", comm::Any::Int(m.TableCount)},
      {"total_rows", comm::Any::I64(m.TotalRows)},
  });
}

comm::Result<std::string> EncodeMetaJSON(const MetaJSON& m) { return comm::json::EncodeIndent(MetaJSONToAny(m), "  "); }

// A decoding error returns the error alone; a partly filled record does not reach the caller.
comm::Result<MetaJSON> DecodeMetaJSON(std::string_view text) {
  MetaJSON m;
  comm::Error err = comm::JsonRecord()
                        .Text("filename", &m.Filename)
                        .Int("file_size", &m.FileSize)
                        .Text("backup_time", &m.BackupTime)
                        .Text("server_ver", &m.ServerVer)
                        .Text("source_db", &m.SourceDB)
                        .Int("run_mode", &m.RunMode)
                        .Int("table_count", &m.TableCount)
                        .Int("total_rows", &m.TotalRows)
                        .Decode(text);
  if (err) return std::unexpected(err);
  return m;
}

// The size is a separate argument because BackupMeta has none: the copy inside the archive is
// written with 0, the sidecar with the real size.
MetaJSON MetaJSONFrom(const BackupMeta& meta, std::string filename, int64_t fileSize) {
  MetaJSON m;
  m.Filename = std::move(filename);
  m.FileSize = fileSize;
  // The fraction is cut and not rounded, so 12:00:05.9 is written as 12:00:05.
  m.BackupTime = comm::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(meta.BackupTime));
  m.ServerVer = meta.ServerVer;
  m.SourceDB = meta.SourceDB;
  m.RunMode = meta.RunMode;
  m.TableCount = meta.TableCount;
  m.TotalRows = meta.TotalRows;
  return m;
}

// ---- folder and names ----

std::string DefaultFolder() { return comm::JoinClean(comm::GetBaseDir(), "backup"); }

std::string ResolveFolder(std::string_view folder) {
  if (folder.empty()) return DefaultFolder();
  // An absolute path is only tidied and may lie outside the base folder.
  if (folder.front() == '/') return comm::JoinClean(folder);
  return comm::JoinClean(comm::GetBaseDir(), folder);
}

comm::Error EnsureFolder(const std::string& folder) {
  // The folder has to exist before its mode can be set. The mode is set on every call, so a folder
  // that was already there with wider rights is narrowed too.
  if (auto err = comm::EnsureDir(folder)) return err;
  // Archives hold every password hash and message: the folder is private.
  if (::chmod(folder.c_str(), 0700) != 0) return comm::Error(comm::PathError("chmod", folder, errno));
  return {};
}

std::string ExternalMetaJSONPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot counts as the start of an extension only after the last slash: "/b/k.zip" gives
  // "/b/k.meta.json", but "/a.b/k" keeps its folder name and gives "/a.b/k.meta.json".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) path = path.substr(0, dot);
  return std::string(path) + ".meta.json";
}

bool IsBackupFile(std::string_view name) { return name.ends_with(".zip"); }

std::string formatFileSize(int64_t n) {
  const double d = static_cast<double>(n);
  // The tests run from the largest unit down, with bytes ahead of the kilobyte case that takes the
  // remainder. So 512 gives "512 B", 1536 gives "1.50 KB" and 1048575 gives "1024.00 KB". A
  // negative size falls into the byte case.
  if (n >= 1073741824) return fmt::format("{:.2f} GB", d / 1073741824);
  if (n >= 1048576) return fmt::format("{:.2f} MB", d / 1048576);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.2f} KB", d / 1024);
}

namespace detail {

ProgressFunc safeCallback(const ProgressFunc& progress) {
  // Calling an empty std::function throws, so the engines get a function that does nothing and
  // need no check before each event.
  if (progress) return progress;
  return [](const Progress&) {};
}

comm::Result<std::shared_ptr<sql::Handle>> openBackupSQLite(const std::string& path) {
  sql::ConnParams p;
  p.engine = sql::Engine::SQLite;
  p.path = path;
  sql::OpenOptions o;
  o.silent = true;
  // With one connection at most, whatever uses this handle works through the same SQLite
  // connection.
  o.limits.maxOpen = 1;
  o.limits.maxIdle = 1;
  auto h = sql::Handle::Open(p, o);
  if (!h) return std::unexpected(comm::Errorf(msg::kOpenBackupFailed, path, h.error()));
  return *h;
}

void HandleCloser::Close() {
  // Dropping the pointer makes a second call do nothing, so the handle can be closed early.
  if (h_) h_->Close();
  h_.reset();
}

void TempFiles::RemoveAll() {
  // A path that does not exist is no problem, and the list is kept, so this can be called both
  // before the work and after it.
  for (const auto& p : paths_) ::unlink(p.c_str());
}

// In write-ahead mode new pages sit in the -wal file first; the main file alone would show too
// little growth.
int64_t FileSizeWithLog(const std::string& path) { return comm::GetFileSize(path) + comm::GetFileSize(path + "-wal"); }

sql::DateTime ToDBTime(comm::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  sql::DateTime d;
  d.sec = ns / 1000000000;
  d.nsec = static_cast<int32_t>(ns % 1000000000);
  // Integer division rounds toward zero, so times before 1970 leave a negative remainder. For -1
  // ns, sec is 0 and nsec -1, which becomes sec -1 and nsec 999999999; nsec thus stays within 0 to
  // 999999999.
  if (d.nsec < 0) {
    d.nsec += 1000000000;
    d.sec -= 1;
  }
  return d;
}

comm::TimePoint FromDBTime(const sql::DateTime& t) {
  // Anything finer than the resolution of TimePoint is cut off here.
  return comm::TimePoint(std::chrono::duration_cast<comm::TimePoint::duration>(std::chrono::seconds(t.sec) +
                                                                               std::chrono::nanoseconds(t.nsec)));
}

comm::Result<std::vector<uint32_t>> GroupIDs(sql::Conn& conn) {
  // The fixed order makes the group tables come in the same sequence on each backup of the same
  // groups.
  auto rows = conn.Query("SELECT gid FROM vorn_group ORDER BY gid");
  if (!rows) return std::unexpected(rows.error());
  std::vector<uint32_t> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.U32(size_t{0}));
  return out;
}

}  // namespace detail
}  // namespace backup
