/*
 * Decodes a client's chat message body by reading its fields in wire order; each read moves the
 * packet's position, so reordering two lines would misread what follows.
 */
#include "server/kernel/ptl/ptl_imp_data.h"

namespace kernel::ptl {

void PtlDataServer::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  Spare1 = p.ReadUint32();
  Spare2 = p.ReadUint32();
  Spare3 = p.ReadUint32();
  GroupID = p.ReadUint32();
  SendUID = p.ReadUint32();
  RecvUID = p.ReadUint32();
  Spare4 = p.ReadUint64();
  ServerMID = p.ReadUint64();
  Spare5 = p.ReadUint64();
  Spare6 = p.ReadUint32();
  Spare7 = p.ReadUint32();
  Spare8 = p.ReadUint8();
  Text1 = p.ReadString();
  Text2 = p.ReadString();
  Text3 = p.ReadString();
}

}  // namespace kernel::ptl
