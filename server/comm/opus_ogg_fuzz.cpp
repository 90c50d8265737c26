// Any input either is refused or becomes pages that each start with "OggS",
// carry their sequence number and a checksum that verifies, and hold exactly
// the bytes their lacing values announce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/comm/opus_ogg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ogg = comm::KVOpusToOgg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ogg) return 0;
  std::string_view out = *ogg;
  uint32_t sequence = 0;
  uint64_t lastGranule = 0;
  while (!out.empty()) {
    if (out.size() < 27 || !out.starts_with("OggS")) std::abort();
    const size_t segments = static_cast<uint8_t>(out[26]);
    if (out.size() < 27 + segments) std::abort();
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += static_cast<uint8_t>(out[27 + i]);
    const size_t pageSize = 27 + segments + body;
    if (out.size() < pageSize) std::abort();
    std::string page(out.substr(0, pageSize));
    uint32_t stored = 0, seq = 0;
    uint64_t granule = 0;
    for (int i = 0; i < 4; ++i) stored |= uint32_t{static_cast<uint8_t>(page[22 + i])} << (8 * i);
    for (int i = 0; i < 4; ++i) seq |= uint32_t{static_cast<uint8_t>(page[18 + i])} << (8 * i);
    for (int i = 0; i < 8; ++i) granule |= uint64_t{static_cast<uint8_t>(page[6 + i])} << (8 * i);
    page.replace(22, 4, 4, '\0');
    if (comm::oggCRC(page) != stored || seq != sequence++ || granule < lastGranule) std::abort();
    lastGranule = granule;
    out.remove_prefix(pageSize);
  }
  if (sequence < 3) std::abort();
  return 0;
}
