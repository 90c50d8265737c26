// Archives over libarchive: a ZIP writer (Deflate, ZIP64 where sizes or
// offsets need it, chosen entry times), and a streaming reader for ZIP and
// gzip-compressed tar files that hands out one entry at a time and checks
// each ZIP entry's CRC as its data passes.
//
// Nothing here holds an entry's data whole in memory: writers stream files
// in, readers stream entries out to files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

struct archive;

namespace platform::archive {

struct ZipOptions {
  int level = 6;           // Deflate level 1..9
  bool forceZip64 = false;  // ZIP64 records on every entry, not only where needed
};

// Writes one ZIP file: entries in the order they are added, each Deflate.
class ZipWriter {
 public:
  // Creates (or truncates) path with the given permission bits (through the
  // process umask).
  static base::Result<std::unique_ptr<ZipWriter>> Create(const std::string& path, int mode, ZipOptions opts = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry of `size` bytes (the size must be exact). mtime is the
  // modification time in Unix seconds; nullopt writes zero DOS date and time
  // fields (no time).
  base::Error Begin(std::string_view name, uint64_t size, std::optional<int64_t> mtime);
  // Data of the current entry.
  base::Error Write(std::string_view bytes);
  // Streams an open file's remaining bytes into the current entry.
  base::Error WriteFrom(int fd);

  // Writes the central directory, flushes the file to disk and closes it.
  base::Error Close();

 private:
  ZipWriter() = default;
  struct ::archive* a_ = nullptr;
  int fd_ = -1;
  std::vector<std::string> zeroTimes_;  // entries written without a time
};

enum class EntryType { File, Dir, Symlink, Hardlink, Other };

struct Entry {
  std::string name;  // as stored (not cleaned)
  EntryType type = EntryType::Other;
  int64_t size = 0;
  int mode = 0;       // permission bits
  int64_t mtime = 0;  // Unix seconds
  std::string link;   // target of a symbolic or hard link
};

// Reads an archive entry by entry, from the start.
class Reader {
 public:
  // A ZIP file, read through its central directory; a file that is no ZIP
  // (or has lost its end) fails here.
  static base::Result<std::unique_ptr<Reader>> OpenZip(const std::string& path);
  // A gzip-compressed tar file.
  static base::Result<std::unique_ptr<Reader>> OpenTarGz(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry; nullopt after the last one.
  base::Result<std::optional<Entry>> Next();
  // Up to n bytes of the current entry's data; 0 at its end. A damaged
  // entry (bad compressed data, wrong CRC, cut short) fails.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // The rest of the current entry into an open file.
  base::Error CopyTo(int fd);
  // The rest of the current entry, refused when it holds more than maxBytes.
  base::Result<std::string> ReadAll(std::size_t maxBytes);

 private:
  Reader() = default;
  static base::Result<std::unique_ptr<Reader>> Open(const std::string& path, bool zip);
  struct ::archive* a_ = nullptr;
  std::optional<Entry> pending_;  // the first entry, read while opening
  bool started_ = false;
};

}  // namespace platform::archive
