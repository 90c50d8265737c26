#include "server/login/utils/utils_updater.h"

namespace login {

std::pair<std::string, bool> GetLegacyUpdateURL(int64_t /*deviceType*/) { return {std::string(), false}; }

}  // namespace login
