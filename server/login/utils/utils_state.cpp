#include "server/login/utils/utils_state.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "server/comm/comm.h"
#include "server/comm/comm_clock.h"
#include "server/comm/comm_convert.h"
#include "server/kernel/user_list.h"

namespace login {
namespace {

constexpr std::chrono::seconds kStateCacheAge{1};

struct StateCache {
  std::shared_mutex mu;
  StatesReply value;
  std::optional<std::chrono::steady_clock::time_point> builtAt;
};

StateCache& Cache() {
  static StateCache* c = new StateCache();
  return *c;
}

bool Fresh(const StateCache& c, std::chrono::steady_clock::time_point now) {
  return c.builtAt && c.value.json && now - *c.builtAt < kStateCacheAge;
}

StatesReply Build(int64_t action) {
  comm::Any states = comm::Any::Map();
  for (const auto& [uid, state] : kernel::UserList().GetAllUserStates()) states.Set(std::to_string(uid), state);
  auto reply = std::make_shared<const comm::Any>(
      comm::Any::Map({{"code", 200}, {"action", action}, {"states", std::move(states)}}));
  StatesReply out;
  out.reply = reply;
  out.json = std::make_shared<const std::string>(comm::json::Encode(*reply).value_or(""));
  if (auto bytes = comm::BrotliCompress(*out.json)) out.compressed = std::make_shared<const std::string>(std::move(*bytes));
  return out;
}

}  // namespace

StatesReply ProcessGetAllStates(const comm::Any& body) {
  StateCache& c = Cache();
  {
    std::shared_lock lock(c.mu);
    if (Fresh(c, comm::SteadyNow())) return c.value;
  }
  std::unique_lock lock(c.mu);
  // Another request may have rebuilt it while this one waited.
  if (Fresh(c, comm::SteadyNow())) return c.value;
  c.value = Build(comm::GetIntValue(body, "action"));
  c.builtAt = comm::SteadyNow();
  return c.value;
}

void ResetStateCacheForTest() {
  std::unique_lock lock(Cache().mu);
  Cache().value = {};
  Cache().builtAt.reset();
}

}  // namespace login
