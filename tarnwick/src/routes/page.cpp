// The server-rendered pages: each handler gathers its data, fills the page
// record that begins with the common page data and renders one template of
// the site theme.
#include "tarnwick/src/routes/page.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/text.h"
#include "platform/http/parse.h"
#include "server/comm/background_pool.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/strconv.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/dao/dao_search.h"
#include "tarnwick/src/dao/dao_tarnwick.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_auth.h"
#include "tarnwick/src/utils/utils_i18n.h"
#include "tarnwick/src/utils/utils_markdown.h"
#include "tarnwick/src/utils/utils_page.h"
#include "tarnwick/src/utils/utils_schema.h"
#include "tarnwick/src/utils/utils_ssr.h"

namespace tarnwick::routes {
namespace {

namespace tmpl = platform::tmpl;
using tmpl::Html;
using tmpl::List;
using tmpl::Record;
using tmpl::Value;
using utils::TimeValue;

// Listings and totalPages must use the same size, or the page links would not match the rows
// shown.
constexpr int kPageSize = 20;
// PagePost asks for one batch of at most this many replies and offers no further pages.
constexpr int kMaxReplies = 500;
constexpr int kProfileRows = 20;

// newPageData applies the same "light" fallback to its Theme key; the two must agree, or a page
// would name another theme than the one that renders it.
std::string siteTheme() {
  std::string theme = Running()->Cfg.Theme;
  return theme.empty() ? "light" : theme;
}

// Ids read as decimal numbers; anything else counts as 0.
uint64_t idOf(std::string_view s) {
  auto v = comm::ParseDecimal<uint64_t>(s);
  return v ? *v : 0;
}

// Pages count from 1. A missing value, "abc", 0 and -3 all give 1, and "7" gives 7.
int64_t pageOf(Request& req) {
  if (!req.HasQuery("page")) return 1;
  auto v = comm::ParseDecimal<int64_t>(req.Query("page"));
  int64_t p = v ? *v : 0;
  return p < 1 ? 1 : p;
}

// The page comes from the query as 64 bits, so it is capped before it is narrowed to int:
// 5000000000 becomes 1073741824 instead of wrapping.
int daoPage(int64_t page) { return static_cast<int>(std::min<int64_t>(page, 1 << 30)); }

// Rounds up: 0 rows give 0 pages, 20 give 39 / 20 = 1, and 21 give 40 / 20 = 2.
int64_t totalPages(int64_t total) { return (total + kPageSize - 1) / kPageSize; }

// An absent date gives an empty string. Only whole seconds are used; nsec is dropped.
std::string rfc3339UTC(const std::optional<platform::sql::DateTime>& t) {
  if (!t) return "";
  return comm::FormatRFC3339(comm::TimePoint{} + std::chrono::seconds(t->sec), true);
}

// Names and avatar versions of the distinct authors, one query each.
struct Authors {
  std::map<uint64_t, std::string> names;
  std::map<uint64_t, int64_t> avers;

