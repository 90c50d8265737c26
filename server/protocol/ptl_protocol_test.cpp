/*
 * Pins the wire bytes of the client protocol and how packets behave at their limits. Hand-built
 * and packed frames go through the header check, the footer check and the typed reads, in the
 * order a receiver applies them. One test sends a frame through a socket pair and compares its
 * payload with what MemWriter makes of the same values. The size test catches log output in a
 * pipe, so the log descriptor is redirected before packing and put back before the pipe is read.
 */
#include "server/protocol/ptl_protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/comm/comm_log.h"

namespace protocol {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// A received frame: header for the given total, then the payload and footer.
std::vector<uint8_t> Frame14Plus(std::vector<uint8_t> payload) {
  // The command bytes 01 02 03 04 read little-endian as 0x04030201. The two leading zeros are
  // overwritten once the size is known.
  std::vector<uint8_t> f = {0, 0, 0x1C, 0x1D, 0x1E, 0x1F, 0x01, 0x02, 0x03, 0x04};
  f.insert(f.end(), payload.begin(), payload.end());
  f.insert(f.end(), {0x1F, 0x1E, 0x1D, 0x1C});
  // Low byte first: a 3-byte payload gives 10 + 3 + 4 = 17, stored as 11 00.
  f[0] = static_cast<uint8_t>(f.size());
  f[1] = static_cast<uint8_t>(f.size() >> 8);
  return f;
}

TEST(Packet, EmptyPacketGolden) {
  Frame f = NewPacket(20230613).PackBytes();
  ASSERT_TRUE(f);
  // The total 14 is 0E 00, and 20230613 is 0x0134B1D5, hence D5 B1 34 01.
  EXPECT_EQ(*f, Bytes({0x0E, 0x00, 0x1C, 0x1D, 0x1E, 0x1F, 0xD5, 0xB1, 0x34, 0x01, 0x1F, 0x1E, 0x1D, 0x1C}));
  auto h = ParsePacketHeader(*f);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->total, 14);
  EXPECT_EQ(h->cmd, 20230613u);
  EXPECT_TRUE(ValidateFooter(*f));

  Packet p = NewPacketFromBytes(std::vector<uint8_t>(*f));
  EXPECT_EQ(p.CmdID, 20230613u);
  EXPECT_EQ(p.ReadUint8(), 0);
  EXPECT_EQ(p.ReadUint64(), 0u);
  EXPECT_FALSE(p.ReadBool());
  EXPECT_EQ(p.ReadString(), "");
  EXPECT_EQ(p.ReadIdx, 10);
}

TEST(Packet, HeaderChecksInOrder) {
  struct Row {
    std::vector<uint8_t> header;
    std::string error;  // "" = accepted
  };
  // Rows with two errors fix the order of the checks: 00 80 is 32768 with a zero marker and
  // reports the size, 0A 00 is 10 with a zero marker and reports "too small". The last row, FF 7F,
  // is 32767, the largest total accepted.
  const Row rows[] = {
      {Bytes({0x0E, 0x00, 0x1C, 0x1D, 0x1E, 0x1F, 0, 0, 0}), "header too short"},
      {Bytes({0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}), "packet too large (>32KB)"},
      {Bytes({0xFF, 0xFF, 0x1C, 0x1D, 0x1E, 0x1F, 0, 0, 0, 0}), "packet too large (>32KB)"},
      {Bytes({0x0D, 0x00, 0x1C, 0x1D, 0x1E, 0x1F, 0, 0, 0, 0}), "packet too small"},
      {Bytes({0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}), "packet too small"},
      {Bytes({0x0E, 0x00, 0x1C, 0x1D, 0x1E, 0x1E, 0, 0, 0, 0}), "invalid header watermark"},
      {Bytes({0xFF, 0x7F, 0x1C, 0x1D, 0x1E, 0x1F, 1, 0, 0, 0}), ""},
  };
  for (const Row& r : rows) {
    auto h = ParsePacketHeader(r.header);
    if (r.error.empty()) {
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->total, 0x7FFF);
      EXPECT_EQ(h->cmd, 1u);
    } else {
      ASSERT_FALSE(h.has_value()) << r.error;
      EXPECT_EQ(h.error().Text(), r.error);
    }
  }
  EXPECT_FALSE(ValidateFooter(Bytes({0x1F, 0x1E, 0x1D})));
  EXPECT_FALSE(ValidateFooter(Bytes({0, 0x1F, 0x1E, 0x1D, 0x1D})));
}

TEST(Packet, ShortPayloadReadsZerosWithoutMoving) {
  Packet p = NewPacketFromBytes(Frame14Plus({0x11, 0x22, 0x33}));
  // Four bytes are wanted and three are left, so nothing is consumed and the smaller reads below
  // still find 11 22 33.
  EXPECT_EQ(p.ReadUint32(), 0u);
  EXPECT_EQ(p.ReadIdx, 10);
  EXPECT_EQ(p.ReadUint16(), 0x2211);
  EXPECT_EQ(p.ReadUint8(), 0x33);
  EXPECT_EQ(p.ReadUint8(), 0);  // the footer is never read
  EXPECT_EQ(p.ReadIdx, 13);

  Packet s = NewPacketFromBytes(Frame14Plus({'a', 'b', 2}));
  EXPECT_EQ(s.ReadString(), "");  // no terminator before the footer
  EXPECT_EQ(s.ReadIdx, 10);
  // The failed text read left the index at 10, so 'a' (0x61) becomes the low byte and 'b' (0x62)
  // the high one.
  EXPECT_EQ(s.ReadUint16(), 0x6261);
  EXPECT_FALSE(s.ReadBool());  // byte 2 is not true

  Packet neg = NewPacketFromBytes(Frame14Plus({1, 2, 3, 4}));
  neg.ReadIdx = -3;  // a corrupted index never reads outside the frame
  EXPECT_EQ(neg.ReadUint32(), 0u);
  EXPECT_EQ(neg.ReadString(), "");
}

