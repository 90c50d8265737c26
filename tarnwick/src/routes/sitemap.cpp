// The sitemap of search-engine mode: the home address, every board and the
// first 500 posts, built at each request.
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "server/comm/comm_clock.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/dao/dao_tarnwick.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_schema.h"

namespace tarnwick::routes {
namespace {

// Formats a moment as its UTC day. tm_year counts from 1900 and tm_mon from 0, so 125 and 2 print
// as 2025-03. gmtime_r fills the local tm, so requests running at once share no buffer.
std::string utcDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Appends one url entry to out. Only the address is escaped; date, freq and priority go in as
// given, so callers must pass text that is already valid XML.
void writeURL(std::string& out, std::string_view address, std::string_view date, std::string_view freq,
              std::string_view priority) {
  out += "  <url>\n";
  out += fmt::format("    <loc>{}</loc>\n", utils::xmlEscape(address));
  out += fmt::format("    <lastmod>{}</lastmod>\n", date);
  out += fmt::format("    <changefreq>{}</changefreq>\n", freq);
  out += fmt::format("    <priority>{}</priority>\n", priority);
  out += "  </url>\n";
}

}  // namespace

// Needs a configured site address, since each entry is an absolute URL. A board or post list that
// fails to load is left out, and the sitemap is still answered with 200.
Response Sitemap(Request&) {
  const std::string site = utils::TrimSiteURL(Running()->Cfg.SiteURL);
  if (site.empty()) return Response::Text(400, "site URL not configured");
  const auto now = comm::WallNow();
  const std::string today = utcDate(now);
  const auto cutoff = now - std::chrono::days(7);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  writeURL(out, site + "/", today, "daily", "1.0");
  if (auto helps = dao::ListHelps()) {
    for (const auto& h : *helps) writeURL(out, fmt::format("{}/h/{}", site, h.HID), today, "daily", "0.8");
  }
  if (auto posts = dao::ListAllPosts(1, 500)) {
    for (const auto& p : posts->Posts) {
      const std::string address = fmt::format("{}/post/{}", site, p.PID);
      // A post never replied to may carry the zero time (year 1).
      if (!p.LastReplyAt || p.LastReplyAt->sec <= -62135596800) {
        writeURL(out, address, today, "monthly", "0.4");
        continue;
      }
      // A default time_point is the Unix epoch, so adding the stored seconds gives the time of the
      // last reply.
      const auto last = std::chrono::system_clock::time_point{} + std::chrono::seconds(p.LastReplyAt->sec);
      // A reply two days old gives "weekly" and 0.6; one of exactly seven days or more gives
      // "monthly" and 0.4.
      if (last > cutoff) {
        writeURL(out, address, utcDate(last), "weekly", "0.6");
      } else {
        writeURL(out, address, utcDate(last), "monthly", "0.4");
      }
    }
  }
  out += "</urlset>";
  Response r = Response::Text(200, std::move(out), "application/xml; charset=utf-8");
  r.SetHeader("Cache-Control", "public, max-age=3600");
  return r;
}

}  // namespace tarnwick::routes
