// The console's database routes: backups, restores and migrations started
// as background tasks, their progress as an event stream, the backup list,
// deletion, one-time download links, uploads and the migration target test.
#include <sys/stat.h>

#include <memory>

#include "platform/http/files.h"
#include "server/comm/comm.h"
#include "server/comm/comm_decode.h"
#include "server/comm/comm_json.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_database.h"
#include "server/manager/utils/utils_tickets.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Starts backups, restores and migrations and moves backup files in and out. A start handler
// checks its input and hands a closure to LaunchTask, whose result decides between a success
// message and 409; progress then reaches clients through the event stream. File names sent by
// clients must pass validBackupName before they are used in a path. A download takes two requests:
// one exchanges a file name for a code, the other redeems the code on a public route. The upload
// limit is 2 GiB, 2 * 1024^3 bytes.
constexpr uint64_t kUploadLimit = 2147483648ULL;  // the whole request body of an upload
Response Busy() { return ErrorReply(409, msg::kTaskRunning); }

// The handlers' own IsBackupRunning checks only give an early answer. Another request may start a
// task between that check and LaunchTask, so the launch result is what finally decides, and false
// is answered as busy.
Response Started(bool launched, std::string_view message) { return launched ? OkMessage(message) : Busy(); }

Response handleBackupStart(Request&) {
  if (IsBackupRunning()) return Busy();
  return Started(LaunchTask(StartBackup), msg::kBackupStarted);
}

// Each event as it comes, written without waiting: a listener whose queue
// to its connection is full loses that event. Nothing is sent before the
// first event, and the stream stays open until the client leaves.
Response handleBackupProgress(Request&) {
  Response r = Response::Stream(200, "text/event-stream", [](std::shared_ptr<platform::http::StreamWriter> w) {
    SubscriptionID id =
        SubscribeProgress([w](const ProgressMessage& m) { return w->TryWrite(ProgressEventFrame(m)); });
    // The subscription's callback shares ownership of w. Without this removal it would keep the
    // writer alive after the client has gone.
    w->OnDone([id] { UnsubscribeProgress(id); });
  });
  r.SetHeader("Cache-Control", "no-cache");
  r.SetHeader("Connection", "keep-alive");
  return r;
}

Response handleBackupList(Request&) {
  auto list = GetBackupList();
  if (!list) return FailureReply(list.error());
  // With no backups the data is null, not []; the first push_back makes it an array.
  comm::Any data = comm::Any::NilArray();
  for (const auto& item : *list) data.push_back(backup::MetaJSONToAny(item));
  return OkData(data);
}

Response handleBackupDelete(Request& req) {
  std::string name;
  if (comm::JsonRecord().Text("filename", &name).Decode(req.Body()) || name.empty()) {
    return ErrorReply(400, msg::kSpecifyFilename);
  }
  // Must come before DeleteBackupFile, which receives the name as the client sent it.
  if (!validBackupName(name)) return ErrorReply(400, msg::kInvalidFilename);
  if (auto err = DeleteBackupFile(name)) return FailureReply(err);
  return JsonReply(200, comm::Any::Map({{"status", "ok"}}));
}

Response handleBackupDownloadCode(Request& req) {
  std::string name;
  if (comm::JsonRecord().Text("file", &name).Decode(req.Body()) || !validBackupName(name)) {
    return ErrorReply(400, msg::kInvalidFilename);
  }
  struct stat st {};
  // Checked before issuing, so no code is handed out for a file that is not there.
  if (::stat(BackupFilePath(name).c_str(), &st) != 0) return ErrorReply(404, msg::kBackupFileNotFound);
  auto code = DownloadCodes().Issue(name);
  if (!code) return FailureReply(code.error());
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"code", *code}}));
}

Response handleBackupDownload(Request& req) {
  // The client sends only the code. The file name comes from the store, where it was put after
  // passing validBackupName.
  std::shared_ptr<const std::string> file = DownloadCodes().Redeem(req.Query("code"));
  if (!file) return Response::Error(403, msg::kDownloadExpired);
  Response r = platform::http::ServeFile(req, BackupFilePath(*file));
  // A 404 reply gets no attachment header, so the browser shows the error instead of saving it
  // under the backup's name.
  if (r.Status() != 404) r.SetHeader("Content-Disposition", "attachment; filename=\"" + *file + "\"");
  return r;
}

