/*
 * Converts the test command's body between packet and struct; both directions use the same field
 * order, so a probe can be decoded, altered and packed again without losing a field.
 */
#include "server/kernel/ptl/ptl_imp_tesst.h"

#include "server/kernel/ptl/ptl_imp_cmd.h"

namespace kernel::ptl {

void PtlTesst::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  Result = p.ReadUint8();
  Kind = p.ReadUint8();
  Spare1 = p.ReadUint8();
  Spare2 = p.ReadUint32();
  Spare3 = p.ReadUint16();
}

protocol::Frame PtlTesst::Pack() const {
  auto p = protocol::NewPacket(kCmdTesst);
  p.WriteUint16(Code);
  p.WriteUint8(Result);
  p.WriteUint8(Kind);
  p.WriteUint8(Spare1);
  p.WriteUint32(Spare2);
  p.WriteUint16(Spare3);
  return p.PackBytes();
}

}  // namespace kernel::ptl
