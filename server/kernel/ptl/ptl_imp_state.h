// Online-state list 20230610, sent by the server only.
#pragma once

#include <cstdint>
#include <vector>

#include "server/protocol/ptl_protocol.h"

namespace kernel::ptl {

struct UserState {
  uint32_t UID = 0;
  uint8_t State = 0;
};

// Entries that fit into one frame: 10 + 2 + 2 + 2 + 5n + 4 <= 32767.
inline constexpr std::size_t kMaxStatesPerFrame = 6549;

struct PtlBroadcastState {
  uint16_t Code = 200;

  // A one-entry list.
  protocol::Frame Pack(uint32_t uid, uint8_t state) const;
  // Every entry in the given order, split into frames of at most
  // kMaxStatesPerFrame entries; no frame at all for an empty list.
  std::vector<protocol::Frame> PackBatch(const std::vector<UserState>& states) const;
};

}  // namespace kernel::ptl
