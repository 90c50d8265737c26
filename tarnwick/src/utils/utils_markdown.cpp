/*
 * Turns forum Markdown into HTML by running one string through a chain of rewrites. RenderMarkdown
 * asks the cache first; on a miss renderUncached escapes the text, hands the result from pass to
 * pass, and the HTML is offered to the cache. A pass also sees the tags written before it, so user
 * text put into attributes goes through attr. The order of the passes is part of the result, as
 * several patterns rely on what an earlier one consumed or wrote. Threads share the cache, which
 * has a mutex per shard.
 */
#include "tarnwick/src/utils/utils_markdown.h"

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/tmpl/tmpl.h"
#include "server/comm/comm.h"
#include "server/comm/comm_utf8.h"
#include "tarnwick/src/utils/utils_ssr.h"

namespace tarnwick::utils {
namespace {

using Groups = std::vector<std::string_view>;

// Replaces every match of re in text by fn(groups), where groups[0] is the
// whole match; an empty match copies one character on.
std::string ReplaceAllFunc(const RE2& re, std::string_view text, const std::function<std::string(const Groups&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  std::string out;
  size_t pos = 0;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, m.data(), n)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    out.append(text.substr(pos, start - pos));
    Groups g;
    for (const auto& piece : m) g.emplace_back(piece.data() ? std::string_view(piece.data(), piece.size()) : std::string_view());
    out += fn(g);
    // An empty match would be found again at the same place, so one whole character is copied to
    // move on. At the end of the text pos goes one past it, which also skips the tail below.
    if (end == start) {
      if (end >= text.size()) {
        pos = text.size() + 1;
        break;
      }
      auto [cp, len] = comm::DecodeRune(text.substr(end));
      (void)cp;
      out.append(text.substr(end, len));
      pos = end + len;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string Replace(const RE2& re, std::string text, std::string_view rewrite) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
  return text;
}

// n line ends give n + 1 lines and an empty text gives one empty line, so joinLines restores the
// exact input.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string escapeHTML(std::string_view s) { return platform::tmpl::EscapeHTML(s); }

// Text of the passes (escaped by pass 0, perhaps holding tags of earlier
// passes) as a reader gets it: its character references decoded, once.
std::string decoded(std::string_view s) { return platform::text::UnescapeHTML(s); }

// A double-quoted attribute value for the plain text v. Besides the HTML
// escape, every character a later pass reacts to (brackets, parentheses,
// emphasis marks, table bars, line ends) is written as a numeric reference:
// the passes run over the whole output, and such a character inside a tag
// would have them end a match there, or write markup, in the middle of it.
std::string attr(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '(': out += "&#40;"; break;
      case ')': out += "&#41;"; break;
      case '[': out += "&#91;"; break;
      case ']': out += "&#93;"; break;
      case '*': out += "&#42;"; break;
      case '_': out += "&#95;"; break;
      case '+': out += "&#43;"; break;
      case '|': out += "&#124;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

// An address of the passes' text as an attribute value.
std::string addressAttr(std::string_view escaped) { return attr(decoded(escaped)); }

// Text that holds markup of earlier passes (an image in a link's text, say)
// reduced to the words a reader sees, decoded: for names and alternative
// texts, which are plain text wherever they are written.
std::string plainText(std::string_view escaped) {
  if (escaped.find('<') == std::string_view::npos) return decoded(escaped);
  return decoded(stripHTML(escaped, std::string_view::npos));
}

bool allowed(std::string_view escaped, bool allowMailto) { return AddressAllowed(decoded(escaped), allowMailto); }

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string_view trimChars(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// ---- the passes

std::string renderCodeBlocks(const std::string& s) {
  // The lazy body ends at the nearest closing fence, and (?s) lets it span lines. Its text is not
  // shielded: later passes still format it, so "**b**" inside a fence becomes bold.
  static const RE2 re("(?s)```(\\w*)\\n(.*?)```");
  return ReplaceAllFunc(re, s, [](const Groups& g) {
    if (!g[1].empty()) {
      return fmt::format("<pre class=\"md-code-block\"><code class=\"language-{}\">{}</code></pre>", attr(g[1]), g[2]);
    }
    return fmt::format("<pre class=\"md-code-block\"><code>{}</code></pre>", g[2]);
  });
}

std::string renderInlineCode(const std::string& s) {
  // Runs after the fences, since this pattern would otherwise match from the last backtick of an
  // opening fence to the first of the closing one.
  static const RE2 re("`([^`]+)`");
  return Replace(re, s, "<code class=\"md-inline-code\">\\1</code>");
}

std::string renderVideos(const std::string& s) {
  // A narrower form of the image pattern, so it has to run first. The extension is matched in
  // lower case; "/v.MP4" is left for the image pass.
  static const RE2 re("!\\[([^\\]]*)\\]\\(([^\\s)]+\\.(?:mp4|webm|mov|avi|mkv|ogg|wmv|flv|m4v)(?:\\?[^)]*)?)\\)");
  return ReplaceAllFunc(re, s, [](const Groups& g) {
    if (!allowed(g[2], false)) return std::string(g[0]);
    const std::string video = addressAttr(encodeFileURL(g[2]));
    const std::string thumb = addressAttr(encodeFileURL(std::string(g[2]) + ".thumb.jpg"));
    // The circle's colour holds its parentheses as references: the image
    // pass ends an address at the first ")" after it.
    return fmt::format(
        "<div class=\"md-video-wrap\" data-video-src=\"{0}\" data-thumb-src=\"{1}\"><img src=\"{1}\" "
        "class=\"md-video-thumb\" /><div class=\"md-video-overlay\"><svg width=\"64\" height=\"64\" viewBox=\"0 0 64 64\" "
        "fill=\"none\"><circle cx=\"32\" cy=\"32\" r=\"30\" fill=\"rgba&#40;0,0,0,0.5&#41;\"/><polygon points=\"26,20 26,44 "
        "46,32\" fill=\"white\"/></svg></div></div>",
        video, thumb);
  });
}

// Writes a placeholder tag that groupImages replaces; its spelling must keep matching both
// patterns there. A refused address leaves the mark unchanged.
std::string renderImages(const std::string& s) {
  static const RE2 re("!\\[([^\\]]*)\\]\\(([^)]+)\\)");
  return ReplaceAllFunc(re, s, [](const Groups& g) {
    if (!allowed(g[2], false)) return std::string(g[0]);
    return fmt::format("<tw-img src=\"{}\" alt=\"{}\">", addressAttr(encodeFileURL(g[2])), attr(plainText(g[1])));
  });
}

struct imgData {
  std::string src, alt;
};

std::string buildImageGroup(const std::vector<imgData>& images) {
  std::string out = "<div class=\"md-img-group\">";
  for (const auto& im : images) {
    out += fmt::format(
        "<a href=\"{0}\" target=\"_blank\" rel=\"noopener\"><img src=\"{0}\" alt=\"{1}\" class=\"md-img-item\"></a>",
        im.src, im.alt);
  }
  return out + "</div>";
}

std::string groupImages(const std::string& s) {
  // A run continues over one line end with blanks around it. Two images on one line make two runs
  // of one, and a blank line between images also ends the run.
  static const RE2 run(
      "<tw-img src=\"[^\"]*\" alt=\"[^\"]*\">(?:[ \\t]*\\n[ \\t]*<tw-img src=\"[^\"]*\" alt=\"[^\"]*\">)*");
  static const RE2 one("<tw-img src=\"([^\"]*)\" alt=\"([^\"]*)\">");
  return ReplaceAllFunc(run, s, [](const Groups& g) {
    std::vector<imgData> images;
    re2::StringPiece in(g[0].data(), g[0].size());
    std::string src, alt;
    while (RE2::FindAndConsume(&in, one, &src, &alt)) images.push_back({src, alt});
    if (images.size() == 1) {
      return fmt::format(
          "<a href=\"{0}\" target=\"_blank\" rel=\"noopener\"><img src=\"{0}\" alt=\"{1}\" class=\"md-img-single\"></a>",
          images[0].src, images[0].alt);
    }
    return buildImageGroup(images);
  });
}

std::string renderLinks(const std::string& s) {
  // The quotes of a title were escaped to &#34; by then, so the pattern looks for that. The
  // address excludes "&" and "#": "[a](/p#x)" stays text.
  static const RE2 re("\\[([^\\]]+)\\]\\(([^\\s)&#]+)(?:\\s+&#34;([^&]*)&#34;)?\\)");
  static const RE2 sized("^(.*?)\\s*\\(\\d+\\.?\\d*\\s*[KMGT]?B\\)\\s*$");
  return ReplaceAllFunc(re, s, [](const Groups& g) {
    std::string_view text = g[1], addr = g[2], title = g[3];
    if (!allowed(addr, true)) return std::string(g[0]);
    if (!addr.starts_with("/uploads/")) {
      return fmt::format("<a href=\"{}\" class=\"md-link\" target=\"_blank\" rel=\"noopener\">{}</a>",
                         addressAttr(addr), text);
    }
    // name and meta are views; first and rest are declared here, outside the branch, because the
    // views may point into them until the label is built.
    std::string_view name = text, meta;
    std::string first, rest;
    if (!title.empty()) {
      meta = title;
    } else if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), sized, &first)) {
      name = first;
      // first is a prefix of text, so its length is where the rest begins: " (1.5 MB)" is trimmed
      // of blanks, then of parentheses, to "1.5 MB".
      rest = comm::TrimSpace(trimChars(comm::TrimSpace(text.substr(first.size())), "()"));
      meta = rest;
    }
    // A card's name and meta text are plain text: the download name, its
    // query value and the label all write the same words, each escaped for
    // where it goes.
    const std::string plainName = plainText(name);
    // HTML first, then the marks: the other way round the "&" of "&#95;" would itself be escaped.
    const std::string nameLabel = escapeMarkdownChars(escapeHTML(plainName));
    std::string label;
    if (!meta.empty()) {
      label = fmt::format(
          "<div class=\"file-card-info\"><span class=\"file-card-name\">{}</span><span class=\"file-card-meta\">{}</span>"
          "</div>",
          nameLabel, escapeMarkdownChars(escapeHTML(plainText(meta))));
    } else {
      label = fmt::format("<span class=\"file-card-name\">{}</span>", nameLabel);
    }
    // Base64 may contain "+", and queryEscape writes a blank as "+", so both values still need
    // attr: "my file" ends up as "my&#43;file", which the browser decodes.
    return fmt::format(
        "<a href=\"/api/dl?p={}&n={}\" download=\"{}\" rel=\"noopener\" class=\"file-card\"><img src=\"/api/icon/{}\" "
        "width=\"48\" height=\"48\" class=\"file-card-icon\" />{}</a>",
        attr(platform::crypto::Base64Encode(addr)), attr(queryEscape(plainName)), attr(plainName),
        attr(extractFileExt(addr)), label);
  });
}

std::string renderHeaders(const std::string& s) {
  auto lines = splitLines(s);
  for (auto& line : lines) {
    for (int level = 6; level >= 1; --level) {
      // The blank belongs to the mark, so "####### x" matches no level and stays text.
      std::string mark(static_cast<size_t>(level), '#');
      mark += ' ';
      if (line.starts_with(mark)) {
        line = fmt::format("<h{0} class=\"md-h{0}\">{1}</h{0}>", level, line.substr(mark.size()));
        break;
      }
    }
  }
  return joinLines(lines);
}

// Double marks go before single ones; otherwise em1 would take the inner pair of "**b**" and leave
// a stray star on both sides.
std::string renderBoldItalic(std::string s) {
  static const RE2 bold1("\\*\\*([^*]+)\\*\\*");
  static const RE2 bold2("__([^_]+)__");
  static const RE2 em1("\\*([^*]+)\\*");
  // The excluded quote and angle brackets keep a match from starting in the target="_blank" of a
  // written tag and running on through markup.
  static const RE2 em2("_([^_/<>\"]+)_");
  static const RE2 under("\\+\\+([^+]+)\\+\\+");
  s = Replace(bold1, std::move(s), "<strong>\\1</strong>");
  s = Replace(bold2, std::move(s), "<strong>\\1</strong>");
  s = Replace(em1, std::move(s), "<em>\\1</em>");
  s = Replace(em2, std::move(s), "<em>\\1</em>");
  return Replace(under, std::move(s), "<u>\\1</u>");
}

// Consecutive quoted lines share one block. After the escape the mark is "&gt; ", five characters
// long, and one level is removed: "> > a" leaves "&gt; a".
std::string renderBlockquotes(const std::string& s) {
  std::vector<std::string> out;
  bool in = false;
  for (auto& line : splitLines(s)) {
    bool quote = line.starts_with("&gt; ") || line.starts_with("> ");
    if (quote) {
      std::string rest = line;
      if (rest.starts_with("&gt; ")) rest = rest.substr(5);
      if (rest.starts_with("> ")) rest = rest.substr(2);
      if (!in) out.emplace_back("<blockquote class=\"md-blockquote\">");
      in = true;
      out.push_back(std::move(rest));
    } else {
      if (in) out.emplace_back("</blockquote>");
      in = false;
      out.push_back(std::move(line));
    }
  }
  if (in) out.emplace_back("</blockquote>");
  return joinLines(out);
}

// Builds a whole table into one output line, so the line-break pass sees a line that begins with
// "<" and adds no break. Cell text keeps the markup of earlier passes.
std::string renderTables(const std::string& s) {
  auto lines = splitLines(s);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size();) {
    if (isTableRow(lines[i]) && i + 1 < lines.size() && isTableSeparator(lines[i + 1])) {
      std::string t = "<table class=\"md-table\"><thead><tr>";
      for (const auto& c : parseTableCells(lines[i])) t += "<th class=\"md-th\">" + c + "</th>";
      t += "</tr></thead><tbody>";
      size_t j = i + 2;
      for (; j < lines.size() && isTableRow(lines[j]); ++j) {
        t += "<tr>";
        for (const auto& c : parseTableCells(lines[j])) t += "<td class=\"md-td\">" + c + "</td>";
        t += "</tr>";
      }
      t += "</tbody></table>";
      out.push_back(std::move(t));
      i = j;
    } else {
      out.push_back(lines[i]);
      ++i;
    }
  }
  return joinLines(out);
}

// Leading blanks are dropped, so an indented item joins the list around it rather than a nested
// one. Opening tags, items and closing tags are separate lines, which begin with "<" and get no
// break.
std::string renderLists(const std::string& s) {
  static const RE2 ordered("^\\d+\\. ");
  enum Kind { None, UL, OL };
  Kind open = None;
  std::vector<std::string> out;
  auto close = [&] {
    if (open == UL) out.emplace_back("</ul>");
    if (open == OL) out.emplace_back("</ol>");
    open = None;
  };
  for (const auto& line : splitLines(s)) {
    std::string_view l = line;
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    Kind kind = None;
    std::string_view item;
    if (l.starts_with("- ") || l.starts_with("* ")) {
      kind = UL;
      item = l.substr(2);
      if (l.starts_with("- ") && item.starts_with("* ")) item.remove_prefix(2);
    } else {
      re2::StringPiece in(l.data(), l.size());
      if (RE2::Consume(&in, ordered)) {
        kind = OL;
        item = std::string_view(in.data(), in.size());
      }
    }
    if (kind == None) {
      close();
      out.push_back(line);
      continue;
    }
    if (open != kind) {
      close();
      out.emplace_back(kind == UL ? "<ul class=\"md-ul\">" : "<ol class=\"md-ol\">");
      open = kind;
    }
    out.push_back("<li class=\"md-li\">" + std::string(item) + "</li>");
  }
  close();
  return joinLines(out);
}

std::string renderHorizontalRules(const std::string& s) {
  // (?m) makes ^ and $ match at line ends. The pass precedes the line breaks because a "---" with
  // a break tag behind it would no longer match.
  static const RE2 re("(?m)^(---|\\*\\*\\*|___)$");
  return Replace(re, s, "<hr class=\"md-hr\">");
}

// A leading "<" marks a line that starts with the renderer's own tag, since a typed one is "&lt;"
// by then. So "**b** x" gets no break while "x **b**" does.
std::string renderLineBreaks(const std::string& s) {
  auto lines = splitLines(s);
  for (auto& line : lines) {
    std::string_view t = comm::TrimSpace(line);
    if (t.empty()) {
      line = "<p class=\"md-empty-line\">&nbsp;</p>";
    } else if (t.front() != '<') {
      line += "<br>";
    }
  }
  return joinLines(lines);
}

}  // namespace

