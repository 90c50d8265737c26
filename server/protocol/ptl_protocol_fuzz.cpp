// Feeds arbitrary bytes to the frame checks and to every payload read, the
// way a connection reader and the packet bodies see client input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/protocol/ptl_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto header = protocol::ParsePacketHeader(in);
  if (header && header->total > size) return 0;
  bool footerOk = protocol::ValidateFooter(in);

  // Read the whole input as one frame; the first byte steers the order of reads.
  protocol::Packet p = protocol::NewPacketFromBytes(std::vector<uint8_t>(data, data + size));
  protocol::Packet echo = protocol::NewPacket(p.CmdID);
  uint32_t steer = size > 0 ? data[0] : 0;
  for (int i = 0; i < 4096; ++i) {
    int before = p.ReadIdx;
    switch ((steer + static_cast<uint32_t>(i)) % 6) {
      case 0: echo.WriteUint8(p.ReadUint8()); break;
      case 1: echo.WriteUint16(p.ReadUint16()); break;
      case 2: echo.WriteUint32(p.ReadUint32()); break;
      case 3: echo.WriteUint64(p.ReadUint64()); break;
      case 4: echo.WriteBool(p.ReadBool()); break;
      default: echo.WriteString(p.ReadString()); break;
    }
    if (p.ReadIdx < before || (p.ReadIdx > 10 && static_cast<size_t>(p.ReadIdx) > size - 4)) std::abort();
    if (!p.checkReadable(1) && p.ReadIdx == before && i > 6) break;
  }
  if (*p.RawBytes() != std::vector<uint8_t>(data, data + size)) std::abort();

  // Whatever was read must pack into a frame that passes the receiver's checks.
  protocol::Frame out = echo.PackBytes();
  if (out) {
    if (!protocol::ParsePacketHeader(*out) || !protocol::ValidateFooter(*out)) std::abort();
  }
  (void)footerOk;
  return 0;
}
