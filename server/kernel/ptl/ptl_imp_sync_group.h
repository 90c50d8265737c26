// Group sync 20230607 and group owner transfer 20230616.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/protocol/ptl_protocol.h"

namespace kernel::ptl {

inline constexpr uint8_t kGroupMembersAdded = 0;
inline constexpr uint8_t kGroupMembersRemoved = 1;
inline constexpr uint8_t kGroupChanged = 2;
inline constexpr uint8_t kGroupDismissed = 3;
inline constexpr uint8_t kGroupMemberQuit = 4;
inline constexpr uint8_t kGroupCreated = 5;
inline constexpr uint8_t kGroupMuteSwitch = 6;

// Flag of the mute-switch tail that mutes; any other value unmutes.
inline constexpr uint8_t kGroupMuteOn = 2;

// One edited text of a group (kind 2 from the server): a type byte and the text.
struct GroupTextEdit {
  uint8_t Type = 0;
  std::string Text;
};

struct PtlSyncGroup {
  uint16_t Code = 200;
  uint32_t OperatorUID = 0;
  uint32_t GroupID = 0;
  uint32_t OwnerUID = 0;
  uint64_t FirstMID = 0;
  std::string Name;
  uint8_t Kind = 0;

  // Reads the head only; the tail is read with the functions below.
  void Unpack(protocol::Packet& p);

  // The head alone.
  protocol::Frame Pack() const;
  // The head, a u16 count (at most 65535) and that many u32 ids; null when
  // the frame would not fit.
  protocol::Frame PackWithMembers(const std::vector<uint32_t>& uids) const;
  // The same member list spread over as many frames as it needs, in order,
  // each frame carrying the whole head; at least one frame.
  std::vector<protocol::Frame> PackWithMembersSplit(const std::vector<uint32_t>& uids) const;
  // The head, then each edit's type byte and text, with no count in front.
  protocol::Frame PackWithTextEdits(const std::vector<GroupTextEdit>& edits) const;

  // Largest member list that one frame can carry with this head.
  std::size_t MaxMembersPerFrame() const;

 private:
  void writeHead(protocol::Packet& p) const;
};

// Tail of kinds 0, 1 and 5: u16 count, then count u32 ids (missing ids read 0).
std::vector<uint32_t> ReadGroupMembers(protocol::Packet& p);

// Tail of kind 6: the member and the flag.
struct GroupMuteSwitch {
  uint32_t UID = 0;
  uint8_t Flag = 0;
};
GroupMuteSwitch ReadGroupMuteSwitch(protocol::Packet& p);

struct PtlSyncGroupOwner {
  uint16_t Code = 200;
  uint32_t UID = 0;  // the user who made the transfer
  uint32_t GroupID = 0;
  uint32_t OldOwner = 0;
  uint32_t NewOwner = 0;

  void Unpack(protocol::Packet& p);
  protocol::Frame Pack() const;
};

}  // namespace kernel::ptl
