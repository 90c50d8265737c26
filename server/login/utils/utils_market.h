// Friends in market mode: finding a user, asking to become friends,
// answering a request, and removing a friend. Requests are stored so that an
// offline answerer finds them later; connected users are told through the
// Kernel (friend request 20230611, friend answer 20230612), whose friend sets
// follow the stored friendships.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/comm/comm_json.h"

namespace login {

// {"code":200, "action", "result":{"uid","name"}}; with automatic friend
// requests forbidden "result" [] and "forbid" true; 400 without a keyword.
comm::Any ProcessMarketSearch(const comm::Any& body);
// {"code":200, "action"}; 400 or 403 with "error".
comm::Any ProcessMarketRequest(const comm::Any& body);
// Accepted: {"code":200, "action", "ruid", "rstate"}; refused: 204; 400, 403.
comm::Any ProcessMarketResponse(const comm::Any& body);
// {"code":200, "action"}; 400.
comm::Any ProcessMarketDelete(const comm::Any& body);

// The friend request on every connection of the answerer; the number sent.
std::size_t transferMarketRequest(uint32_t eventID, uint32_t answerUID, uint32_t requestUID, std::string_view name,
                                  std::string_view message);
// The friend answer on every connection of the requester; the number sent.
std::size_t transferMarketResponse(uint32_t requestUID, uint32_t answerUID, uint8_t state, std::string_view name,
                                   bool allow);

}  // namespace login
