// Friend request 20230611 and friend answer 20230612 (market mode).
#pragma once

#include <cstdint>
#include <string>

#include "server/protocol/ptl_protocol.h"

namespace kernel::ptl {

struct PtlMarketRequest {
  uint16_t Code = 200;
  uint32_t Spare = 0;
  uint32_t EventID = 0;    // the stored friend-request row
  uint32_t AnswerUID = 0;  // the user who is asked
  uint32_t RequestUID = 0;
  std::string RequestName;
  std::string RequestMessage;

  void Unpack(protocol::Packet& p);
  protocol::Frame Pack() const;
};

struct PtlMarketResponse {
  uint16_t Code = 200;
  uint32_t Spare = 0;
  uint32_t RequestUID = 0;  // the user the answer is for
  uint32_t AnswerUID = 0;
  uint8_t AnswerState = 0;
  bool Allow = false;
  std::string AnswerName;

  void Unpack(protocol::Packet& p);
  protocol::Frame Pack() const;
};

}  // namespace kernel::ptl