  // A uid without an entry gives an empty name, so a post whose author is not found still renders.
  std::string Name(uint64_t uid) const {
    auto it = names.find(uid);
    return it == names.end() ? "" : it->second;
  }
  // Version 0 stands in for an author without an entry.
  int64_t Aver(uint64_t uid) const {
    auto it = avers.find(uid);
    return it == avers.end() ? 0 : it->second;
  }
};

// Works for any rows with a UID field. Each uid is kept once, in the order first seen, so authors
// 7, 3, 7 are looked up as 7, 3. Without rows it returns before any lookup.
template <typename Rows>
Authors authorsOf(const Rows& rows) {
  std::vector<uint64_t> uids;
  std::set<uint64_t> seen;
  for (const auto& r : rows) {
    if (seen.insert(r.UID).second) uids.push_back(r.UID);
  }
  Authors a;
  if (uids.empty()) return a;
  a.avers = Running()->Users->GetAverByUIDs(uids);
  a.names = dao::GetNamesByUIDs(uids);
  return a;
}

Record helpItem(const dao::TarnwickHelp& h) {
  return Record{{"HID", h.HID}, {"Name", h.Name}, {"Summary", h.Summary}, {"SortOrder", h.SortOrder},
                {"PostCount", h.PostCount}};
}

// A failed read is not told apart from having no boards: callers get an empty list and render on.
std::vector<dao::TarnwickHelp> loadHelps() {
  auto helps = dao::ListHelps();
  return helps ? *helps : std::vector<dao::TarnwickHelp>{};
}

List helpList(const std::vector<dao::TarnwickHelp>& helps) {
  List out;
  for (const auto& h : helps) out.emplace_back(helpItem(h));
  return out;
}

// Every board, by sort order then id; none on a database error.
List loadHelpItems() { return helpList(loadHelps()); }

// The query is dropped, so /post/edit/12?x=1 comes back from sign-in as /post/edit/12. Without a
// '?' find returns npos and substr keeps the whole path.
Response redirectLogin(Request& req) {
  std::string_view path = req.Target();
  path = path.substr(0, path.find('?'));
  return Response::Redirect(302, "/signin?redirect=" + std::string(path));
}

Record userRecord(const TarnwickUser& u) {
  return Record{{"UID", u.UID},       {"Name", u.Name},         {"Shows", u.Shows},
                {"Account", u.Account}, {"JoinedAt", TimeValue(u.JoinedAt)}, {"AvatarVer", u.AvatarVer}};
}

// Post views are counted off the request path; a lost raise is no harm.
comm::BackgroundPool& viewJobs() {
  // The first call creates the pool and later ones share it; the language makes that
  // initialisation safe for parallel requests. As it is a pointer that is never deleted, no
  // destructor runs at exit.
  static auto* pool = new comm::BackgroundPool("tarnwick-views", 1, 10000);  // lives until the process ends
  return *pool;
}

// Serves both the home page and a single board: hid 0 lists the posts of all boards, another hid
// those of that board. An unknown hid is not an error; current stays null and the page carries the
// site's own title and description.
Response renderHomeOrForum(Request& req, uint64_t hid) {
  const int64_t page = pageOf(req);
  const auto helps = loadHelps();
  // Points into helps, so that vector must stay alive and unchanged until the record is filled.
  const dao::TarnwickHelp* current = nullptr;
  for (const auto& h : helps) {
    if (hid != 0 && h.HID == hid) {
      current = &h;
      break;
    }
  }
  auto listed = hid != 0 ? dao::ListPostsByHID(hid, daoPage(page), kPageSize) : dao::ListAllPosts(daoPage(page), kPageSize);
  dao::PostPage posts;
  if (listed) {
    posts = std::move(*listed);
  } else {
    // A database error is logged and the page still renders, without posts.
    comm::Logf("[page] list posts hid={}: {}", hid, listed.error().Text());
  }
  // Authors are looked up once for the whole page instead of once per post.
  const Authors authors = authorsOf(posts.Posts);
  List items;
  for (const auto& p : posts.Posts) {
    items.emplace_back(Record{{"PID", p.PID},
                              {"HID", p.HID},
                              {"Title", p.Title},
                              {"AuthorUID", p.UID},
                              {"AuthorName", authors.Name(p.UID)},
                              {"AuthorAver", authors.Aver(p.UID)},
                              {"CreatedAt", TimeValue(p.CreatedAt)},
                              {"LastReplyAt", TimeValue(p.LastReplyAt)},
                              {"ReplyCount", p.ReplyCount},
                              {"ViewCount", p.ViewCount},
                              {"IsPinned", p.IsPinned == 1},
                              {"PostType", static_cast<int64_t>(p.PostType)}});
  }
  // The common data has to come first, because the Set calls below replace some of its defaults,
  // such as MetaDesc and CanonicalURL.
  Record rec = newPageData(req, current ? current->Name : "");
  rec.Set("Helps", helpList(helps));
  rec.Set("Posts", std::move(items));
  // An empty Value marks that no board is selected.
  rec.Set("CurrentHelp", current ? Value(helpItem(*current)) : Value());
  rec.Set("HID", hid);
  rec.Set("Page", page);
  rec.Set("TotalPages", totalPages(posts.Total));
  auto deps = Running();
  // A board's own summary takes the place of the site description when it has one.
  std::string meta = deps->Cfg.SiteDesc;
  if (current && !current->Summary.empty()) meta = current->Summary;
  rec.Set("MetaDesc", meta);
  const std::string site = utils::TrimSiteURL(deps->Cfg.SiteURL);
  // Canonical addresses and schema data need the site's address; without it both keys keep the
  // empty strings from newPageData. The canonical address leaves out the page number, so
  // /h/3?page=2 points to /h/3.
  if (!site.empty()) {
    if (hid == 0) {
      rec.Set("CanonicalURL", site + "/");
      // SchemaJSON is text in which a line of "---" follows a block; PagePost puts the same
      // separator between its two blocks.
      rec.Set("SchemaJSON", utils::BuildWebSiteSchema(deps->Cfg.SiteTitle, deps->Cfg.SiteDesc, deps->Cfg.SiteURL) +
                                "\n---\n");
    } else {
      rec.Set("CanonicalURL", fmt::format("{}/h/{}", site, hid));
    }
  }
  return renderPage(req, "home-page", rec);
}

}  // namespace

// Makes the record every full page starts from; handlers then add or replace keys with Set. Keys
// that only some pages fill, such as MetaDesc and SchemaJSON, are present here as empty values.
Record newPageData(Request& req, const std::string& title) {
  auto deps = Running();
  const uint64_t viewer = utils::PageUID(req);
  Value user;
  bool isAdmin = false;
  if (viewer != 0) {
    auto u = deps->Users->GetByUID(viewer);
    // The first test is for a failed lookup, the second for a missing user. In both cases User
    // stays empty and IsAdmin false, even though the request carries a uid.
    if (u && *u) {
      user = userRecord(**u);
      // AdminUID 0 means that no administrator is named, so it must not match anyone.
      isAdmin = deps->Cfg.AdminUID != 0 && deps->Cfg.AdminUID == (*u)->UID;
    }
  }
  const std::string& site = deps->Cfg.SiteTitle;
  std::string full = site;
  // Title "Rules" on site "Club" gives "Rules - Club". If either is empty the other stands alone,
  // without the dash.
  if (!title.empty()) full = site.empty() ? title : title + " - " + site;
  return Record{{"SiteTitle", site},
                {"SiteDesc", deps->Cfg.SiteDesc},
                {"SiteURL", utils::TrimSiteURL(deps->Cfg.SiteURL)},
                {"Lang", deps->Cfg.Lang.empty() ? std::string("zh-CN") : deps->Cfg.Lang},
                {"Theme", deps->Cfg.Theme.empty() ? std::string("light") : deps->Cfg.Theme},
                {"Version", Version()},
                {"AllowRegister", static_cast<bool>(deps->OnRegister)},
                {"AdminUID", deps->Cfg.AdminUID},
                {"User", user},
                {"IsAdmin", isAdmin},
                {"Title", full},
                {"MetaDesc", ""},
                {"CanonicalURL", ""},
                {"SchemaJSON", ""},
                {"HeadExtra", Html{""}}};
}

// Renders a full page with the theme set in the running settings. Missing templates and template
// errors are logged and answered with a 500 that tells the site's owner what to look at.
Response renderPage(Request&, std::string_view name, const Record& record) {
  const std::string theme = siteTheme();
  auto set = utils::LoadThemeTemplates(Running()->PublicDir(), theme);
  if (!set) {
    comm::Logf("[page] load templates theme=\"{}\": {}", theme, set.error().Text());
    return Response::Text(500, "模板加载失败，请确认主题目录 themes/" + theme + "/html/ 已存在");
  }
  try {
    // Execute returns the whole page as one string, so an error halfway through gives a clean 500
    // instead of half a page. Exceptions other than tmpl::Error pass on to the recovery
    // middleware.
    std::string html = (*set)->Execute(name, Value(record));
    return Response::Text(200, std::move(html), "text/html; charset=utf-8");
  } catch (const tmpl::Error& e) {
    comm::Logf("[page] execute template \"{}\": {}", name, e.what());
    return Response::Text(500, std::string("模板渲染失败: ") + e.what());
  }
}

// Like renderPage, but for a fragment that is put into a page already open, so failures give short
// fixed texts without details.
Response renderPartial(Request&, std::string_view name, const Value& record) {
  auto set = utils::LoadThemeTemplates(Running()->PublicDir(), siteTheme());
  if (!set) return Response::Text(500, "template error");
  try {
    std::string html = (*set)->Execute(name, record);
    return Response::Text(200, std::move(html), "text/html; charset=utf-8");
  } catch (const tmpl::Error& e) {
    comm::Logf("[page] execute partial \"{}\": {}", name, e.what());
    return Response::Text(500, "render error");
  }
}

// Looks in the query first, then in the body according to its Content-Type. A name present in the
// query wins over the body even when its value is empty; a name found nowhere gives an empty
// string.
std::string formValue(Request& req, std::string_view name) {
  if (req.HasQuery(name)) return std::string(req.Query(name));
  const std::string_view type = req.Header("Content-Type");
  auto isType = [&](std::string_view want) {
    // Only the start is compared, ignoring letter case, so parameters such as "; charset=utf-8" or
    // a multipart boundary do not matter. A header shorter than the wanted type cannot match.
    return platform::base::EqualFoldASCII(type.substr(0, std::min(type.size(), want.size())), want);
  };
  if (isType("application/x-www-form-urlencoded")) {
    for (const auto& [k, v] : platform::http::ParseQuery(req.Body())) {
      // When a name is repeated, its first value counts.
      if (k == name) return v;
    }
    return "";
  }
  if (isType("multipart/form-data")) {
    // A multipart body that cannot be parsed falls through to the empty string.
    auto form = req.MultipartForm();
    if (form) return std::string((*form)->Value(name));
  }
  return "";
}

Response PageHome(Request& req) { return renderHomeOrForum(req, 0); }

// An id that is not a number reads as 0, so /h/abc shows the same list as the home page.
Response PageForum(Request& req) { return renderHomeOrForum(req, idOf(req.Param("hid"))); }

// Only the post itself is required. Board name, replies and poll data are read separately, and a
// failure in one of them leaves its part of the page empty.
Response PagePost(Request& req) {
  const uint64_t pid = idOf(req.Param("pid"));
  if (pid == 0) return Response::Redirect(302, "/");
  auto found = dao::GetPostByID(pid);
  // A database error and a post that does not exist get the same 404.
  if (!found || !*found) return Response::Text(404, "帖子不存在");
  // A reference into found, which therefore must not be moved from or reassigned below.
  const dao::TarnwickPost& p = **found;
  // The job may run after this request has ended, so it captures pid by value and nothing from the
  // post. When the queue is full the view is dropped and the reader does not wait.
  viewJobs().Submit([pid] { (void)dao::IncrementPostViewCount(pid); }, comm::WhenFull::kDrop);
  auto deps = Running();
  const uint64_t viewer = utils::PageUID(req);
  std::string helpName;
  if (auto h = dao::GetHelpByID(p.HID); h && *h) helpName = (*h)->Name;
  // authorsOf takes a list of rows, hence the vector with a single post.
  const Authors author = authorsOf(std::vector<dao::TarnwickPost>{p});

  std::vector<dao::TarnwickReply> replies;
  if (auto r = dao::ListRepliesByPID(pid, 1, kMaxReplies)) {
    replies = std::move(r->Replies);
  } else {
    comm::Logf("[page] list replies pid={}: {}", pid, r.error().Text());
  }
  const Authors replyAuthors = authorsOf(replies);
  List replyItems;
  for (const auto& r : replies) {
    // Content passes through RenderMarkdown before Html marks it as markup; the plain strings
    // beside it are not marked. IsOwner also asks for a non-zero viewer, so a visitor without a
    // session owns nothing.
    replyItems.emplace_back(Record{{"RID", r.RID},
                                   {"PID", r.PID},
                                   {"ContentHTML", Html{utils::RenderMarkdown(r.Content)}},
                                   {"AuthorUID", r.UID},
                                   {"AuthorName", replyAuthors.Name(r.UID)},
                                   {"AuthorAver", replyAuthors.Aver(r.UID)},
                                   {"CreatedAt", TimeValue(r.CreatedAt)},
                                   {"IsOwner", viewer != 0 && viewer == r.UID}});
  }

  const std::string contentHTML = utils::RenderMarkdown(p.Content);
  // PostType 1 is a poll. The two poll flags below are combined with this, so on other posts they
  // are false whatever the row holds.
  const bool isPoll = p.PostType == 1;
  // The post was read before the queued job could count this view, so ViewCount adds it here: a
  // stored 41 is shown as 42.
  Record detail{{"PID", p.PID},
                {"HID", p.HID},
                {"HelpName", helpName},
                {"Title", p.Title},
                {"ContentHTML", Html{contentHTML}},
                {"AuthorUID", p.UID},
                {"AuthorName", author.Name(p.UID)},
                {"AuthorAver", author.Aver(p.UID)},
                {"CreatedAt", TimeValue(p.CreatedAt)},
                {"LastReplyAt", TimeValue(p.LastReplyAt)},
                {"ReplyCount", p.ReplyCount},
                {"ViewCount", p.ViewCount + 1},
                {"IsPinned", p.IsPinned == 1},
                {"PostType", static_cast<int64_t>(p.PostType)},
                {"PollShowName", isPoll && p.PollShowName == 1},
                {"PollShowChoice", isPoll && p.PollShowChoice == 1}};

  Record rec = newPageData(req, p.Title);
  List options, voters;
  uint64_t totalVotes = 0, myVote = 0;
  if (isPoll) {
    // The viewer is passed along so that the result also tells which option they chose. If the
    // read fails, the options stay empty and both numbers stay 0.
    if (auto poll = dao::GetPollData(pid, viewer)) {
      totalVotes = poll->TotalVotes;
      myVote = poll->MyVoteOID;
      for (const auto& o : poll->Options) {
        // The fraction is cut off, not rounded: 1 of 3 votes gives 33, so three equal options add
        // up to 99. With no votes the division is skipped, because 0.0 / 0.0 is not a number and
        // cannot be converted to an integer.
        int64_t pct = totalVotes == 0 ? 0
                                      : static_cast<int64_t>(static_cast<double>(o.VoteCount) /
                                                             static_cast<double>(totalVotes) * 100.0);
        options.emplace_back(Record{{"OID", o.OID}, {"Text", o.Text}, {"VoteCount", o.VoteCount}, {"Pct", pct}});
      }
    }
    // Voters are read only when the poll shows names, so for other polls no name reaches the
    // template.
    if (p.PollShowName == 1) {
      if (auto votes = dao::GetPollVotes(pid)) {
        for (const auto& v : *votes) {
          auto u = deps->Users->GetByUID(v.UID);
          // A voter whose account cannot be loaded is left out, so this list can be shorter than
          // TotalVotes.
          if (!u || !*u) continue;
          // The chosen option is replaced by 0 unless the poll shows choices. This has to happen
          // here, before the record is handed to the template.
          voters.emplace_back(Record{{"UID", (*u)->UID},
                                     {"Name", (*u)->Name},
                                     {"OID", p.PollShowChoice == 1 ? v.OID : uint64_t{0}}});
        }
      }
    }
  }
  rec.Set("Post", detail);
  rec.Set("Replies", std::move(replyItems));
  rec.Set("Helps", loadHelpItems());
  rec.Set("PollOptions", std::move(options));
  rec.Set("TotalVotes", static_cast<int64_t>(totalVotes));
  rec.Set("MyVoteOID", myVote);
  rec.Set("PollVoters", std::move(voters));
  // Taken from the rendered HTML with its tags removed, so Markdown signs do not show up in the
  // description.
  rec.Set("MetaDesc", utils::stripHTML(contentHTML, 160));

  const std::string site = utils::TrimSiteURL(deps->Cfg.SiteURL);
  if (!site.empty()) {
    const std::string canonical = fmt::format("{}/post/{}", site, pid);
    rec.Set("CanonicalURL", canonical);
    utils::SchemaArticle article{p.Title, author.Name(p.UID), rfc3339UTC(p.CreatedAt), rfc3339UTC(p.LastReplyAt),
                                 contentHTML};
    // The count passed on is the number of replies loaded here, not the stored ReplyCount.
    std::string schema = utils::BuildArticleSchema(&article, canonical, static_cast<int64_t>(replies.size()),
                                                   {deps->Cfg.SiteTitle, deps->Cfg.SiteURL});
    schema += "\n---\n";
    // The trail runs from the home page through the board to this post, and its last step uses the
    // canonical address.
    schema += utils::BuildBreadcrumbSchema({{utils::T("nav.home"), site + "/"},
                                            {helpName, fmt::format("{}/h/{}", site, p.HID)},
                                            {p.Title, canonical}},
                                           deps->Cfg.SiteURL);
    rec.Set("SchemaJSON", schema);
  }
  return renderPage(req, "post-page", rec);
}

Response PageSignIn(Request& req) {
  // Someone already signed in skips the form. The target comes from the query, which anyone can
  // write, so it goes through SafeRedirect first.
  if (utils::PageUID(req) != 0) return Response::Redirect(302, utils::SafeRedirect(req.Query("redirect")));
  Record rec = newPageData(req, utils::T("signin.title"));
  rec.Set("AllowRegister", static_cast<bool>(Running()->OnRegister));
  rec.Set("ErrorCode", "");
  rec.Set("Redirect", req.HasQuery("redirect") ? std::string(req.Query("redirect")) : std::string("/"));
  rec.Set("Registered", req.Query("registered") == "1");
  return renderPage(req, "signin-page", rec);
}

Response PageSignUp(Request& req) {
  // Tested before the session: with registration off everyone goes to /signin, and PageSignIn
  // sends those already signed in onward.
  if (!Running()->OnRegister) return Response::Redirect(302, "/signin");
  if (utils::PageUID(req) != 0) return Response::Redirect(302, "/");
  Record rec = newPageData(req, utils::T("signup.title"));
  // Always true here, since the check above has returned when OnRegister is missing.
  rec.Set("AllowRegister", true);
  rec.Set("ErrorCode", "");
  rec.Set("Redirect", "");
  rec.Set("Registered", false);
  return renderPage(req, "signup-page", rec);
}

namespace {

// The form's own Title hides the page title, as a field of the page record
// does; templates reach the common data whole as .PageData.
Record postForm(Request& req, const std::string& pageTitle, const std::string& formTitle) {
  Record rec = newPageData(req, pageTitle);
  // The copy must be taken before Title is replaced, or PageData would carry the form's title
  // instead of the page's.
  Record common = rec;
  rec.Set("PageData", std::move(common));
  rec.Set("Helps", loadHelpItems());
  rec.Set("Title", formTitle);
  return rec;
}

}  // namespace

// Sets the same keys as PagePostEdit, with zeros and empty text for a post that does not exist
// yet.
Response PagePostNew(Request& req) {
  if (utils::PageUID(req) == 0) return redirectLogin(req);
  Record rec = postForm(req, utils::T("new_post.title"), "");
  rec.Set("IsEdit", false);
  rec.Set("PID", uint64_t{0});
  rec.Set("HID", uint64_t{0});
  rec.Set("Content", "");
  return renderPage(req, "post-new-page", rec);
}

Response PagePostEdit(Request& req) {
  const uint64_t viewer = utils::PageUID(req);
  if (viewer == 0) return redirectLogin(req);
  const uint64_t pid = idOf(req.Param("pid"));
  if (pid == 0) return Response::Redirect(302, "/");
  auto found = dao::GetPostByID(pid);
  if (!found || !*found) return Response::Text(404, "帖子不存在");
  const dao::TarnwickPost& p = **found;
  // Only the author may edit; the administrator gets no exception here. The check comes after the
  // post is loaded because its UID is needed.
  if (p.UID != viewer) return Response::Text(403, "无权编辑此帖子");
  Record rec = postForm(req, utils::T("edit_post.title"), p.Title);
  rec.Set("IsEdit", true);
  rec.Set("PID", p.PID);
  rec.Set("HID", p.HID);
  rec.Set("Content", p.Content);
  return renderPage(req, "post-edit-page", rec);
}

// Answers with a full page or just the result list, both from the same record. A keyword of
// nothing but spaces is trimmed to empty; then no search runs and the page shows no results.
Response PageSearch(Request& req) {
  const std::string keyword(platform::base::TrimSpace(req.Query("q")));
  const uint64_t hid = idOf(req.Query("hid"));
  const int64_t page = pageOf(req);
  dao::SearchPage found;
  if (!keyword.empty()) {
    auto r = dao::SearchPosts(keyword, hid, daoPage(page), kPageSize);
    if (r) {
      found = std::move(*r);
    } else {
      // A failed search is logged and shown as one without results.
      comm::Logf("[page] search \"{}\": {}", keyword, r.error().Text());
    }
  }
  List results;
  for (const auto& h : found.Results) {
    results.emplace_back(Record{{"PID", h.PID},
                                {"HID", h.HID},
                                {"HelpName", h.HelpName},
                                {"Title", h.Title},
                                {"Snippet", h.Snippet},
                                {"AuthorUID", h.AuthorUID},
                                {"AuthorName", h.AuthorName},
                                {"AuthorAver", h.AuthorAver},
                                {"ReplyCount", h.ReplyCount},
                                {"ViewCount", h.ViewCount},
                                {"CreatedAt", TimeValue(h.CreatedAt)}});
  }
  const std::string title = keyword.empty() ? utils::T("search.title") : keyword + " - " + utils::T("search.title");
  Record rec = newPageData(req, title);
  rec.Set("Keyword", keyword);
  rec.Set("HID", hid);
  rec.Set("Results", std::move(results));
  rec.Set("Total", found.Total);
  rec.Set("Page", page);
  // Any total below 1 gives 0 pages; 41 hits give 60 / 20 = 3.
  rec.Set("TotalPages", found.Total < 1 ? int64_t{0} : totalPages(found.Total));
  rec.Set("Helps", loadHelpItems());
  // htmx sends this header with its requests. The page is already open then, so only the inner
  // result list is rendered.
  if (req.Header("HX-Request") == "true") return renderPartial(req, "search-results-inner", Value(rec));
  return renderPage(req, "search-page", rec);
}

// BuildRouter's /admin handler answers with this page for as long as AdminUID is 0.
Response PageAdminUnset(Request& req) {
  return renderPage(req, "admin-unset-page", newPageData(req, utils::T("admin_unset.title")));
}

Response PageProfile(Request& req) {
  const uint64_t uid = idOf(req.Param("uid"));
  if (uid == 0) return Response::Redirect(302, "/");
  auto deps = Running();
  auto found = deps->Users->GetByUID(uid);
  // As in PagePost, a failed lookup and an unknown user both give 404.
  if (!found || !*found) return Response::Text(404, "用户不存在");
  const TarnwickUser& u = **found;
  const dao::UserStats counts = dao::GetUserStats(uid);
  List posts;
  // Lists the first kProfileRows posts; a failed read leaves the list empty. The totals on the
  // page come from GetUserStats, so PostCount may be larger than the number of rows shown.
  if (auto rows = dao::ListUserPosts(uid, kProfileRows, 0)) {
    for (const auto& p : *rows) {
      posts.emplace_back(Record{{"PID", p.PID},
                                {"HID", p.HID},
                                {"Title", p.Title},
                                {"CreatedAt", TimeValue(p.CreatedAt)},
                                {"ReplyCount", p.ReplyCount},
                                {"ViewCount", p.ViewCount}});
    }
  }
  List replies;
  if (auto rows = dao::ListUserReplies(uid, kProfileRows, 0)) {
    for (const auto& r : *rows) {
      std::string postTitle;
      // Each reply costs one extra query for its post's title, so raising kProfileRows also raises
      // the number of queries. If the post cannot be found the title stays empty and the reply is
      // still listed.
      if (auto post = dao::GetPostByID(r.PID); post && *post) postTitle = (*post)->Title;
      replies.emplace_back(Record{{"RID", r.RID},
                                  {"PID", r.PID},
                                  {"PostTitle", postTitle},
                                  {"ContentHTML", Html{utils::RenderMarkdown(r.Content)}},
                                  {"CreatedAt", TimeValue(r.CreatedAt)}});
    }
  }
  Record rec = newPageData(req, u.Name);
  rec.Set("ProfileUser", Record{{"UID", u.UID},
                                {"Name", u.Name},
                                {"Shows", u.Shows},
                                {"AvatarVer", u.AvatarVer},
                                {"JoinedAt", TimeValue(u.JoinedAt)},
                                {"PostCount", counts.PostCount},
                                {"ReplyCount", counts.ReplyCount}});
  rec.Set("Posts", std::move(posts));
  rec.Set("Replies", std::move(replies));
  // HasQuery tests for presence, so "?tab=" gives an empty tab name, and only a missing tab falls
  // back to "posts".
  rec.Set("ActiveTab", req.HasQuery("tab") ? std::string(req.Query("tab")) : std::string("posts"));
  return renderPage(req, "profile-page", rec);
}

Response PageSettings(Request& req) {
  if (utils::PageUID(req) == 0) return redirectLogin(req);
  // The page adds no keys of its own: the user's details are already in the User record from
  // newPageData.
  return renderPage(req, "settings-page", newPageData(req, utils::T("settings.title")));
}

}  // namespace tarnwick::routes
