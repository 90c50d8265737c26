/*
 * Splits and trims text as views into the caller's bytes, and turns errno values into lower-cased
 * error text. TrimSpace peels one white-space character at a time off the front, then off the
 * back, using two helpers that read UTF-8 by hand. The views stay valid only as long as the text
 * they were cut from.
 */
#include "platform/base/text.h"

#include <cstdint>
#include <cstring>

namespace platform::base {
namespace {

// Length of the UTF-8 white-space character at s[0], or 0.
std::size_t SpaceAtFront(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  // Means something only once the check on the next line has passed: E3 80 80 gives 0x3000.
  uint32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Length of the UTF-8 white-space character that ends s, or 0.
std::size_t SpaceAtBack(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The match must fill the whole suffix: for a text ending in E3 80 80, lengths 1 and 2 give 0
    // and length 3 gives 3.
    if (SpaceAtFront(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> Split(std::string_view s, std::string_view sep, std::size_t max) {
  std::vector<std::string_view> parts;
  for (;;) {
    // With max 2, "a::b::c" is cut once, then npos is forced and "b::c" stays whole. sep must not
    // be empty, as it would be found at 0 and remove nothing.
    std::size_t at = max != 0 && parts.size() + 1 == max ? std::string_view::npos : s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  parts.push_back(s);
  return parts;
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  const std::size_t from = s.find_first_not_of(chars);
  // s is empty or made up of chars alone: the result is an empty view at the end of s.
  if (from == std::string_view::npos) return s.substr(s.size());
  return s.substr(from, s.find_last_not_of(chars) - from + 1);
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe not buf)
  return LowerFirst(::strerror_r(err, buf, sizeof buf));
}

}  // namespace platform::base
