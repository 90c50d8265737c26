// Channels and their icons.
#include <filesystem>

#include "server/comm/comm_decode.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/dao_channel.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_channel.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Serves channel records and their icon files over HTTP. JSON bodies are decoded into a
// ChannelInfo through one shared field table, checked for the values the action needs and handed
// to the channel helpers or the db layer; bad input answers 400 and a failed write 500. An icon
// upload arrives as a multipart form instead, is read back from disk, saved, and answered with its
// stored name and the current icon list. The handlers keep no state of their own between requests.
constexpr uint64_t kIconBodyLimit = 1048576;

// The channel fields of a create or update body; the switches are 8-bit.
comm::JsonRecord ChannelFields(ChannelInfo& c) {
  // The record stores pointers into c, so the caller's ChannelInfo must stay alive until Decode
  // has run on it.
  comm::JsonRecord rec;
  rec.Text("name", &c.name)
      .Text("url", &c.url)
      .Text("icon", &c.icon)
      .Int("order", &c.order, INT32_MIN, INT32_MAX)
      .Int("pswd", &c.pswd, 0, 255)
      .Int("uid", &c.uid, 0, 255)
      .Int("out_link", &c.out_link, 0, 255);
  return rec;
}

Response handleChannelList(Request&) {
  auto list = GetChannelList();
  if (!list) return ErrorReply(500, msg::kChannelListFailed);
  comm::Any items = comm::Any::Array();
  for (const auto& c : *list) items.push_back(ChannelJSON(c));
  return OkData(comm::Any::Map({{"list", items}, {"total", static_cast<int64_t>(list->size())}}));
}

Response handleChannelGet(Request& req) {
  auto id = comm::ParseInt(req.Param("id"));
  if (!id.ok) return ErrorReply(400, msg::kChannelIDInvalid);
  auto c = GetChannelByID(id.value);
  // Any empty result answers 404, whatever its cause.
  if (!c) return ErrorReply(404, msg::kChannelNotFound);
  return OkData(ChannelJSON(*c));
}

Response handleChannelCreate(Request& req) {
  ChannelInfo c;
  // Decode gives a true value on failure, so this branch is the error path.
  if (ChannelFields(c).Decode(req.Body())) return ErrorReply(400, msg::kRequestParamsBad);
  // The name is checked before the url, so a body lacking both is told about the name.
  if (c.name.empty()) return ErrorReply(400, msg::kChannelNameEmpty);
  if (c.url.empty()) return ErrorReply(400, msg::kChannelURLEmpty);
  auto id = CreateChannel(c);
  if (!id) return ErrorReply(500, msg::kChannelCreateFailed);
  return JsonReply(200, comm::Any::Map({{"status", "ok"},
                                        {"message", msg::kCreated},
                                        {"data", comm::Any::Map({{"id", comm::Any::I64(*id)}})}}));
}

Response handleChannelUpdate(Request& req) {
  ChannelInfo c;
  // The id is added to the shared fields only here; a create body's id never reaches the record.
  if (ChannelFields(c).Int("id", &c.id).Decode(req.Body())) return ErrorReply(400, msg::kRequestParamsBad);
  if (c.id == 0) return ErrorReply(400, msg::kChannelIDEmpty);
  if (UpdateChannel(c)) return ErrorReply(500, msg::kChannelUpdateFailed);
  return OkMessage(msg::kUpdated);
}

Response handleChannelDelete(Request& req) {
  int64_t id = 0;
  if (comm::JsonRecord().Int("id", &id).Decode(req.Body())) return ErrorReply(400, msg::kRequestParamsBad);
  if (id == 0) return ErrorReply(400, msg::kChannelIDEmpty);
  if (db::DeleteChannel(id)) return ErrorReply(500, msg::kChannelDeleteFailed);
  return OkMessage(msg::kDeleted);
}

comm::Any IconNames(const std::optional<std::vector<std::string>>& names) {
  // A missing list becomes JSON null while an existing but empty one becomes [], so clients can
  // tell the two apart.
  if (!names) return nullptr;
  comm::Any out = comm::Any::Array();
  for (const auto& n : *names) out.push_back(n);
  return out;
}

Response handleChannelIcons(Request&) { return OkData(IconNames(GetChannelIcons())); }

Response handleChannelIconUpload(Request& req) {
  auto form = req.MultipartForm();
  // A body above the route's limit gets this far as an unreadable form, hence the text; a
  // malformed form gets the same one.
  if (!form) return ErrorReply(400, msg::kFileTooLarge);
  const platform::http::FormFile* file = (*form)->File("icon");
  if (!file) return ErrorReply(400, msg::kNoUploadFile);
  auto bytes = comm::ReadFile(file->path);
  if (!bytes) return ErrorReply(500, msg::kFileReadFailed);
  auto name = SaveChannelIcon(file->fileName, *bytes);
  if (!name) {
    // Only an Invalid error passes its own text to the client; other failures get a general
    // message.
    if (name.error().Kind() == comm::ErrorKind::Invalid) return ErrorReply(400, name.error().Text());
    return ErrorReply(500, msg::kIconSaveFailed);
  }
  return OkData(comm::Any::Map({{"name", *name}, {"icons", IconNames(GetChannelIcons())}}));
}

Response handleChannelIconDir(Request&) {
  std::error_code ec;
  std::string dir = ChannelIcons().Dir();
  auto abs = std::filesystem::absolute(dir, ec);
  // If the absolute path cannot be formed, the directory is returned as configured. Otherwise
  // "/srv/./data/../icons" is shortened to "/srv/icons" without touching the disk.
  return OkData(comm::Any::Map({{"path", ec ? dir : abs.lexically_normal().string()}}));
}

}  // namespace

void RegisterChannelRoutes(platform::http::Router& r) {
  // The fixed list path stands before {id}, so "list" is not read as an id.
  r.Get("/api/channel/list", handleChannelList);
  r.Get("/api/channel/{id}", handleChannelGet);
  r.Post("/api/channel/create", handleChannelCreate);
  r.Post("/api/channel/update", handleChannelUpdate);
  r.Post("/api/channel/delete", handleChannelDelete);
  r.Get("/api/manager/channel/icons", handleChannelIcons);
  platform::http::RouteOptions upload;
  // The limit is 1 MiB for the whole body, form framing included, so the icon itself must be
  // slightly smaller.
  upload.bodyLimit = kIconBodyLimit;
  upload.tooLargeToHandler = true;
  r.Post("/api/manager/channel/icon/upload", handleChannelIconUpload, upload);
  r.Get("/api/manager/channel/icon/dir", handleChannelIconDir);
}

}  // namespace manager
