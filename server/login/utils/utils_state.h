// The online state of every logged-in user, as one reply that every client
// asks for. The reply is built at most once a second and shared: every
// caller within that second receives the same bytes, including the action
// of the request that built them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/comm/comm_json.h"

namespace login {

struct StatesReply {
  std::shared_ptr<const comm::Any> reply;        // {"code":200, "action", "states": {"<uid>": state}}
  std::shared_ptr<const std::string> json;       // its JSON text
  std::shared_ptr<const std::string> compressed; // null when compression failed
};

// Body: action (a body that is no object reads as an empty one).
StatesReply ProcessGetAllStates(const comm::Any& body);

// The cache ages by the process's steady clock (comm/comm_clock.h).
// Forgets the cached reply (tests).
void ResetStateCacheForTest();

}  // namespace login
