/*
 * Builds the forum's route table and answers robots.txt and unmatched paths. BuildRouter registers
 * the middlewares that cover every path, then the JSON and file routes, the pages, the admin
 * application and the fallback. It reads Running() while it builds, so the running settings must
 * be set before it is called. Some choices are fixed at that moment, while others are made again
 * on each request.
 */
#include <fmt/format.h>

#include "platform/http/middleware.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/panic.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/ptl/ptl.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_auth.h"

namespace tarnwick::routes {
namespace {

using platform::http::Middleware;
using platform::http::Next;

// No forum answer hands its address (which may carry a token in the query)
// to another site.
Middleware referrerPolicy() {
  return [](Request& req, const Next& next) {
    // The rest of the chain runs first because the header belongs on the response it returns. An
    // exception that passes through here skips the header.
    Response r = next(req);
    r.SetHeader("Referrer-Policy", "same-origin");
    return r;
  };
}

Middleware recovery() {
  return platform::http::Recover(
      [](Request& req, std::exception_ptr, const std::string&) {
        // Path, message and stack go to the log only; the client gets the fixed text from the
        // second callback.
        comm::CaughtPanic p = comm::CurrentPanic();
        comm::Logf("[Tarnwick] panic on {}: {}\n{}", req.Path(), p.message, p.stack);
      },
      [](const std::string&) { return Response::Text(500, "Internal Server Error"); });
}

// Authorization and a JSON Content-Type are not among the headers a browser sends across origins
// unasked, so a preflight has to find them listed here.
Middleware cors() {
  platform::http::CorsOptions o;
  o.allowOrigins = {"*"};
  o.allowMethods = "GET,POST,PUT,DELETE,OPTIONS";
  o.allowHeaders = "Origin,Content-Type,Accept,Authorization";
  o.preflightStatus = 204;
  return platform::http::Cors(std::move(o));
}

// Upload bodies stream to temporary files under the upload limit. A caller
// without a session is answered before any byte of the body is read.
platform::http::RouteOptions uploadRoute() {
  platform::http::RouteOptions o;
  o.upload = true;
  // The limit is computed when the table is built, so a later change reaches the upload routes
  // only with the next BuildRouter.
  o.bodyLimit = UploadLimitBytes();
  o.spoolDir = comm::GetTempPath();
  o.beforeBody = [](Request& req) -> std::optional<Response> {
    // Uid 0 means no session. Returning nullopt below lets the request go on to its body and
    // handler.
    if (utils::GetCurrentUID(req) == 0) return ptl::Fail(ptl::kErrUnauthorized, 401);
    return std::nullopt;
  };
  return o;
}

}  // namespace

// The sitemap and sign-up routes are decided once, from the settings at build time. If the running
// settings are replaced later, the table stays as it is, whereas robots.txt and the /admin handler
// look at Running() on every request.
std::shared_ptr<platform::http::Router> BuildRouter(const platform::http::EmbeddedTree& admin) {
  platform::http::RouterOptions ro;
  // With these options /Post/12/ reaches the same handler as /post/12.
  ro.caseInsensitive = true;
  ro.ignoreTrailingSlash = true;
  ro.decodePath = true;
  auto r = std::make_shared<platform::http::Router>(ro);
  auto deps = Running();

  r->Use(referrerPolicy());
  r->Use(recovery());
  r->Use(cors());

  r->Get("/robots.txt", RobotsTxt);
  if (deps->Cfg.SeoEnabled) r->Get("/sitemap.xml", Sitemap);
  r->Post("/api/signin", SignIn);
  r->Post("/api/signout", SignOut);
  r->Get("/api/auth/me", AuthMe);
  // Without the host's OnRegister callback neither sign-up route exists, and a request to
  // /api/signup ends in notFound's JSON 404.
  if (deps->OnRegister) r->Post("/api/signup", SignUp);
  r->Post("/api/htmx/signin", HTMXSignIn);
  r->Post("/api/htmx/reply/new", PageMiddleware(HTMXReplyNew));
  r->Post("/api/htmx/user/profile", AuthMiddleware(HTMXUserProfileUpdate));
  r->Post("/api/htmx/user/password", AuthMiddleware(HTMXUserPasswordChange));
  if (deps->OnRegister) r->Post("/api/htmx/signup", HTMXSignUp);
  r->Get("/api/icon/:ext", FileTypeIcon);
  r->Get("/api/tarnwick/config", TarnwickConfig);
  r->Get("/api/themes", ThemeListPublic);
  r->Get("/api/search", Search);
  r->Post("/api/user/theme", UserThemePref);
  r->Post("/api/list/help", ListHelp);
  r->Post("/api/list/post", ListPost);
  r->Post("/api/post/detail", PostDetail);
  r->Post("/api/post/new", AuthMiddleware(PostNew));
  r->Post("/api/post/edit", AuthMiddleware(PostEdit));
  r->Post("/api/post/delete", AuthMiddleware(PostDelete));
  r->Post("/api/list/reply", ListReply);
  r->Post("/api/reply/new", AuthMiddleware(ReplyNew));
  r->Post("/api/reply/delete", AuthMiddleware(ReplyDelete));
  r->Post("/api/poll/vote", AuthMiddleware(PollVote));
  r->Post("/api/user/posts", UserPosts);
  r->Post("/api/user/replies", UserReplies);
  r->Post("/api/user/public", UserPublicProfile);
  r->Get("/api/user/profile", AuthMiddleware(UserProfile));
  r->Post("/api/user/profile", AuthMiddleware(UserProfileUpdate));
  r->Post("/api/user/password", AuthMiddleware(UserPassword));
  r->Get("/api/avatar/user", UserAvatar);
  r->Post("/api/upload", AuthMiddleware(Upload), uploadRoute());
  r->Post("/api/upload/avatar", AuthMiddleware(UploadAvatar), uploadRoute());
  r->Get("/api/dl", DownloadFile);
  r->Get("/api/file", ServeFile);
  // This one prefix guards the whole group, which is why the handlers below carry no
  // AuthMiddleware of their own. A new admin route has to stay under /api/admin to be covered.
  r->Use("/api/admin", AdminAuthMiddleware());
  r->Get("/api/admin/stats", AdminStats);
  r->Get("/api/admin/system/info", AdminSystemInfo);
  r->Get("/api/admin/site/load", AdminSiteLoad);
  r->Post("/api/admin/site/save", AdminSiteSave);
  r->Post("/api/admin/site/theme", AdminSiteTheme);
  r->Get("/api/admin/themes", AdminThemeList);
  r->Post("/api/admin/help/new", AdminHelpNew);
  r->Post("/api/admin/help/edit", AdminHelpEdit);
  r->Post("/api/admin/help/delete", AdminHelpDelete);
  r->Post("/api/admin/post/list", AdminPostList);
  r->Post("/api/admin/post/pin", AdminPostPin);
  r->Post("/api/admin/post/delete", AdminPostDelete);
  r->Post("/api/admin/post/restore", AdminPostRestore);
  r->Post("/api/admin/user/list", AdminUserList);
  r->Get("/uploads/*", ServeUploadFile);
  // The pattern also fits /signin, /search and /settings, which are registered further down, so
  // the table counts on the router preferring a literal segment to a parameter. The same holds for
  // /post/new beside /post/:pid.
  r->Get("/:file", servePublicRootFile);
  r->Get("/assets/img/*", serveThemeImage);
  r->Get("/assets/*", serveAssetFile);
  r->Get("/langs/*", serveLangFile);
  r->Get("/themes/:name/theme.css", serveThemeCSS);
  r->Get("/themes/:name/*", serveThemeFile);
  r->Get("/", PageMiddleware(PageHome));
  r->Get("/h/:hid", PageMiddleware(PageForum));
  r->Get("/post/new", PageMiddleware(PagePostNew));
  r->Get("/post/edit/:pid", PageMiddleware(PagePostEdit));
  r->Get("/post/:pid", PageMiddleware(PagePost));
  r->Get("/signin", PageMiddleware(PageSignIn));
  r->Get("/signup", PageMiddleware(PageSignUp));
  r->Get("/search", PageMiddleware(PageSearch));
  r->Get("/u/:uid", PageMiddleware(PageProfile));
  r->Get("/settings", PageMiddleware(PageSettings));
  r->Get("/sso/login", PageMiddleware(PageSSOLogin));
  // An empty tree leaves out only /dist_assets and /admin; the rest of the forum is served as
  // usual.
  if (admin.Count() == 0) {
    comm::Logf("[Tarnwick] failed to load admin assets: open admin/dist: file does not exist");
  } else {
    r->Get("/dist_assets/*", serveAdminAsset(admin));
    // The admin application only serves a named administrator; until one
    // is named every /admin path says where to name one.
    const Handler unset = PageMiddleware(PageAdminUnset);
    const Handler app = serveAdminIndex(admin);
    // AdminUID is read per request, so naming an administrator takes effect without a new table.
    // Both handlers are captured by value because the lambda outlives this function.
    const Handler index = [unset, app](Request& req) { return Running()->Cfg.AdminUID == 0 ? unset(req) : app(req); };
    r->Any("/admin", index);
    r->Any("/admin/*", index);
  }
  r->NotFound(notFound);
  return r;
}

Response notFound(Request& req) {
  // Only the first four characters are compared, so API callers get JSON and everyone else a page.
  // A shorter path such as "/" is no problem, since substr clips at the end.
  if (req.Path().substr(0, 4) == "/api") {
    return Response::Json(R"({"success":false,"error_code":"ERR_NOT_FOUND"})", 404);
  }
  return Response::Text(404, "404 页面不存在", "text/html; charset=utf-8");
}

Response RobotsTxt(Request&) {
  auto deps = Running();
  std::string body;
  if (!deps->Cfg.SeoEnabled) {
    body = "User-agent: *\nDisallow: /\n";
  } else {
    body =
        "User-agent: *\nAllow: /\nAllow: /h/\nAllow: /post/\n\nDisallow: /admin\nDisallow: /admin/\nDisallow: /api/\n"
        "Disallow: /signin\nDisallow: /signup\nDisallow: /settings\nDisallow: /sso/\nDisallow: /uploads/\n\n";
    // A Sitemap line needs a full address, so it is left out when SiteURL is empty. Slashes at the
    // end are cut from this copy to keep the joined address from holding a double slash.
    std::string site = deps->Cfg.SiteURL;
    if (!site.empty()) {
      while (!site.empty() && site.back() == '/') site.pop_back();
      body += "Sitemap: " + site + "/sitemap.xml\n";
    }
  }
  return Response::Text(200, std::move(body));
}

}  // namespace tarnwick::routes