Response handleRestoreStart(Request& req) {
  if (IsBackupRunning()) return Busy();
  std::string name;
  if (comm::JsonRecord().Text("filename", &name).Decode(req.Body()) || name.empty()) {
    return ErrorReply(400, msg::kSpecifyBackupName);
  }
  if (!validBackupName(name)) return ErrorReply(400, msg::kInvalidFilename);
  const std::string path = BackupFilePath(name);
  // The path is captured by value because the task outlives this handler's locals.
  return Started(LaunchTask([path] { StartRestore(path); }), msg::kRestoreStarted);
}

// Before a byte of the (up to 2 GiB) body is read: the session, then the
// task flag.
std::optional<Response> uploadBeforeBody(Request& req) {
  // The gate returns a reply only when it refuses. It runs before the task check, so a caller
  // without a session gets 401 and learns nothing about running tasks.
  if (auto refused = APIAuthGate(req)) return refused;
  if (IsBackupRunning()) return Busy();
  return std::nullopt;
}

Response handleRestoreUpload(Request& req) {
  // Checked again after uploadBeforeBody, since a task may have started while a large body was
  // arriving.
  if (IsBackupRunning()) return Busy();
  auto form = req.MultipartForm();
  if (!form) return ErrorReply(400, std::string(msg::kUploadReadFailed) + form.error());
  const platform::http::FormFile* file = (*form)->File("file");
  if (!file) return ErrorReply(400, fmt::format("{}no such file", msg::kUploadReadFailed));
  // The suffix test is case-sensitive: "a.zip" passes, "a.ZIP" is refused with the format message.
  if (!file->fileName.ends_with(".zip")) return ErrorReply(400, msg::kUploadBadFormat);
  if (!validBackupName(file->fileName)) return ErrorReply(400, msg::kInvalidFilename);
  auto stored = SaveUploadedBackup(file->path, file->fileName);
  if (!stored) return FailureReply(stored.error(), msg::kUploadSaveFailed);
  // The task gets the stored copy's path, not file->path, which belongs to this request's form.
  return Started(LaunchTask([path = *stored] { StartRestore(path); }), msg::kUploadRestoreStarted);
}

Response handleMigrateTest(Request& req) {
  auto cfg = DecodeMigrateDBConfig(req.Body());
  if (!cfg || !ValidMigrateDBConfig(*cfg)) return ErrorReply(400, msg::kInvalidParams);
  auto version = TestDBConnection(*cfg);
  if (!version) {
    // A failed connection is still HTTP 200, because the test itself ran; clients must read the
    // status field. The password is removed from the error text, as drivers may repeat connection
    // settings in it.
    return JsonReply(200, comm::Any::Map({{"status", "error"},
                                          {"message", std::string(msg::kConnectFailed) +
                                                          comm::Redact(version.error().Text(), {cfg->Password})}}));
  }
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"message", msg::kConnectOK}, {"server_version", *version}}));
}

Response handleMigrateStart(Request& req) {
  if (IsBackupRunning()) return Busy();
  auto request = DecodeMigrateRequest(req.Body());
  if (!request || !ValidMigrateDBConfig(request->Config)) return ErrorReply(400, msg::kInvalidParams);
  // The task works on its own copy of the decoded request.
  return Started(LaunchTask([r = *request] { StartMigrate(r); }), msg::kMigrateStarted);
}

}  // namespace

void RegisterDatabaseRoutes(platform::http::Router& r) {
  r.Post("/api/database/backup_start", handleBackupStart);
  // Needs a session: its events carry the database task's texts.
  r.Get("/api/database/backup_progress", handleBackupProgress);
  r.Get("/api/database/backup_list", handleBackupList);
  r.Post("/api/database/backup_delete", handleBackupDelete);
  r.Post("/api/database/backup_download_code", handleBackupDownloadCode);
  // Exempt from the session gate; the code is the only credential.
  PublicRoutes(r).Get("/api/database/backup_download", handleBackupDownload);
  r.Post("/api/database/restore_start", handleRestoreStart);
  platform::http::RouteOptions upload;
  upload.upload = true;
  upload.bodyLimit = kUploadLimit;
  upload.tooLargeToHandler = true;
  // Lets the refusals happen before the upload is received, not after.
  upload.beforeBody = uploadBeforeBody;
  r.Post("/api/database/restore_upload", handleRestoreUpload, upload);
  r.Post("/api/database/migrate_test", handleMigrateTest);
  r.Post("/api/database/migrate_start", handleMigrateStart);
}

}  // namespace manager
