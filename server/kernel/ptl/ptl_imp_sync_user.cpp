/*
 * Builds user and department notices and patches or peeks at frames that are already packed. Each
 * builder writes the common head first and then the tail for its command and kind. The patchers
 * work on raw bytes at fixed frame offsets, so they rely on the head layout that writeHead and
 * Unpack share.
 */
#include "server/kernel/ptl/ptl_imp_sync_user.h"

#include "server/kernel/ptl/ptl_imp_cmd.h"

namespace kernel::ptl {
namespace {

// Field order fixes the patch offsets: after the 10-byte frame header, the uid starts at 12,
// SessionID at 20 and kind at 10 + 2 + 4 + 4 + 4 + 1 + 2 = 27. Moving or resizing a field before
// kind means changing those constants too.
void writeHead(protocol::Packet& p, uint32_t uid, uint8_t kind, uint8_t value) {
  p.WriteUint16(kCodeOK);
  p.WriteUint32(uid);
  p.WriteUint32(0);  // PeerID
  p.WriteUint32(0);  // SessionID
  p.WriteBool(false);
  p.WriteUint16(0);
  p.WriteUint8(kind);
  p.WriteUint8(value);
  p.WriteString("");
  p.WriteString("");
}

}  // namespace

void PtlSyncDeptUser::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  UID = p.ReadUint32();
  PeerID = p.ReadUint32();
  SessionID = p.ReadUint32();
  Spare1 = p.ReadBool();
  Spare2 = p.ReadUint16();
  Kind = p.ReadUint8();
  Value = p.ReadUint8();
  Text1 = p.ReadString();
  Text2 = p.ReadString();
}

void packUserSyncHeader(protocol::Packet& p, uint32_t uid, uint8_t kind, uint8_t value) {
  writeHead(p, uid, kind, value);
}

protocol::Frame PackUserNotify(uint8_t kind, uint32_t uid, uint32_t deptID, std::string_view name,
                               std::string_view signature, uint16_t order) {
  auto p = protocol::NewPacket(kCmdSyncUser);
  packUserSyncHeader(p, uid, kind, 0);
  p.WriteUint16(order);
  p.WriteUint32(deptID);
  p.WriteString(name);
  p.WriteString(signature);
  return p.PackBytes();
}

protocol::Frame PackUserRename(uint32_t uid, std::string_view name) {
  auto p = protocol::NewPacket(kCmdSyncUser);
  packUserSyncHeader(p, uid, kUserSyncRename, 0);
  p.WriteString(name);
  return p.PackBytes();
}

protocol::Frame PackUserNameColor(uint32_t uid, uint8_t colour) {
  auto p = protocol::NewPacket(kCmdSyncUser);
  // The colour travels in the head's value byte, so this notice has no tail.
  packUserSyncHeader(p, uid, kUserSyncNameColor, colour);
  return p.PackBytes();
}

protocol::Frame PackDeptNotify(uint8_t kind, uint32_t deptID, uint32_t parentID, std::string_view name, uint16_t order) {
  auto p = protocol::NewPacket(kCmdSyncDept);
  // The head's uid is 0 because the department id is in the tail. Here order comes last, while
  // PackUserNotify writes it first.
  writeHead(p, 0, kind, 0);
  p.WriteUint32(deptID);
  p.WriteUint32(parentID);
  p.WriteString(name);
  p.WriteUint16(order);
  return p.PackBytes();
}

void SetSessionID(std::vector<uint8_t>& frame, uint32_t session) {
  if (frame.size() < kSessionIDOffset + 4) return;
  // Low byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  for (std::size_t i = 0; i < 4; ++i) frame[kSessionIDOffset + i] = static_cast<uint8_t>(session >> (8 * i));
}

void SetSyncType(std::vector<uint8_t>& frame, uint8_t kind) {
  if (frame.size() < kSyncKindOffset + 1) return;
  frame[kSyncKindOffset] = kind;
}

uint32_t GetHeartbeatUID(std::span<const uint8_t> frame) {
  // A result of 0 can also be a uid of 0 in the frame, so callers cannot tell the two apart.
  if (frame.size() < kHeartbeatUIDOffset + 4) return 0;
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(frame[kHeartbeatUIDOffset + i]) << (8 * i);
  return v;
}

}  // namespace kernel::ptl
