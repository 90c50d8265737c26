// The twelve settings pages, GET and POST each, and the server restart.
#include "server/comm/safego.h"
#include "server/config/config.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_log.h"
#include "server/manager/utils/utils_maintenance.h"
#include "server/manager/utils/utils_setting.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Turns typed load and save functions into JSON endpoints, one address per settings page. GetPage
// wraps a reader so that a GET calls it and encodes the record it returns; PostPage wraps a saver
// and decodes the body into the record type that saver takes. RegisterSettingRoutes binds both for
// each page, so a page's fields come from its record type and the handlers keep no state beyond
// the wrapped function. The restart route stands apart: it hands its work to a task and answers
// without the outcome.
template <class Read>
platform::http::Handler GetPage(Read read) {
  return [read](Request&) { return OkData(comm::RecordToAny(read())); };
}

// A body that does not decode into the page changes nothing; otherwise the
// page's keys are set and the file is written once.
template <class R>
platform::http::Handler PostPage(comm::Error (*save)(const R&)) {
  return [save](Request& req) {
    // R is deduced from the saver's parameter, so naming the saver at registration also picks the
    // decoder.
    R page;
    if (comm::DecodeRecord(req.Body(), &page)) return ErrorReply(400, msg::kBadParams);
    if (comm::Error err = save(page)) return FailureReply(err, msg::kSaveFailed);
    return JsonReply(200, comm::Any::Map({{"status", "ok"}}));
  };
}

Response handleServerRestart(Request&) {
  // The reply cannot carry the task's result, so a failed restart shows up in the log alone.
  comm::SafeGoTask("RestartServer", [] {
    if (comm::Error err = RestartServer()) writeLog("ERROR", "restart", "Failed to restart server: " + err.Text());
  });
  return OkMessage(msg::kServerRestarting);
}

}  // namespace

void RegisterSettingRoutes(platform::http::Router& r) {
  r.Get("/api/setting/server", GetPage(GetServerConfig));
  r.Post("/api/setting/server", PostPage(SaveServerConfig));
  r.Get("/api/setting/database", GetPage(GetDatabaseConfig));
  r.Post("/api/setting/database", PostPage(SaveDatabaseConfig));
  // Read before sign-in.
  PublicRoutes(r).Get("/api/setting/mode", GetPage(GetModeConfig));
  // Only the read above goes through PublicRoutes; saving the mode is registered on r like the
  // other pages.
  r.Post("/api/setting/mode", PostPage(SaveModeConfig));
  r.Get("/api/setting/feature", GetPage(GetFeatureConfig));
  r.Post("/api/setting/feature", PostPage(SaveFeatureConfig));
  r.Get("/api/setting/message", GetPage(GetMessageConfig));
  r.Post("/api/setting/message", PostPage(SaveMessageConfig));
  // This page has no named reader: the lambda builds the record when a GET arrives, so the reply
  // shows the config value of that moment and not the one at registration.
  r.Get("/api/setting/ai", GetPage([] { return AIConfig{config::AIAPI()}; }));
  r.Post("/api/setting/ai", PostPage(SaveAIConfig));
  r.Get("/api/setting/emoji", GetPage([] { return EmojiConfig{config::StickerURL()}; }));
  r.Post("/api/setting/emoji", PostPage(SaveEmojiConfig));
  r.Get("/api/setting/cloud", GetPage([] { return CloudConfig{config::GetInt("cloud", "public_cloud_size_mb")}; }));
  r.Post("/api/setting/cloud", PostPage(SaveCloudConfig));
  r.Get("/api/setting/default", GetPage(GetDefaultConfig));
  r.Post("/api/setting/default", PostPage(SaveDefaultConfig));
  r.Get("/api/setting/client", GetPage(GetClientConfig));
  r.Post("/api/setting/client", PostPage(SaveClientConfig));
  r.Get("/api/setting/remote", GetPage([] { return RemoteConfig{config::RepeaterPort()}; }));
  r.Post("/api/setting/remote", PostPage(SaveRemoteConfig));
  r.Get("/api/setting/tarnwick", GetPage(GetTarnwickConfig));
  r.Post("/api/setting/tarnwick", PostPage(SaveTarnwickConfig));
  r.Post("/api/server/restart", handleServerRestart);
}

}  // namespace manager
