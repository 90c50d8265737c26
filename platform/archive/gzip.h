// gzip streams (RFC 1952) in memory, over zlib: the pre-compressed forms of
// files that are built into the program, and reading them back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::archive {

// One gzip member holding data, at level 1..9 (9: smallest).
base::Result<std::string> GzipCompress(std::string_view data, int level = 9);

// The data of one gzip member. Fails on corrupt input, on input that ends
// before the member does, and when the output would exceed maxOutput.
// Bytes after the member are ignored.
base::Result<std::string> GzipDecompress(std::string_view data, std::size_t maxOutput);

}  // namespace platform::archive
