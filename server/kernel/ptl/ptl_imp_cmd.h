// Command numbers of the client TCP protocol.
#pragma once

#include <cstdint>

namespace kernel::ptl {

inline constexpr uint32_t kCmdTesst = 20230602;
inline constexpr uint32_t kCmdLoginFast = 20230603;
inline constexpr uint32_t kCmdOffline = 20230604;
inline constexpr uint32_t kCmdData = 20230605;
inline constexpr uint32_t kCmdSyncUser = 20230606;
inline constexpr uint32_t kCmdSyncGroup = 20230607;
inline constexpr uint32_t kCmdSyncDept = 20230608;
inline constexpr uint32_t kCmdAction = 20230609;
inline constexpr uint32_t kCmdBroadcastState = 20230610;
inline constexpr uint32_t kCmdMarketRequest = 20230611;
inline constexpr uint32_t kCmdMarketResponse = 20230612;
inline constexpr uint32_t kCmdHeartbeat = 20230613;
inline constexpr uint32_t kCmdMessageStatusReport = 20230615;
inline constexpr uint32_t kCmdSyncGroupOwner = 20230616;

// Every body the server builds itself starts with this code.
inline constexpr uint16_t kCodeOK = 200;

// Login kind and test kind that ask for the peer-link role (the letter f).
inline constexpr uint8_t kKindPeer = 0x66;

}  // namespace kernel::ptl