TEST(Packet, RoundTripOverSocketAndMemWriterMatches) {
  const std::string chinese = "\xe4\xbd\xa0\xe5\xa5\xbd";  // two CJK characters
  Packet out = NewPacket(20230605);
  MemWriter mw(16);
  out.WriteUint8(0xAB);
  mw.PutUint08(0xAB);
  out.WriteUint16(0xBEEF);
  mw.PutUint16(0xBEEF);
  out.WriteUint32(static_cast<uint32_t>(-2));
  mw.PutUint32(static_cast<uint32_t>(-2));
  out.WriteUint64(0x0102030405060708ULL);
  mw.PutUint64(0x0102030405060708ULL);
  out.WriteBool(true);
  mw.PutBool08(true);
  out.WriteBool(false);
  mw.PutBool08(false);
  out.WriteString(chinese);
  mw.PutString(chinese);
  out.WriteUniString("");
  mw.PutUniString("");
  // The length 8 keeps the embedded zero. It goes out unchanged, so this one text takes two reads:
  // "cut", then "here".
  out.WriteString(std::string("cut\0here", 8));
  mw.PutString(std::string("cut\0here", 8));
  Frame sent = out.PackBytes();
  ASSERT_TRUE(sent);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::write(sv[0], sent->data(), sent->size()), static_cast<ssize_t>(sent->size()));
  ::close(sv[0]);

  // The receiving side, step by step as a connection reader does it.
  std::vector<uint8_t> header(10);
  ASSERT_EQ(::recv(sv[1], header.data(), 10, MSG_WAITALL), 10);
  auto h = ParsePacketHeader(header);
  ASSERT_TRUE(h.has_value());
  std::vector<uint8_t> frame(h->total);
  std::copy(header.begin(), header.end(), frame.begin());
  // The total includes the 10 header bytes already received.
  ssize_t rest = h->total - 10;
  ASSERT_EQ(::recv(sv[1], frame.data() + 10, rest, MSG_WAITALL), rest);
  ::close(sv[1]);
  ASSERT_TRUE(ValidateFooter(frame));
  // Moving a vector keeps its buffer, so an equal address afterwards proves the packet took over
  // the storage.
  const uint8_t* wire = frame.data();
  Packet in = NewPacketFromBytes(std::move(frame));
  EXPECT_EQ(in.RawBytes()->data(), wire) << "received frame must not be copied";

  EXPECT_EQ(in.CmdID, 20230605u);
  EXPECT_EQ(in.ReadUint8(), 0xAB);
  EXPECT_EQ(in.ReadUint16(), 0xBEEF);
  EXPECT_EQ(static_cast<int32_t>(in.ReadUint32()), -2);
  EXPECT_EQ(in.ReadUint64(), 0x0102030405060708ULL);
  EXPECT_TRUE(in.ReadBool());
  EXPECT_FALSE(in.ReadBool());
  EXPECT_EQ(in.ReadString(), chinese);
  EXPECT_EQ(in.ReadString(), "");
  EXPECT_EQ(in.ReadString(), "cut");
  EXPECT_EQ(in.ReadString(), "here");
  EXPECT_EQ(in.ReadIdx, static_cast<int>(sent->size()) - 4);
  EXPECT_EQ(in.ReadUint8(), 0);

  EXPECT_EQ(*in.RawBytes(), *sent);
  std::vector<uint8_t> payload(sent->begin() + 10, sent->end() - 4);
  EXPECT_EQ(mw.GetBuffer(), payload);
}

TEST(Packet, SizeLimitOnPack) {
  int fds[2];
  // Non-blocking, so a missing log line fails the read at once instead of hanging the test.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  comm::SetLogFdForTest(fds[1]);

  Packet max = NewPacket(7);
  // 32767 - 14 - 1 = 32752 characters; the terminating zero and 14 bytes of framing fill the frame
  // to exactly 32767.
  max.WriteString(std::string(kMaxFrameSize - 14 - 1, 'x'));
  Frame f = max.PackBytes();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 32767u);
  EXPECT_TRUE(ParsePacketHeader(*f).has_value());
  EXPECT_EQ(max.PackBytes(), f);  // packing again changes nothing

  Packet over = NewPacket(20230605);
  // One character more makes 32768, the first size refused.
  over.WriteString(std::string(kMaxFrameSize - 14, 'x'));
  EXPECT_EQ(over.PackBytes(), nullptr);

  comm::SetLogFdForTest(-1);
  char buf[4096];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GT(n, 0);
  std::string log(buf, static_cast<size_t>(n));
  EXPECT_NE(log.find("[protocol] ERROR: packet too large: cmd 20230605, 32768 bytes\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // The packed frame is shared with its receivers, so a later write throws instead of changing it.
  EXPECT_THROW(max.WriteUint8(1), comm::Fault);
}

}  // namespace
}  // namespace protocol
