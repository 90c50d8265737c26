/*
 * Feeds hand-built and encoder-made packets through KVOpusToOgg and judges the result with
 * independent readers. Records and Packet make the stored form, and ReadPages takes the output
 * apart again with libogg, so page headers, lacing and payload can be compared with tables. The
 * last two tests write files into a scratch directory and run opusinfo, opusenc and opusdec
 * through the shell, so those tools must be on the path.
 */
#include "server/comm/opus_ogg.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "server/comm/comm_test_util.h"

namespace comm {
namespace {

// The stored form: each packet after its 16-bit little-endian length.
std::string Records(const std::vector<std::string>& packets) {
  // The length is written low byte first: 300 is 0x012C and becomes 2C 01. Only 16 bits are kept,
  // so a packet must stay below 65536 bytes.
  std::string s;
  for (const auto& p : packets) {
    s += static_cast<char>(p.size() & 0xFF);
    s += static_cast<char>(p.size() >> 8);
    s += p;
  }
  return s;
}

// The default TOC 0xFC means configuration 31 with one frame, 960 samples. The filler repeats only
// every 256 bytes, so payload shifted by one 255-byte lacing segment no longer compares equal.
std::string Packet(size_t size, uint8_t toc = 0xFC) {
  std::string p(size, '\0');
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>(i * 7 + 3);
  if (size > 0) p[0] = static_cast<char>(toc);
  return p;
}

// One page as libogg sees it: `lacing` is the raw segment table, while `packets` holds the packets
// that end on this page.
struct Page {
  uint8_t type = 0;
  int64_t granule = 0;
  uint32_t sequence = 0;
  uint32_t serial = 0;
  std::vector<uint8_t> lacing;
  std::vector<std::string> packets;
};

// Reads a whole Ogg file with libogg, which drops any page whose checksum is
// wrong; every byte must belong to a page that verifies.
std::vector<Page> ReadPages(const std::string& ogg) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(ogg.size()));
  std::memcpy(buf, ogg.data(), ogg.size());
  ogg_sync_wrote(&sync, static_cast<long>(ogg.size()));
  ogg_stream_state stream;
  bool streamOpen = false;
  std::vector<Page> pages;
  size_t consumed = 0;
  ogg_page og;
  // ogg_sync_pageout returns 1 for a verified page, 0 when no further complete page is buffered,
  // and -1 when it had to skip bytes. The last case fails the test and stops the loop.
  for (int r; (r = ogg_sync_pageout(&sync, &og)) != 0;) {
    EXPECT_EQ(r, 1) << "lost sync after page " << pages.size();
    if (r != 1) break;
    consumed += static_cast<size_t>(og.header_len + og.body_len);
    Page p;
    p.type = og.header[5];
    p.granule = ogg_page_granulepos(&og);
    p.sequence = static_cast<uint32_t>(ogg_page_pageno(&og));
    p.serial = static_cast<uint32_t>(ogg_page_serialno(&og));
    p.lacing.assign(og.header + 27, og.header + 27 + og.header[26]);
    // Copied first because ogg_page_checksum_set overwrites these four header bytes in place.
    std::string stored(reinterpret_cast<char*>(og.header) + 22, 4);
    ogg_page_checksum_set(&og);
    EXPECT_EQ(stored, std::string(reinterpret_cast<char*>(og.header) + 22, 4)) << "checksum of page " << pages.size();
    // The first page's serial number fixes the stream; ogg_stream_pagein then refuses a page that
    // carries another one.
    if (!streamOpen) ogg_stream_init(&stream, ogg_page_serialno(&og)), streamOpen = true;
    EXPECT_EQ(ogg_stream_pagein(&stream, &og), 0);
    ogg_packet op;
    // Draining after each page credits packets to the page they end on, and copies them before the
    // next page can reuse the stream's buffer.
    while (ogg_stream_packetout(&stream, &op) == 1)
      p.packets.emplace_back(reinterpret_cast<char*>(op.packet), op.bytes);
    pages.push_back(std::move(p));
  }
  // A truncated last page also makes ogg_sync_pageout return 0, so only this byte count reveals
  // leftover data.
  EXPECT_EQ(consumed, ogg.size());
  if (streamOpen) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return pages;
}

// The explicit length keeps the embedded zero bytes. Fields are little-endian: version 1, one
// channel, pre-skip 0, input rate 0x3E80 = 16000, gain 0, mapping family 0.
const std::string kOpusHead("OpusHead\x01\x01\x00\x00\x80\x3E\x00\x00\x00\x00\x00", 19);
// A vendor string of 8 bytes after its 32-bit length, then a comment count of 0: 8 + 4 + 8 + 4 =
// 24 bytes.
const std::string kOpusTags("OpusTags\x08\x00\x00\x00Kestrova\x00\x00\x00\x00", 24);

