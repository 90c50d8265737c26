// Small text rules shared by every layer: splitting at a separator, trimming,
// and the system's error-text form of errno values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base {

// The pieces of s between separators, left to right, empty pieces included
// ("" gives one empty piece; "a,,b" gives "a", "", "b"). max > 0 stops at max
// pieces, the last holding the rest. The pieces point into s.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep, std::size_t max = 0);

// s without the bytes of chars at either end.
std::string_view Trim(std::string_view s, std::string_view chars);
// Blanks and tabs (HTTP's optional white space).
inline constexpr std::string_view kBlanks = " \t";
// The C locale's white space.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// s without white space at both ends: ASCII blanks and control spaces,
// U+0085, U+00A0 and the other Unicode White_Space characters (UTF-8).
std::string_view TrimSpace(std::string_view s);

// s with its first letter lower-cased when it is an ASCII capital, as error
// texts read ("no such file or directory").
std::string LowerFirst(std::string s);
// strerror(err) with its first letter lower-cased.
std::string ErrnoText(int err);

}  // namespace platform::base
