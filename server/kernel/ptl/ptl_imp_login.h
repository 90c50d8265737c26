// Connection login 20230603 and the offline notice 20230604.
#pragma once

#include <cstdint>

#include "server/protocol/ptl_protocol.h"

namespace kernel::ptl {

struct PtlLoginFast {
  uint16_t Code = 0;
  uint32_t Spare1 = 0;
  uint8_t Kind = 0;  // 1 user, kKindPeer the peer link, others a user without the login check
  uint8_t Spare2 = 0;
  uint32_t UID = 0;
  uint8_t State = 0;
  uint64_t Spare3 = 0;  // 8 bytes echoed as they came
  uint8_t Result = 0;
  uint16_t Spare4 = 0;
  uint32_t ConnID = 0;

  void Unpack(protocol::Packet& p);
  protocol::Frame Pack() const;
};

// The answer to a connection login: the request echoed up to its 8-byte spare,
// then the result, a zero spare and the connection id.
protocol::Frame PackLoginFastResponse(const PtlLoginFast& req, uint8_t result, uint32_t connID);

struct PtlOffline {
  uint16_t Code = 200;
  uint32_t Spare = 0;
  uint8_t Reason = 0;  // 2 logged in elsewhere, 5 refused / removed / ended by the console

  void Unpack(protocol::Packet& p);
  protocol::Frame Pack() const;
};

inline constexpr uint8_t kOfflineElsewhere = 2;
inline constexpr uint8_t kOfflineRefused = 5;

}  // namespace kernel::ptl
