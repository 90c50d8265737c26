// A read-only file tree compiled into the program: one blob of file
// contents and an index of (path, offset, size) sorted by path bytes, made
// at build time by cmake/kv_embed.cpp (see cmake/KvEmbed.cmake). Lookups
// are a binary search; the bytes are served from static memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::http {

struct EmbeddedEntry {
  std::string_view path;  // "index.html", "assets/app.js" (no leading "/")
  std::size_t offset;
  std::size_t size;
};

class EmbeddedTree {
 public:
  constexpr EmbeddedTree(const EmbeddedEntry* entries, std::size_t count, const char* blob)
      : entries_(entries), count_(count), blob_(blob) {}

  // The bytes of the file at path; nullopt for a folder or a missing file.
  std::optional<std::string_view> Find(std::string_view path) const {
    const EmbeddedEntry* end = entries_ + count_;
    const EmbeddedEntry* it =
        std::lower_bound(entries_, end, path, [](const EmbeddedEntry& e, std::string_view p) { return e.path < p; });
    if (it == end || it->path != path) return std::nullopt;
    return std::string_view(blob_ + it->offset, it->size);
  }

  std::size_t Count() const { return count_; }
  const EmbeddedEntry* begin() const { return entries_; }
  const EmbeddedEntry* end() const { return entries_ + count_; }

 private:
  const EmbeddedEntry* entries_;
  std::size_t count_;
  const char* blob_;
};

}  // namespace platform::http
