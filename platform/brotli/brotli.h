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

// Decodes one stream. Fails on corrupt input, on input that ends before the
// stream is finished, and when the output would exceed maxOutput ("brotli:
// output too large"). Bytes after a finished stream are ignored.
std::expected<std::string, std::string> Decompress(std::string_view data, std::size_t maxOutput = kDefaultMaxOutput);

}  // namespace platform::brotli
