// Structured data (schema.org documents in JSON-LD) of the home and post
// pages, written by hand in a fixed layout, and the escaping of the sitemap.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::utils {

struct SchemaArticle {
  std::string Title, AuthorName;
  std::string CreatedAt, LastReplyAt;  // date-time texts, read by formatISO
  std::string ContentHTML;
};

struct SchemaSite {
  std::string Title, URL;
};

// Each gives "" when the site address is empty once its trailing "/" are
// removed (and the breadcrumb also for an empty list).
std::string BuildWebSiteSchema(const std::string& title, const std::string& desc, const std::string& siteURL);
std::string BuildArticleSchema(const SchemaArticle* article, const std::string& pageURL, int64_t replyCount,
                               const SchemaSite& site);
std::string BuildBreadcrumbSchema(const std::vector<std::pair<std::string, std::string>>& items,
                                  const std::string& siteURL);

// Safe inside a JSON string inside a script element: backslash, quote, line
// breaks and tab escaped, "</" as "<\/", other control characters as
// \u00xx and "<!--" as "\u003c!--" so no text can end or hijack the element.
std::string jsonEscape(std::string_view s);
// A date-time text (RFC 3339, "...T...Z", "2006-01-02 15:04:05" or
// "2006-01-02"; no zone means UTC) as RFC 3339 in UTC; unreadable text as it
// came.
std::string formatISO(std::string_view s);
// &, <, >, " and ' as XML references.
std::string xmlEscape(std::string_view s);
// The site address without its trailing "/".
std::string TrimSiteURL(std::string_view url);

}  // namespace tarnwick::utils