// Header type 0x02 marks the first page, 0x04 the last and 0x00 those between. A granule is the
// running total at the page's end, so 300 packets of 960 samples give 244800 after 255 packets and
// 288000 after all.
TEST(OpusOgg, PagesOfTheStream) {
  struct Expect {
    uint8_t type;
    uint32_t sequence;
    int64_t granule;
    size_t packets;
  };
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::vector<Expect> audio;  // the pages after OpusHead and OpusTags
  } cases[] = {
      {"one packet of 3 bytes", {Packet(3)}, {{0x04, 2, 960, 1}}},
      {"300 packets of 100 bytes",
       std::vector<std::string>(300, Packet(100)),
       {{0x00, 2, 255 * 960, 255}, {0x04, 3, 300 * 960, 45}}},
      // 16 lacing values each: 15 fill 240, the 16th would pass 255.
      {"17 packets of the largest size",
       std::vector<std::string>(17, Packet(3828, 0x78)),
       {{0x00, 2, 15 * 960, 15}, {0x04, 3, 17 * 960, 2}}},
      {"durations add up per page",
       {Packet(10, 0xFB), Packet(10, 0x00), Packet(1, 0x03)},
       {{0x04, 2, 2880 + 480 + 480, 3}}},
  };
  // Packet fills byte 1 with 1 * 7 + 3 = 10, which would announce ten frames. The index depends on
  // the order of the table above.
  cases[3].packets[0][1] = 0x03;  // code 3 with three frames
  for (const auto& c : cases) {
    auto ogg = KVOpusToOgg(Records(c.packets));
    ASSERT_TRUE(ogg) << c.name;
    EXPECT_EQ(ogg->substr(14, 4), "\x50\x4F\x56\x4B") << c.name;
    std::vector<Page> pages = ReadPages(*ogg);
    // Must stop the test on a mismatch, since the loop below indexes c.audio by page number.
    ASSERT_EQ(pages.size(), 2 + c.audio.size()) << c.name;
    EXPECT_EQ(pages[0].type, 0x02);
    EXPECT_EQ(pages[0].granule, 0);
    EXPECT_EQ(pages[0].packets, std::vector<std::string>{kOpusHead});
    EXPECT_EQ(pages[1].type, 0x00);
    EXPECT_EQ(pages[1].granule, 0);
    EXPECT_EQ(pages[1].packets, std::vector<std::string>{kOpusTags});
    std::vector<std::string> audio;
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].sequence, i) << c.name;
      EXPECT_EQ(pages[i].serial, kOggSerial) << c.name;
      if (i >= 2) {
        const Expect& e = c.audio[i - 2];
        EXPECT_EQ(pages[i].type, e.type) << c.name << " page " << i;
        EXPECT_EQ(pages[i].sequence, e.sequence) << c.name << " page " << i;
        EXPECT_EQ(pages[i].granule, e.granule) << c.name << " page " << i;
        EXPECT_EQ(pages[i].packets.size(), e.packets) << c.name << " page " << i;
        EXPECT_GE(pages[i].granule, pages[i - 1].granule);
        audio.insert(audio.end(), pages[i].packets.begin(), pages[i].packets.end());
      }
    }
    // Joined across pages, the packets must equal the input in order, with none lost, repeated or
    // altered.
    EXPECT_EQ(audio, c.packets) << c.name;
  }
}

// A lacing value below 255 ends a packet, so a length that is a multiple of 255 needs a closing 0:
// 510 becomes 255, 255, 0.
TEST(OpusOgg, LacingOfPacketLengths) {
  struct Case {
    size_t size;
    std::vector<uint8_t> lacing;
  } cases[] = {{1, {1}}, {254, {254}}, {255, {255, 0}}, {256, {255, 1}}, {510, {255, 255, 0}}, {3828, {}}};
  // 3828 = 15 * 255 + 3, hence sixteen values, the last of them 3.
  cases[5].lacing.assign(15, 255);
  cases[5].lacing.push_back(3828 - 15 * 255);
  for (const auto& c : cases) {
    auto ogg = KVOpusToOgg(Records({Packet(c.size)}));
    ASSERT_TRUE(ogg) << c.size;
    std::vector<Page> pages = ReadPages(*ogg);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].lacing, c.lacing) << c.size;
  }
}

