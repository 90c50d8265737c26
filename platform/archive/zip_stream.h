// A ZIP writer that streams: every byte goes out through a small buffer to a
// sink as soon as it is produced, so an archive of any size is written
// without holding it in memory or on disk. Files are Deflate level 1 with
// data descriptors (their sizes are known only after writing), folders are
// stored without data; names carry the UTF-8 flag when they need it, times
// go in local DOS fields plus the extended-timestamp field, and ZIP64 records
// are written where a size, an offset or the number of entries needs them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::archive {

class ZipStream {
 public:
  // Takes the archive's bytes in order; false when they could not be sent
  // (the writer then fails every later call).
  using Sink = std::function<bool(std::string_view)>;

  explicit ZipStream(Sink sink, std::size_t bufferSize = 4096);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // A folder entry (the name should end with "/"). mtime in Unix seconds;
  // nullopt writes zero date and time fields and no timestamp field.
  base::Error AddFolder(std::string_view name, std::optional<int64_t> mtime);
  // Starts a Deflate file entry. expectedSize decides up front whether the
  // entry is written in ZIP64 form; more data than the form can hold fails.
  base::Error BeginFile(std::string_view name, std::optional<int64_t> mtime, uint64_t expectedSize);
  base::Error Write(std::string_view data);
  // Copies an open descriptor's bytes from its current position to its end.
  base::Error WriteFrom(int fd);
  // Ends the current file entry (its data descriptor).
  base::Error EndFile();
  // Ends the current entry if one is open, writes the central directory and
  // the end records, and flushes.
  base::Error Close();

  uint64_t BytesWritten() const { return offset_ + buf_.size(); }

 private:
  struct Central {
    std::string name;
    bool folder = false, zip64 = false, hasTime = false;
    uint16_t dosTime = 0, dosDate = 0;
    uint32_t unixTime = 0, crc = 0;
    uint64_t compressed = 0, uncompressed = 0, offset = 0;
  };
  base::Error Put(std::string_view bytes);
  base::Error Flush();
  base::Error StartEntry(Central c);
  base::Error Deflate(std::string_view data, bool finish);

  Sink sink_;
  std::size_t bufferSize_;
  std::string buf_;
  uint64_t offset_ = 0;  // bytes handed to the sink
  base::Error failed_;
  std::vector<Central> entries_;
  bool open_ = false;  // a file entry is being written
  bool closed_ = false;
  struct Z;
  std::unique_ptr<Z> z_;
};

}  // namespace platform::archive