std::string encodeFileURL(std::string_view address) {
  if (address.starts_with("/uploads/")) return "/api/file?p=" + platform::crypto::Base64Encode(address);
  return std::string(address);
}

std::string extractFileExt(std::string_view address) {
  address = address.substr(0, address.find('?'));
  size_t slash = address.rfind('/');
  size_t dot = address.rfind('.');
  // A dot before the last slash belongs to a folder, as in "/uploads/a.b/c", and a trailing dot
  // has nothing after it.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) || dot + 1 == address.size()) {
    return "default";
  }
  return comm::ToLower(address.substr(dot + 1));
}

std::string escapeMarkdownChars(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '_': out += "&#95;"; break;
      case '*': out += "&#42;"; break;
      case '~': out += "&#126;"; break;
      case '`': out += "&#96;"; break;
      default: out += c;
    }
  }
  return out;
}

bool AddressAllowed(std::string_view address, bool allowMailto) {
  std::string a;
  // Browsers drop tabs and line ends inside an address, so "java\tscript:x" has to be judged as
  // "javascript:x".
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) continue;
    a += static_cast<char>(c);
  }
  // Unicode white space too (a no-break space before the scheme).
  std::string compact;
  for (std::string_view rest = a; !rest.empty();) {
    auto [cp, n] = comm::DecodeRune(rest);
    std::string_view piece = rest.substr(0, n);
    rest.remove_prefix(n);
    if (comm::TrimSpace(piece).empty()) continue;
    compact.append(piece);
  }
  // A colon ends a scheme when it comes before "/", "?" and "#". In "/p?q=a:b" the slash comes
  // first, so the address is relative.
  size_t at = compact.find_first_of(":/?#");
  if (at == std::string::npos || compact[at] != ':') return true;  // a relative reference
  std::string scheme = comm::ToLower(std::string_view(compact).substr(0, at));
  return scheme == "http" || scheme == "https" || (allowMailto && scheme == "mailto");
}

