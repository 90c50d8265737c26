// The file service's routes. Each handler checks its own method (a bare 405
// for any other), decodes its request, calls the operation in utils/ and
// answers through the service's reply writer.
#pragma once

#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace storage {

using platform::http::Request;
using platform::http::Response;
using platform::http::Router;

// /api/v12/file/save, /api/v12/file/load (GET and HEAD), /api/v12/file/check.
void RegisterFileRoutes(Router& r);
// The eleven /api/v12/cloud/ routes.
void RegisterCloudRoutes(Router& r);
// /api/broadcast/create, getone, getlist.
void RegisterBroadcastRoutes(Router& r);

Response handleTest(Request& req);
Response handleGroupAvatar(Request& req);
Response handleUserAvatar(Request& req);

// Where an upload's parts go: the file part "Kestrova_File_List" straight
// into its temporary file in the destination folder, every other part nowhere.
platform::http::PartTarget chooseUploadPart(Request& req, const platform::http::PartInfo& part);

}  // namespace storage
