// A structural check of rendered Markdown for the fuzz target and the tests.
// The HTML is read the way a browser's tokenizer reads it, and must hold
// only what the renderer means to write: elements and attributes from an
// allow-list, every attribute value double-quoted and ended by its own
// closing quote (the next character a blank, "/" or ">"), no "<", ">" or "'"
// left raw in a value, no "<" in text that does not open an allowed tag, no
// ">" or quote in text, every "&" opening a character reference, every class
// one the renderer sets, and every address attribute a relative, http(s) or
// mailto address as the browser decodes it.
#pragma once

#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "platform/text/text.h"
#include "tarnwick/src/utils/utils_markdown.h"

namespace tarnwick::utils {

namespace markdown_safety_detail {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The attributes the renderer writes on each element ("" for none).
inline std::string_view AllowedAttributes(std::string_view tag) {
  static constexpr std::pair<std::string_view, std::string_view> kTags[] = {
      {"a", " href target rel class download "},
      {"img", " src alt class width height "},
      {"div", " class data-video-src data-thumb-src "},
      {"span", " class "},
      {"pre", " class "},
      {"code", " class "},
      {"svg", " width height viewBox fill "},
      {"circle", " cx cy r fill "},
      {"polygon", " points fill "},
      {"h1", " class "}, {"h2", " class "}, {"h3", " class "}, {"h4", " class "}, {"h5", " class "},
      {"h6", " class "},
      {"blockquote", " class "},
      {"table", " class "}, {"th", " class "}, {"td", " class "},
      {"ul", " class "}, {"ol", " class "}, {"li", " class "},
      {"hr", " class "},
      {"p", " class "},
      {"thead", " "}, {"tbody", " "}, {"tr", " "}, {"strong", " "}, {"em", " "}, {"u", " "}, {"br", " "},
  };
  for (const auto& [name, attrs] : kTags) {
    if (name == tag) return attrs;
  }
  return {};
}

inline bool ClassAllowed(std::string_view value) {
  static const std::set<std::string_view> kClasses = {
      "md-code-block", "md-inline-code", "md-video-wrap", "md-video-thumb", "md-video-overlay", "md-img-single",
      "md-img-group",  "md-img-item",    "md-link",       "file-card",      "file-card-icon",   "file-card-info",
      "file-card-name", "file-card-meta", "md-h1",        "md-h2",          "md-h3",            "md-h4",
      "md-h5",         "md-h6",          "md-blockquote", "md-table",       "md-th",            "md-td",
      "md-ul",         "md-ol",          "md-li",         "md-hr",          "md-empty-line"};
  if (kClasses.count(value)) return true;
  if (!value.starts_with("language-")) return false;
  for (char c : value.substr(9)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The length of the character reference at the start of s ("&...;"), or 0.
inline size_t ReferenceLength(std::string_view s) {
  static constexpr std::string_view kNamed[] = {"&amp;", "&lt;", "&gt;", "&nbsp;"};
  for (auto n : kNamed) {
    if (s.starts_with(n)) return n.size();
  }
  if (!s.starts_with("&#")) return 0;
  size_t i = 2;
  while (i < s.size() && i < 9 && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  return i > 2 && i < s.size() && s[i] == ';' ? i + 1 : 0;
}

// "" when every "&" of an attribute value opens a character reference; the
// file card's download address also holds the renderer's own "&n=".
inline std::string ReferencesProblem(std::string_view s, bool cardAddress) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&' || ReferenceLength(s.substr(i)) > 0) continue;
    if (cardAddress && s.substr(i).starts_with("&n=")) continue;
    return "bare ampersand: " + std::string(s.substr(i, 12));
  }
  return "";
}

}  // namespace markdown_safety_detail

// "" when html holds only what the renderer means to write, else what is
// wrong.
inline std::string MarkdownSafetyProblem(std::string_view html) {
  using namespace markdown_safety_detail;
  std::string_view allowedAttrs;
  for (size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '>' || c == '"' || c == '\'') return std::string("raw ") + c + " in text";
    if (c == '&') {
      if (ReferenceLength(html.substr(i)) == 0) return "bare ampersand in text: " + std::string(html.substr(i, 12));
      ++i;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    // A tag: "<name" or "</name", the name from the allow-list.
    size_t j = i + 1;
    const bool closing = j < html.size() && html[j] == '/';
    if (closing) ++j;
    size_t nameEnd = j;
    while (nameEnd < html.size() && std::isalnum(static_cast<unsigned char>(html[nameEnd]))) ++nameEnd;
    const std::string_view name = html.substr(j, nameEnd - j);
    allowedAttrs = name.empty() ? std::string_view() : AllowedAttributes(name);
    if (allowedAttrs.empty()) return "element " + std::string(html.substr(i, 24));
    if (closing) {
      if (nameEnd >= html.size() || html[nameEnd] != '>') return "end tag " + std::string(html.substr(i, 24));
      i = nameEnd + 1;
      continue;
    }
    std::set<std::string> seen;
    size_t k = nameEnd;
    while (true) {
      if (k >= html.size()) return "tag without end " + std::string(name);
      if (html[k] == '>') break;
      if (html.substr(k).starts_with("/>")) {
        ++k;
        continue;
      }
      if (!IsBlank(html[k])) return "no blank before an attribute in " + std::string(html.substr(i, k - i + 8));
      while (k < html.size() && IsBlank(html[k])) ++k;
      if (k < html.size() && (html[k] == '>' || html[k] == '/')) continue;
      const size_t an = k;
      while (k < html.size() && !IsBlank(html[k]) && html[k] != '=' && html[k] != '>' && html[k] != '/') ++k;
      const std::string attr(html.substr(an, k - an));
      if (allowedAttrs.find(" " + attr + " ") == std::string_view::npos) {
        return "attribute " + attr + " on " + std::string(name);
      }
      if (!seen.insert(attr).second) return "repeated attribute " + attr;
      if (k + 1 >= html.size() || html[k] != '=' || html[k + 1] != '"') return "unquoted attribute " + attr;
      const size_t open = k + 1;
      const size_t close = html.find('"', open + 1);
      if (close == std::string_view::npos) return "unterminated attribute " + attr;
      const std::string_view raw = html.substr(open + 1, close - open - 1);
      k = close + 1;
      // The quote that ended the value must be its own: a value cut short by
      // a quote from elsewhere leaves its rest as more attribute text.
      if (k < html.size() && !IsBlank(html[k]) && html[k] != '>' && html[k] != '/') {
        return "value of " + attr + " ended early: " + std::string(html.substr(an, k - an + 16));
      }
      if (raw.find_first_of("<>'\n\r") != std::string_view::npos) return "raw markup in " + attr + ": " + std::string(raw);
      if (std::string p = ReferencesProblem(raw, attr == "href" && name == "a"); !p.empty()) return p + " (" + attr + ")";
      const std::string value = platform::text::UnescapeHTML(raw);
      if ((attr == "href" || attr == "src" || attr == "data-video-src" || attr == "data-thumb-src") &&
          !AddressAllowed(value, true)) {
        return "address " + value;
      }
      if (attr == "class" && !ClassAllowed(value)) return "class " + value;
      if (attr == "target" && value != "_blank") return "target " + value;
      if (attr == "rel" && value != "noopener") return "rel " + value;
    }
    i = k + 1;
  }
  return "";
}

}  // namespace tarnwick::utils
