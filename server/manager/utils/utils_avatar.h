// The avatar pictures the console shows: a user's or group's stored PNG, or
// the default picture when there is none. Read whole for every request and
// answered with caching switched off.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace manager {

// The whole answer for the uid (gid) text of a request: 400 "missing uid"
// for an empty text, 400 "invalid uid" unless it is an unsigned decimal of
// 32 bits (leading zeros allowed, and kept in the file name), else the
// picture, the default one, or 404 "avatar not found".
platform::http::Response LoadUserAvatar(std::string_view uidText);
platform::http::Response LoadGroupAvatar(std::string_view gidText);
// One picture: 200 image/png, or 500 "failed to read avatar".
platform::http::Response serveAvatarFile(const std::string& path);

}  // namespace manager
