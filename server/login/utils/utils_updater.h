// The update link of the full-login reply.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace login {

// (link, forced) for a client of this device type: clients now learn of
// updates elsewhere, so the link is always empty and never forced.
std::pair<std::string, bool> GetLegacyUpdateURL(int64_t deviceType);

}  // namespace login
