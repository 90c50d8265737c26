/*
 * Assembles three JSON-LD documents by appending to strings, so quoting and the placing of commas
 * are done by hand. A builder first trims the site address and gives up with an empty string when
 * nothing is left. Caller text then passes through jsonEscape on its way into a quoted value, and
 * article times go through formatISO before that. The functions share no mutable state, so they
 * may be called in any order.
 */
#include "tarnwick/src/utils/utils_schema.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "server/comm/comm_textfmt.h"
#include "tarnwick/src/utils/utils_ssr.h"

namespace tarnwick::utils {
namespace {

constexpr std::string_view kVocabulary = "https://schema.org";

// The search resumes after the inserted text, not inside it. Turning one backslash into two would
// otherwise find its own output again and never end. The text searched for must not be empty.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Reads exactly n decimal digits at a fixed position, with no sign or space allowed: position 5,
// length 2 of "2026-03-04" gives 3. On failure the output is left unset, so callers test the
// result first.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "2006-01-02" and, when clock, " 15:04:05" or "T15:04:05Z" (sep given),
// the whole text; the instant in UTC.
std::optional<std::chrono::system_clock::time_point> readUTC(std::string_view s, bool clock, char sep, bool zulu) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  const size_t want = clock ? (zulu ? 20 : 19) : 10;
  // The length is compared before any character is indexed, which keeps the fixed positions up to
  // s[19] within the text.
  if (s.size() != want || !digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d)) {
    return std::nullopt;
  }
  if (clock && (s[10] != sep || !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
                !digits(s, 17, 2, &sec) || (zulu && s[19] != 'Z'))) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // The range test above lets through days that a month lacks, such as 2026-02-30; the calendar
  // check rejects those.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
}

}  // namespace

// An address of slashes alone, such as "///", becomes empty, which the builders treat as having no
// site.
std::string TrimSiteURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string jsonEscape(std::string_view s) {
  std::string out(s);
  // Backslashes must be doubled first, because the later replacements add backslashes of their own
  // that would be doubled too.
  replaceAll(out, "\\", "\\\\");
  replaceAll(out, "\"", "\\\"");
  replaceAll(out, "\n", "\\n");
  replaceAll(out, "\r", "\\r");
  replaceAll(out, "\t", "\\t");
  replaceAll(out, "</", "<\\/");
  std::string done;
  done.reserve(out.size());
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20) {
      done += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      done += c;
    }
  }
  replaceAll(done, "<!--", "\\u003c!--");
  return done;
}

// Parsers run from the most specific form to the plain date, and the first that succeeds wins.
// Since unreadable text comes back unchanged, the result is not sure to be a date and still needs
// escaping.
std::string formatISO(std::string_view s) {
  if (s.empty()) return "";
  std::optional<std::chrono::system_clock::time_point> t = comm::ParseRFC3339(s);
  if (!t) t = readUTC(s, true, 'T', true);
  if (!t) t = readUTC(s, true, ' ', false);
  if (!t) t = readUTC(s, false, 0, false);
  if (!t) return std::string(s);
  // Fractions of a second are dropped by rounding down, also for times before 1970:
  // 08:00:00.123-01:30 becomes 09:30:00Z.
  return comm::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t), true);
}

