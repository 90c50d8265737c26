/*
 * Serves files from the public folder, such as theme styles, images and language files, and the
 * admin app from an embedded tree. Handlers that open files on disk go through openBelow, which
 * keeps them below a given root; theme styles are loaded by utils::LoadThemeCSS instead. Names
 * from the address are checked before they become part of a path. The two admin handlers are made
 * once for a tree and keep a reference to it.
 */
#include <sys/stat.h>

#include <string>

#include "platform/http/embedded.h"
#include "platform/http/files.h"
#include "platform/http/mime.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_theme.h"

namespace tarnwick::routes {
namespace {

Response forbidden() { return Response::Text(403, "forbidden"); }

// A theme name becomes one folder name in a path, so separators and dots are refused. An empty
// name passes this test; serveThemeImage checks for that itself.
bool badThemeName(std::string_view name) { return name.find_first_of("/\\.") != std::string_view::npos; }

// The file rel below root, never outside it (compared by path component);
// a folder answers its index.html. None: nullptr.
std::shared_ptr<platform::http::OpenFile> openBelow(const std::string& root, std::string rel, std::string* name) {
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  // Leading slashes are gone by now, so "/a.css" is looked up as "a.css".
  auto f = platform::http::OpenBeneath(root, rel);
  // "docs" becomes "docs/index.html" and the root itself "index.html". If that is a folder too,
  // the search stops with nullptr.
  if (f && f->IsDir()) {
    rel = rel.empty() ? "index.html" : rel + "/index.html";
    f = platform::http::OpenBeneath(root, rel);
    if (f && f->IsDir()) f = nullptr;
  }
  *name = rel;
  // *name holds the path really opened, which ServeOpenFile needs; it can differ from the one
  // asked for.
  return f;
}

// Sends the file, or answers 404 when there is none.
Response sendFile(Request& req, const std::string& root, const std::string& rel) {
  std::string name;
  auto f = openBelow(root, rel, &name);
  if (!f) return Response::Text(404, "Not Found");
  return platform::http::ServeOpenFile(req, f, name);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Response servePublicRootFile(Request& req) {
  std::string name(req.Param("file"));
  // A plain text test, so a harmless name such as "a..b.png" is refused as well.
  if (name.find("..") != std::string::npos) return forbidden();
  std::string found;
  auto f = openBelow(Running()->BaseDir + "/public", name, &found);
  // A missing file gives Pass() here, not the 404 that sendFile answers.
  if (!f) return Response::Pass();
  return platform::http::ServeOpenFile(req, f, found);
}

Response serveThemeImage(Request& req) {
  std::string rest(req.Param("*"));
  if (rest.find("..") != std::string::npos) return forbidden();
  auto deps = Running();
  std::string theme(req.Query("theme"));
  // A missing or unfit theme in the query falls back to the configured one, which is tested again
  // below. If that fails too, only the common images are tried.
  if (theme.empty() || badThemeName(theme)) theme = deps->Cfg.Theme;
  const std::string pub = deps->PublicDir();
  if (!theme.empty() && !badThemeName(theme)) {
    size_t slash = rest.rfind('/');
    size_t dot = rest.rfind('.');
    // A dot counts as the start of an extension only after the last slash: "a/logo.png" gives
    // ".png", while "a.b/logo" gives none.
    std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? rest.substr(dot) : "";
    std::string stem = rest.substr(0, rest.size() - ext.size());
    // The extension asked for comes first, then the others in this order. A request for logo.png
    // can thus be answered by a theme that has only logo.svg.
    for (const std::string& suffix : {ext, std::string(".png"), std::string(".svg"), std::string(".jpg"),
                                      std::string(".jpeg"), std::string(".webp"), std::string(".gif")}) {
      if (suffix.empty()) continue;
      const std::string root = pub + "/themes/" + theme + "/img";
      std::string name;
      auto f = openBelow(root, stem + suffix, &name);
      if (f && !f->IsDir() && isRegularFile(root + "/" + name)) return platform::http::ServeOpenFile(req, f, name);
    }
  }
  // No theme image was found, so the common image under the name as asked, or 404.
  return sendFile(req, pub + "/assets/img", rest);
}

Response serveAssetFile(Request& req) {
  std::string rest(req.Param("*"));
  if (rest.find("..") != std::string::npos) return forbidden();
  return sendFile(req, Running()->PublicDir() + "/assets", rest);
}

Response serveLangFile(Request& req) {
  std::string rest(req.Param("*"));
  if (rest.find("..") != std::string::npos) return forbidden();
  return sendFile(req, Running()->PublicDir() + "/langs", rest);
}

Response serveThemeCSS(Request& req) {
  std::string name(req.Param("name"));
  if (badThemeName(name)) return forbidden();
  auto css = utils::LoadThemeCSS(Running()->PublicDir(), name);
  if (!css) return Response::Text(404, "theme not found");
  Response r = Response::Text(200, std::move(*css), "text/css; charset=utf-8");
  // One hour, so an edited theme may take that long to reach a browser.
  r.SetHeader("Cache-Control", "public, max-age=3600");
  return r;
}

Response serveThemeFile(Request& req) {
  std::string name(req.Param("name"));
  std::string rest(req.Param("*"));
  if (badThemeName(name) || rest.find("..") != std::string::npos) return forbidden();
  return sendFile(req, Running()->PublicDir() + "/themes/" + name, rest);
}

// The admin app's build writes only files named by a hash of their
// contents below dist_assets/: browsers keep those for good.
Handler serveAdminAsset(const platform::http::EmbeddedTree& admin) {
  // Holds the tree by reference, so the tree must outlive the handler.
  return [&admin](Request& req) -> Response {
    // The route's wildcard lacks the folder, which is put back to match the names in the tree.
    const std::string name = "dist_assets/" + std::string(req.Param("*"));
    const platform::http::EmbeddedEntry* entry = admin.Entry(name);
    if (!entry) return Response::Pass();
    return platform::http::ServeEmbedded(req, admin, *entry,
                                         {.immutable = true, .contentType = platform::http::TypeByExtension(name)});
  };
}

// The page is revalidated on every visit, so a new build reaches browsers
// at once.
Handler serveAdminIndex(const platform::http::EmbeddedTree& admin) {
  // Looked up once for the application's life.
  const platform::http::EmbeddedEntry* page = admin.Entry("index.html");
  return [&admin, page](Request& req) -> Response {
    // Without an index page in the tree the handler still exists and answers 503 on each visit.
    if (!page) return Response::Text(503, "admin not available");
    return platform::http::ServeEmbedded(req, admin, *page, {.contentType = "text/html; charset=utf-8"});
  };
}

}  // namespace tarnwick::routes
