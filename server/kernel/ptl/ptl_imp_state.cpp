/*
 * Builds online-state frames from user and state pairs, with packList as the one writer of the
 * layout: a single change goes in as a list of one, and a long list is cut up first.
 */
#include "server/kernel/ptl/ptl_imp_state.h"

#include <algorithm>
#include <span>

#include "server/kernel/ptl/ptl_imp_cmd.h"

namespace kernel::ptl {
namespace {

protocol::Frame packList(uint16_t code, std::span<const UserState> states) {
  auto p = protocol::NewPacket(kCmdBroadcastState);
  p.WriteUint16(code);
  // Two bytes for the count plus five per entry: 3 entries give 17, and a full frame of 6549 gives
  // 32747, which still fits a u16.
  p.WriteUint16(static_cast<uint16_t>(5 * states.size() + 2));  // bytes after this field
  p.WriteUint16(static_cast<uint16_t>(states.size()));
  for (const auto& s : states) {
    p.WriteUint32(s.UID);
    p.WriteUint8(s.State);
  }
  return p.PackBytes();
}

}  // namespace

protocol::Frame PtlBroadcastState::Pack(uint32_t uid, uint8_t state) const {
  UserState one{uid, state};
  return packList(Code, std::span<const UserState>(&one, 1));
}

std::vector<protocol::Frame> PtlBroadcastState::PackBatch(const std::vector<UserState>& states) const {
  std::vector<protocol::Frame> frames;
  std::span<const UserState> all(states);
  for (std::size_t at = 0; at < all.size(); at += kMaxStatesPerFrame) {
    frames.push_back(packList(Code, all.subspan(at, std::min(kMaxStatesPerFrame, all.size() - at))));
  }
  return frames;
}

}  // namespace kernel::ptl
