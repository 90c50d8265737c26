/*
 * Runs the console's backup, restore and migration tasks, manages the files of the backup folder
 * and opens migration targets. A task needs the flag claimed first; its Start function then frees
 * it through a TaskEnd on its own stack. Progress passes from the backup engine through
 * toProgressCallback and broadcastProgress to the listeners. Restore and migration both back up
 * the present data before they change anything, and undo maintenance only if they switched it on
 * themselves. Separate mutexes guard the flag, the listener list and the restart hook.
 */
#include "server/manager/utils/utils_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "server/comm/comm.h"
#include "server/comm/comm_decode.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/safego.h"
#include "server/config/config.h"
#include "server/manager/messages.h"
#include "server/manager/utils/utils_maintenance.h"

namespace manager {

namespace sql = platform::sql;
using comm::Errorf;

namespace {

std::mutex gTaskMu;
bool gTaskRunning = false;

std::shared_mutex gSubsMu;
std::vector<std::pair<SubscriptionID, ProgressListener>> gSubs;
// Counts up from 1 under gSubsMu, so an id kept after its removal does not hit a later listener.
SubscriptionID gNextID = 1;

std::mutex gRestartMu;
std::function<void()> gRestart;

// Clears the task flag when the task ends, however it ends.
struct TaskEnd {
  ~TaskEnd() { setTaskRunning(false); }
};

void Send(std::string_view phase, std::string message) {
  ProgressMessage m;
  m.Phase = std::string(phase);
  m.Message = std::move(message);
  broadcastProgress(m);
}
// The prefix marks the event as the failed end of a task. A body sends it once and returns, so
// that no "done" can follow.
void SendError(std::string_view phase, std::string_view text) {
  Send(phase, std::string(msg::kEventError) + std::string(text));
}

// The match is exact and minds case: "MySQL" gives no engine, and openTargetDB then reports the
// type as unsupported.
std::optional<sql::Engine> TargetEngine(std::string_view type) {
  if (type == "mysql") return sql::Engine::MySQL;
  if (type == "mssql" || type == "sqlserver") return sql::Engine::SQLServer;
  if (type == "postgres" || type == "postgresql") return sql::Engine::Postgres;
  if (type == "sqlite") return sql::Engine::SQLite;
  return std::nullopt;
}

// A migration into the database the server runs on would drop and refill
// it under the running services.
bool IsLiveDatabase(const MigrateDBConfig& c, sql::Engine engine) {
  const config::DBParams live = config::GetDBParams();
  // For SQLite the engine alone decides, because the target path comes from the server's own
  // settings (getSQLiteTargetPath) and not from the request: an SQLite target on an SQLite server
  // is the same file.
  if (engine == sql::Engine::SQLite) return live.engine == sql::Engine::SQLite;
  return engine == live.engine && c.Host == live.host && c.Port == live.port && c.DBName == live.name;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xE4 is negative and would count as below 0x20;
    // the cast keeps non-ASCII names and passwords allowed.
    auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
}

void DefaultRestart() {
  // The wait runs on a thread of its own, so StartRestore returns and frees the flag while the two
  // seconds pass, and listeners have time to hand on the "done" sent just before.
  comm::SafeGoTask("RestoreRestart", [] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (auto err = RestartServer()) comm::Logf("[Manager] 重启失败: {}", err);
  });
}

}  // namespace

// ---- events ----

comm::Any ProgressMessageJSON(const ProgressMessage& m) {
  return comm::Any::Record({
      {"phase", m.Phase},
      {"table_name", m.TableName},
      {"table_index", comm::Any::Int(m.TableIndex)},
      {"table_total", comm::Any::Int(m.TableTotal)},
      {"rows_done", comm::Any::I64(m.RowsDone)},
      {"rows_total", comm::Any::I64(m.RowsTotal)},
      {"file_size", comm::Any::I64(m.FileSize)},
      {"message", m.Message},
  });
}

std::string ProgressEventFrame(const ProgressMessage& m) {
  std::string frame = "data: ";
  (void)comm::json::EncodeTo(frame, ProgressMessageJSON(m));
  // The empty line ends the event for the reader of the stream. A line break inside a message
  // cannot end it early, since JSON writes it as an escape.
  frame += "\n\n";
  return frame;
}

// ---- flag ----

bool IsBackupRunning() {
  std::lock_guard lock(gTaskMu);
  return gTaskRunning;
}

