/*
 * Finds media types from file names or leading bytes, and tells which types count as active
 * content. TypeByExtension searches the sorted kTypes table, while DetectContentType tries
 * signatures in order and falls back to plain text or a generic binary type. IsActiveType works on
 * the media type string alone. No mutable state is shared, and the returned views refer to string
 * literals, so they stay valid for the whole run.
 */
#include "platform/http/mime.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "platform/http/headers.h"

namespace platform::http {
namespace {

// Sorted by extension for binary search.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".apk", "application/vnd.android.package-archive"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".dat", "application/octet-stream"},
    {".dmg", "application/x-apple-diskimage"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".exe", "application/vnd.microsoft.portable-executable"},
    {".flac", "audio/flac"},
    {".flv", "video/x-flv"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/x-m4v"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".msi", "application/x-msdownload"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tgz", "application/gzip"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".wmv", "video/x-ms-wmv"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "text/yaml; charset=utf-8"},
    {".yml", "text/yaml; charset=utf-8"},
    {".zip", "application/zip"},
};

// The lookup below is a binary search.
static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

// substr clamps to the length of s, so a shorter s simply compares unequal and needs no separate
// check.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// An HTML tag opener followed by a blank or '>', compared case-insensitively.
bool HtmlSig(std::string_view data, std::string_view sig) {
  // One byte past the signature is required. It keeps "<B" from matching "<BR>": the byte after
  // "<B" is R, so the later "<BR" entry matches instead.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char c = data[i];
    // Clearing bit 0x20 turns h (0x68) into H (0x48). This is done just where the signature has a
    // letter, so '<', '!', digits and blanks must match exactly.
    if (sig[i] >= 'A' && sig[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != sig[i]) return false;
  }
  char end = data[sig.size()];
  return end == ' ' || end == '>';
}

// Tab, LF, FF, CR and ESC (0x1B) fall in the gaps and count as text. So do bytes from 0x7F up,
// which lets UTF-8 text pass.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool Mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 is 24. Going through unsigned char first stops bytes
  // from 0x80 up being sign-extended where char is signed.
  auto boxSize = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the bytes at hand, which keeps the reads in the loop below in
  // bounds.
  if (boxSize < 12 || boxSize > d.size() || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // For a box of 24 bytes this looks at offsets 8, 16 and 20. Comparing three bytes accepts brands
  // such as mp41 and mp42 alike.
  for (std::size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view TypeByExtension(std::string_view fileName) {
  std::size_t slash = fileName.find_last_of('/');
  std::size_t dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a folder: "dir.d/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  // The extension keeps its dot, as the table keys do, and starts at the last one: "a.tar.gz"
  // gives ".gz".
  std::string ext(fileName.substr(dot));
  // The longest key, ".webmanifest", has 12 characters, so nothing this long can match.
  if (ext.size() > 16) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  // lower_bound gives the first key not less than ext, which may be a different one: ".jpe" lands
  // on ".jpeg". Hence the equality test, after the check for the end that ".zzz" would reach.
  if (it == std::end(kTypes) || it->first != ext) return {};
  return it->second;
}

std::string_view DetectContentType(std::string_view data) {
  // All tests below see at most this prefix, so a binary byte further on does not change the
  // result.
  if (data.size() > 512) data = data.substr(0, 512);
  // Markup signatures skip leading white space.
  std::size_t ws = 0;
  while (ws < data.size() && IsWs(static_cast<unsigned char>(data[ws]))) ++ws;
  // Markup is matched against t, but the binary signatures use data and must start at the very
  // first byte.
  std::string_view t = data.substr(ws);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    if (HtmlSig(t, sig)) return "text/html; charset=utf-8";
  }
  if (StartsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (StartsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The explicit length matters: built from the bare literal, the view would end at the first NUL,
  // be empty and match any input.
  if (StartsWith(data, std::string_view("\x00\x00\x01\x00", 4)) ||
      StartsWith(data, std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (StartsWith(data, "BM")) return "image/bmp";
  if (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a")) return "image/gif";
  // RIFF is shared by WebP, WAVE and AVI, so the tag at offset 8 decides, after the four size
  // bytes. The length is tested first because substr throws when its start lies past the end.
  if (data.size() >= 14 && StartsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (StartsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 12 && StartsWith(data, "FORM") && data.substr(8, 4) == "AIFF") return "audio/aiff";
  if (StartsWith(data, "ID3")) return "audio/mpeg";
  if (StartsWith(data, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (data.size() >= 12 && StartsWith(data, "RIFF") && data.substr(8, 4) == "WAVE") return "audio/wave";
  if (data.size() >= 12 && StartsWith(data, "RIFF") && data.substr(8, 4) == "AVI ") return "video/avi";
  if (Mp4Sig(data)) return "video/mp4";
  if (StartsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (StartsWith(data, "wOFF")) return "font/woff";
  if (StartsWith(data, "wOF2")) return "font/woff2";
  if (StartsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (StartsWith(data, "PK\x03\x04")) return "application/zip";
  if (StartsWith(data, "Rar!\x1A\x07\x00") || StartsWith(data, "Rar!\x1A\x07\x01\x00")) {
    return "application/x-rar-compressed";
  }
  if (StartsWith(data, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // This must stay behind the signatures, since a PDF, for one, can begin with 512 bytes of plain
  // text. Empty input ends up here and counts as text, having no binary byte.
  if (std::none_of(data.begin(), data.end(), [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

bool IsActiveType(std::string_view mediaType) {
  // Parameters are cut off first: "Text/HTML ; charset=utf-8" becomes "text/html" after trimming
  // and lowering. Without a semicolon, find gives npos and substr keeps the whole string.
  std::string_view base = mediaType.substr(0, mediaType.find(';'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string t(base);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // The length test comes first, as the subtraction would wrap around for a type shorter than the
  // suffix.
  auto endsWith = [&](std::string_view s) { return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0; };
  // The suffix tests catch XML types not listed by name, such as application/atom+xml.
  return t == "text/html" || t == "application/xhtml+xml" || t == "image/svg+xml" || t == "text/xml" ||
         t == "application/xml" || endsWith("+xml") || endsWith("/xml") || t == "text/javascript" ||
         t == "application/javascript" || t == "application/x-javascript" || t == "application/ecmascript";
}

}  // namespace platform::http
