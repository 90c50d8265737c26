// File answers: conditional requests, single byte ranges, content types and
// download names, and the static-folder handler behind Router::Static.
#pragma once

#include <memory>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace platform::http {

struct FileReplyOptions {
  std::string contentType;     // "" = by extension, else sniffed from the first bytes
  std::string attachmentName;  // non-empty: Content-Disposition attachment with this name
  bool conditional = true;     // Last-Modified, If-Modified-Since, If-Unmodified-Since
  bool ranges = true;          // Accept-Ranges, Range, If-Range
  bool nosniff = false;        // X-Content-Type-Options: nosniff
  bool attachActive = false;   // HTML, SVG, XML, script go out as attachments
};

// Answers a request with an open file: 200, 206 (one range), 304, 412 or
// 416 ("Content-Range: bytes */size"). The file's name gives its type.
Response ServeOpenFile(const Request& req, std::shared_ptr<const OpenFile> file, std::string_view name,
                       const FileReplyOptions& opts = {});

// The same for a path; a missing or unreadable file or a folder answers
// 404 "404 page not found".
Response ServeFile(const Request& req, const std::string& path, const FileReplyOptions& opts = {});

// Opens rel below root without leaving it: ".." elements, absolute
// components and symbolic links that point outside are refused. nullptr
// (errno set) when refused or missing.
std::shared_ptr<OpenFile> OpenBeneath(const std::string& root, const std::string& rel);

// The handler Router::Static installs: Param("*") names the file below folder.
Handler StaticHandler(std::string folder, StaticOptions opts);

}  // namespace platform::http
