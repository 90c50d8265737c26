// The backup: every table of the live database into a new SQLite file,
// packed with meta.json into a ZIP archive, with a sidecar beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/archive/archive.h"
#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "server/backup/backup.h"
#include "server/backup/backup_internal.h"
#include "server/backup/messages.h"
#include "server/backup/table_copy.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/comm_version.h"
#include "server/config/config.h"
#include "server/db/db_init.h"
#include "server/db/db_tables.h"

namespace backup {

namespace sql = platform::sql;
using comm::Errorf;
using sql::ColKind;
using sql::Engine;

namespace {

// The table list of a run mode, in the layer's order.
std::vector<detail::TableEntry> buildTableList(int64_t runMode) {
  std::vector<detail::TableEntry> out;
  // These tables go by the name in their definition; the group tables, whose names carry an id,
  // are added later by the backup itself.
  for (const sql::TableDef* d : db::GetBackupTables(static_cast<int>(runMode))) out.push_back({d, d->name});
  return out;
}

// One table into the backup file: created from its definition, then copied
// page by page. Returns the live row count taken when the copy started.
comm::Result<int64_t> backupTable(sql::Conn& live, sql::Conn& file, const sql::TableDef& def, const std::string& name,
                                  int index, int total, const std::function<void(Progress)>& emit,
                                  const std::string& dbPath, bool inSQLite) {
  // Indexes serve no reader of the file: the restore reads it by rowid.
  sql::TableDef shape = def;
  shape.indexes.clear();
  // For a group table the name to create is passed separately from the definition. The change is
  // made on a copy, as the definition is shared.
  shape.name = name;
  // The file is SQLite whatever engine the live database runs on, so the statement is built for
  // SQLite and not for the source.
  if (auto r = file.Exec(sql::CreateTableSQL(shape, Engine::SQLite)); !r) {
    return std::unexpected(Errorf(msg::kCreateTableFailed, name, r.error()));
  }
  // This one count serves as the copy's row count, the total in the progress events and the
  // result. Rows added while the copy runs do not alter it.
  auto count = detail::CountRows(live, name);
  if (!count) return std::unexpected(Errorf(msg::kReadTableFailed, name, 0, count.error()));
  // The table has already been created, so an empty one is still present in the file. The event is
  // sent here because no page will be copied that could report it.
  if (*count == 0) {
    emit({.TableName = name, .TableIndex = index, .TableTotal = total, .Message = std::string(msg::kEmptyTable)});
    return 0;
  }
  // The copy calls this with the rows done so far, so the caller sees progress within a large
  // table.
  auto onPage = [&](int64_t done) {
    emit({.TableName = name,
          .TableIndex = index,
          .TableTotal = total,
          .RowsDone = done,
          .RowsTotal = *count,
          .FileSize = detail::FileSizeWithLog(dbPath)});
  };
  // Empty means success; otherwise it tells which side failed and at what offset.
  std::optional<detail::CopyFailure> failure;
  if (inSQLite) {
    // The file is attached only while this table is copied: unqualified
    // names in other statements on the connection must never reach it.
    auto attached = detail::AttachedFile::Attach(live, dbPath);
    if (!attached) return std::unexpected(Errorf(msg::kWriteTableFailed, name, 0, attached.error()));
    // Source and target are both reached through the live connection here: rows go from its own
    // "main" schema into the attached file, in which the table was created through the other
    // connection.
    failure = detail::CopyRowsWithin(live, "main", detail::kAttached, detail::ReadOrder::PrimaryKey, shape, name, *count,
                                     onPage);
  } else {
    // With two different engines the rows must pass through this process, read from one connection
    // and written to the other.
    failure = detail::CopyRows(live, detail::ReadOrder::PrimaryKey, file, shape, name, *count, onPage);
  }
  if (failure) {
    // The flag picks the message, so the operator can tell a fault in the live database from one
    // in the backup file, such as a full disk.
    if (failure->reading) return std::unexpected(Errorf(msg::kReadTableFailed, name, failure->offset, failure->err));
    return std::unexpected(Errorf(msg::kWriteTableFailed, name, failure->offset, failure->err));
  }
  return *count;
}

comm::Error writeBackupMeta(sql::Conn& file, const BackupMeta& meta) {
  if (auto err = sql::EnsureTable(file, BackupMeta::Def())) return detail::Wrap(msg::kMetaTableFailed, err);
  // The id column is left out of the list, so the auto-increment key fills it in.
  auto r = file.InsertRows(BackupMeta::TableName(),
                           {"backup_time", "server_ver", "source_db", "run_mode", "table_count", "total_rows",
                            "description"},
                           {{detail::ToDBTime(meta.BackupTime), meta.ServerVer, meta.SourceDB, meta.RunMode,
                             meta.TableCount, meta.TotalRows, meta.Description}});
  if (!r) return detail::Wrap(msg::kMetaWriteFailed, r.error());
  return {};
}

// meta.json (no time) and backup.db (the file's time), in that order.
comm::Error createBackupZip(const std::string& dbPath, const BackupMeta& meta, const std::string& zipPath,
                            const std::string& writePath) {
  auto w = platform::archive::ZipWriter::Create(writePath, 0600);
  if (!w) return Errorf(msg::kCreateZipFailed, writePath, w.error());
  // The name is taken from the final path and not from writePath; otherwise meta.json would record
  // the temporary ".part" name. Without a slash, rfind returns npos, adding 1 wraps to 0, and the
  // whole string is the name.
  const std::string base = zipPath.substr(zipPath.rfind('/') + 1);
  // The size is 0 because this text becomes part of the archive whose size it would state; the
  // sidecar, written afterwards, has the real figure.
  auto text = EncodeMetaJSON(MetaJSONFrom(meta, base, 0));
  if (!text) return detail::Wrap(msg::kMetaEncodeFailed, text.error());
  if (auto err = (*w)->Begin("meta.json", text->size(), std::nullopt)) return Errorf(msg::kZipEntryFailed, "meta.json", err);
  if (auto err = (*w)->Write(*text)) return detail::Wrap(msg::kMetaJSONWriteFailed, err);
  int fd = ::open(dbPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf(msg::kOpenDBFileFailed, dbPath, comm::ErrnoText(errno));
  // Size and time are read from the open descriptor, so they describe the very file that is
  // streamed below.
  struct stat st {};
  ::fstat(fd, &st);
  comm::Error err = (*w)->Begin("backup.db", static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime));
  if (err) {
    ::close(fd);
    // The descriptor is a plain integer with no owner, so each way out after the open has to close
    // it by hand.
    return Errorf(msg::kZipEntryFailed, "backup.db", err);
  }
  err = (*w)->WriteFrom(fd);
  ::close(fd);
  if (err) return detail::Wrap(msg::kZipDBFailed, err);
  // Closing can fail and must be checked: a ZIP file carries its directory at the end, and readers
  // cannot open it without that part.
  if (auto cerr = (*w)->Close()) return detail::Wrap(msg::kZipCloseFailed, cerr);
  return {};
}

}  // namespace

const sql::TableDef& BackupMeta::Def() {
  // Built once on the first call and kept until the program ends, so callers may hold the
  // reference. The language makes this first call safe for several threads at once.
  static const sql::TableDef d = [] {
    sql::TableDef t;
    t.name = "backup_meta";
    t.key = {sql::KeyShape::AutoIncrement, {"id"}};
    // Columns may be null unless the last argument says otherwise, and a length of 0 is given for
    // the kinds that state none.
    auto col = [](const char* n, ColKind k, int len = 0, bool nn = false) {
      sql::Column c;
      c.name = n;
      c.kind = k;
      c.length = len;
      c.notNull = nn;
      return c;
    };
    t.columns = {col("id", ColKind::U64),
                 col("backup_time", ColKind::DateTime, 0, true),
                 col("server_ver", ColKind::Text, 32),
                 col("source_db", ColKind::Text, 32, true),
                 col("run_mode", ColKind::I64, 0, true),
                 col("table_count", ColKind::I64),
                 col("total_rows", ColKind::I64),
                 col("description", ColKind::Text, 512)};
    return t;
  }();
  return d;
}

comm::Result<std::vector<uint32_t>> getGroupGIDList() {
  auto h = db::DatabaseHandle();
  // The handle is empty while no database is open, which is reported as an unavailable service.
  if (!h) return std::unexpected(comm::Error::Unavailable("数据库未初始化"));
  auto conn = h->Acquire();
  if (!conn) return std::unexpected(conn.error());
  return detail::GroupIDs(*conn);
}

// Prepares the folder and a free name, copies the tables and then the description into a work
// database, closes it, packs it under a temporary name and renames the result. The order matters:
// the totals are known only after the last table, and the file must be closed before it is packed.
// The sidecar comes last, since it needs the finished archive's size.
comm::Result<std::string> BackupDatabase(std::string_view folderIn, const ProgressFunc& progressIn) {
  const ProgressFunc progress = detail::safeCallback(progressIn);
  auto emit = [&](Progress p) {
    // The phase is filled in here for each event, so the code below can leave it out.
    p.Phase = kPhaseBackup;
    progress(p);
  };
  const std::string folder = ResolveFolder(folderIn);
  if (auto err = EnsureFolder(folder)) return std::unexpected(detail::Wrap(msg::kMkdirFailed, err));

  // Names go by the second: a backup that would take the name of an
  // archive made earlier in the same second (a restore's safety backup
  // right after a backup) waits for the next second instead of replacing it.
  auto started = std::chrono::system_clock::now();
  auto stemAt = [&](auto t) { return fmt::format("{}/kestrova_backup_{}", folder, comm::FormatCrashStamp(t)); };
  // The name is tested again after each wait, at most three times.
  for (int i = 0; i < 3 && comm::FileExist(stemAt(started) + ".zip"); ++i) {
    // The extra millisecond moves the target forward even when the time falls exactly on a second:
    // 12:00:05.000 becomes 12:00:05.001 and rounds up to 12:00:06. Rounding up 12:00:05.000 itself
    // would give no wait at all.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(started + std::chrono::milliseconds(1)));
    started = std::chrono::system_clock::now();
  }
  const std::string stem = stemAt(started);
  const std::string dbPath = stem + ".db";
  const std::string zipPath = stem + ".zip";
  // The part file lies in the same folder as the archive, which keeps the later rename within one
  // file system.
  const std::string partPath = zipPath + ".part";
  // A failed backup leaves none of its files behind.
  detail::TempFiles temps({dbPath, dbPath + "-wal", dbPath + "-shm", partPath});
  temps.RemoveAll();  // a file of the same name left by an interrupted run

  auto file = detail::openBackupSQLite(dbPath);
  if (!file) return std::unexpected(file.error());
  // Declared after temps, so on an early return it is destroyed first, ahead of the object that
  // holds the file paths.
  detail::HandleCloser closeFile(*file);

  auto live = db::DatabaseHandle();
  if (!live) return std::unexpected(comm::Error::Unavailable("数据库未初始化"));
  // Read once, so the table list and the recorded mode agree even if the configuration changes
  // during the backup.
  const int64_t runMode = config::GetRunMode();
  const auto tables = buildTableList(runMode);
  const int n = static_cast<int>(tables.size());
  emit({.TableTotal = n, .Message = fmt::format(msg::kBackupStart, n)});

  int64_t totalRows = 0;
  // The number of group tables is not known yet, so events for the fixed tables report n as the
  // total; it grows further down.
  int tableCount = n;
  BackupMeta meta;
  {
    // Both connections live only inside this block, so they are given up before the work database
    // is closed and packed.
    auto src = live->Acquire();
    // The first table's name labels the error, so the list for the run mode must not be empty.
    if (!src) return std::unexpected(Errorf(msg::kBackupTableFailed, tables.front().name, src.error()));
    auto dst = (*file)->Acquire();
    if (!dst) return std::unexpected(Errorf(msg::kBackupTableFailed, tables.front().name, dst.error()));
    // A live SQLite database copies into the file inside SQLite.
    const bool inSQLite = src->engine() == Engine::SQLite;
    for (int i = 0; i < n; ++i) {
      const auto& t = tables[static_cast<size_t>(i)];
      // The index reported to the user starts at 1.
      auto rows = backupTable(*src, *dst, *t.def, t.name, i + 1, n, emit, dbPath, inSQLite);
      if (!rows) return std::unexpected(Errorf(msg::kBackupTableFailed, t.name, rows.error()));
      totalRows += *rows;
    }

    auto gids = detail::GroupIDs(*src);
    if (!gids) return std::unexpected(detail::Wrap(msg::kGroupListFailed, gids.error()));
    const int g = static_cast<int>(gids->size());
    // Each group takes two places, whether or not its tables exist. With 40 fixed tables and 3
    // groups the total is 46, and this is also the figure stored in the description.
    tableCount = n + 2 * g;
    // The existing names are fetched once, so a missing table is skipped by a lookup and does not
    // show up as a failed read.
    auto present = sql::TablesWithPrefix(*src, "vorn_msg_group_");
    if (!present) return std::unexpected(detail::Wrap(msg::kGroupListFailed, present.error()));
    const std::set<std::string> have(present->begin(), present->end());
    for (int k = 0; k < g; ++k) {
      const uint32_t gid = (*gids)[static_cast<size_t>(k)];
      const std::string names[2] = {fmt::format("vorn_msg_group_{}", gid), fmt::format("vorn_msg_group_{}_status", gid)};
      for (int s = 0; s < 2; ++s) {
        if (!have.contains(names[s])) continue;  // a group without message tables
        // The lookup takes the full name with the group id in it, so one definition can serve the
        // tables of many groups.
        const sql::TableDef* def = db::FindTableDef(names[s]);
        // A group table that cannot be copied fails the backup: an archive
        // without it would lose the group's messages on restore.
        if (!def) return std::unexpected(Errorf(msg::kBackupTableFailed, names[s], "no definition"));
        // The position follows from the group and the table: with n = 40, the status table of the
        // second group (k = 1, s = 1) is 40 + 2 + 1 + 1 = 44. A skipped table leaves a gap, and
        // later tables keep their numbers.
        auto rows = backupTable(*src, *dst, *def, names[s], n + 2 * k + 1 + s, tableCount, emit, dbPath, inSQLite);
        if (!rows) return std::unexpected(Errorf(msg::kBackupTableFailed, names[s], rows.error()));
        totalRows += *rows;
      }
    }

    // This is the moment the copying ended, so on a long backup it is later than the time in the
    // file name.
    meta.BackupTime = std::chrono::system_clock::now();
    meta.ServerVer = comm::GetVersion();
    meta.SourceDB = config::DBType();
    meta.RunMode = runMode;
    meta.TableCount = tableCount;
    meta.TotalRows = totalRows;
    meta.Description = fmt::format("Kestrova Server 数据库备份 ({})", meta.SourceDB);
    // Written through the same connection as the tables and after them, since the row total has to
    // be complete.
    if (auto err = writeBackupMeta(*dst, meta)) return std::unexpected(err);
  }
  // The file is packed only once it is closed (its write-ahead log folded in).
  closeFile.Close();

  emit({.Message = std::string(msg::kCompressing)});
  if (auto err = createBackupZip(dbPath, meta, zipPath, partPath)) return std::unexpected(detail::Wrap(msg::kZipFailed, err));
  // The archive gets its ".zip" name only after it has been closed without error. A listing of the
  // folder therefore does not meet a half-written archive under that name, as a rename within a
  // folder is a single step.
  if (::rename(partPath.c_str(), zipPath.c_str()) != 0) {
    return std::unexpected(detail::Wrap(msg::kZipFailed, comm::PathError("rename", partPath, errno)));
  }
  // The part file has just been renamed, so this removes the work database and its side files; the
  // finished archive is not in the list.
  temps.RemoveAll();
  temps.Release();

  // A missing sidecar does not fail the backup, because the same details are stored inside the
  // archive; the failure is only logged.
  if (auto err = WriteExternalMetaJSON(zipPath, meta)) comm::Logf("[备份] 警告: 写入 meta.json 失败: {}", err);
  const int64_t size = comm::GetFileSize(zipPath);
  emit({.FileSize = size, .Message = fmt::format(msg::kBackupDone, totalRows, formatFileSize(size))});
  return zipPath;
}

comm::Result<std::string> RunBackup(std::string_view folder, const ProgressFunc& progress) {
  auto r = BackupDatabase(folder, progress);
  // Adds the outer message for the user; callers of BackupDatabase get the inner error and can
  // wrap it in their own words.
  if (!r) return std::unexpected(detail::Wrap(msg::kBackupFailed, r.error()));
  return r;
}

comm::Error WriteExternalMetaJSON(const std::string& archivePath, const BackupMeta& meta) {
  struct stat st {};
  // The size comes from the file on disk, so the archive must already stand complete under its
  // final name.
  if (::stat(archivePath.c_str(), &st) != 0) {
    return Errorf("获取备份文件信息失败: {}", comm::PathError("stat", archivePath, errno));
  }
  auto text = EncodeMetaJSON(MetaJSONFrom(meta, archivePath.substr(archivePath.rfind('/') + 1), st.st_size));
  if (!text) return detail::Wrap(msg::kMetaEncodeFailed, text.error());
  // Written atomically, so a reader sees either the old sidecar or the new one, and readable by
  // the owner alone like the archive.
  return comm::WriteFileAtomic(ExternalMetaJSONPath(archivePath), *text, 0600);
}

// Read and decode errors are passed on as they are, so the caller can tell a missing sidecar from
// a damaged one.
comm::Result<MetaJSON> ReadExternalMetaJSON(const std::string& path) {
  auto text = comm::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return DecodeMetaJSON(*text);
}

}  // namespace backup
