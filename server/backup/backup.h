// Database backup, restore and migration engines.
//
// A backup copies every table of the server's database (any engine) into a
// new SQLite file, packs it with meta.json into a ZIP archive in the backup
// folder and writes a sidecar beside the archive. A restore reads such an
// archive back into the server's own database; a migration copies it into
// another database, which may run on another engine. Progress is reported
// through a callback, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_textfmt.h"

namespace platform::sql {
class Handle;
class Conn;
struct TableDef;
}  // namespace platform::sql

namespace comm {
class Any;
}

namespace backup {

// One progress event. A field that a step does not name is empty or 0.
struct Progress {
  std::string Phase{};
  std::string TableName{};
  int TableIndex = 0;
  int TableTotal = 0;
  int64_t RowsDone = 0;
  int64_t RowsTotal = 0;
  int64_t FileSize = 0;
  std::string Message{};
};
using ProgressFunc = std::function<void(const Progress&)>;

// The phase the backup engine reports with.
inline constexpr std::string_view kPhaseBackup = "backup_db";
inline constexpr std::string_view kPhaseRestore = "restore_db";
inline constexpr std::string_view kPhaseMigrate = "migrate_db";

// The description of a backup: the one row of the archive's backup_meta table.
struct BackupMeta {
  uint64_t ID = 0;
  comm::TimePoint BackupTime{};
  std::string ServerVer;
  std::string SourceDB;
  int64_t RunMode = 0;
  int64_t TableCount = 0;
  int64_t TotalRows = 0;
  std::string Description;

  static const platform::sql::TableDef& Def();
  static std::string_view TableName() { return "backup_meta"; }
};

// meta.json inside the archive and the sidecar beside it.
struct MetaJSON {
  std::string Filename;
  int64_t FileSize = 0;
  std::string BackupTime;  // RFC 3339, whole seconds, local offset
  std::string ServerVer;
  std::string SourceDB;
  int64_t RunMode = 0;
  int64_t TableCount = 0;
  int64_t TotalRows = 0;
};
// The record in its key order (filename ... total_rows).
comm::Any MetaJSONToAny(const MetaJSON& m);
// Two-space indented, no trailing newline.
comm::Result<std::string> EncodeMetaJSON(const MetaJSON& m);
// Keys the record lacks are ignored; missing keys stay zero.
comm::Result<MetaJSON> DecodeMetaJSON(std::string_view text);
MetaJSON MetaJSONFrom(const BackupMeta& meta, std::string filename, int64_t fileSize);

// ---- folder and names ----

// <base>/backup: the folder of archives (mode 0700).
std::string DefaultFolder();
// An empty folder is DefaultFolder(); a relative one lies under the base folder.
std::string ResolveFolder(std::string_view folder);
// Creates the folder (and its parents) and makes it private (0700).
comm::Error EnsureFolder(const std::string& folder);
// The sidecar of an archive: the name less its extension plus ".meta.json".
std::string ExternalMetaJSONPath(std::string_view archivePath);
// Whether a name ends in ".zip" (case-sensitive).
bool IsBackupFile(std::string_view name);
// "%.2f GB", "%.2f MB", "%d B" or "%.2f KB".
std::string formatFileSize(int64_t bytes);

// ---- backup ----

// The backup into folder (empty: the backup folder); returns the archive's
// path. Failures read "数据库备份失败: ...".
comm::Result<std::string> RunBackup(std::string_view folder, const ProgressFunc& progress);
comm::Result<std::string> BackupDatabase(std::string_view folder, const ProgressFunc& progress);

comm::Error WriteExternalMetaJSON(const std::string& archivePath, const BackupMeta& meta);
comm::Result<MetaJSON> ReadExternalMetaJSON(const std::string& path);

// The group ids of the live vorn_group.
comm::Result<std::vector<uint32_t>> getGroupGIDList();

// ---- restore and migration ----

// What the restore asks of its caller once the archive has been checked and
// before the live database changes (maintenance on, a safety backup). Its
// error ends the restore and is returned as it is.
using BeforeChange = std::function<comm::Error()>;

// The restore of an archive into the server's own database: "备份文件不存在:
// ..." and "无效的备份文件格式..." first, then RestoreDatabase's failures
// wrapped as "数据库还原失败: ...". *changed tells whether the live
// database was touched (a table dropped) before the end.
comm::Error RunRestore(const std::string& archivePath, const ProgressFunc& progress, const BeforeChange& beforeChange,
                       bool* changed = nullptr);
comm::Error RestoreDatabase(const std::string& archivePath, const ProgressFunc& progress,
                            const BeforeChange& beforeChange = {}, bool* changed = nullptr);
// The copy of an archive into another database (the migration); the caller
// owns the target.
comm::Error RestoreDatabaseTo(const std::string& archivePath, platform::sql::Handle& target,
                              const ProgressFunc& progress);

comm::Result<MetaJSON> ReadMetaFromZip(const std::string& archivePath);

// Every auto-increment counter of the handle's copied tables set to its
// largest key, then the first ids of empty tables.
void resetAutoIncrementsOn(platform::sql::Conn& conn, const std::vector<const platform::sql::TableDef*>& tables);
// One vorn_msg_sync row per user of vorn_msg_data_user that has none: the
// larger of the user's highest send and receive sequence numbers.
void initMessageSyncAfterMigrate(platform::sql::Conn& conn);
// New [server] id_office and id_market (32 hexadecimal digits each), saved.
comm::Error regenerateServerIDs();

}  // namespace backup
