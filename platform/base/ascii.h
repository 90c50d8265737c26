// Letter-case rules of ASCII texts: protocol names, keywords and field names
// that compare without regard to case whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::base {

// Whether a and b are equal when ASCII letters are folded to lower case;
// other bytes compare as they are.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace platform::base
