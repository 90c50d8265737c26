// A read-only file tree compiled into the program: one blob of file
// contents and an index of (path, offset, size) sorted by path bytes, made
// at build time by cmake/kv_embed.cpp (see cmake/KvEmbed.cmake). Lookups
// are a binary search; the bytes are served from static memory.
//
// Trees of web applications also hold, per file, a Brotli and a gzip form
// made at build time (where they are smaller) and a digest of the bytes;
// ServeEmbedded answers with them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

struct EmbeddedEntry {
  std::string_view path;  // "index.html", "assets/app.js" (no leading "/")
  std::size_t offset;
  std::size_t size;
  // The Brotli and gzip forms in the same blob; size 0 = none.
  std::size_t brOffset = 0;
  std::size_t brSize = 0;
  std::size_t gzOffset = 0;
  std::size_t gzSize = 0;
  // Hex digest of the bytes, the stem of the file's entity tags.
  std::string_view digest = {};
};

class EmbeddedTree {
 public:
  constexpr EmbeddedTree(const EmbeddedEntry* entries, std::size_t count, const char* blob)
      : entries_(entries), count_(count), blob_(blob) {}

  // The entry of the file at path; nullptr for a folder or a missing file.
  const EmbeddedEntry* Entry(std::string_view path) const {
    const EmbeddedEntry* end = entries_ + count_;
    const EmbeddedEntry* it =
        std::lower_bound(entries_, end, path, [](const EmbeddedEntry& e, std::string_view p) { return e.path < p; });
    if (it == end || it->path != path) return nullptr;
    return it;
  }

  // The bytes of the file at path; nullopt for a folder or a missing file.
  std::optional<std::string_view> Find(std::string_view path) const {
    const EmbeddedEntry* e = Entry(path);
    if (!e) return std::nullopt;
    return Bytes(e->offset, e->size);
  }

  std::string_view Bytes(std::size_t offset, std::size_t size) const { return std::string_view(blob_ + offset, size); }

  std::size_t Count() const { return count_; }
  const EmbeddedEntry* begin() const { return entries_; }
  const EmbeddedEntry* end() const { return entries_ + count_; }

 private:
  const EmbeddedEntry* entries_;
  std::size_t count_;
  const char* blob_;
};

// The content codings a request's Accept-Encoding allows among those a file
// has, best first by the client's weights (Brotli before gzip at equal
// weight); kIdentity when neither is acceptable or the file has neither.
enum class EmbeddedCoding { kIdentity, kBrotli, kGzip };
EmbeddedCoding ChooseCoding(std::string_view acceptEncoding, bool haveBrotli, bool haveGzip);

struct EmbeddedServeOptions {
  // Files whose names carry a hash of their contents (an application
  // build's bundles): cached for a year without revalidation. Every other
  // file is revalidated on each use by its entity tag.
  bool immutable = false;
  // The media type; "" = sniffed from the first bytes.
  std::string_view contentType = {};
};

// Answers with the file's bytes in the coding the client accepts best
// ("Vary: Accept-Encoding" when the file has another form), its entity tag
// and cache rule; a GET or HEAD whose If-None-Match names the tag gets 304.
// The bytes are sent from static memory.
Response ServeEmbedded(const Request& req, const EmbeddedTree& tree, const EmbeddedEntry& entry,
                       const EmbeddedServeOptions& opts = {});

}  // namespace platform::http
