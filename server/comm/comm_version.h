// The program version and dotted version numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comm {

// The program version, set once at start-up.
void SetVersion(std::string version);
std::string GetVersion();

// The first four "."-separated parts as decimal integers; a missing or
// non-numeric part is 0, parts after the fourth are ignored.
std::array<int64_t, 4> ParseVersion(std::string_view text);

// part(a) - part(b) at the first of the four parts that differ, else 0.
int64_t CompareVersions(std::string_view a, std::string_view b);

}  // namespace comm
