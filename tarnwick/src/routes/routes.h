// The forum's HTTP application: the route table in its fixed order, the
// guards and the handlers. Handlers decode the request, call the data layer
// or a utils operation and answer through the reply writer of ptl.
#pragma once

#include <memory>

#include "platform/http/embedded.h"
#include "platform/http/router.h"

namespace tarnwick::routes {

using platform::http::Handler;
using platform::http::Request;
using platform::http::Response;

// The whole table, built from the running settings of this moment; admin
// is the admin application's folder (index.html, dist_assets/...), and an
// empty one leaves its routes out.
std::shared_ptr<platform::http::Router> BuildRouter(const platform::http::EmbeddedTree& admin);

// Guards: a guarded handler runs only for a signed-in caller (uid left for
// it); pages see the viewer's uid, 0 when anonymous.
Handler AuthMiddleware(Handler next);
platform::http::Middleware AdminAuthMiddleware();
Handler PageMiddleware(Handler next);

// Sessions and sign-in.
Response SignIn(Request& req);
Response SignOut(Request& req);
Response SignUp(Request& req);
Response AuthMe(Request& req);
Response PageSSOLogin(Request& req);

// Boards, posts, replies, polls, search.
Response ListHelp(Request& req);
Response AdminHelpNew(Request& req);
Response AdminHelpEdit(Request& req);
Response AdminHelpDelete(Request& req);
Response ListPost(Request& req);
Response PostNew(Request& req);
Response PostDetail(Request& req);
Response PostEdit(Request& req);
Response PostDelete(Request& req);
Response ListReply(Request& req);
Response ReplyNew(Request& req);
Response ReplyDelete(Request& req);
Response PollVote(Request& req);
Response Search(Request& req);

// Users, avatars and icons.
Response UserProfile(Request& req);
Response UserProfileUpdate(Request& req);
Response UserPassword(Request& req);
Response UserPosts(Request& req);
Response UserReplies(Request& req);
Response UserPublicProfile(Request& req);
Response UserAvatar(Request& req);
Response FileTypeIcon(Request& req);

// Uploads, stored files and the pages' config facts.
Response Upload(Request& req);
Response UploadAvatar(Request& req);
Response ServeUploadFile(Request& req);
Response DownloadFile(Request& req);
Response ServeFile(Request& req);
Response TarnwickConfig(Request& req);
// The body limit of the two upload routes: MaxUploadSizeMB MiB, or 100 MiB
// when that is below 1.
uint64_t UploadLimitBytes();

// Administration.
Response AdminStats(Request& req);
Response AdminSystemInfo(Request& req);
Response AdminSiteLoad(Request& req);
Response AdminSiteSave(Request& req);
Response AdminSiteTheme(Request& req);
Response AdminThemeList(Request& req);
Response ThemeListPublic(Request& req);
Response AdminPostList(Request& req);
Response AdminPostPin(Request& req);
Response AdminPostDelete(Request& req);
Response AdminPostRestore(Request& req);
Response AdminUserList(Request& req);

// Pages rendered from the site theme's templates.
Response PageHome(Request& req);
Response PageForum(Request& req);
Response PagePost(Request& req);
Response PageSignIn(Request& req);
Response PageSignUp(Request& req);
Response PagePostNew(Request& req);
Response PagePostEdit(Request& req);
Response PageSearch(Request& req);
Response PageProfile(Request& req);
Response PageSettings(Request& req);
// /admin while no forum administrator is named: one page that says where
// to name one, in place of an admin application that refuses everybody.
Response PageAdminUnset(Request& req);

// The pages' forms (htmx fragments) and the theme preference.
Response HTMXReplyNew(Request& req);
Response HTMXSignIn(Request& req);
Response HTMXSignUp(Request& req);
Response HTMXUserProfileUpdate(Request& req);
Response HTMXUserPasswordChange(Request& req);
Response UserThemePref(Request& req);

// Search-engine mode.
Response RobotsTxt(Request& req);
Response Sitemap(Request& req);

// Files of the public folders and the fallback.
Response servePublicRootFile(Request& req);
Response serveThemeImage(Request& req);
Response serveAssetFile(Request& req);
Response serveLangFile(Request& req);
Response serveThemeCSS(Request& req);
Response serveThemeFile(Request& req);
// The admin application: its bundles below /dist_assets (a missing one
// passes on), and the same index page for every path under /admin.
Handler serveAdminAsset(const platform::http::EmbeddedTree& admin);
Handler serveAdminIndex(const platform::http::EmbeddedTree& admin);
Response notFound(Request& req);

}  // namespace tarnwick::routes
