/*
 * Converts friend requests and friend answers between packets and structs, with Pack writing the
 * fields in exactly the order Unpack reads them, so a decoded body can be packed again under its
 * own command.
 */
#include "server/kernel/ptl/ptl_imp_market.h"

#include "server/kernel/ptl/ptl_imp_cmd.h"

namespace kernel::ptl {

void PtlMarketRequest::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  Spare = p.ReadUint32();
  EventID = p.ReadUint32();
  AnswerUID = p.ReadUint32();
  RequestUID = p.ReadUint32();
  RequestName = p.ReadString();
  RequestMessage = p.ReadString();
}

protocol::Frame PtlMarketRequest::Pack() const {
  auto p = protocol::NewPacket(kCmdMarketRequest);
  p.WriteUint16(Code);
  p.WriteUint32(Spare);
  p.WriteUint32(EventID);
  p.WriteUint32(AnswerUID);
  p.WriteUint32(RequestUID);
  p.WriteString(RequestName);
  p.WriteString(RequestMessage);
  return p.PackBytes();
}

void PtlMarketResponse::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  Spare = p.ReadUint32();
  // The requester's id comes first here, while the request body puts AnswerUID first; both are
  // u32, so a swap would decode without error and exchange the two users.
  RequestUID = p.ReadUint32();
  AnswerUID = p.ReadUint32();
  AnswerState = p.ReadUint8();
  Allow = p.ReadBool();
  AnswerName = p.ReadString();
}

protocol::Frame PtlMarketResponse::Pack() const {
  auto p = protocol::NewPacket(kCmdMarketResponse);
  p.WriteUint16(Code);
  p.WriteUint32(Spare);
  p.WriteUint32(RequestUID);
  p.WriteUint32(AnswerUID);
  p.WriteUint8(AnswerState);
  p.WriteBool(Allow);
  p.WriteString(AnswerName);
  return p.PackBytes();
}

}  // namespace kernel::ptl
