/*
 * Converts connection login and offline notice bodies between packets and structs; Unpack and Pack
 * walk the fields in the same order, which is the wire layout, so a change to one needs the same
 * change in the other.
 */
#include "server/kernel/ptl/ptl_imp_login.h"

#include "server/kernel/ptl/ptl_imp_cmd.h"

namespace kernel::ptl {

void PtlLoginFast::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  Spare1 = p.ReadUint32();
  Kind = p.ReadUint8();
  Spare2 = p.ReadUint8();
  UID = p.ReadUint32();
  State = p.ReadUint8();
  Spare3 = p.ReadUint64();
  Result = p.ReadUint8();
  Spare4 = p.ReadUint16();
  ConnID = p.ReadUint32();
}

protocol::Frame PtlLoginFast::Pack() const {
  auto p = protocol::NewPacket(kCmdLoginFast);
  p.WriteUint16(Code);
  p.WriteUint32(Spare1);
  p.WriteUint8(Kind);
  p.WriteUint8(Spare2);
  p.WriteUint32(UID);
  p.WriteUint8(State);
  p.WriteUint64(Spare3);
  p.WriteUint8(Result);
  p.WriteUint16(Spare4);
  p.WriteUint32(ConnID);
  return p.PackBytes();
}

// Works on a copy, so the caller's request keeps its own Result and ConnID; zeroing Spare4 keeps
// the client's value out of the answer.
protocol::Frame PackLoginFastResponse(const PtlLoginFast& req, uint8_t result, uint32_t connID) {
  PtlLoginFast answer = req;
  answer.Result = result;
  answer.Spare4 = 0;
  answer.ConnID = connID;
  return answer.Pack();
}

void PtlOffline::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  Spare = p.ReadUint32();
  Reason = p.ReadUint8();
}

protocol::Frame PtlOffline::Pack() const {
  auto p = protocol::NewPacket(kCmdOffline);
  p.WriteUint16(Code);
  p.WriteUint32(Spare);
  p.WriteUint8(Reason);
  return p.PackBytes();
}

}  // namespace kernel::ptl
