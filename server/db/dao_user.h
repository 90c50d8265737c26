// Reads of users and their departments that the Kernel's online-user list
// needs (the rest of the user operations land with the Login service).
#pragma once

#include <cstdint>
#include <string>

#include "server/comm/comm_error.h"

namespace db {

// `name` of the user's row; the not-found error when there is none.
comm::Result<std::string> GetUserName(uint32_t uid);

struct UserDeptInfo {
  uint32_t did = 0;
  std::string name;
};
// One department membership of the user (the first row the engine returns)
// with that department's name. Department 0 and an empty name when the user
// has none or the read fails; the id and an empty name when the department
// row is missing.
UserDeptInfo GetUserDeptInfo(uint32_t uid);

}  // namespace db
