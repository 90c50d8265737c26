// UTF-8 code points one at a time, for text that is measured or cut in
// characters rather than bytes. The decoder is platform/text's; this is its
// front-of-text form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text/text.h"

namespace comm {

// One code point decoded from the front of s: (code point, bytes used).
// Invalid or truncated sequences, overlong forms and surrogates give
// (U+FFFD, 1).
inline std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  size_t len = 1;
  char32_t cp = platform::text::DecodeRune(s, 0, &len);
  return {cp, len};
}
// The UTF-8 form of cp appended to out (U+FFFD for a surrogate or a value
// beyond U+10FFFF).
using platform::text::AppendRune;

}  // namespace comm
