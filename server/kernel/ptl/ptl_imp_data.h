// A chat message as a client would send it over TCP (20230605). The Kernel
// refuses that entry and reads the body only to log who sent what.
#pragma once

#include <cstdint>
#include <string>

#include "server/protocol/ptl_protocol.h"

namespace kernel::ptl {

struct PtlDataServer {
  uint16_t Code = 0;
  uint32_t Spare1 = 0;
  uint32_t Spare2 = 0;
  uint32_t Spare3 = 0;
  uint32_t GroupID = 0;  // 0 for a one-to-one message
  uint32_t SendUID = 0;
  uint32_t RecvUID = 0;
  uint64_t Spare4 = 0;
  uint64_t ServerMID = 0;
  uint64_t Spare5 = 0;
  uint32_t Spare6 = 0;
  uint32_t Spare7 = 0;
  uint8_t Spare8 = 0;
  std::string Text1;
  std::string Text2;
  std::string Text3;

  void Unpack(protocol::Packet& p);
};

}  // namespace kernel::ptl