// Test and set happen under one lock, so of two requests arriving together exactly one gets true.
// A separate IsBackupRunning followed by setTaskRunning would let both through.
bool claimTask() {
  std::lock_guard lock(gTaskMu);
  if (gTaskRunning) return false;
  gTaskRunning = true;
  return true;
}

void setTaskRunning(bool running) {
  std::lock_guard lock(gTaskMu);
  gTaskRunning = running;
}

// ---- listeners ----

SubscriptionID SubscribeProgress(ProgressListener listener) {
  std::unique_lock lock(gSubsMu);
  SubscriptionID id = gNextID++;
  gSubs.emplace_back(id, std::move(listener));
  return id;
}

void UnsubscribeProgress(SubscriptionID id) {
  // The exclusive lock waits for a running broadcast to finish. Once this returns the listener is
  // no longer called, and whatever it captured may be destroyed.
  std::unique_lock lock(gSubsMu);
  std::erase_if(gSubs, [id](const auto& s) { return s.first == id; });
}

void broadcastProgress(const ProgressMessage& m) {
  // The lock is held while the listeners run, so a listener must be quick and must not subscribe
  // or unsubscribe from within its call: that would wait for the lock its own caller holds. Shared
  // locks let two broadcasts overlap, so a listener guards its own state.
  std::shared_lock lock(gSubsMu);
  for (const auto& [id, listener] : gSubs) (void)listener(m);
}

// The phase is copied into the closure, as the callback may outlive the view. It replaces the
// engine's own phase: the safety backup inside a restore thus reports as the restore, and a client
// following one task sees one phase.
backup::ProgressFunc toProgressCallback(std::string_view phase) {
  return [phase = std::string(phase)](const backup::Progress& p) {
    ProgressMessage m = p;
    m.Phase = phase;
    broadcastProgress(m);
  };
}

// ---- tasks ----

bool LaunchTask(std::function<void()> task) {
  if (!claimTask()) return false;
  // The flag is free again once the task is over, whether it returned,
  // threw (the supervised task records it) or never ran (shutdown).
  auto end = std::make_shared<TaskEnd>();
  // The closure holds the TaskEnd by pointer, because a copied TaskEnd would clear the flag as
  // soon as that copy died, even with the task still running. The last owner clears it once.
  comm::SafeGoTask("DatabaseTask", [end, task = std::move(task)] { task(); });
  return true;
}

void SetRestartAfterRestore(std::function<void()> restart) {
  std::lock_guard lock(gRestartMu);
  gRestart = std::move(restart);
}

void StartBackup() {
  // Declared first and so destroyed last: the flag clears after the final event. A client that
  // reacts to "done" at once may still find the flag set for a moment.
  TaskEnd end;
  auto path = backup::RunBackup(backup::DefaultFolder(), toProgressCallback(backup::kPhaseBackup));
  if (!path) {
    comm::Logf("[Manager] 备份失败: {}", path.error());
    SendError(backup::kPhaseBackup, path.error().Text());
    return;
  }
  comm::Logf("[Manager] 备份成功: {}", *path);
  Send(backup::kPhaseBackup, std::string(msg::kEventDone));
}

void StartRestore(const std::string& archivePath) {
  TaskEnd end;
  constexpr std::string_view phase = backup::kPhaseRestore;
  // Nothing may write to the database while its tables are replaced, and
  // the state before the restore is kept as a backup of its own.
  const bool wasOn = comm::IsMaintenanceMode();
  bool switched = false;
  // RunRestore calls this once the archive has been unpacked and before the first table is
  // dropped. A missing or damaged archive therefore fails earlier, with maintenance untouched and
  // no safety backup written.
  auto beforeChange = [&]() -> comm::Error {
    if (!wasOn) {
      EnableMaintenance();
      switched = true;
    }
    Send(phase, std::string(msg::kBackingUpCurrent));
    auto safety = backup::RunBackup(backup::DefaultFolder(), toProgressCallback(phase));
    if (!safety) {
      if (switched) DisableMaintenance();
      // Cleared because the error returned here comes back through RunRestore to the failure
      // branch below, which would otherwise switch maintenance off a second time.
      switched = false;
      return comm::Error(std::string(msg::kSafetyBackupFailed) + safety.error().Text());
    }
    comm::Logf("[Manager] 还原前备份完成: {}", *safety);
    return {};
  };
  bool changed = false;
  // The two flags decide how a failure ends: with switched true and changed false maintenance goes
  // off again; with changed true it stays on, whoever switched it on.
  comm::Error err = backup::RunRestore(archivePath, toProgressCallback(phase), beforeChange, &changed);
  if (err) {
    comm::Logf("[Manager] 还原失败: {}", err);
    // Once a table was dropped the database is half restored: maintenance
    // stays on until the administrator acts.
    if (switched && !changed) DisableMaintenance();
    SendError(phase, err.Text());
    return;
  }
  comm::Logf("[Manager] 还原成功: {}", archivePath);
  // Maintenance is not switched off on this path, so it still holds while the restart is pending.
  Send(phase, std::string(msg::kEventDone));
  // Every other service's memory of the old data goes with a restart.
  std::function<void()> restart;
  {
    // The hook is copied under the lock and called outside it, so a slow restart does not block
    // SetRestartAfterRestore, and the hook may itself call it without a deadlock.
    std::lock_guard lock(gRestartMu);
    restart = gRestart;
  }
  if (restart) {
    restart();
  } else {
    DefaultRestart();
  }
}