bool isTableRow(std::string_view line) { return comm::TrimSpace(line).find('|') != std::string_view::npos; }

// The bar is required so that a bare "---" remains a horizontal rule.
bool isTableSeparator(std::string_view line) {
  static const RE2 re("^[\\s|:\\-]+$");
  std::string_view t = comm::TrimSpace(line);
  return t.find('|') != std::string_view::npos && RE2::FullMatch(re2::StringPiece(t.data(), t.size()), re);
}

// Outer bars are trimmed before splitting, so " | a | b | " gives two cells; a line of bars alone
// gives one empty cell.
std::vector<std::string> parseTableCells(std::string_view line) {
  std::string_view t = trimChars(comm::TrimSpace(line), "|");
  std::vector<std::string> cells;
  size_t pos = 0;
  while (true) {
    size_t bar = t.find('|', pos);
    std::string_view cell = t.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    cells.emplace_back(comm::TrimSpace(cell));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  return cells;
}

namespace {

// Rendered texts kept by their source: a thread page renders the same
// replies for every reader, and the passes cost far more than a lookup.
// Bounded by bytes per shard; the oldest entries leave first.
class RenderCache {
 public:
  // Returns a copy made under the lock, since another thread may evict the entry as soon as the
  // lock is released.
  std::optional<std::string> Get(std::string_view text) {
    Shard& s = shardFor(text);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(text);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  void Put(std::string_view text, const std::string& html) {
    const size_t size = entryBytes(text, html);
    // An entry counted above 256 KiB would push out too much of its shard and is not kept.
    if (size > kShardBytes / 4) return;
    Shard& s = shardFor(text);
    std::lock_guard lock(s.mu);
    // Two threads can miss on the same text and both render it. The second must not add its key to
    // order again, or a later eviction would look for an entry already erased.
    if (s.map.find(text) != s.map.end()) return;
    while (s.bytes + size > kShardBytes && !s.order.empty()) {
      // map and order hold the same keys, so the search succeeds. The size is taken off before
      // erase, which destroys the strings it is computed from.
      auto old = s.map.find(s.order.front());
      s.bytes -= entryBytes(old->first, old->second);
      s.map.erase(old);
      s.order.pop_front();
    }
    s.map.emplace(std::string(text), html);
    s.order.emplace_back(text);
    s.bytes += size;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kShardBytes = size_t{1} << 20;  // 16 MiB in all

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  // mu guards the other three members, which change together: bytes is the sum of entryBytes over
  // map.
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map;
    std::deque<std::string> order;  // keys, oldest first
    size_t bytes = 0;
  };

  // The text counts twice because map and order each own a copy: 100 bytes of text with 300 of
  // HTML count 200 + 300 + 96 = 596.
  static size_t entryBytes(std::string_view text, std::string_view html) { return 2 * text.size() + html.size() + 96; }
  Shard& shardFor(std::string_view text) { return shards_[Hash{}(text) % kShards]; }

  std::array<Shard, kShards> shards_;
};

// The object is not destroyed at exit, so a thread still rendering then does not meet a dead
// cache. The first call constructs it, which the language makes thread-safe.
RenderCache& renderCache() {
  static auto* cache = new RenderCache();  // used until the process ends
  return *cache;
}

std::string renderUncached(std::string_view text);

}  // namespace

// No lock is held while rendering, so a slow text does not block other readers; the HTML depends
// on the text alone, so a stored result equals a fresh one.
std::string RenderMarkdown(std::string_view text) {
  if (text.empty()) return {};
  if (auto hit = renderCache().Get(text)) return std::move(*hit);
  std::string html = renderUncached(text);
  renderCache().Put(text, html);
  return html;
}

namespace {

std::string renderUncached(std::string_view text) {
  // Must come first: from here on a raw "<" belongs to a pass, and a later escape would destroy
  // the tags.
  std::string s = escapeHTML(text);
  s = renderCodeBlocks(s);
  s = renderInlineCode(s);
  s = renderVideos(s);
  s = renderImages(s);
  s = groupImages(s);
  // Follows the images, because "![a](/x)" contains a valid link mark.
  s = renderLinks(s);
  s = renderHeaders(s);
  s = renderBoldItalic(std::move(s));
  // Removes the quote marks before the table and list passes, so "> - a" becomes a list inside the
  // quote.
  s = renderBlockquotes(s);
  s = renderTables(s);
  s = renderLists(s);
  s = renderHorizontalRules(s);
  // Comes last, since it recognises block lines by the tags the others wrote.
  return renderLineBreaks(s);
}

}  // namespace

}  // namespace tarnwick::utils
