/*
 * Decodes a status report in two steps on one packet: Unpack stops after Count, then
 * ReadStatusEntries must go on from that position with that Count to get the id pairs.
 */
#include "server/kernel/ptl/ptl_imp_status.h"

namespace kernel::ptl {

void PtlMessageStatusReport::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  Kind = p.ReadUint8();
  GroupID = p.ReadUint32();
  ReporterUID = p.ReadUint32();
  Spare = p.ReadUint8();
  Status = p.ReadUint32();
  Count = p.ReadUint16();
}

std::vector<MidSendUIDPair> ReadStatusEntries(protocol::Packet& p, uint16_t count) {
  std::vector<MidSendUIDPair> entries;
  entries.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    MidSendUIDPair e;
    e.MID = p.ReadUint64();
    e.SendUID = p.ReadUint32();
    entries.push_back(e);
  }
  return entries;
}

}  // namespace kernel::ptl
