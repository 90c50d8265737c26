// IP region names for login and operation logs. No region database is read:
// only local-network addresses get a name.
#pragma once

#include <string>
#include <string_view>

namespace comm {

// Called once at start-up with [log] ip_region_db.
void InitIPRegion(const std::string& path);
// "局域网" for a local-network address, else "".
std::string LookupIPRegion(std::string_view address);
// Always false: no region database support is built in.
bool IsIPRegionEnabled();

}  // namespace comm
