// UTF-8 text by code point: counting and cutting, trimming white space,
// lower-casing, and decoding HTML character references. Bytes that are not
// valid UTF-8 count as one character each (U+FFFD where a function writes
// characters out).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/text.h"

namespace platform::text {

// The code point at s[i] and its length in bytes (U+FFFD and 1 for a byte
// that does not start a valid sequence).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len);
void AppendRune(std::string& out, char32_t cp);

std::size_t RuneCount(std::string_view s);
// The first n characters (the bytes as they are).
std::string_view CutRunes(std::string_view s, std::size_t n);
// s when it has at most n characters, else its first n followed by suffix.
std::string Ellipsize(std::string_view s, std::size_t n, std::string_view suffix = "\u2026");

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t cp);
// White space (as IsSpace) removed at both ends (platform/base/text.h).
using platform::base::TrimSpace;

// One-to-one lower-case mapping per code point (U+0130 gives "i"); bytes
// that are not valid UTF-8 become U+FFFD.
char32_t ToLowerRune(char32_t cp);
std::string ToLower(std::string_view s);

// Named ("&amp;", legacy "&amp" without ";", two-character references) and
// numeric ("&#39;", "&#x27;") character references decoded as HTML text
// content is: numbers 0x80..0x9F read as Windows-1252, 0, surrogates and
// values above U+10FFFF as U+FFFD; anything unknown stays as written.
std::string UnescapeHTML(std::string_view s);

}  // namespace platform::text
