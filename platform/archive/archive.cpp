/*
 * Drives libarchive handles to write ZIP files and to read ZIP or gzip-compressed tar files. A
 * writer goes through Create, then Begin with Write or WriteFrom for each entry, then Close, which
 * finishes the archive and patches time fields through the same descriptor. A reader parses the
 * first header while opening and keeps it for the first Next; Read takes data from the entry the
 * handle stands on, and CopyTo and ReadAll loop over Read. Failures travel as Error values, where
 * an empty Error means success.
 */
#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::archive {
namespace {

using base::Error;
using base::ErrorKind;

constexpr std::size_t kChunk = 1 << 20;

// Falls back to a fixed text when the handle is null or libarchive has set no message, so the
// error always says something.
Error ArchiveError(struct ::archive* a, ErrorKind kind = ErrorKind::Internal) {
  const char* s = a ? archive_error_string(a) : nullptr;
  return Error(kind, s && *s ? s : "archive error");
}

Error ErrnoError(std::string_view op, int err) {
  return Error(ErrorKind::Internal, fmt::format("{}: {}", op, std::strerror(err)));
}

// Loops because write may take only part of the bytes; an interrupted call is repeated with
// nothing lost, since p and n move only after success.
Error WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoError("write", errno);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or more
  // shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// Succeeds only with all n bytes; reaching the end of the file early counts as failure. pread
// leaves the descriptor's own offset alone.
bool ReadAt(int fd, void* buf, std::size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

bool ZeroAt(int fd, uint64_t off) {
  static const char zeros[4] = {};
  return ::pwrite(fd, zeros, 4, static_cast<off_t>(off)) == 4;
}

// Clears the DOS time and date fields (local header and central directory)
// of the named entries of a finished ZIP file. The writer always stamps a
// time, and an entry that has none must read as zero.
Error ClearEntryTimes(int fd, const std::vector<std::string>& names) {
  const Error bad(ErrorKind::Internal, "zip: cannot find the central directory");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The end record is 22 bytes and may be followed by a comment of up to 65535; the 20 more leave
  // room for the ZIP64 locator just before it.
  const uint64_t tailLen = std::min<uint64_t>(size, 22 + 65535 + 20);
  std::vector<unsigned char> tail(tailLen);
  if (!ReadAt(fd, tail.data(), tailLen, size - tailLen)) return bad;
  std::size_t eocd = std::string::npos;
  // Searches backwards, so the last signature in the file wins. With a tail of 22 bytes i starts
  // at 0, the only place a whole record fits; with a shorter tail the loop does not run and the
  // file is refused.
  for (std::size_t i = tailLen >= 22 ? tailLen - 22 + 1 : 0; i-- > 0;) {
    if (std::memcmp(&tail[i], "PK\x05\x06", 4) == 0) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return bad;
  uint64_t cdOffset = Le32(&tail[eocd + 16]);
  uint64_t cdSize = Le32(&tail[eocd + 12]);
  // A ZIP64 locator directly before the end record points to a larger record, whose 64-bit size
  // and offset replace the 32-bit values read above.
  if (eocd >= 20 && std::memcmp(&tail[eocd - 20], "PK\x06\x07", 4) == 0) {
    unsigned char z[56];
    if (!ReadAt(fd, z, sizeof z, Le64(&tail[eocd - 20 + 8])) || std::memcmp(z, "PK\x06\x06", 4) != 0) return bad;
    cdSize = Le64(z + 40);
    cdOffset = Le64(z + 48);
  }
  // Bounds the buffer allocated next to 64 MiB and keeps the directory inside the file.
  if (cdSize > (64u << 20) || cdOffset + cdSize > size) return bad;
  std::vector<unsigned char> cd(cdSize);
  if (!ReadAt(fd, cd.data(), cdSize, cdOffset)) return bad;
  for (std::size_t pos = 0; pos + 46 <= cd.size();) {
    const unsigned char* r = &cd[pos];
    if (std::memcmp(r, "PK\x01\x02", 4) != 0) return bad;
    const std::size_t nameLen = Le16(r + 28), extraLen = Le16(r + 30), commentLen = Le16(r + 32);
    // A directory record is 46 fixed bytes plus three variable parts: a 9-byte name, 24 bytes of
    // extra data and no comment put the next record 79 bytes on.
    const std::size_t next = pos + 46 + nameLen + extraLen + commentLen;
    if (next > cd.size()) return bad;
    std::string_view name(reinterpret_cast<const char*>(r + 46), nameLen);
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      uint64_t local = Le32(r + 42);
      if (local == 0xFFFFFFFFu) {
        // The ZIP64 extra field holds, in order, the sizes that overflowed
        // and then the local header's offset.
        const unsigned char* x = r + 46 + nameLen;
        for (std::size_t xp = 0; xp + 4 <= extraLen;) {
          const uint16_t id = Le16(x + xp), len = Le16(x + xp + 2);
          if (id == 1) {
            // Skips the 4-byte field header, then 8 bytes for each size that overflowed. With both
            // overflowed and xp 0, at is 20, and the offset is read only if len is at least 24.
            std::size_t at = xp + 4;
            if (Le32(r + 24) == 0xFFFFFFFFu) at += 8;
            if (Le32(r + 20) == 0xFFFFFFFFu) at += 8;
            if (at + 8 <= xp + 4 + len) local = Le64(x + at);
            break;
          }
          xp += 4 + len;
        }
      }
      unsigned char sig[4];
      // Checks that local really points to a local header before anything is overwritten there.
      if (!ReadAt(fd, sig, 4, local) || std::memcmp(sig, "PK\x03\x04", 4) != 0) return bad;
      // Time and date are two adjacent 2-byte fields, so one 4-byte write clears both, at offset
      // 10 in the local header and 12 in the directory record.
      if (!ZeroAt(fd, local + 10) || !ZeroAt(fd, cdOffset + pos + 12)) return ErrnoError("write", errno);
    }
    pos = next;
  }
  return {};
}

EntryType TypeOf(struct archive_entry* e) {
  // Tested before the file type, because a hard link entry can also carry the type of a regular
  // file.
  if (archive_entry_hardlink(e)) return EntryType::Hardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return EntryType::File;
    case AE_IFDIR: return EntryType::Dir;
    case AE_IFLNK: return EntryType::Symlink;
    default: return EntryType::Other;
  }
}

}  // namespace