// The target is filled from the archive of the backup taken here, not from the live tables. One
// backup is thus both the source of the copy and the way back, and a write made after it does not
// reach the target.
void StartMigrate(const MigrateRequest& req) {
  TaskEnd end;
  constexpr std::string_view phase = backup::kPhaseMigrate;
  // Read before the settings change; afterwards the closing log line could name the target's type
  // on both sides of the arrow.
  const std::string fromType = config::DBType();
  const std::string& password = req.Config.Password;
  // Database errors may quote the connection data, so their text passes through here before it
  // reaches the log or a listener. A new failure path has to do the same.
  auto clean = [&](std::string_view text) { return comm::Redact(text, {password}); };
  // With the switch of the server's own settings, writes made after the
  // backup would be lost: maintenance is on from before the backup until
  // the server restarts on the target.
  const bool wasOn = comm::IsMaintenanceMode();
  bool switched = false;
  if (req.UpdateConfig && !wasOn) {
    EnableMaintenance();
    switched = true;
  }
  // Every failure leaves the server on its old database, so maintenance switched on here can end.
  // The lambda returns nothing, which lets a caller report and leave in one "return fail(...)".
  auto fail = [&](std::string_view prefix, const comm::Error& e) {
    if (switched) DisableMaintenance();
    SendError(phase, clean(std::string(prefix) + e.Text()));
  };

  Send(phase, std::string(msg::kBackingUpCurrent));
  auto archive = backup::RunBackup(backup::DefaultFolder(), toProgressCallback(phase));
  if (!archive) {
    comm::Logf("[Manager] 迁移前备份失败: {}", clean(archive.error().Text()));
    return fail(msg::kSafetyBackupFailed, archive.error());
  }
  comm::Logf("[Manager] 迁移前备份完成: {}", *archive);
  Send(phase, std::string(msg::kConnectingTarget));
  auto target = openTargetDB(req.Config);
  if (!target) return fail(msg::kConnectTargetFailed, target.error());
  Send(phase, std::string(msg::kWritingTarget));
  if (auto err = backup::RestoreDatabaseTo(*archive, **target, toProgressCallback(phase))) {
    closeDB(*target);
    return fail(msg::kMigrateFailed, err);
  }
  // The settings are changed last, after the target holds all the data: a failure in any earlier
  // step leaves the server configured for the database it already uses.
  if (req.UpdateConfig) {
    Send(phase, std::string(msg::kUpdatingConfig));
    const auto& c = req.Config;
    if (auto err = config::UpdateDatabaseConfig(c.Type, c.Host, c.Port, c.User, c.Password, c.DBName)) {
      comm::Logf("[Manager] 更新配置文件失败: {}", clean(err.Text()));
      closeDB(*target);
      return fail(msg::kConfigUpdateFailed, err);
    }
  }
  comm::Logf("[Manager] Database migration complete: {} -> {}", fromType, req.Config.Type);
  Send(phase, std::string(msg::kEventDone));
  closeDB(*target);
}

// ---- decoding ----

namespace {

// Binds the record's fields to the members of *c. Decode writes through these pointers, so c must
// stay in place until it has run.
comm::JsonRecord& ConfigFields(comm::JsonRecord& r, MigrateDBConfig* c) {
  return r.Text("type", &c->Type)
      .Text("host", &c->Host)
      .Int("port", &c->Port)
      .Text("user", &c->User)
      .Text("password", &c->Password)
      .Text("name", &c->DBName);
}

}  // namespace

