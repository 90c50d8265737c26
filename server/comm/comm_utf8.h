// UTF-8 code points one at a time, for text that is measured or cut in
// characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace comm {

// One code point decoded from the front of s: (code point, bytes used).
// Invalid or truncated sequences, overlong forms and surrogates give
// (U+FFFD, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// The UTF-8 form of cp appended to out.
void AppendRune(std::string& out, char32_t cp);

}  // namespace comm