// ---- ZipWriter ----

base::Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(const std::string& path, int mode, ZipOptions opts) {
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  // Opened for reading too, since ClearEntryTimes reads the finished archive back through this
  // descriptor.
  w->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (w->fd_ < 0) return std::unexpected(ErrnoError("open " + path, errno));
  w->a_ = archive_write_new();
  // Out-of-range levels are pulled in rather than refused: 0 becomes 1 and 12 becomes 9.
  const int level = std::clamp(opts.level, 1, 9);
  std::string options = fmt::format("zip:compression=deflate,zip:compression-level={}", level);
  if (opts.forceZip64) options += ",zip:zip64";
  if (archive_write_set_format_zip(w->a_) != ARCHIVE_OK || archive_write_set_options(w->a_, options.c_str()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w->a_, 64 * 1024) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK || archive_write_open_fd(w->a_, w->fd_) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(w->a_));
  }
  return w;
}

ZipWriter::~ZipWriter() {
  if (a_) archive_write_free(a_);  // also closes an unfinished archive
  if (fd_ >= 0) ::close(fd_);
}

base::Error ZipWriter::Begin(std::string_view name, uint64_t size, std::optional<int64_t> mtime) {
  if (!a_) return Error(ErrorKind::Internal, "zip: writer closed");
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, std::string(name).c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  if (mtime) {
    archive_entry_set_mtime(e, static_cast<time_t>(*mtime), 0);
  } else {
    archive_entry_unset_mtime(e);
    // Remembered until Close, because the directory record to be cleared does not exist yet.
    zeroTimes_.emplace_back(name);
  }
  const int r = archive_write_header(a_, e);
  archive_entry_free(e);
  if (r != ARCHIVE_OK) return ArchiveError(a_);
  return {};
}

