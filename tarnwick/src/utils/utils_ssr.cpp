/*
 * Scans the HTML once, with a single flag for being inside a tag, and copies whole code points.
 */
#include "tarnwick/src/utils/utils_ssr.h"

#include "platform/base/text.h"

namespace tarnwick::utils {

std::string stripHTML(std::string_view html, size_t limit) {
  std::string out;
  bool inTag = false;
  for (size_t i = 0; i < html.size();) {
    // One UTF-8 code point at a time (a stray byte counts as one).
    const unsigned char c = static_cast<unsigned char>(html[i]);
    // The lead byte gives the length: 0xE6 shifted right by four is 14, so three bytes.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > html.size()) n = html.size() - i;
    const std::string_view ch = html.substr(i, n);
    i += n;
    if (ch == "<") {
      inTag = true;
      continue;
    }
    if (ch == ">") {
      inTag = false;
      continue;
    }
    if (inTag) continue;
    out += ch;
    // Checked after appending, so a three-byte character can take 159 bytes to 162.
    if (out.size() >= limit) return std::string(platform::base::TrimSpace(out)) + "...";
  }
  return std::string(platform::base::TrimSpace(out));
}

}  // namespace tarnwick::utils