comm::Result<MigrateDBConfig> DecodeMigrateDBConfig(std::string_view body) {
  MigrateDBConfig c;
  comm::JsonRecord r;
  if (auto err = ConfigFields(r, &c).Decode(body)) return std::unexpected(err);
  return c;
}

comm::Result<MigrateRequest> DecodeMigrateRequest(std::string_view body) {
  MigrateRequest req;
  // The inner record is a local of its own because the outer one only points at it; it has to live
  // until Decode returns.
  comm::JsonRecord config;
  ConfigFields(config, &req.Config);
  if (auto err = comm::JsonRecord().Record("config", &config).Bool("update_config", &req.UpdateConfig).Decode(body)) {
    return std::unexpected(err);
  }
  return req;
}

bool ValidMigrateDBConfig(const MigrateDBConfig& c) {
  for (std::string_view s : {std::string_view(c.Type), std::string_view(c.Host), std::string_view(c.User),
                             std::string_view(c.Password), std::string_view(c.DBName)}) {
    if (HasControl(s)) return false;
  }
  return c.DBName.find(':') == std::string::npos;
}

// ---- files ----

bool validBackupName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The name is joined as it stands, so one that comes from a request must have passed
// validBackupName first.
std::string BackupFilePath(std::string_view name) { return backup::DefaultFolder() + "/" + std::string(name); }

comm::Result<std::vector<backup::MetaJSON>> GetBackupList() {
  const std::string folder = backup::DefaultFolder();
  if (auto err = backup::EnsureFolder(folder)) return std::unexpected(err);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::unexpected(comm::Error(comm::PathError("open", folder, errno)));
  std::vector<backup::MetaJSON> out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!backup::IsBackupFile(name)) continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // A file can vanish between readdir and stat. It is then listed only if its metadata can still
    // be read; the last branch, which knows nothing but name and size, needs a successful stat.
    const bool examined = ::stat(path.c_str(), &st) == 0;
    if (examined && S_ISDIR(st.st_mode)) continue;
    if (auto side = backup::ReadExternalMetaJSON(backup::ExternalMetaJSONPath(path))) {
      if (examined) side->FileSize = st.st_size;
      out.push_back(std::move(*side));
    } else if (auto inner = backup::ReadMetaFromZip(path)) {
      // The name on disk replaces the one stored in the archive, since restore and deletion find
      // the file by it; a renamed archive stays usable.
      inner->Filename = name;
      if (examined) inner->FileSize = st.st_size;
      out.push_back(std::move(*inner));
    } else if (examined) {
      backup::MetaJSON bare;
      bare.Filename = name;
      bare.FileSize = st.st_size;
      out.push_back(std::move(bare));
    }
  }
  ::closedir(d);
  // Generated names carry date and time as digits of fixed width, so descending text order is
  // newest first: kestrova_backup_20250102_000000.zip comes before
  // kestrova_backup_20250101_000000.zip.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Filename > b.Filename; });
  return out;
}

comm::Error DeleteBackupFile(std::string_view name) {
  const std::string path = BackupFilePath(name);
  // A missing archive is no error, and its sidecar is still removed, so a repeated deletion clears
  // a leftover. Any other failure returns before the sidecar goes, which keeps archive and
  // metadata together.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return comm::Error(comm::PathError("remove", path, errno));
  ::unlink(backup::ExternalMetaJSONPath(path).c_str());
  return {};
}

