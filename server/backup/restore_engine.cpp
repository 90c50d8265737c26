// The restore (an archive into the server's own database) and the migration
// (an archive into another database, perhaps on another engine).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/archive/archive.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "server/backup/backup.h"
#include "server/backup/backup_internal.h"
#include "server/backup/messages.h"
#include "server/backup/table_copy.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/config/config.h"
#include "server/db/db_cache.h"
#include "server/db/db_helper.h"
#include "server/db/db_init.h"
#include "server/db/db_migrate.h"
#include "server/db/db_schema.h"
#include "server/db/db_tables.h"

namespace backup {

namespace sql = platform::sql;
using comm::Errorf;

namespace {

// Mode 0 is office mode; every other value, even an unknown one read from an archive, gets the
// market name.
std::string_view runModeName(int64_t mode) { return mode == 0 ? msg::kOfficeMode : msg::kMarketMode; }

// Walks the entries in archive order until backup.db, then streams that entry to dest. A read
// error and a missing entry give different errors. On failure dest may be left partly written; the
// caller's TempFiles list covers it.
comm::Error extractDBFromZip(const std::string& archive, const std::string& dest) {
  auto zip = platform::archive::Reader::OpenZip(archive);
  if (!zip) return Errorf(msg::kOpenZipFailed, archive, zip.error());
  for (;;) {
    auto e = (*zip)->Next();
    if (!e) return Errorf(msg::kReadEntryFailed, "backup.db", e.error());
    if (!*e) return comm::Errorf(comm::ErrorKind::NotFound, msg::kEntryMissing, "backup.db");
    if ((*e)->name == "backup.db") break;
  }
  // O_TRUNC discards a working copy left by an earlier run, and mode 0600 keeps a newly created
  // copy of the whole database readable by its owner only.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf(msg::kCreateDestFailed, dest, comm::ErrnoText(errno));
  comm::Error err = (*zip)->CopyTo(fd);
  ::close(fd);
  // Looked at only after the descriptor is closed, so a failed copy does not leak it.
  if (err) return detail::Wrap(msg::kExtractDBFailed, err);
  return {};
}

comm::Result<BackupMeta> readBackupMeta(sql::Conn& conn) {
  // If the table holds several rows, the one with the lowest id describes the backup.
  auto row = conn.QueryRow("SELECT * FROM backup_meta ORDER BY id LIMIT 1");
  if (!row) return std::unexpected(row.error());
  BackupMeta m;
  m.ID = row->U64("id");
  // A time that cannot be read is not an error; the field keeps its default and the restore goes
  // on.
  if (auto t = row->Time("backup_time")) m.BackupTime = detail::FromDBTime(*t);
  m.ServerVer = row->Text("server_ver");
  m.SourceDB = row->Text("source_db");
  m.RunMode = row->I64("run_mode");
  m.TableCount = row->I64("table_count");
  m.TotalRows = row->I64("total_rows");
  m.Description = row->Text("description");
  return m;
}

// Lists the tables through sqlite_master, so it works only on the SQLite file taken from an
// archive, not on a receiving database of another engine.
comm::Result<std::set<std::string>> backupTables(sql::Conn& conn) {
  auto rows = conn.Query("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(r.Text(size_t{0}));
  return out;
}

// A definition without its indexes.
sql::TableDef Bare(const sql::TableDef& def) {
  // Works on a copy because the definition passed in is used again later, with its indexes, to
  // finish the table.
  sql::TableDef t = def;
  t.indexes.clear();
  return t;
}

// The order matters to callers that index the result: 0 is the message table, 1 the status table.
// Group 17 gives vorn_msg_group_17 and vorn_msg_group_17_status.
std::array<std::string, 2> GroupTables(uint32_t gid) {
  return {fmt::format("vorn_msg_group_{}", gid), fmt::format("vorn_msg_group_{}_status", gid)};
}

// The parts of one restore or migration run.
struct Run {
  bool live;  // the server's own database (restore) or a migration target
  // Both connections are only referenced, so a Run must not outlive the leases they come from.
  sql::Conn& file;
  sql::Conn& target;
  std::set<std::string> inFile;  // tables of backup.db
  ProgressFunc progress;
  std::string attachPath;  // backup.db, read inside SQLite by a receiving SQLite connection

  void Emit(Progress p) const {
    p.Phase = live ? kPhaseRestore : kPhaseMigrate;
    progress(p);
  }
  void Say(std::string_view message) const { Emit({.Message = std::string(message)}); }

  // One table of backup.db into the receiving database, which already has it.
  comm::Error restoreTable(const sql::TableDef& def, const std::string& name, int index, int total) const {
    // A table the archive lacks is no failure: the receiving table simply stays empty. Only a
    // restore reports the skip; a migration passes over it silently.
    if (!inFile.contains(name)) {
      if (live) Emit({.TableName = name, .TableIndex = index, .TableTotal = total, .Message = std::string(msg::kTableNotInBackup)});
      return {};
    }
    auto count = detail::CountRows(file, name);
    // A restore names the table and offset here; a migration returns the bare error because its
    // caller adds the table name.
    if (!count) return live ? Errorf(msg::kReadBackupTableFailed, name, 0, count.error()) : count.error();
    if (*count == 0) {
      if (live) Emit({.TableName = name, .TableIndex = index, .TableTotal = total, .Message = std::string(msg::kEmptyTable)});
      return {};
    }
    // Only the receiving definition's columns are written: table and column
    // names never come from the file.
    auto onPage = [&](int64_t done) {
      Emit({.TableName = name, .TableIndex = index, .TableTotal = total, .RowsDone = done, .RowsTotal = *count});
    };
    std::optional<detail::CopyFailure> failure;
    // Both branches copy the same rows by rowid. With a path, the receiving SQLite connection
    // reads the file itself; without one, rows travel from the file connection to the target.
    if (!attachPath.empty()) {
      // Attached only while this table is copied: the drops and creates of
      // the run name tables without a schema and must never reach the file.
      auto attached = detail::AttachedFile::Attach(target, attachPath);
      if (!attached) {
        failure = detail::CopyFailure{true, 0, attached.error()};
      } else {
        failure = detail::CopyRowsWithin(target, detail::kAttached, "main", detail::ReadOrder::RowID, def, name, *count,
                                         onPage);
      }
    } else {
      failure = detail::CopyRows(file, detail::ReadOrder::RowID, target, def, name, *count, onPage);
    }
    if (!failure) return {};
    if (!live) return failure->err;
    // The failure records which side broke, so the message can blame reading the archive or
    // writing the target, with the offset reached.
    if (failure->reading) return Errorf(msg::kReadBackupTableFailed, name, failure->offset, failure->err);
    return Errorf(msg::kWriteTargetFailed, name, failure->offset, failure->err);
  }
};

// The restore and the migration: the same steps on their receiving database.
comm::Error RestoreInto(const std::string& archive, sql::Handle& targetHandle, bool live, const ProgressFunc& progressIn,
                        const BeforeChange& beforeChange, bool* changed, bool* hookFailed) {
  const ProgressFunc progress = detail::safeCallback(progressIn);
  auto say = [&](std::string_view m) {
    Progress p{.Message = std::string(m)};
    p.Phase = live ? kPhaseRestore : kPhaseMigrate;
    progress(p);
  };
  say(msg::kExtracting);
  if (!IsBackupFile(archive)) return detail::Wrap(msg::kBadArchiveName, archive);

  // The working copy lies beside the archive: a.zip gives a.zip.tmp.db for a restore and
  // a.zip.migrate.tmp.db for a migration, so the two never share a file.
  const std::string work = archive + (live ? ".tmp.db" : ".migrate.tmp.db");
  // Declared before the handle and the lease, hence destroyed after them, when the database is
  // closed. The -wal and -shm names are the side files SQLite keeps in WAL mode.
  detail::TempFiles temps({work, work + "-wal", work + "-shm"});
  if (auto err = extractDBFromZip(archive, work)) return detail::Wrap(msg::kExtractFailed, err);
  auto fileHandle = detail::openBackupSQLite(work);
  if (!fileHandle) return detail::Wrap(msg::kOpenWorkCopyFailed, fileHandle.error());
  detail::HandleCloser closeFile(*fileHandle);
  auto fileConn = (*fileHandle)->Acquire();
  if (!fileConn) return detail::Wrap(msg::kOpenWorkCopyFailed, fileConn.error());

  auto meta = readBackupMeta(*fileConn);
  if (!meta) return comm::Error(std::string(live ? msg::kReadMetaFailed : msg::kReadMetaFailedMigrate) + meta.error().Text());
  const int64_t runMode = config::GetRunMode();
  // The run mode selects the list of tables below, so an archive of the other mode is refused
  // while the receiving database is still untouched.
  if (meta->RunMode != runMode) return Errorf(msg::kRunModeMismatch, runModeName(meta->RunMode), runModeName(runMode));
  if (live) {
    say(fmt::format(msg::kBackupInfo, meta->ServerVer, meta->SourceDB, runModeName(meta->RunMode), meta->TableCount,
                    meta->TotalRows));
  } else {
    say(fmt::format(msg::kBackupInfoMigrate, meta->ServerVer, meta->SourceDB, meta->TableCount, meta->TotalRows));
  }
  auto inFile = backupTables(*fileConn);
  if (!inFile) return comm::Error(std::string(live ? msg::kReadMetaFailed : msg::kReadMetaFailedMigrate) + inFile.error().Text());
  // The hook runs once the archive has proved readable and of the right mode, and before the first
  // drop. Its error is returned unchanged and flagged, so that RunRestore does not present it as a
  // failed restore.
  if (beforeChange) {
    if (auto err = beforeChange()) {
      if (hookFailed) *hookFailed = true;
      return err;
    }
  }
  // Leased only now: the step before may take connections of its own.
  auto targetLease = targetHandle.Acquire();
  if (!targetLease) return live ? detail::Wrap(msg::kRebuildFailed, targetLease.error()) : targetLease.error();
  sql::Conn& target = *targetLease;

  // The static tables. An archive that never held forum tables leaves the
  // receiving forum tables alone.
  const bool hasForum = std::any_of(inFile->begin(), inFile->end(), [](const std::string& t) { return t.starts_with("tw_"); });
  std::vector<const sql::TableDef*> tables;
  for (const sql::TableDef* d : db::GetBackupTables(static_cast<int>(runMode))) {
    if (hasForum || !d->name.starts_with("tw_")) tables.push_back(d);
  }
  const int n = static_cast<int>(tables.size());
  say(msg::kClearing);

  std::vector<uint32_t> gids;
  // Group tables are not in the static list; their names are built from the ids in the archive's
  // vorn_group. If that list cannot be read, the run goes on without group tables, and a restore
  // logs a warning.
  if (inFile->contains("vorn_group")) {
    auto g = detail::GroupIDs(*fileConn);
    if (g) {
      gids = std::move(*g);
    } else if (live) {
      comm::Logf("[还原] 警告: 从备份读取群列表失败: {}", g.error());
    }
  }
  // Counts two tables for each group, even where the archive lacks one. With 30 static tables and
  // 2 groups the total is 34.
  const int total = n + 2 * static_cast<int>(gids.size());

  // Set before the first drop, so the caller knows the data may be gone even when a later step
  // fails.
  if (changed) *changed = true;
  for (uint32_t gid : gids) {
    for (const auto& t : GroupTables(gid)) (void)sql::DropTable(target, t);
  }
  if (live) {
    // Also drops the tables of groups that exist only in the server's current data. The ids must
    // be read now, because the next loop drops the group table they come from.
    if (auto own = detail::GroupIDs(target)) {
      for (uint32_t gid : *own) {
        for (const auto& t : GroupTables(gid)) (void)sql::DropTable(target, t);
      }
    }
  }
  // Drops in the reverse of the order in which the tables are created below.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) (void)sql::DropTable(target, (*it)->name);

  say(live ? msg::kRebuilding : msg::kCreatingTarget);
  const std::string_view createFailed = live ? msg::kRebuildFailed : msg::kCreateTargetFailed;
  // Tables are filled before their indexes are built: one sorted build is
  // far cheaper than keeping every index up to date row by row.
  for (const sql::TableDef* d : tables) {
    if (auto err = sql::EnsureTable(target, Bare(*d))) return detail::Wrap(createFailed, err);
  }

  // A receiving SQLite database reads backup.db inside SQLite.
  Run run{live, *fileConn, target, std::move(*inFile), progress,
          target.engine() == sql::Engine::SQLite ? work : std::string()};
  for (int i = 0; i < n; ++i) {
    const sql::TableDef& d = *tables[static_cast<size_t>(i)];
    if (auto err = run.restoreTable(d, d.name, i + 1, total)) {
      return live ? Errorf(msg::kRestoreTableFailed, d.name, err) : Errorf(msg::kMigrateTableFailed, d.name, err);
    }
  }
  // The full definition now adds the indexes that Bare left out.
  for (const sql::TableDef* d : tables) {
    if (auto err = sql::EnsureTable(target, *d)) return detail::Wrap(createFailed, err);
  }
  db::MigrateMessageSyncIndex(target);
  db::MigrateSendPostIndex(target);

  // A group table that fails does not stop the others; the run ends with
  // an error naming every one of them.
  std::vector<const sql::TableDef*> copied = tables;
  std::vector<std::string> failed;
  for (size_t k = 0; k < gids.size(); ++k) {
    const auto names = GroupTables(gids[k]);
    for (int s = 0; s < 2; ++s) {
      // Asks run.inFile, since the local set was moved into run above and must not be read any
      // more.
      if (!run.inFile.contains(names[s])) continue;
      const sql::TableDef* def = db::FindTableDef(names[s]);
      comm::Error err = def ? sql::EnsureTable(target, Bare(*def)) : comm::Error("no definition");
      if (err) {
        if (live) comm::Logf("[还原] 警告: 创建群{}表 [{}] 失败: {}", s == 0 ? "消息" : "状态", names[s], err);
        failed.push_back(names[s]);
        continue;
      }
      // Recorded before the copy, so the counter is reset even for a table that was filled only in
      // part.
      copied.push_back(def);
      // Continues the numbering after the static tables: with n = 30, the status table (s = 1) of
      // the second group (k = 1) is 30 + 2 + 1 + 1 = 34.
      comm::Error cerr = run.restoreTable(*def, names[s], n + 2 * static_cast<int>(k) + 1 + s, total);
      if (!cerr) cerr = sql::EnsureTable(target, *def);  // its indexes
      if (cerr) {
        if (live) comm::Logf("[还原] 警告: 还原群{}表 [{}] 失败: {}", s == 0 ? "消息" : "状态", names[s], cerr);
        failed.push_back(names[s]);
      }
    }
  }

  say(msg::kResetCounters);
  resetAutoIncrementsOn(target, copied);
  if (!live) {
    say(msg::kInitSync);
    initMessageSyncAfterMigrate(target);
    say(msg::kRenewIDs);
    if (auto err = regenerateServerIDs()) comm::Logf("[迁移] 警告: 重新生成服务器标识失败: {}", err);
  }
  // Reported only now, so counters and the migration's follow-up steps are done for the tables
  // that did arrive.
  if (!failed.empty()) {
    std::string list;
    for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
    return comm::Error(std::string(msg::kGroupTablesFailed) + list);
  }
  say(live ? msg::kRestoreDone : msg::kMigrateDone);
  return {};
}

comm::Error RestoreLive(const std::string& archive, const ProgressFunc& progress, const BeforeChange& beforeChange,
                        bool* changed, bool* hookFailed) {
  auto h = db::DatabaseHandle();
  if (!h) return comm::Error::Unavailable("数据库未初始化");
  comm::Error err = RestoreInto(archive, *h, true, progress, beforeChange, changed, hookFailed);
  // Whatever the outcome, nothing the layer remembered about stored data
  // may be trusted now (post numbers, known group tables).
  db::InvalidateCaches();
  return err;
}

}  // namespace

comm::Error RestoreDatabase(const std::string& archivePath, const ProgressFunc& progress, const BeforeChange& beforeChange,
                            bool* changed) {
  return RestoreLive(archivePath, progress, beforeChange, changed, nullptr);
}

comm::Error RunRestore(const std::string& archivePath, const ProgressFunc& progress, const BeforeChange& beforeChange,
                       bool* changed) {
  // These checks come before any work and carry their own error kinds, NotFound and Invalid;
  // RestoreDatabase goes straight to the engine without them.
  if (!comm::FileExist(archivePath)) return Errorf(comm::ErrorKind::NotFound, "{}{}", msg::kArchiveMissing, archivePath);
  if (!IsBackupFile(archivePath)) return Errorf(comm::ErrorKind::Invalid, "{}{}", msg::kNotZip, archivePath);
  bool hookFailed = false;
  comm::Error err = RestoreLive(archivePath, progress, beforeChange, changed, &hookFailed);
  // Keeps the kind of the original error while adding the prefix; an error from the hook passes
  // through as it is.
  if (err && !hookFailed) return Errorf(err.Kind(), "{}{}", msg::kRestoreFailed, err);
  return err;
}

// Passes an empty hook and no flags, so the caller learns of changes to the target only through
// the result and the progress events.
comm::Error RestoreDatabaseTo(const std::string& archivePath, sql::Handle& target, const ProgressFunc& progress) {
  return RestoreInto(archivePath, target, false, progress, {}, nullptr, nullptr);
}

// Reads the description from the meta.json entry alone, without unpacking the database; a restore
// relies on the backup_meta table instead.
comm::Result<MetaJSON> ReadMetaFromZip(const std::string& archivePath) {
  auto zip = platform::archive::Reader::OpenZip(archivePath);
  if (!zip) return std::unexpected(zip.error());
  for (;;) {
    auto e = (*zip)->Next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::unexpected(comm::Errorf(comm::ErrorKind::NotFound, msg::kEntryMissing, "meta.json"));
    if ((*e)->name == "meta.json") break;
  }
  auto text = (*zip)->ReadAll(1 << 20);
  if (!text) return std::unexpected(text.error());
  return DecodeMetaJSON(*text);
}

void resetAutoIncrementsOn(sql::Conn& conn, const std::vector<const sql::TableDef*>& tables) {
  // Best effort: a table whose counter cannot be reset does not stop the others.
  for (const sql::TableDef* d : tables) (void)db::ResetAutoIncrement(conn, *d);
  db::SetAutoIncrement(conn);
}

// Gives each user the highest post number found in one-to-one messages, sent or received. A user
// with 12 as the highest received and 9 as the highest sent starts at 12.
void initMessageSyncAfterMigrate(sql::Conn& conn) {
  std::map<uint32_t, uint64_t> best;
  for (const char* q : {"SELECT recv_uid, MAX(recv_post) FROM vorn_msg_data_user GROUP BY recv_uid",
                        "SELECT send_uid, MAX(send_post) FROM vorn_msg_data_user GROUP BY send_uid"}) {
    auto rows = conn.Query(q);
    if (!rows) continue;
    for (const auto& r : *rows) {
      // A user seen for the first time starts at 0, so the maximum works for either query, also
      // when the other one failed.
      uint64_t& v = best[r.U32(size_t{0})];
      v = std::max(v, r.U64(size_t{1}));
    }
  }
  // A user whose row came from the archive keeps it.
  if (auto have = conn.Query("SELECT uid FROM vorn_msg_sync")) {
    for (const auto& r : *have) best.erase(r.U32(size_t{0}));
  }
  const sql::DateTime now = sql::DateTime::Now();
  std::vector<sql::Args> rows;
  for (const auto& [uid, mid] : best) rows.push_back({uid, mid, now});
  (void)conn.InsertRows("vorn_msg_sync", {"uid", "syncmid", "updated_at"}, rows, 500);
}

comm::Error regenerateServerIDs() {
  // Drops the hyphens, which leaves 32 hex digits of a 36-character UUID. It is called once per
  // key, so the two ids differ.
  auto hex = [] {
    std::string id = platform::crypto::RandomUUID();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
  };
  config::SetNoSave("server", "id_office", hex());
  config::SetNoSave("server", "id_market", hex());
  // One save writes both ids together.
  if (auto err = config::Save()) return detail::Wrap(msg::kSaveConfigFailed, err);
  return {};
}

}  // namespace backup
