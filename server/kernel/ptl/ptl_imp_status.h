// Message status report 20230615 (client to server, read only).
#pragma once

#include <cstdint>
#include <vector>

#include "server/protocol/ptl_protocol.h"

namespace kernel::ptl {

inline constexpr uint8_t kStatusKindGroup = 1;
inline constexpr uint32_t kStatusRead = 32;

struct MidSendUIDPair {
  uint64_t MID = 0;
  uint32_t SendUID = 0;

  friend bool operator==(const MidSendUIDPair&, const MidSendUIDPair&) = default;
};

struct PtlMessageStatusReport {
  uint16_t Code = 0;
  uint8_t Kind = 0;  // 1 a group conversation, else one-to-one
  uint32_t GroupID = 0;
  uint32_t ReporterUID = 0;
  uint8_t Spare = 0;
  uint32_t Status = 0;
  uint16_t Count = 0;

  void Unpack(protocol::Packet& p);
};

// The Count entries behind the body, in packet order; missing ones read 0.
std::vector<MidSendUIDPair> ReadStatusEntries(protocol::Packet& p, uint16_t count);

}  // namespace kernel::ptl
