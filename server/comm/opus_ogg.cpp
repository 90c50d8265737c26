/*
 * Rewraps a run of Opus packets, each preceded by a two-byte little-endian length, as a mono Ogg
 * stream. KVOpusToOgg first collects the packets, then writes a head page, a tags page and as many
 * audio pages as needed, numbered in order. Each audio page carries the running sample count at 48
 * kHz, and a page's checksum goes in once its other bytes are complete.
 */
#include "server/comm/opus_ogg.h"

#include <array>
#include <vector>

namespace comm {
namespace {

constexpr uint8_t kFirstPage = 0x02;
constexpr uint8_t kLastPage = 0x04;
constexpr size_t kMaxLacing = 255;

const std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = r & 0x80000000u ? r << 1 ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}();

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// A size that is a multiple of 255 needs a closing 0, hence the + 1: 255 bytes take 255 and 0, 600
// bytes take 255, 255 and 90.
size_t LacingValues(std::string_view packet) { return packet.size() / 255 + 1; }

std::string OpusHead() {
  std::string h = "OpusHead";
  h += '\x01';         // version
  h += '\x01';         // channels
  PutLE(h, 0, 2);      // pre-skip
  PutLE(h, 16000, 4);  // input sample rate
  PutLE(h, 0, 2);      // output gain
  h += '\x00';         // channel mapping family
  return h;
}

std::string OpusTags() {
  std::string t = "OpusTags";
  // Must equal the length of the text appended next.
  PutLE(t, 8, 4);
  t += "Kestrova";
  PutLE(t, 0, 4);  // no user comments
  return t;
}

}  // namespace

uint32_t oggCRC(std::string_view bytes) {
  uint32_t crc = 0;
  for (char c : bytes) crc = crc << 8 ^ kCrcTable[(crc >> 24 ^ static_cast<uint8_t>(c)) & 0xFF];
  return crc;
}

void appendOggPage(std::string& out, std::span<const std::string_view> packets, uint64_t granule, uint32_t sequence,
                   uint8_t headerType) {
  const size_t start = out.size();
  out += "OggS";
  out += '\x00';
  out += static_cast<char>(headerType);
  PutLE(out, granule, 8);
  PutLE(out, kOggSerial, 4);
  PutLE(out, sequence, 4);
  PutLE(out, 0, 4);  // checksum, filled in below
  size_t segments = 0;
  for (std::string_view p : packets) segments += LacingValues(p);
  // The count is a single byte, so the packets of one page may need 255 lacing values at most.
  out += static_cast<char>(segments);
  for (std::string_view p : packets) {
    out.append(p.size() / 255, '\xFF');
    out += static_cast<char>(p.size() % 255);
  }
  for (std::string_view p : packets) out += p;
  uint32_t crc = oggCRC(std::string_view(out).substr(start));
  // The checksum lies 4 + 1 + 1 + 8 + 4 + 4 = 22 bytes into the page, and its field had to be zero
  // while the sum was taken.
  for (int i = 0; i < 4; ++i) out[start + 22 + i] = static_cast<char>(crc >> (8 * i) & 0xFF);
}

int opusPacketSamples48k(std::string_view packet) {
  if (packet.empty()) return 0;
  const uint8_t toc = static_cast<uint8_t>(packet[0]);
  // The first byte holds the configuration in its top five bits and a frame count code in the low
  // two: 0x08 is configuration 1 with one frame, 960 samples or 20 ms.
  const int config = toc >> 3;
  int frame;
  if (config < 12) {
    static constexpr int kSilk[] = {480, 960, 1920, 2880};
    frame = kSilk[config % 4];
  } else if (config < 16) {
    frame = config % 2 == 0 ? 480 : 960;
  } else {
    static constexpr int kCelt[] = {120, 240, 480, 960};
    frame = kCelt[config % 4];
  }
  int frames;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      frames = packet.size() > 1 ? static_cast<uint8_t>(packet[1]) & 0x3F : 1;
      break;
  }
  return frame * frames;
}

Result<std::string> KVOpusToOgg(std::string_view data) {
  std::vector<std::string_view> packets;
  for (size_t at = 0; data.size() - at >= 2;) {
    size_t len = static_cast<uint8_t>(data[at]) | static_cast<size_t>(static_cast<uint8_t>(data[at + 1])) << 8;
    // A zero, oversized or cut-off record ends the reading; the packets before it are kept.
    if (len == 0 || len > kMaxOpusPacket || data.size() - at - 2 < len) break;
    packets.push_back(data.substr(at + 2, len));
    at += 2 + len;
  }
  if (packets.empty()) return Fail(ErrorKind::Invalid, std::string(kErrInvalidVoice));

  std::string out;
  const std::string head = OpusHead(), tags = OpusTags();
  appendOggPage(out, std::array{std::string_view(head)}, 0, 0, kFirstPage);
  appendOggPage(out, std::array{std::string_view(tags)}, 0, 1, 0);

  uint32_t sequence = 2;
  uint64_t granule = 0;
  size_t first = 0, lacing = 0;  // the current page: packets[first, i)
  for (size_t i = 0; i < packets.size(); ++i) {
    const size_t need = LacingValues(packets[i]);
    // Flushes before packet i is counted, so granule is the end of the last packet in the page.
    // The test i > first prevents a page without packets.
    if (lacing + need > kMaxLacing && i > first) {
      appendOggPage(out, std::span(packets).subspan(first, i - first), granule, sequence++, 0);
      first = i, lacing = 0;
    }
    lacing += need;
    granule += static_cast<uint64_t>(opusPacketSamples48k(packets[i]));
  }
  appendOggPage(out, std::span(packets).subspan(first), granule, sequence, kLastPage);
  return out;
}

}  // namespace comm
