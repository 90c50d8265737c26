/*
 * Decodes, encodes and rewrites UTF-8 text, with one decoder and one encoder at the centre.
 * DecodeRune reads a code point and reports its length, and the counting, cutting and lower-casing
 * loops advance by that length; AppendRune turns a code point back into bytes for ToLower and for
 * the HTML part. UnescapeHTML copies the text between ampersands and hands each '&' to
 * UnescapeOne, which finds names by binary search. No state is kept between calls, but both table
 * lookups depend on the sort order of the generated tables.
 */
#include "platform/text/text.h"

#include <algorithm>
#include <cstring>

#include "platform/text/tables.h"

namespace platform::text {

// i must be less than s.size(), because the first byte is read unconditionally. On failure the
// length stays 1, so a caller's loop steps over the broken byte and looks at the next one afresh.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only spell ASCII in two bytes, so the range starts at 0xC2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Three bytes can also spell surrogates and values that fit in fewer bytes; both are refused.
    // For E6 B1 89 the parts 0x6000, 0xC40 and 0x09 give U+6C49, which passes.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      *len = 3;
      return cp;
    }
    return 0xFFFD;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                  (b(3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      *len = 4;
      return cp;
    }
  }
  return 0xFFFD;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++n) DecodeRune(s, i, &len);
  return n;
}

// The result points into s, so it is valid only as long as the bytes behind s are.
std::string_view CutRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0, len = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k, i += len) DecodeRune(s, i, &len);
  return s.substr(0, i);
}

std::string Ellipsize(std::string_view s, std::size_t n, std::string_view suffix) {
  std::string_view cut = CutRunes(s, n);
  // The cut is a prefix of s, so equal sizes mean that nothing was cut. The suffix comes on top of
  // the n characters and is not counted in them.
  if (cut.size() == s.size()) return std::string(s);
  std::string out(cut);
  out.append(suffix);
  return out;
}

bool IsSpace(char32_t cp) {
  if (cp <= 0xFF) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0;
  return cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

char32_t ToLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const tables::LowerPair* first = tables::kLower;
  const tables::LowerPair* last = tables::kLower + tables::kLowerCount;
  auto it = std::lower_bound(first, last, cp, [](const tables::LowerPair& p, char32_t v) { return p.from < v; });
  return it != last && it->from == cp ? it->to : cp;
}

std::string ToLower(std::string_view s) {
  std::string out;
  // Only a first guess: the output can outgrow the input, as a broken byte becomes the three bytes
  // of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      len = 1;
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    AppendRune(out, ToLowerRune(DecodeRune(s, i, &len)));
  }
  return out;
}

namespace {

// Numeric references 0x80..0x9F name Windows-1252 characters.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
// The longest legacy name that may stand without its ";".
constexpr std::size_t kLongestWithoutSemicolon = 6;

const tables::Entity* FindEntity(std::string_view name) {
  const tables::Entity* first = tables::kEntities;
  const tables::Entity* last = tables::kEntities + tables::kEntityCount;
  auto it = std::lower_bound(first, last, name,
                             [](const tables::Entity& e, std::string_view v) { return std::string_view(e.name) < v; });
  return it != last && std::string_view(it->name) == name ? it : nullptr;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One reference at s[0] == '&': appends its text and answers the bytes read.
std::size_t UnescapeOne(std::string_view s, std::string& out) {
  std::size_t i = 1;
  if (i >= s.size()) {
    out.push_back('&');
    return 1;
  }
  if (s[i] == '#') {
    if (s.size() <= 3) {
      out.push_back('&');
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    // Cannot overflow: the largest value still multiplied is 0x10FFFF, and 0x10FFFF * 16 + 15 is
    // 0x10FFFFF, well inside 32 bits. After that the value sticks at 0x110000 while the remaining
    // digits are consumed.
    uint32_t x = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i++]);
      int d = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d >= 0) {
        // Past the last code point the value only has to stay invalid.
        x = x > 0x10FFFF ? 0x110000 : x * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        continue;
      }
      if (c != ';') --i;
      break;
    }
    // "&#;" ends here with i == 3. Only the '&' is written and counted as read, so the caller
    // copies "#;" as ordinary text.
    if (i <= 3) {
      out.push_back('&');
      return 1;
    }
    char32_t cp = x;
    if (x >= 0x80 && x <= 0x9F) {
      cp = kWindows1252[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      cp = 0xFFFD;
    }
    AppendRune(out, cp);
    return i;
  }
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (IsAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  // The name keeps its ";" when there is one, as the table does: "&amp;" gives "amp;" with i == 5.
  std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const tables::Entity* e = FindEntity(name)) {
      AppendRune(out, e->first);
      if (e->second) AppendRune(out, e->second);
      return i;
    }
    // The full name has just failed, so shorter prefixes are tried, longest first. For "notit;"
    // these are "notit", "noti" and "not"; the last one matches, 4 bytes count as read, and "it;"
    // is left for the caller.
    std::size_t maxLen = std::min(name.size() - 1, kLongestWithoutSemicolon);
    for (std::size_t j = maxLen; j > 1; --j) {
      const tables::Entity* e = FindEntity(name.substr(0, j));
      if (e && !e->second) {
        AppendRune(out, e->first);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

// Decoded text is not scanned again, so "&amp;lt;" gives "&lt;" and not "<". The loop ends because
// UnescapeOne reports at least one byte read for each '&'.
std::string UnescapeHTML(std::string_view s) {
  std::size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  out.reserve(s.size());
  std::size_t i = amp;
  while (i < s.size()) {
    if (s[i] == '&') {
      i += UnescapeOne(s.substr(i), out);
    } else {
      std::size_t next = s.find('&', i);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      i = next;
    }
  }
  return out;
}

}  // namespace platform::text
