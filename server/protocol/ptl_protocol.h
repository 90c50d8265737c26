// The frame of the client TCP protocol and the little-endian value writer.
//
// Frame: u16 total length | 1C 1D 1E 1F | u32 command | payload | 1F 1E 1D 1C,
// all little-endian. Texts are their bytes followed by one 0x00.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"

namespace protocol {

using Frame = std::shared_ptr<const std::vector<uint8_t>>;

inline constexpr int kHeaderSize = 10;
inline constexpr int kFooterSize = 4;
inline constexpr int kMinFrameSize = kHeaderSize + kFooterSize;
inline constexpr int kMaxFrameSize = 0x7FFF;
inline constexpr std::size_t kInitialCapacity = 1024;

struct PacketHeader {
  uint16_t total = 0;
  uint32_t cmd = 0;
};

// Checks the first 10 bytes of a frame: length bounds first, then the marker.
comm::Result<PacketHeader> ParsePacketHeader(std::span<const uint8_t> header);

// True when the frame ends with the footer marker.
bool ValidateFooter(std::span<const uint8_t> frame);

// One frame being built (one task) or one received frame being read.
// Reads never fail: past the end of the payload they yield 0 / "" and leave
// ReadIdx where it was.
class Packet {
 public:
  uint32_t CmdID = 0;
  int ReadIdx = kHeaderSize;  // offset within the frame of the next byte to read

  Packet(Packet&&) = default;
  Packet& operator=(Packet&&) = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // The whole frame as held: header placeholder + payload while building,
  // complete once packed or when received.
  const std::vector<uint8_t>& Payload() const { return *frame_; }

  void WriteUint8(uint8_t v);
  void WriteUint16(uint16_t v);
  void WriteUint32(uint32_t v);
  void WriteUint64(uint64_t v);
  void WriteBool(bool v);
  void WriteString(std::string_view s);
  void WriteUniString(std::string_view s) { WriteString(s); }

  // Appends the footer and fills in the header. The result is shared,
  // read-only, by every queue it is sent to. A frame over 32 767 bytes cannot
  // be framed: null, and one error line in the log. A second call returns the
  // same frame.
  Frame PackBytes();

  uint8_t ReadUint8();
  uint16_t ReadUint16();
  uint32_t ReadUint32();
  uint64_t ReadUint64();
  bool ReadBool();
  std::string ReadString();

  // The frame exactly as held (for a received packet, the bytes that arrived).
  Frame RawBytes() const { return frame_; }

  bool checkReadable(int n) const;

 private:
  friend Packet NewPacket(uint32_t cmd);
  friend Packet NewPacketFromBytes(Frame frame);
  Packet() = default;

  template <class T>
  T ReadLE();
  std::vector<uint8_t>& Building();

  Frame frame_;
  std::vector<uint8_t>* build_ = nullptr;  // the same buffer as frame_ until packed
};

Packet NewPacket(uint32_t cmd);
// Wraps a received frame (already checked by ParsePacketHeader and
// ValidateFooter) without copying it.
Packet NewPacketFromBytes(Frame frame);
Packet NewPacketFromBytes(std::vector<uint8_t>&& frame);

// A plain little-endian buffer writer with the encodings of Packet.
class MemWriter {
 public:
  explicit MemWriter(std::size_t capacity) { buf_.reserve(capacity); }

  void PutUint08(uint8_t v);
  void PutUint16(uint16_t v);
  void PutUint32(uint32_t v);
  void PutUint64(uint64_t v);
  void PutBool08(bool v);
  void PutString(std::string_view s);
  void PutUniString(std::string_view s) { PutString(s); }
  void PutMemory(std::span<const uint8_t> bytes);
  void PutMemory(std::string_view bytes);

  const std::vector<uint8_t>& GetBuffer() const { return buf_; }
  std::vector<uint8_t> TakeBuffer() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

MemWriter NewMemWriter(int capacity);

}  // namespace protocol
