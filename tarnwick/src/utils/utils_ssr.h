// Plain text out of rendered HTML, for meta descriptions and structured data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::utils {

// Drops tags (from "<" to ">") and keeps every other character; once the
// result holds limit bytes it stops and ends with "...". Entities stay as
// they are. The result is trimmed of white space at both ends.
std::string stripHTML(std::string_view html, size_t limit);

}  // namespace tarnwick::utils
