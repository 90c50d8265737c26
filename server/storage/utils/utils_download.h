// Downloads of stored files, thumbnails and avatars, the picture type of a
// HEAD request, the "already stored?" check and the cloud thumbnail.
//
// Every file is opened before any status is chosen and then sent from disk
// by the I/O threads; nothing is read whole into memory. A content hash
// becomes a path only when it is a safe hash; any other name counts as a
// file that is not stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace storage {

using platform::http::Request;
using platform::http::Response;

// The stored file of a hash: the first store (cloud with the flag, else
// chat) when the file is there, else the other store's when that is there,
// else the first store's path. "" for a name that is no safe hash.
std::string resolveFilePath(std::string_view hash, bool cloud);

// Whether the chat or the cloud copy of the hash has exactly that size.
bool CheckFileExists(std::string_view hash, int64_t size);

// "jpeg", "png", "gif" or "webp" from the first bytes of the file; "png"
// for anything else and for a file that cannot be read.
std::string checkImageType(const std::string& path);

// A download name as a header value: CR and LF become blanks, other control
// bytes are dropped.
std::string dispositionName(std::string_view name);

// GET /api/v12/file/load with its query texts.
Response LoadFile(const Request& req, std::string_view ftype, std::string_view fname, std::string_view fhash,
                  std::string_view flagid, std::string_view fshow, std::string_view fnail, bool cloud);

// HEAD /api/v12/file/load: the picture's type for types 2 and 3 and names
// of 7 characters or more; nullopt declines.
std::optional<Response> HeadImage(std::string_view ftype, std::string_view fname);

// GET /api/v12/cloud/thumbnail: the cloud file's thumbnail, else the icon of
// the extension.
Response GetCloudThumbnail(std::string_view ext, std::string_view hash);

// GET /api/v12/user/avatar for a uid text that is not empty.
Response LoadUserAvatar(std::string_view uid);

}  // namespace storage
