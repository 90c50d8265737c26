// Voice messages as browsers can play them: the clients' stored form (Opus
// packets, each after its 16-bit little-endian length) re-framed as an Ogg
// Opus file (RFC 7845 in RFC 3533 pages). The audio is never decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace comm {

inline constexpr std::string_view kErrInvalidVoice = "invalid voice stream";
inline constexpr size_t kMaxOpusPacket = 3828;
inline constexpr uint32_t kOggSerial = 0x4B564F50;

// The whole Ogg file; "invalid voice stream" when the data holds no complete
// packet. Records end at the end of the data, at a length of 0 or above 3828,
// or at a packet that runs past the end; what follows is ignored.
Result<std::string> KVOpusToOgg(std::string_view data);

// Duration of one packet in 48 kHz samples, from its TOC byte (RFC 6716 3.1).
int opusPacketSamples48k(std::string_view packet);

// Appends one page holding the given whole packets.
void appendOggPage(std::string& out, std::span<const std::string_view> packets, uint64_t granule, uint32_t sequence,
                   uint8_t headerType);

// The Ogg checksum: CRC-32, polynomial 0x04C11DB7, initial 0, no reflection,
// no final inversion.
uint32_t oggCRC(std::string_view bytes);

}  // namespace comm
