// Small helpers of the forum's handlers.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::utils {

// The display name of a user: the stored name, else "匿名用户" (also when
// the user cannot be read, which is logged).
std::string GetUserName(uint64_t uid);

}  // namespace tarnwick::utils
