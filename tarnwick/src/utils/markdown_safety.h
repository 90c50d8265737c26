// A check of rendered Markdown for the fuzz target and the tests: no script
// element, no event-handler attribute, no unquoted attribute, and every
// address attribute a relative, http(s) or mailto address.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "tarnwick/src/utils/utils_markdown.h"

namespace tarnwick::utils {

// "" when html is safe, else what is wrong.
inline std::string MarkdownSafetyProblem(std::string_view html) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string all = lower(html);
  if (all.find("<script") != std::string::npos) return "script element";
  auto decode = [](std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '&') {
        size_t semi = v.find(';', i);
        if (semi != std::string_view::npos) {
          std::string_view ent = v.substr(i + 1, semi - i - 1);
          if (ent == "amp") { out += '&'; i = semi; continue; }
          if (ent == "#34") { out += '"'; i = semi; continue; }
          if (ent == "#39") { out += '\''; i = semi; continue; }
          if (ent == "lt") { out += '<'; i = semi; continue; }
          if (ent == "gt") { out += '>'; i = semi; continue; }
        }
      }
      out += v[i];
    }
    return out;
  };
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '<') continue;
    size_t j = i + 1;
    if (j < html.size() && html[j] == '/') continue;
    size_t nameEnd = j;
    while (nameEnd < html.size() && (std::isalnum(static_cast<unsigned char>(html[nameEnd])) || html[nameEnd] == '-')) {
      ++nameEnd;
    }
    if (nameEnd == j) continue;  // not a tag
    size_t k = nameEnd;
    while (k < html.size() && html[k] != '>') {
      char c = html[k];
      if (std::isspace(static_cast<unsigned char>(c)) || c == '/') {
        ++k;
        continue;
      }
      size_t an = k;
      while (k < html.size() && !std::isspace(static_cast<unsigned char>(html[k])) && html[k] != '=' &&
             html[k] != '>' && html[k] != '/') {
        ++k;
      }
      std::string attr = lower(html.substr(an, k - an));
      if (attr.starts_with("on")) return "event attribute " + attr;
      if (k < html.size() && html[k] == '=') {
        ++k;
        if (k >= html.size() || html[k] != '"') return "unquoted attribute " + attr;
        size_t close = html.find('"', k + 1);
        if (close == std::string_view::npos) return "unterminated attribute " + attr;
        std::string value = decode(html.substr(k + 1, close - k - 1));
        if ((attr == "href" || attr == "src" || attr == "data-video-src" || attr == "data-thumb-src") &&
            !AddressAllowed(value, true)) {
          return "address " + value;
        }
        k = close + 1;
      }
    }
  }
  return "";
}

}  // namespace tarnwick::utils
