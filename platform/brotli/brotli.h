// Brotli (RFC 7932) over libbrotli.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace platform::brotli {

inline constexpr int kDefaultWindow = 22;
inline constexpr std::size_t kDefaultMaxOutput = std::size_t{64} << 20;

// One complete stream of data at the given quality (0..11) and window (10..24).
std::expected<std::string, std::string> Compress(std::string_view data, int quality, int window = kDefaultWindow);

// One segment of a stream whose input is cut into consecutive segments that
// are compressed apart and joined by plain concatenation: data are the input
// bytes [offset, offset + data.size()) of the whole. The segment at offset 0
// begins the stream; the last one (last) ends it; any other ends on a byte
// boundary, so the next segment's output can follow it. Joined in order,
// with each offset the sum of the sizes before it, the segments decode as
// one stream to the whole input. Every segment of a stream must use the
// same window. Quality 2..11: the two fastest levels ignore the offset. A
// segment depends only on its bytes, its offset and the settings, so a
// segment compressed once may be joined into many streams. An empty segment
// that does not end the stream gives no bytes.
std::expected<std::string, std::string> CompressSegment(std::string_view data, std::size_t offset, bool last,
                                                        int quality, int window = kDefaultWindow);

// One whole stream of head + middle + tail around a middle segment made
// once by CompressSegment at offset head.size() (not the last): head and
// tail are compressed here and the middle's bytes are joined as they are.
// middleSize is the middle's input length; middleAt is where its bytes start
// in the stream.
struct Joined {
  std::string bytes;
  std::size_t middleAt = 0;
};
std::expected<Joined, std::string> CompressAround(std::string_view head, std::string_view middleSegment,
                                                  std::size_t middleSize, std::string_view tail, int quality,
                                                  int window = kDefaultWindow);

// Decodes one stream. Fails on corrupt input, on input that ends before the
// stream is finished, and when the output would exceed maxOutput ("brotli:
// output too large"). Bytes after a finished stream are ignored.
std::expected<std::string, std::string> Decompress(std::string_view data, std::size_t maxOutput = kDefaultMaxOutput);

}  // namespace platform::brotli
