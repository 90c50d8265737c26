// User notices (20230606) and department notices (20230608): one common head,
// then a tail that depends on the command and the kind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/ptl_protocol.h"

namespace kernel::ptl {

// User notice kinds with a meaning on the server side.
inline constexpr uint8_t kUserSyncState = 0;
inline constexpr uint8_t kUserSyncRename = 1;
inline constexpr uint8_t kUserSyncAver = 3;
inline constexpr uint8_t kUserSyncAdded = 4;
inline constexpr uint8_t kUserSyncRemoved = 5;
inline constexpr uint8_t kUserSyncSession = 7;
inline constexpr uint8_t kUserSyncSessionEcho = 8;
inline constexpr uint8_t kUserSyncSessionReply = 9;
inline constexpr uint8_t kUserSyncGroupAver = 14;
inline constexpr uint8_t kUserSyncNameColor = 15;

// Department notice kinds.
inline constexpr uint8_t kDeptChanged = 1;
inline constexpr uint8_t kDeptAdded = 4;
inline constexpr uint8_t kDeptRemoved = 5;

// Frame offsets of the head fields the Kernel patches or peeks at.
inline constexpr std::size_t kSessionIDOffset = 20;
inline constexpr std::size_t kSyncKindOffset = 27;
inline constexpr std::size_t kHeartbeatUIDOffset = 12;

struct PtlSyncDeptUser {
  uint16_t Code = 0;
  uint32_t UID = 0;
  uint32_t PeerID = 0;  // the second user of a pair kind; the group id for kind 14
  uint32_t SessionID = 0;
  bool Spare1 = false;
  uint16_t Spare2 = 0;
  uint8_t Kind = 0;
  uint8_t Value = 0;
  std::string Text1;
  std::string Text2;

  // Reads the head only; relays forward the received bytes with their tail.
  void Unpack(protocol::Packet& p);
};

// Writes a user-notice head with PeerID and SessionID 0 and Code 200.
void packUserSyncHeader(protocol::Packet& p, uint32_t uid, uint8_t kind, uint8_t value);

protocol::Frame PackUserNotify(uint8_t kind, uint32_t uid, uint32_t deptID, std::string_view name,
                               std::string_view signature, uint16_t order);
protocol::Frame PackUserRename(uint32_t uid, std::string_view name);
protocol::Frame PackUserNameColor(uint32_t uid, uint8_t colour);
protocol::Frame PackDeptNotify(uint8_t kind, uint32_t deptID, uint32_t parentID, std::string_view name, uint16_t order);

// Patchers on a whole frame; each leaves a frame too short for its field alone.
void SetSessionID(std::vector<uint8_t>& frame, uint32_t session);
void SetSyncType(std::vector<uint8_t>& frame, uint8_t kind);
// The user id of a heartbeat frame; 0 when the frame has fewer than 16 bytes.
uint32_t GetHeartbeatUID(std::span<const uint8_t> frame);

}  // namespace kernel::ptl