// The TOC's top five bits are the configuration and its low two bits the frame code: 0xFB is 11111
// 0 11, so 31 and code 3. The 63-frame case expects the plain product, 120960, with no cap on the
// duration.
TEST(OpusOgg, PacketDurations) {
  struct Case {
    std::string packet;
    int samples;
  } cases[] = {
      {"", 0},
      {"\x78", 960},                  // configuration 15, one frame
      {"\xFC", 960},                  // configuration 31, one frame
      {"\xFB\x03", 2880},             // configuration 31, code 3, three frames
      {"\xFB", 960},                  // code 3 without its count byte: one frame
      {std::string("\x00", 1), 480},  // configuration 0
      {"\x18", 2880},                 // configuration 3
      {"\x19", 5760},                 // configuration 3, two frames
      {std::string("\x60", 1), 480},  // configuration 12
      {"\x80", 120},                  // configuration 16
      {"\x13\xFF", 1920 * 63},        // configuration 2, code 3, 63 frames (count in six bits)
  };
  for (const auto& c : cases)
    EXPECT_EQ(opusPacketSamples48k(c.packet), c.samples) << int(c.packet.empty() ? -1 : uint8_t(c.packet[0]));
}

// 3829 is 0x0EF5, stored as F5 0E, and 3828 is stored as F4 0E, so the two sides of the limit are
// both covered. The valid record after the zero length must not be picked up.
TEST(OpusOgg, RecordsEndAtTheFirstBadOne) {
  const std::string good = Records({Packet(3)});
  struct Case {
    const char* name;
    std::string data;
    size_t packets;  // 0: "invalid voice stream"
  } cases[] = {
      {"empty", "", 0},
      {"one byte", "\x03", 0},
      {"first length 0", std::string("\x00\x00\xFC\xFC", 4), 0},
      {"first length 3829", "\xF5\x0E" + Packet(3829), 0},
      {"first packet runs past the end", std::string("\x05\x00\xFC\xFC", 4), 0},
      {"then a length of 0", good + std::string("\x00\x00", 2) + good, 1},
      {"then a length above 3828", good + "\xF5\x0E" + Packet(3829), 1},
      {"then a short packet", good + std::string("\x09\x00\xFC", 3), 1},
      {"then one byte", good + "\x01", 1},
      {"largest packet", "\xF4\x0E" + Packet(3828), 1},
  };
  for (const auto& c : cases) {
    auto ogg = KVOpusToOgg(c.data);
    if (c.packets == 0) {
      ASSERT_FALSE(ogg) << c.name;
      EXPECT_EQ(ogg.error().Text(), "invalid voice stream") << c.name;
      continue;
    }
    ASSERT_TRUE(ogg) << c.name;
    std::vector<Page> pages = ReadPages(*ogg);
    ASSERT_EQ(pages.size(), 3u) << c.name;
    EXPECT_EQ(pages[2].packets.size(), c.packets) << c.name;
  }
}

// Runs a command line (fixed words and our own temporary paths) and returns
// its exit status with everything it printed.
std::pair<int, std::string> RunTool(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, ""};
  char buf[4096];
  // Reads to end of file before pclose, so a tool with much output never stalls on a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int status = ::pclose(f);
  // -1 stands for a tool that did not exit normally; a command the shell cannot find yields 127.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The temporary stream closes at the end of the statement, so the bytes are on file before a tool
// opens it.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// opusinfo's complaints other than the two warnings the fixed format brings
// (a pre-skip of 0, and pages longer than a second of audio: "high muxing
// delay"). It exits with 1 after any warning.
std::string UnexpectedWarnings(const std::string& report) {
  std::string out;
  size_t at = 0;
  while ((at = report.find("WARNING", at)) != std::string::npos) {
    // Without a final newline `end` is npos: substr then takes the rest of the text and the next
    // find ends the loop.
    size_t end = report.find('\n', at);
    std::string line = report.substr(at, end - at);
    bool allowed = line.find("Implausibly low preskip") != std::string::npos ||
                   line.find("high muxing delay") != std::string::npos;
    if (!allowed) out += line + "\n";
    at = end;
  }
  if (report.find("ERROR") != std::string::npos) out += "an error\n";
  return out;
}

TEST(OpusOgg, OpusinfoAcceptsTheStream) {
  kvtest::ScratchDir tmp;
  auto ogg = KVOpusToOgg(Records(std::vector<std::string>(300, Packet(100))));
  ASSERT_TRUE(ogg);
  Write(tmp / "voice.ogg", *ogg);
  auto [rc, report] = RunTool("opusinfo '" + tmp / "voice.ogg" + "'");
  EXPECT_LE(rc, 1) << report;
  // 300 packets * 960 samples / 48000 Hz = 6 seconds.
  EXPECT_NE(report.find("Playback length: 0m:06.000s"), std::string::npos) << report;
  EXPECT_NE(report.find("Original sample rate: 16000 Hz"), std::string::npos) << report;
  EXPECT_EQ(UnexpectedWarnings(report), "") << report;
}

