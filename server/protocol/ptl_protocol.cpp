/*
 * Builds and reads the binary frames of the protocol: a 2-byte total length, a 4-byte mark, a
 * 4-byte command, the fields and a closing mark, with numbers in little-endian order. An outgoing
 * packet starts in NewPacket, takes its fields through the Write methods and is closed by
 * PackBytes, after which it can no longer be written. A received frame is wrapped by
 * NewPacketFromBytes and read field by field, in the order written, by moving ReadIdx. MemWriter
 * encodes fields the same way without a frame around them.
 */
#include "server/protocol/ptl_protocol.h"

#include <algorithm>
#include <cstring>

#include "server/comm/comm_log.h"

namespace protocol {
namespace {

constexpr uint8_t kHeaderMark[4] = {0x1C, 0x1D, 0x1E, 0x1F};
constexpr uint8_t kFooterMark[4] = {0x1F, 0x1E, 0x1D, 0x1C};

// The one encoder of numbers and texts for Packet and MemWriter.
template <class T>
void AppendLE(std::vector<uint8_t>& buf, T v) {
  // Shifting yields the same bytes on any host: a uint16_t 0x1234 is stored as 34 12.
  for (size_t i = 0; i < sizeof(T); ++i) buf.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

// The zero byte is the only end mark, so a text with a zero inside reads back cut off there.
void AppendText(std::vector<uint8_t>& buf, std::string_view s) {
  buf.insert(buf.end(), s.begin(), s.end());
  buf.push_back(0);
}

template <class T>
T LoadLE(const uint8_t* p) {
  // The caller must make sure that sizeof(T) bytes are there.
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

comm::Result<PacketHeader> ParsePacketHeader(std::span<const uint8_t> header) {
  // The size comes first, as the fields below are read at fixed offsets.
  if (header.size() < static_cast<size_t>(kHeaderSize)) return comm::Fail("header too short");
  uint16_t total = LoadLE<uint16_t>(header.data());
  if (total > kMaxFrameSize) return comm::Fail("packet too large (>32KB)");
  if (total < kMinFrameSize) return comm::Fail("packet too small");
  if (std::memcmp(header.data() + 2, kHeaderMark, 4) != 0) return comm::Fail("invalid header watermark");
  return PacketHeader{total, LoadLE<uint32_t>(header.data() + 6)};
}

bool ValidateFooter(std::span<const uint8_t> frame) {
  return frame.size() >= 4 && std::memcmp(frame.data() + frame.size() - 4, kFooterMark, 4) == 0;
}

Packet NewPacket(uint32_t cmd) {
  auto buf = std::make_shared<std::vector<uint8_t>>();
  buf->reserve(kInitialCapacity);
  // Leaves room for the header, which PackBytes fills in once the length is known.
  buf->resize(kHeaderSize);
  Packet p;
  p.CmdID = cmd;
  // The writable pointer is taken before buf is moved into frame_, which owns the bytes.
  p.build_ = buf.get();
  p.frame_ = std::move(buf);
  return p;
}

Packet NewPacketFromBytes(Frame frame) {
  Packet p;
  // An empty frame in place of null lets the read methods use frame_ unchecked.
  if (!frame) frame = std::make_shared<const std::vector<uint8_t>>();
  if (frame->size() >= static_cast<size_t>(kHeaderSize)) p.CmdID = LoadLE<uint32_t>(frame->data() + 6);
  p.frame_ = std::move(frame);
  return p;
}

Packet NewPacketFromBytes(std::vector<uint8_t>&& frame) {
  return NewPacketFromBytes(std::make_shared<const std::vector<uint8_t>>(std::move(frame)));
}

std::vector<uint8_t>& Packet::Building() {
  if (build_ == nullptr) throw comm::Fault("write to a packed or received packet");
  return *build_;
}

void Packet::WriteUint8(uint8_t v) { AppendLE(Building(), v); }
void Packet::WriteUint16(uint16_t v) { AppendLE(Building(), v); }
void Packet::WriteUint32(uint32_t v) { AppendLE(Building(), v); }
void Packet::WriteUint64(uint64_t v) { AppendLE(Building(), v); }
void Packet::WriteBool(bool v) { AppendLE<uint8_t>(Building(), v ? 1 : 0); }
void Packet::WriteString(std::string_view s) { AppendText(Building(), s); }

Frame Packet::PackBytes() {
  // A packet already packed, or one received, returns its frame as it is.
  if (build_ == nullptr) return frame_;
  std::vector<uint8_t>& buf = *build_;
  size_t total = buf.size() + kFooterSize;
  if (total > static_cast<size_t>(kMaxFrameSize)) {
    // The length field cannot describe it; a truncated length would desync the client.
    comm::LogError("protocol", fmt::format("packet too large: cmd {}, {} bytes", CmdID, total));
    // The packet stays open and unframed; callers must expect a null frame.
    return nullptr;
  }
  buf.insert(buf.end(), std::begin(kFooterMark), std::end(kFooterMark));
  // Low byte first: a total of 300 (0x012C) is stored as 2C 01.
  buf[0] = static_cast<uint8_t>(total);
  buf[1] = static_cast<uint8_t>(total >> 8);
  std::memcpy(buf.data() + 2, kHeaderMark, 4);
  for (int i = 0; i < 4; ++i) buf[6 + i] = static_cast<uint8_t>(CmdID >> (8 * i));
  // From here on writing throws, so the returned frame no longer changes through the Write
  // methods.
  build_ = nullptr;
  return frame_;
}

bool Packet::checkReadable(int n) const {
  // The footer is never readable as data. In signed 64-bit arithmetic a frame shorter than the
  // footer gives a negative limit, so nothing can be read.
  int64_t limit = static_cast<int64_t>(frame_->size()) - kFooterSize;
  return ReadIdx >= 0 && static_cast<int64_t>(ReadIdx) + n <= limit;
}

template <class T>
T Packet::ReadLE() {
  // A read past the end gives 0 and leaves ReadIdx in place, so the caller cannot tell it from a
  // stored zero.
  if (!checkReadable(static_cast<int>(sizeof(T)))) return 0;
  T v = LoadLE<T>(frame_->data() + ReadIdx);
  ReadIdx += static_cast<int>(sizeof(T));
  return v;
}

uint8_t Packet::ReadUint8() { return ReadLE<uint8_t>(); }
uint16_t Packet::ReadUint16() { return ReadLE<uint16_t>(); }
uint32_t Packet::ReadUint32() { return ReadLE<uint32_t>(); }
uint64_t Packet::ReadUint64() { return ReadLE<uint64_t>(); }
// Only 1 is true; a stored 2 reads as false.
bool Packet::ReadBool() { return ReadLE<uint8_t>() == 1; }

std::string Packet::ReadString() {
  if (!checkReadable(1)) return {};
  auto begin = frame_->begin() + ReadIdx;
  auto end = frame_->end() - kFooterSize;
  auto nul = std::find(begin, end, uint8_t{0});
  // Without a zero byte before the footer the result is empty and ReadIdx does not move.
  if (nul == end) return {};
  std::string s(begin, nul);
  // Steps over the zero byte as well: "abc" moves it by 4.
  ReadIdx += static_cast<int>(s.size()) + 1;
  return s;
}

// A negative capacity would turn into a huge size_t, so it becomes 0.
MemWriter NewMemWriter(int capacity) { return MemWriter(capacity > 0 ? static_cast<size_t>(capacity) : 0); }

void MemWriter::PutUint08(uint8_t v) { AppendLE(buf_, v); }
void MemWriter::PutUint16(uint16_t v) { AppendLE(buf_, v); }
void MemWriter::PutUint32(uint32_t v) { AppendLE(buf_, v); }
void MemWriter::PutUint64(uint64_t v) { AppendLE(buf_, v); }
void MemWriter::PutBool08(bool v) { AppendLE<uint8_t>(buf_, v ? 1 : 0); }
void MemWriter::PutString(std::string_view s) { AppendText(buf_, s); }
// Raw bytes go in without length or end mark; the reader has to know how many there are.
void MemWriter::PutMemory(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
void MemWriter::PutMemory(std::string_view bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }

}  // namespace protocol
