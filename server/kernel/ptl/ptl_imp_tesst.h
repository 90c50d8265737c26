// Test command 20230602: a client's probe, answered with code 201.
#pragma once

#include <cstdint>

#include "server/protocol/ptl_protocol.h"

namespace kernel::ptl {

struct PtlTesst {
  uint16_t Code = 0;
  uint8_t Result = 0;
  uint8_t Kind = 0;
  uint8_t Spare1 = 0;
  uint32_t Spare2 = 0;
  uint16_t Spare3 = 0;

  void Unpack(protocol::Packet& p);
  protocol::Frame Pack() const;
};

}  // namespace kernel::ptl
