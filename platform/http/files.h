// File answers: conditional requests, byte ranges, content types and
// download names, and the static-folder handler behind Router::Static.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace platform::http {

// Every range of a "Range" header, for answers that serve several at once.
// kOk with the satisfiable ranges in order (those starting at or past the
// end are dropped, "a-b" is clamped, "-n" is the last n bytes); kNoOverlap
// when ranges were given and none can be satisfied; kInvalid for another
// unit, a malformed range or a reversed one; kNone for an empty header.
enum class RangesStatus { kNone, kOk, kInvalid, kNoOverlap };
RangesStatus ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>* out);

// A media type or disposition with parameters, as a header value:
// "type; a=b; c=\"d e\"". Parameters are written sorted by name; a value
// holding a byte outside printable ASCII (tab excepted) is written in the
// RFC 2231 form name*=utf-8''%XX...; a token value bare, any other value
// quoted with '"' and '\\' escaped. "" when the type or a parameter name is
// no token.
std::string FormatMediaType(std::string_view type, const Pairs& params);

struct FileReplyOptions {
  std::string contentType;     // "" = by extension, else sniffed from the first bytes
  std::string attachmentName;  // non-empty: Content-Disposition attachment with this name
  bool conditional = true;     // Last-Modified, If-Modified-Since, If-Unmodified-Since
  bool ranges = true;          // Accept-Ranges, Range, If-Range
  bool nosniff = false;        // X-Content-Type-Options: nosniff
  bool attachActive = false;   // HTML, SVG, XML, script go out as attachments
  // Several ranges in one Range header answer 206 multipart/byteranges, and
  // a malformed Range header answers 416 (else: served whole).
  bool multiRange = false;
  // If-Match and If-None-Match are weighed although no entity tag is ever
  // sent: If-Match other than "*" fails (412), If-None-Match "*" answers 304
  // to GET and HEAD (412 to others); else If-Match is only skipped.
  bool entityChecks = false;
};

// Answers a request with an open file: 200, 206 (one range), 304, 412 or
// 416 ("Content-Range: bytes */size"). The file's name gives its type.
Response ServeOpenFile(const Request& req, std::shared_ptr<const OpenFile> file, std::string_view name,
                       const FileReplyOptions& opts = {});

// The same for bytes in memory, which have no modification time: no
// Last-Modified and no date checks. contentType as in the options ("" =
// by the name's extension, else sniffed).
Response ServeBytes(const Request& req, std::string bytes, std::string_view name, const FileReplyOptions& opts = {});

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