// One pass over the input means the "&" of an inserted reference is not escaped again.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string BuildWebSiteSchema(const std::string& title, const std::string& desc, const std::string& siteURL) {
  const std::string site = TrimSiteURL(siteURL);
  if (site.empty()) return "";
  const std::string s = jsonEscape(site);
  std::string out = "{\n";
  out += fmt::format("  \"@context\":\"{}\",\n", kVocabulary);
  out += "  \"@type\":\"WebSite\",\n";
  out += fmt::format("  \"name\":\"{}\",\n", jsonEscape(title));
  // The line is left open because a description may follow; the comma and newline added after it
  // close both cases.
  out += fmt::format("  \"url\":\"{}\"", s);
  if (!desc.empty()) out += fmt::format(",\"description\":\"{}\"", jsonEscape(desc));
  out += ",\n";
  out += "  \"potentialAction\":{\n";
  out += "    \"@type\":\"SearchAction\",\n";
  // Doubled braces are literal ones to fmt, so the output holds {search_term_string}. That
  // placeholder must match the name given in "query-input" below.
  out += fmt::format("    \"target\":{{\"@type\":\"EntryPoint\",\"urlTemplate\":\"{}/?q={{search_term_string}}\"}},\n", s);
  out += "    \"query-input\":\"required name=search_term_string\"\n";
  out += "  }\n";
  out += "}";
  return out;
}

std::string BuildArticleSchema(const SchemaArticle* article, const std::string& pageURL, int64_t replyCount,
                               const SchemaSite& site) {
  const std::string siteURL = TrimSiteURL(site.URL);
  if (siteURL.empty() || article == nullptr) return "";
  const std::string published = formatISO(article->CreatedAt);
  std::string modified = formatISO(article->LastReplyAt);
  if (modified.empty()) modified = published;
  // Tags are stripped and the text shortened before escaping, so the 160-byte limit counts plain
  // text and cannot cut an escape sequence in half.
  const std::string desc = jsonEscape(stripHTML(article->ContentHTML, 160));
  std::string out = "{\n";
  out += fmt::format("  \"@context\":\"{}\",\n", kVocabulary);
  out += "  \"@type\":\"DiscussionForumPosting\",\n";
  out += fmt::format("  \"headline\":\"{}\"", jsonEscape(article->Title));
  if (!desc.empty()) out += fmt::format(",\"description\":\"{}\"", desc);
  out += ",\n";
  out += fmt::format("  \"url\":\"{}\",\n", jsonEscape(pageURL));
  out += fmt::format("  \"datePublished\":\"{}\",\n", jsonEscape(published));
  out += fmt::format("  \"dateModified\":\"{}\",\n", jsonEscape(modified));
  out += "  \"author\":{\n";
  out += "    \"@type\":\"Person\",\n";
  out += fmt::format("    \"name\":\"{}\"\n", jsonEscape(article->AuthorName));
  out += "  },\n";
  out += "  \"publisher\":{\n";
  out += "    \"@type\":\"Organization\",\n";
  out += fmt::format("    \"name\":\"{}\",\n", jsonEscape(site.Title));
  out += fmt::format("    \"url\":\"{}\"\n", jsonEscape(siteURL));
  out += "  },\n";
  out += fmt::format("  \"commentCount\":{},\n", replyCount);
  out += "  \"interactionStatistic\":{\n";
  out += "    \"@type\":\"InteractionCounter\",\n";
  out += fmt::format("    \"interactionType\":\"{}/CommentAction\",\n", kVocabulary);
  out += fmt::format("    \"userInteractionCount\":{}\n", replyCount);
  out += "  }\n";
  out += "}";
  return out;
}

// The site address only decides whether a document is built; it is not written out, so the items
// must bring their own complete addresses.
std::string BuildBreadcrumbSchema(const std::vector<std::pair<std::string, std::string>>& items,
                                  const std::string& siteURL) {
  if (items.empty() || TrimSiteURL(siteURL).empty()) return "";
  std::string list;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += ",";
    // Positions count from 1, so the pair a, b in first place gives position 1, name a and item b.
    list += fmt::format(R"({{"@type":"ListItem","position":{},"name":"{}","item":"{}"}})", i + 1,
                        jsonEscape(items[i].first), jsonEscape(items[i].second));
  }
  std::string out = "{\n";
  out += fmt::format("  \"@context\":\"{}\",\n", kVocabulary);
  out += "  \"@type\":\"BreadcrumbList\",\n";
  out += "  \"itemListElement\":[" + list + "]\n";
  out += "}";
  return out;
}

}  // namespace tarnwick::utils
