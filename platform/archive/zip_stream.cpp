/*
 * Writes a ZIP archive front to back, never returning to bytes already sent. StartEntry writes an
 * entry's local header and queues its record in entries_; file data then runs through Write,
 * Deflate, Put and Flush to the sink, and EndFile puts the checksum and sizes into both the stream
 * and the queued record. Close turns entries_ into the central directory. Failures that leave the
 * output broken are kept in failed_, which stops further output.
 */
#include "platform/archive/zip_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

namespace platform::archive {
namespace {

// In a 32-bit or 16-bit ZIP field, all ones means the real value is in a ZIP64 record, so these
// values themselves already need one.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
// Deflate can grow incompressible data a little; an entry that may come
// near the 32-bit limit is written in ZIP64 form from the start.
constexpr uint64_t kZip64Margin = 64ull << 20;

// ZIP numbers are little-endian: 0x04034b50 goes out as 50 4b 03 04, which begins with "PK".
void Le16(std::string& o, uint16_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>(v >> 8));
}
void Le32(std::string& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Le64(std::string& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool NeedsUTF8Flag(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Local time in DOS fields, the year held to 1980..2107.
void DosTime(int64_t unix, uint16_t* time, uint16_t* date) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) {
    *time = 0;
    *date = (1 << 5) | 1;
    return;
  }
  int year = tm.tm_year + 1900;
  // Months and days count from 1, so the earliest date is (1 << 5) | 1, 1 January 1980, and not
  // zero.
  if (year < 1980) {
    *time = 0;
    *date = (1 << 5) | 1;
    return;
  }
  if (year > 2107) {
    *time = (23 << 11) | (59 << 5) | 29;
    *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    return;
  }
  *time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The extended-timestamp field (modification time only), the same in the
// local and the central header.
void AppendTimeExtra(std::string& extra, bool hasTime, uint32_t unixTime) {
  if (!hasTime) return;
  Le16(extra, 0x5455);
  // Five bytes follow: the flags byte, where 1 means only the modification time is present, and
  // four bytes of time.
  Le16(extra, 5);
  extra.push_back(1);
  Le32(extra, unixTime);
}

uint32_t UnixTime32(int64_t t) {
  if (t < 0) return 0;
  if (t > int64_t(kMax32)) return kMax32;
  return static_cast<uint32_t>(t);
}

}  // namespace

// The deflate state, reused from one file entry to the next, with the current entry's checksum and
// byte counts. ready is set once deflateInit2 has succeeded, so the destructor frees only what was
// set up.
struct ZipStream::Z {
  z_stream s{};
  bool ready = false;
  uint32_t crc = 0;
  uint64_t in = 0, out = 0;
  ~Z() {
    if (ready) deflateEnd(&s);
  }
};

// A size of 0 is replaced because Put would find no room in the buffer and loop forever.
ZipStream::ZipStream(Sink sink, std::size_t bufferSize)
    : sink_(std::move(sink)), bufferSize_(bufferSize == 0 ? 4096 : bufferSize), z_(std::make_unique<Z>()) {
  buf_.reserve(bufferSize_);
}

// Defined here, where Z is complete. It does not call Close, so an archive dropped early has no
// central directory.
ZipStream::~ZipStream() = default;

base::Error ZipStream::Flush() {
  if (failed_) return failed_;
  if (buf_.empty()) return {};
  if (!sink_(buf_)) {
    failed_ = base::Error("zip: the archive could not be sent");
    return failed_;
  }
  // Counted only after the sink has accepted the bytes; as the buffer empties by the same amount,
  // BytesWritten does not change across a flush.
  offset_ += buf_.size();
  buf_.clear();
  return {};
}

// Leaves buf_ shorter than bufferSize_ on success, so the next call has room. With a 4096-byte
// buffer holding 4000, 200 more bytes fill it with 96, flush it and leave 104.
base::Error ZipStream::Put(std::string_view bytes) {
  if (failed_) return failed_;
  while (!bytes.empty()) {
    std::size_t room = bufferSize_ - buf_.size();
    std::size_t n = std::min(room, bytes.size());
    buf_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buf_.size() >= bufferSize_) {
      if (auto err = Flush()) return err;
    }
  }
  return {};
}

base::Error ZipStream::StartEntry(Central c) {
  if (closed_) return base::Error("zip: archive closed");
  // The previous entry must end before the offset is taken, or its last data and descriptor would
  // be counted in the wrong place.
  if (open_) {
    if (auto err = EndFile()) return err;
  }
  // Checked before anything of this entry is written, so a refused name does not spoil the
  // archive.
  if (c.name.size() > kMax16) return base::Error::Invalid("zip: name too long");
  c.offset = BytesWritten();
  std::string h;
  Le32(h, 0x04034b50);
  Le16(h, c.zip64 ? 45 : 20);
  uint16_t flags = c.folder ? 0 : kFlagDescriptor;
  if (NeedsUTF8Flag(c.name)) flags |= kFlagUTF8;
  Le16(h, flags);
  Le16(h, c.folder ? 0 : 8);
  Le16(h, c.dosTime);
  Le16(h, c.dosDate);
  Le32(h, 0);  // crc and sizes: in the data descriptor (or none for a folder)
  Le32(h, c.zip64 ? kMax32 : 0);
  Le32(h, c.zip64 ? kMax32 : 0);
  std::string extra;
  // The 64-bit sizes are still unknown and stay zero, but the field must be here: it tells readers
  // that the descriptor's sizes take eight bytes each.
  if (c.zip64) {
    Le16(extra, 0x0001);
    Le16(extra, 16);
    Le64(extra, 0);
    Le64(extra, 0);
  }
  AppendTimeExtra(extra, c.hasTime, c.unixTime);
  Le16(h, static_cast<uint16_t>(c.name.size()));
  Le16(h, static_cast<uint16_t>(extra.size()));
  h += c.name;
  h += extra;
  if (auto err = Put(h)) return err;
  // Queued only once its header is out; Write and EndFile rely on entries_.back() being the open
  // entry.
  entries_.push_back(std::move(c));
  return {};
}

base::Error ZipStream::AddFolder(std::string_view name, std::optional<int64_t> mtime) {
  Central c;
  c.name = std::string(name);
  c.folder = true;
  if (mtime) {
    c.hasTime = true;
    DosTime(*mtime, &c.dosTime, &c.dosDate);
    c.unixTime = UnixTime32(*mtime);
  }
  return StartEntry(std::move(c));
}

base::Error ZipStream::BeginFile(std::string_view name, std::optional<int64_t> mtime, uint64_t expectedSize) {
  Central c;
  c.name = std::string(name);
  // The form cannot change once the header is sent. The threshold is 4294967295 - 67108864 =
  // 4227858431 bytes.
  c.zip64 = expectedSize >= kMax32 - kZip64Margin;
  if (mtime) {
    c.hasTime = true;
    DosTime(*mtime, &c.dosTime, &c.dosDate);
    c.unixTime = UnixTime32(*mtime);
  }
  if (auto err = StartEntry(std::move(c))) return err;
  Z& z = *z_;
  // Negative window bits give raw deflate without zlib's own header and checksum, as ZIP expects.
  // A reset keeps the memory and settings of the first entry.
  int rc = z.ready ? deflateReset(&z.s) : deflateInit2(&z.s, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    // The local header is already out and cannot be taken back, so this failure is final.
    failed_ = base::Error::Internal("zip: deflate could not start");
    return failed_;
  }
  z.ready = true;
  z.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  z.in = z.out = 0;
  open_ = true;
  return {};
}

// Data must fit zlib's 32-bit count; Write passes at most 2^30 bytes at a time. Without finish,
// zlib may hold back output until later calls.
base::Error ZipStream::Deflate(std::string_view data, bool finish) {
  Z& z = *z_;
  unsigned char out[16384];
  z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.s.avail_in = static_cast<uInt>(data.size());
  while (true) {
    z.s.next_out = out;
    z.s.avail_out = sizeof out;
    int rc = deflate(&z.s, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is not a failure here: it only means no progress was possible, as when the
    // previous turn exactly filled out.
    if (rc == Z_STREAM_ERROR) {
      failed_ = base::Error::Internal("zip: deflate failed");
      return failed_;
    }
    std::size_t n = sizeof out - z.s.avail_out;
    z.out += n;
    if (n > 0) {
      if (auto err = Put(std::string_view(reinterpret_cast<char*>(out), n))) return err;
    }
    // Spare output room shows that zlib has nothing more to hand over for now; a full buffer may
    // hide more. When finishing, only Z_STREAM_END will do.
    if (finish ? rc == Z_STREAM_END : (z.s.avail_in == 0 && z.s.avail_out != 0)) break;
  }
  return {};
}

base::Error ZipStream::Write(std::string_view data) {
  if (failed_) return failed_;
  if (!open_) return base::Error("zip: no file entry is open");
  Z& z = *z_;
  while (!data.empty()) {
    // zlib counts in 32 bits.
    std::string_view part = data.substr(0, 1u << 30);
    data.remove_prefix(part.size());
    z.crc = static_cast<uint32_t>(crc32(z.crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
    z.in += part.size();
    // Without the ZIP64 form the descriptor has only four bytes for each size.
    if (!entries_.back().zip64 && z.in > kMax32) {
      failed_ = base::Error("zip: entry larger than announced");
      return failed_;
    }
    if (auto err = Deflate(part, false)) return err;
  }
  return {};
}

// The descriptor stays open for the caller. A read error is returned without being kept in
// failed_, and the entry remains open.
base::Error ZipStream::WriteFrom(int fd) {
  std::string block(256 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(std::string("zip: reading the file: ") + std::strerror(errno));
    if (n == 0) return {};
    if (auto err = Write(std::string_view(block.data(), static_cast<std::size_t>(n)))) return err;
  }
}

base::Error ZipStream::EndFile() {
  // Doing nothing when no file is open lets callers end an entry themselves or leave it to
  // StartEntry and Close.
  if (!open_) return {};
  open_ = false;
  if (auto err = Deflate({}, true)) return err;
  Z& z = *z_;
  Central& c = entries_.back();
  // Write has already checked the input size; the compressed size is final only now, after the
  // last output.
  if (!c.zip64 && z.out > kMax32) {
    failed_ = base::Error("zip: entry larger than announced");
    return failed_;
  }
  c.crc = z.crc;
  c.compressed = z.out;
  c.uncompressed = z.in;
  std::string d;
  Le32(d, 0x08074b50);
  Le32(d, c.crc);
  // The width must match the local header's form: 24 bytes in all with ZIP64, 16 without.
  if (c.zip64) {
    Le64(d, c.compressed);
    Le64(d, c.uncompressed);
  } else {
    Le32(d, static_cast<uint32_t>(c.compressed));
    Le32(d, static_cast<uint32_t>(c.uncompressed));
  }
  return Put(d);
}

base::Error ZipStream::Close() {
  // A second call writes nothing and repeats the stored result.
  if (closed_) return failed_;
  if (open_) {
    if (auto err = EndFile()) return err;
  }
  closed_ = true;
  if (failed_) return failed_;
  const uint64_t cdStart = BytesWritten();
  for (const Central& c : entries_) {
    std::string extra64;
    // ZIP64 entries keep both sizes in 64 bits even when they turn out small, while the offset
    // moves only when it needs to.
    const bool bigU = c.uncompressed >= kMax32 || c.zip64;
    const bool bigC = c.compressed >= kMax32 || c.zip64;
    const bool bigO = c.offset >= kMax32;
    // Readers expect this order and only the values whose 32-bit field is all ones. A small entry
    // 5 GiB into the archive thus has just the offset, 8 bytes.
    if (bigU) Le64(extra64, c.uncompressed);
    if (bigC) Le64(extra64, c.compressed);
    if (bigO) Le64(extra64, c.offset);
    const bool z64 = !extra64.empty();
    std::string h;
    Le32(h, 0x02014b50);
    Le16(h, (3 << 8) | (z64 ? 45 : 20));  // made on Unix
    Le16(h, z64 ? 45 : 20);
    uint16_t flags = c.folder ? 0 : kFlagDescriptor;
    if (NeedsUTF8Flag(c.name)) flags |= kFlagUTF8;
    Le16(h, flags);
    Le16(h, c.folder ? 0 : 8);
    Le16(h, c.dosTime);
    Le16(h, c.dosDate);
    Le32(h, c.crc);
    Le32(h, bigC ? kMax32 : static_cast<uint32_t>(c.compressed));
    Le32(h, bigU ? kMax32 : static_cast<uint32_t>(c.uncompressed));
    std::string extra;
    if (z64) {
      Le16(extra, 0x0001);
      Le16(extra, static_cast<uint16_t>(extra64.size()));
      extra += extra64;
    }
    AppendTimeExtra(extra, c.hasTime, c.unixTime);
    Le16(h, static_cast<uint16_t>(c.name.size()));
    Le16(h, static_cast<uint16_t>(extra.size()));
    Le16(h, 0);  // comment
    Le16(h, 0);  // disk
    Le16(h, 0);  // internal attributes
    // The high half is the Unix mode, a 0755 directory or a 0644 regular file; 0x10 is the DOS
    // directory bit.
    Le32(h, c.folder ? ((040755u << 16) | 0x10) : (0100644u << 16));
    Le32(h, bigO ? kMax32 : static_cast<uint32_t>(c.offset));
    h += c.name;
    h += extra;
    if (auto err = Put(h)) return err;
  }
  const uint64_t cdEnd = BytesWritten();
  const uint64_t cdSize = cdEnd - cdStart;
  const uint64_t count = entries_.size();
  std::string e;
  // 65534 entries still fit the plain end record; 65535 is the marker value and needs ZIP64.
  if (count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32) {
    Le32(e, 0x06064b50);
    // The record's length after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    Le64(e, 44);
    Le16(e, (3 << 8) | 45);
    Le16(e, 45);
    Le32(e, 0);
    Le32(e, 0);
    Le64(e, count);
    Le64(e, count);
    Le64(e, cdSize);
    Le64(e, cdStart);
    // The locator lets readers find the ZIP64 end record, which starts at cdEnd, right behind the
    // directory.
    Le32(e, 0x07064b50);
    Le32(e, 0);
    Le64(e, cdEnd);
    Le32(e, 1);
  }
  // The plain end record comes last in either case, since readers search for it from the end of
  // the archive.
  Le32(e, 0x06054b50);
  Le16(e, 0);
  Le16(e, 0);
  Le16(e, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Le16(e, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Le32(e, cdSize >= kMax32 ? kMax32 : static_cast<uint32_t>(cdSize));
  Le32(e, cdStart >= kMax32 ? kMax32 : static_cast<uint32_t>(cdStart));
  Le16(e, 0);
  if (auto err = Put(e)) return err;
  // Sends the tail that did not fill a whole buffer.
  return Flush();
}

}  // namespace platform::archive
