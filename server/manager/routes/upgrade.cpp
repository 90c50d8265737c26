// Self-upgrade: the current version, the update check, the start and the
// status the console polls.
#include <fmt/format.h>

#include "server/comm/comm_decode.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_version.h"
#include "server/comm/safego.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_log.h"
#include "server/manager/utils/utils_upgrade.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Lets the console look for a newer version, start the upgrade and poll its progress. The check
// and the start both ask Upgrades() for an offer, and a failed lookup ends in CheckFailed, which
// logs the text and sends the same text with a 500. Starting claims the upgrader with TryBegin and
// leaves the work to a task, so the reply comes before the outcome; progress is read through the
// status route. The object behind Upgrades() is the state these handlers share.
Response CheckFailed(const comm::Error& err) {
  std::string text = std::string(msg::kUpdateCheckFailed) + err.Text();
  writeLog("ERROR", "upgrade", text);
  return ErrorReply(500, text);
}

Response handleGetCurrentVersion(Request&) {
  return JsonReply(200,
                   comm::Any::Map({{"status", "ok"}, {"version", comm::GetVersion()}, {"platform", "linux/amd64"}}));
}

Response handleCheckUpdate(Request&) {
  auto offer = Upgrades().CheckForUpdates();
  if (!offer) return CheckFailed(offer.error());
  const std::string current = comm::GetVersion();
  // The running version goes first and the offered one second; swapping them would reverse
  // hasUpdate.
  bool newer = IsNewerVersion(current, offer->version);
  writeLog("INFO", "upgrade", fmt::format("Current version: {}, Latest version: {}", current, offer->version));
  return JsonReply(200, comm::Any::Map({{"status", "ok"},
                                        {"currentVersion", current},
                                        {"latestVersion", offer->version},
                                        {"hasUpdate", newer},
                                        {"versionInfo", VersionInfoJSON(*offer)}}));
}

Response handleStartUpgrade(Request& req) {
  Upgrader& up = Upgrades();
  // An early way out that spares the decoding and the lookup. It claims nothing, so TryBegin below
  // still has to decide.
  if (up.IsUpgrading()) return ErrorReply(400, msg::kUpgradeInProgress);
  // The offer the console sends back is only checked for its form: the
  // address and digest used are those of a fresh check.
  VersionInfo sent;
  comm::Any changeLog;
  comm::JsonRecord info;
  info.Text("version", &sent.version)
      .Text("buildDate", &sent.buildDate)
      .Text("downloadUrl", &sent.downloadUrl)
      .Text("sha256", &sent.sha256)
      .Int("fileSize", &sent.fileSize)
      .Text("releaseNotes", &sent.releaseNotes)
      .Value("changeLog", &changeLog);
  // The record is nested: info describes the fields inside the "versionInfo" object of the body.
  if (comm::JsonRecord().Record("versionInfo", &info).Decode(req.Body())) {
    return ErrorReply(400, msg::kInvalidRequest);
  }
  auto offer = up.CheckForUpdates();
  if (!offer) return CheckFailed(offer.error());
  // Another request may have begun while this one was looking up the offer. The claim comes after
  // the last step that can fail, so no error return leaves it taken.
  if (!up.TryBegin()) return ErrorReply(400, msg::kUpgradeInProgress);
  writeLog("INFO", "upgrade", "Start upgrading to version: " + offer->version);
  // The offer is copied into the task because the local one ends with this handler; up is a
  // reference to the shared upgrader, not to a local.
  comm::SafeGoTask("upgrade", [&up, o = *offer] {
    if (comm::Error err = up.PerformUpgrade(o)) writeLog("ERROR", "upgrade", "Upgrade failed: " + err.Text());
  });
  return OkMessage(msg::kUpgradeStarted);
}

Response handleGetUpgradeStatus(Request&) { return JsonReply(200, UpgradeStatusJSON(Upgrades().GetUpgradeStatus())); }

}  // namespace

void RegisterUpgradeRoutes(platform::http::Router& r) {
  r.Get("/api/upgrade/current", handleGetCurrentVersion);
  r.Get("/api/upgrade/check", handleCheckUpdate);
  r.Post("/api/upgrade/start", handleStartUpgrade);
  r.Get("/api/upgrade/status", handleGetUpgradeStatus);
}

}  // namespace manager