// A 16 kHz mono tone as a WAV file.
std::string ToneWav(int seconds100) {
  // The length is in hundredths of a second: 150 gives 24000 samples. Beyond about 76 seconds, i *
  // 440 * 4 would overflow int.
  const int rate = 16000, n = rate * seconds100 / 100;
  std::string pcm;
  for (int i = 0; i < n; ++i) {
    // A triangle wave near 440 Hz, in integers so the file is the same everywhere.
    int phase = (i * 440 * 4 / rate) % 4, frac = (i * 440 * 4) % rate;
    // Each phase is a quarter of the wave, peaking at 8000. At i = 10 the product is 17600, so
    // phase 1 and frac 1600, and v = 14400 * 8000 / 16000 = 7200.
    int v = (phase == 0 ? frac : phase == 1 ? rate - frac : phase == 2 ? -frac : frac - rate) * 8000 / rate;
    pcm += static_cast<char>(v & 0xFF), pcm += static_cast<char>(v >> 8 & 0xFF);
  }
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
  };
  // 36 counts the header bytes after the RIFF size field: "WAVE" 4, the format chunk 24 and the
  // data chunk's header 8.
  return "RIFF" + le(36 + pcm.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
         le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(pcm.size(), 4) + pcm;
}

// The audio packets of an Ogg Opus file (its two header packets left out).
std::vector<std::string> AudioPackets(const std::string& ogg) {
  std::vector<std::string> all;
  for (Page& p : ReadPages(ogg)) all.insert(all.end(), p.packets.begin(), p.packets.end());
  // Guards begin() + 2 below, which would pass the end of a shorter vector.
  if (all.size() < 2) return {};
  return std::vector<std::string>(all.begin() + 2, all.end());
}

TEST(OpusOgg, RealPacketsPlayForTheirLength) {
  kvtest::ScratchDir tmp;
  Write(tmp / "tone.wav", ToneWav(150));
  auto [encRc, encOut] = RunTool("opusenc --quiet '" + tmp / "tone.wav" + "' '" + tmp / "tone.opus" + "'");
  ASSERT_EQ(encRc, 0) << encOut;
  std::vector<std::string> packets = AudioPackets(Read(tmp / "tone.opus"));
  // 1.5 seconds in packets of 20 ms makes 75; the encoder may add more to flush its delay.
  ASSERT_GE(packets.size(), 75u);

  auto ogg = KVOpusToOgg(Records(packets));
  ASSERT_TRUE(ogg);
  std::vector<Page> pages = ReadPages(*ogg);
  ASSERT_GE(pages.size(), 3u);
  const int64_t granule = pages.back().granule;
  int64_t sum = 0;
  for (const auto& p : packets) sum += opusPacketSamples48k(p);
  EXPECT_EQ(granule, sum);
  Write(tmp / "voice.ogg", *ogg);

  auto [infoRc, report] = RunTool("opusinfo '" + tmp / "voice.ogg" + "'");
  EXPECT_LE(infoRc, 1) << report;
  // 48 samples make a millisecond, so a granule of 72960 is 1520 ms and prints as "0m:01.520s".
  const int64_t ms = granule / 48;
  const std::string length = fmt::format("Playback length: {}m:{:02}.{:03}s", ms / 60000, ms / 1000 % 60, ms % 1000);
  EXPECT_NE(report.find(length), std::string::npos) << length << "\n" << report;
  EXPECT_EQ(UnexpectedWarnings(report), "") << report;

  auto [decRc, decOut] = RunTool("opusdec --quiet '" + tmp / "voice.ogg" + "' '" + tmp / "voice.wav" + "'");
  ASSERT_EQ(decRc, 0) << decOut;
  std::string wav = Read(tmp / "voice.wav");
  size_t data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(wav.substr(24, 4), std::string("\x80\x3E\x00\x00", 4)) << "decoded at 16 kHz";
  uint32_t bytes = 0;
  // The chunk size follows the four-byte "data" tag; copying it straight into an integer assumes a
  // little-endian host.
  std::memcpy(&bytes, wav.data() + data + 4, 4);
  // Two bytes per mono sample, and 16 kHz has a third of the 48 kHz count: granule 72960 means
  // 24320 samples. This holds because the pre-skip is 0, so the decoder trims nothing from the
  // start.
  EXPECT_EQ(int64_t{bytes} / 2, granule / 3);
}

}  // namespace
}  // namespace comm
