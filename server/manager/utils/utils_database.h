// The console's database tasks: backup, restore and migration run one at a
// time in the background, and their progress reaches any number of
// listeners as ProgressMessage events; the backup list, deletion and
// uploaded archives; migration targets and their connection test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/backup/backup.h"
#include "server/comm/comm_error.h"

namespace platform::sql {
class Handle;
}
namespace comm {
class Any;
}

namespace manager {

// The progress event of every database task; its phase names the task.
using ProgressMessage = backup::Progress;
// Every key, in order: phase, table_name, table_index, table_total,
// rows_done, rows_total, file_size, message.
comm::Any ProgressMessageJSON(const ProgressMessage& m);
// One event-stream frame: "data: " + compact JSON + "\n\n".
std::string ProgressEventFrame(const ProgressMessage& m);

// ---- the task flag ----

bool IsBackupRunning();
// Sets the flag when it is clear; false when a task holds it.
bool claimTask();
void setTaskRunning(bool running);

// ---- listeners ----

// A listener takes each event without waiting; it returns false when it
// had no room (the event is lost for it alone).
using ProgressListener = std::function<bool(const ProgressMessage&)>;
using SubscriptionID = uint64_t;
SubscriptionID SubscribeProgress(ProgressListener listener);
// Removes the listener (an unknown id is left alone).
void UnsubscribeProgress(SubscriptionID id);
// One event to every listener, in subscription order.
void broadcastProgress(const ProgressMessage& m);
// The engines' callback for a task: every event with the task's phase.
backup::ProgressFunc toProgressCallback(std::string_view phase);

// ---- task bodies (started by the routes after they claimed the flag) ----

struct MigrateDBConfig {
  std::string Type;  // mysql, mssql/sqlserver, postgres/postgresql, sqlite (exact)
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
};
struct MigrateRequest {
  MigrateDBConfig Config;
  bool UpdateConfig = false;
};
// Strict decoding of a request body; the error is the decoder's.
comm::Result<MigrateDBConfig> DecodeMigrateDBConfig(std::string_view body);
comm::Result<MigrateRequest> DecodeMigrateRequest(std::string_view body);
// No value may hold a control character, and the database name no ':'
// (the drivers would read them as syntax).
bool ValidMigrateDBConfig(const MigrateDBConfig& c);

// Each runs the task to its end and clears the flag; the outcome is the
// last event ("done" or "error: ...").
void StartBackup();
// Maintenance on and a safety backup before the live database changes; a
// successful restore restarts the server 2 s after "done".
void StartRestore(const std::string& archivePath);
void StartMigrate(const MigrateRequest& req);
// Claims the flag and runs the task on a thread of its own; false when a
// task is running.
bool LaunchTask(std::function<void()> task);

// How a restore restarts the server (tests replace it).
void SetRestartAfterRestore(std::function<void()> restart);

// ---- backup files ----

// Only a plain name inside the backup folder: not empty, no "/", no "\",
// no "..".
bool validBackupName(std::string_view name);

// The archives of the backup folder, newest name first (empty when none).
comm::Result<std::vector<backup::MetaJSON>> GetBackupList();
// Removes the archive and its sidecar; a missing name succeeds.
comm::Error DeleteBackupFile(std::string_view name);
// Moves an uploaded file (a temporary file of the request) into the backup
// folder under name (0600), replacing a file of that name; the stored path.
comm::Result<std::string> SaveUploadedBackup(const std::string& uploaded, std::string_view name);
// The archive path of a name in the backup folder.
std::string BackupFilePath(std::string_view name);

// ---- migration targets ----

// The SQLite file the server uses (the target of type "sqlite").
std::string getSQLiteTargetPath();
// Opens the target (TLS preferred, the database layer's session settings);
// refuses the live database. Errors may hold the password: redact them.
comm::Result<std::shared_ptr<platform::sql::Handle>> openTargetDB(const MigrateDBConfig& c);
void closeDB(const std::shared_ptr<platform::sql::Handle>& h);
// The target's version text.
comm::Result<std::string> TestDBConnection(const MigrateDBConfig& c);

}  // namespace manager