base::Error ZipWriter::Write(std::string_view bytes) {
  if (!a_) return Error(ErrorKind::Internal, "zip: writer closed");
  while (!bytes.empty()) {
    la_ssize_t n = archive_write_data(a_, bytes.data(), bytes.size());
    // Zero is a failure as well; otherwise a call that accepts nothing would repeat for ever.
    if (n <= 0) return ArchiveError(a_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads from the descriptor's current offset to its end and leaves it open for the caller.
base::Error ZipWriter::WriteFrom(int fd) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", errno);
    if (n == 0) return {};
    if (auto err = Write(std::string_view(buf.get(), static_cast<std::size_t>(n)))) return err;
  }
}

// The order matters: libarchive must write the central directory before the times can be cleared,
// and fsync comes last so that it covers those patches. The first error is kept, yet the handle
// and descriptor are released on every path. Later calls then find a_ null and fail.
base::Error ZipWriter::Close() {
  if (!a_) return Error(ErrorKind::Internal, "zip: writer closed");
  Error err;
  if (archive_write_close(a_) != ARCHIVE_OK) err = ArchiveError(a_);
  archive_write_free(a_);
  a_ = nullptr;
  if (!err && !zeroTimes_.empty()) err = ClearEntryTimes(fd_, zeroTimes_);
  if (!err && ::fsync(fd_) != 0) err = ErrnoError("fsync", errno);
  if (::close(fd_) != 0 && !err) err = ErrnoError("close", errno);
  fd_ = -1;
  return err;
}

// ---- Reader ----

base::Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path, bool zip) {
  std::unique_ptr<Reader> r(new Reader());
  r->a_ = archive_read_new();
  if (zip) {
    archive_read_support_format_zip_seekable(r->a_);
  } else {
    archive_read_support_filter_gzip(r->a_);
    archive_read_support_format_tar(r->a_);
  }
  if (archive_read_open_filename(r->a_, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(r->a_, ErrorKind::Invalid));
  }
  // The format is recognised with the first header: a damaged archive fails
  // on opening, not half-way through a caller's loop.
  auto first = r->Next();
  if (!first) return std::unexpected(first.error());
  r->pending_ = std::move(*first);
  // Next has just set this flag; resetting it makes the caller's first Next return the stored
  // entry. The handle has not moved on, so that entry's data is still unread.
  r->started_ = false;
  return r;
}

base::Result<std::unique_ptr<Reader>> Reader::OpenZip(const std::string& path) { return Open(path, true); }
base::Result<std::unique_ptr<Reader>> Reader::OpenTarGz(const std::string& path) { return Open(path, false); }

Reader::~Reader() {
  if (a_) archive_read_free(a_);
}

base::Result<std::optional<Entry>> Reader::Next() {
  if (!started_ && pending_) {
    started_ = true;
    return std::optional<Entry>(std::move(pending_));
  }
  started_ = true;
  pending_.reset();
  struct archive_entry* e = nullptr;
  int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  // A warning on a header still yields an entry, whereas Read treats one as an error.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(ArchiveError(a_, ErrorKind::Invalid));
  Entry out;
  const char* name = archive_entry_pathname(e);
  out.name = name ? name : "";
  out.type = TypeOf(e);
  // An entry that records no size reports 0, so 0 does not prove that it is empty.
  out.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  out.mode = static_cast<int>(archive_entry_perm(e));
  out.mtime = archive_entry_mtime_is_set(e) ? archive_entry_mtime(e) : 0;
  if (const char* l = archive_entry_hardlink(e)) out.link = l;
  else if (const char* s = archive_entry_symlink(e)) out.link = s;
  return std::optional<Entry>(std::move(out));
}

base::Result<std::size_t> Reader::Read(char* buf, std::size_t n) {
  la_ssize_t r = archive_read_data(a_, buf, n);
  // A warning here is a wrong CRC or size: the data cannot be trusted.
  if (r < 0) return std::unexpected(ArchiveError(a_, ErrorKind::Invalid));
  return static_cast<std::size_t>(r);
}

base::Error Reader::CopyTo(int fd) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    auto n = Read(buf.get(), kChunk);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = WriteAll(fd, buf.get(), *n)) return err;
  }
}

base::Result<std::string> Reader::ReadAll(std::size_t maxBytes) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past the limit. With maxBytes 100000, a second
    // full piece of 65536 would make 131072 and is refused; exactly maxBytes passes.
    if (out.size() + *n > maxBytes) return std::unexpected(Error(ErrorKind::Invalid, "entry too large"));
    out.append(buf, *n);
  }
}

}  // namespace platform::archive
