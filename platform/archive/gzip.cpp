#include "platform/archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace platform::archive {
namespace {

// zlib counts in uInt; inputs are fed in pieces no larger than that.
constexpr std::size_t kPiece = UINT_MAX / 2;
// Window of 2^15 bytes; +16 asks for the gzip wrapper.
constexpr int kGzipWindow = 15 + 16;

// Hands zlib the next piece of data once it has taken the last; fed counts
// the bytes handed over so far.
void Feed(z_stream& zs, std::string_view data, std::size_t& fed) {
  if (zs.avail_in != 0 || fed == data.size()) return;
  const std::size_t n = std::min(data.size() - fed, kPiece);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
  zs.avail_in = static_cast<uInt>(n);
  fed += n;
}

}  // namespace

base::Result<std::string> GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, std::clamp(level, 1, 9), Z_DEFLATED, kGzipWindow, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot start the encoder");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  std::size_t fed = 0;
  int rc = Z_OK;
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(std::min(out.size(), kPiece));
  while (rc == Z_OK) {
    Feed(zs, data, fed);
    if (zs.avail_out == 0) {
      const std::size_t used = zs.total_out;
      if (used == out.size()) out.resize(out.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(std::min(out.size() - used, kPiece));
    }
    rc = deflate(&zs, fed == data.size() && zs.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) rc = Z_OK;  // more room is made above
  }
  const std::size_t total = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression failed");
  out.resize(total);
  return out;
}

base::Result<std::string> GzipDecompress(std::string_view data, std::size_t maxOutput) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return base::Fail("gzip: cannot start the decoder");
  std::string out;
  char buf[64 * 1024];
  std::size_t fed = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    Feed(zs, data, fed);
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > maxOutput) {
      inflateEnd(&zs);
      return base::Fail("gzip: output too large");
    }
    out.append(buf, got);
    // No progress with every byte fed: the input ended inside the member.
    if (rc == Z_BUF_ERROR && fed == data.size() && zs.avail_in == 0) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("gzip: corrupt or truncated data");
  return out;
}

}  // namespace platform::archive
