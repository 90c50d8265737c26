// Media types: a frozen extension table (the same answer on every machine,
// whatever /etc/mime.types holds) and content sniffing of a body's first
// bytes in the manner of the WHATWG algorithm.
#pragma once

#include <string_view>

namespace platform::http {

// The media type for a file name's extension (case-insensitive), "" when
// the extension is not in the table.
std::string_view TypeByExtension(std::string_view fileName);

// The media type of a body from its first bytes (at most 512 are looked at);
// "application/octet-stream" when nothing matches.
std::string_view DetectContentType(std::string_view head);

// True for types a browser would run as script or markup (HTML, XHTML, SVG,
// XML, JavaScript): uploaded files of these types are sent as attachments.
bool IsActiveType(std::string_view mediaType);

}  // namespace platform::http
