/*
 * Reads and builds group-sync and owner-transfer frames. A group sync is a fixed head followed by
 * a tail that depends on Kind, so a reader unpacks the head first and then calls the matching tail
 * reader on the same packet. On the way out, writeHead puts the same head before whichever tail is
 * packed, and long member lists are split by the room that head leaves.
 */
#include "server/kernel/ptl/ptl_imp_sync_group.h"

#include <algorithm>

#include "server/kernel/ptl/ptl_imp_cmd.h"

namespace kernel::ptl {
namespace {

constexpr std::size_t kMaxCount = 65535;

// Bytes of a group-sync head on the wire.
std::size_t headSize(const PtlSyncGroup& g) { return 2 + 4 + 4 + 4 + 8 + g.Name.size() + 1 + 1; }

}  // namespace

void PtlSyncGroup::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  OperatorUID = p.ReadUint32();
  GroupID = p.ReadUint32();
  OwnerUID = p.ReadUint32();
  FirstMID = p.ReadUint64();
  Name = p.ReadString();
  Kind = p.ReadUint8();
}

void PtlSyncGroup::writeHead(protocol::Packet& p) const {
  p.WriteUint16(Code);
  p.WriteUint32(OperatorUID);
  p.WriteUint32(GroupID);
  p.WriteUint32(OwnerUID);
  p.WriteUint64(FirstMID);
  p.WriteString(Name);
  p.WriteUint8(Kind);
}

protocol::Frame PtlSyncGroup::Pack() const {
  auto p = protocol::NewPacket(kCmdSyncGroup);
  writeHead(p);
  return p.PackBytes();
}

protocol::Frame PtlSyncGroup::PackWithMembers(const std::vector<uint32_t>& uids) const {
  auto p = protocol::NewPacket(kCmdSyncGroup);
  writeHead(p);
  // Clamped so that the u16 count equals the number of ids written; a wrapped count would make the
  // reader stop too early.
  std::size_t n = std::min(uids.size(), kMaxCount);
  p.WriteUint16(static_cast<uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) p.WriteUint32(uids[i]);
  return p.PackBytes();
}

std::size_t PtlSyncGroup::MaxMembersPerFrame() const {
  // All bytes that are not ids; the 2 is the member count. With a 10-byte header, a 4-byte footer
  // and an empty name this is 10 + 24 + 2 + 4 = 40, so a 32767-byte limit leaves room for 8181
  // ids.
  std::size_t fixed = protocol::kHeaderSize + headSize(*this) + 2 + protocol::kFooterSize;
  // The subtraction below is unsigned and would wrap to a huge capacity if a long name used up the
  // frame.
  if (fixed >= static_cast<std::size_t>(protocol::kMaxFrameSize)) return 0;
  return std::min((protocol::kMaxFrameSize - fixed) / 4, kMaxCount);
}

std::vector<protocol::Frame> PtlSyncGroup::PackWithMembersSplit(const std::vector<uint32_t>& uids) const {
  std::size_t per = MaxMembersPerFrame();
  // A step of 0 would keep the loop below from advancing, so that case goes to PackWithMembers,
  // which returns null if the frame is too large. An empty list also leaves here, as one frame
  // with count 0.
  if (per == 0 || uids.size() <= per) return {PackWithMembers(uids)};
  std::vector<protocol::Frame> frames;
  // With room for 8181 ids, 20000 ids go out as 8181, 8181 and 3638.
  for (std::size_t at = 0; at < uids.size(); at += per) {
    auto end = uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + per));
    frames.push_back(PackWithMembers(std::vector<uint32_t>(uids.begin() + static_cast<std::ptrdiff_t>(at), end)));
  }
  return frames;
}

protocol::Frame PtlSyncGroup::PackWithTextEdits(const std::vector<GroupTextEdit>& edits) const {
  auto p = protocol::NewPacket(kCmdSyncGroup);
  writeHead(p);
  for (const auto& e : edits) {
    p.WriteUint8(e.Type);
    p.WriteString(e.Text);
  }
  return p.PackBytes();
}

std::vector<uint32_t> ReadGroupMembers(protocol::Packet& p) {
  uint16_t count = p.ReadUint16();
  std::vector<uint32_t> uids;
  uids.reserve(count);
  for (uint16_t i = 0; i < count; ++i) uids.push_back(p.ReadUint32());
  return uids;
}

GroupMuteSwitch ReadGroupMuteSwitch(protocol::Packet& p) {
  GroupMuteSwitch m;
  m.UID = p.ReadUint32();
  m.Flag = p.ReadUint8();
  return m;
}

void PtlSyncGroupOwner::Unpack(protocol::Packet& p) {
  Code = p.ReadUint16();
  UID = p.ReadUint32();
  GroupID = p.ReadUint32();
  OldOwner = p.ReadUint32();
  NewOwner = p.ReadUint32();
}

protocol::Frame PtlSyncGroupOwner::Pack() const {
  auto p = protocol::NewPacket(kCmdSyncGroupOwner);
  p.WriteUint16(Code);
  p.WriteUint32(UID);
  p.WriteUint32(GroupID);
  p.WriteUint32(OldOwner);
  p.WriteUint32(NewOwner);
  return p.PackBytes();
}

}  // namespace kernel::ptl