comm::Result<std::string> SaveUploadedBackup(const std::string& uploaded, std::string_view name) {
  const std::string folder = backup::DefaultFolder();
  if (auto err = backup::EnsureFolder(folder)) return std::unexpected(err);
  const std::string dest = folder + "/" + std::string(name);
  ::chmod(uploaded.c_str(), 0600);
  // The mode is set before the move, so the archive appears under its final name with 0600
  // already. Within one file system the rename replaces an older file in a single step.
  if (::rename(uploaded.c_str(), dest.c_str()) == 0) return dest;
  if (errno != EXDEV) return std::unexpected(comm::Error(comm::PathError("rename", uploaded, errno)));
  // Another file system: copied beside the final name, then renamed over it.
  int in = ::open(uploaded.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(comm::Error(comm::PathError("open", uploaded, errno)));
  auto out = comm::AtomicFile::Create(dest, 0600);
  if (!out) {
    ::close(in);
    return std::unexpected(out.error());
  }
  // One buffer of 1 << 20 = 1048576 bytes serves the whole copy, so memory use does not grow with
  // the archive.
  std::string buf(1 << 20, '\0');
  comm::Error err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    // A signal can interrupt the read before any byte arrived; that is no failure, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = comm::Error(comm::PathError("read", uploaded, errno));
      break;
    }
    if (n == 0) break;
    if ((err = out->Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  ::close(in);
  // Only Commit puts the copy under the final name. After a read or write error it is skipped, and
  // an older archive of that name stays as it was.
  if (!err) err = out->Commit();
  if (err) return std::unexpected(err);
  return dest;
}

// ---- targets ----

std::string getSQLiteTargetPath() {
  const std::string name = config::GetRunMode() == 1 ? config::GetStringDefault("database", "db_market", "kestrova_market")
                                                     : config::GetStringDefault("database", "db_office", "kestrova_office");
  return comm::GetDatabasePath(name);
}

comm::Result<std::shared_ptr<sql::Handle>> openTargetDB(const MigrateDBConfig& c) {
  auto engine = TargetEngine(c.Type);
  if (!engine) return std::unexpected(comm::Error(std::string(msg::kUnsupportedType) + c.Type));
  // Checked before anything is opened or created, so a refused migration has not touched the live
  // database.
  if (IsLiveDatabase(c, *engine)) return std::unexpected(comm::Error::Invalid(std::string(msg::kSameDatabase)));
  sql::ConnParams p;
  p.engine = *engine;
  if (*engine == sql::Engine::SQLite) {
    p.path = getSQLiteTargetPath();
    const std::string dir = p.path.substr(0, p.path.rfind('/'));
    if (!dir.empty() && dir != ".") {
      if (auto err = comm::EnsureDir(dir)) return std::unexpected(err);
    }
  } else {
    p.host = c.Host;
    p.port = static_cast<int>(c.Port);
    p.user = c.User;
    p.password = c.Password;
    p.database = c.DBName;
    // Credentials and data cross the network: TLS when the server offers it
    // (PostgreSQL; the MySQL driver offers no unverified preference).
    p.sslmode = "prefer";
  }
  sql::OpenOptions o;
  o.silent = true;
  auto h = sql::Handle::Open(p, o);
  if (!h) return std::unexpected(h.error());
  return *h;
}

void closeDB(const std::shared_ptr<sql::Handle>& h) {
  if (h) h->Close();
}

comm::Result<std::string> TestDBConnection(const MigrateDBConfig& c) {
  // An SQLite target is only named, not opened: opening goes through openTargetDB, which would
  // create the folder, and a mere test must leave nothing behind.
  if (c.Type == "sqlite") {
    if (IsLiveDatabase(c, sql::Engine::SQLite)) return std::unexpected(comm::Error::Invalid(std::string(msg::kSameDatabase)));
    return fmt::format(msg::kSQLiteTarget, getSQLiteTargetPath());
  }
  auto h = openTargetDB(c);
  if (!h) return std::unexpected(h.error());
  std::string version;
  switch ((*h)->engine()) {
    case sql::Engine::MySQL: {
      auto r = (*h)->QueryRow("SELECT VERSION()");
      // What the test proves is that the target opened; the version is only the text shown for it,
      // so a failed query leaves it short instead of failing the test.
      version = "MySQL " + (r ? r->Text(size_t{0}) : std::string());
      break;
    }
    case sql::Engine::Postgres: {
      auto r = (*h)->QueryRow("SELECT version()");
      if (r) version = r->Text(size_t{0});
      break;
    }
    case sql::Engine::SQLServer: {
      auto r = (*h)->QueryRow("SELECT @@VERSION");
      if (r) {
        version = r->Text(size_t{0});
        // The server answers with several lines, of which the first names the product. With nl > 0
        // a text that starts with a line break is kept whole and not cut down to nothing.
        if (auto nl = version.find('\n'); nl != std::string::npos && nl > 0) version.resize(nl);
      }
      break;
    }
    // Not reached, as "sqlite" returned above; the case keeps the switch complete over the
    // engines.
    case sql::Engine::SQLite:
      break;
  }
  closeDB(*h);
  return version;
}

}  // namespace manager
