// The route table: an ordered list of routes and middleware entries.
//
// A request walks the table in registration order. A middleware entry whose
// prefix matches wraps everything after it (later routes and the not-found
// answer); the first route whose method and path match answers, unless it
// returns Response::Pass(), in which case the walk goes on. Patterns are
// exact paths with one-segment parameters (":id" or "{id}") and an optional
// trailing wildcard ("*", which also matches nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// Runs before the rest of the chain (call next) and after it; an exception
// from next passes through unless the middleware catches it.
using Middleware = std::function<Response(Request&, const Next&)>;

// Chooses, as each multipart part begins, where its bytes go; it sees the
// request line and headers (the body is still arriving) and may leave
// values for the handler with SetLocal. Runs on the worker pool.
using RoutePartChooser = std::function<PartTarget(Request&, const PartInfo&)>;

// The form error a handler sees for a body over its route's limit when the
// route takes that case itself (RouteOptions::tooLargeToHandler).
inline constexpr std::string_view kBodyTooLarge = "request body too large";

// Settings that apply while the request is read, before any handler runs.
struct RouteOptions {
  uint64_t bodyLimit = 0;    // bytes; 0 = the server's default
  bool upload = false;       // stream the body to temporary files as it arrives
  std::string spoolDir;      // folder of those files; "" = the server's
  uint64_t maxFileBytes = 0;  // per multipart file part; 0 = only the body limit
  // Uploads whose parts the route places itself (implies upload). A body
  // that is not multipart is then read and dropped, and MultipartForm()
  // reports that it is none.
  RoutePartChooser parts;

  // Runs once the headers are in and before any byte of a body is read (on
  // the worker pool, outside the route's middleware): an answer ends the
  // request there, without the body, and the connection is closed after it.
  std::function<std::optional<Response>(Request&)> beforeBody;
  // A body over the limit reaches the handler, with nothing of it kept and
  // the form error kBodyTooLarge, instead of a 413 from the server.
  bool tooLargeToHandler = false;
};

struct RouterOptions {
  bool caseInsensitive = false;      // ASCII letter case ignored in paths
  bool ignoreTrailingSlash = false;  // "/a/" matches "/a"
  bool headForGet = true;            // GET routes also answer HEAD
  bool decodePath = false;           // percent-decode the path once before matching
};

// The path a route table matches for a request's raw path, and the one
// every gate that judges a request by its path must use: percent-decoded
// once when opts.decodePath, without its trailing "/" when
// opts.ignoreTrailingSlash. nullopt (answered 400) for a path that does not
// begin with "/", a malformed escape or a decoded NUL.
std::optional<std::string> RoutePath(std::string_view rawPath, const RouterOptions& opts);

struct StaticOptions {
  bool index = true;           // a folder answers its index.html
  bool listing = false;        // a folder without index.html answers a page of links to its entries
  bool passIfMissing = false;  // a missing file passes on instead of 404
  bool attachActive = false;   // HTML, SVG, XML, script as attachments
  Headers extraHeaders;        // added to every answer (Cache-Control...)
};

class Router;

// The per-method shorthands of Router and Group.
template <class Self>
class RouteVerbs {
 public:
  Self& Get(std::string_view p, Handler h, RouteOptions o = {}) { return Add("GET", p, std::move(h), std::move(o)); }
  Self& Post(std::string_view p, Handler h, RouteOptions o = {}) { return Add("POST", p, std::move(h), std::move(o)); }
  Self& Put(std::string_view p, Handler h, RouteOptions o = {}) { return Add("PUT", p, std::move(h), std::move(o)); }
  Self& Delete(std::string_view p, Handler h, RouteOptions o = {}) { return Add("DELETE", p, std::move(h), std::move(o)); }
  Self& Head(std::string_view p, Handler h, RouteOptions o = {}) { return Add("HEAD", p, std::move(h), std::move(o)); }
  Self& Options(std::string_view p, Handler h, RouteOptions o = {}) { return Add("OPTIONS", p, std::move(h), std::move(o)); }
  // Every method.
  Self& Any(std::string_view p, Handler h, RouteOptions o = {}) { return Add("", p, std::move(h), std::move(o)); }

 private:
  Self& Add(const char* m, std::string_view p, Handler h, RouteOptions o) {
    return static_cast<Self*>(this)->Handle(m, p, std::move(h), std::move(o));
  }
};

// Routes under a common prefix with middleware of their own, which runs
// only for the group's matching routes.
class Group : public RouteVerbs<Group> {
 public:
  Group& Use(Middleware mw);
  Group& Handle(std::string method, std::string_view pattern, Handler h, RouteOptions opts = {});
  Group Sub(std::string_view prefix) const;

 private:
  friend class Router;
  struct State {
    std::string prefix;
    std::vector<Middleware> mws;
  };
  Group(Router* r, std::shared_ptr<State> s) : router_(r), state_(std::move(s)) {}
  Router* router_;
  std::shared_ptr<State> state_;
};

class Router : public RouteVerbs<Router> {
 public:
  explicit Router(RouterOptions opts = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware for every request (or every path that begins with prefix,
  // compared as plain text) that reaches this point of the table.
  Router& Use(Middleware mw);
  Router& Use(std::string_view prefix, Middleware mw);

  // method "" matches every method.
  Router& Handle(std::string method, std::string_view pattern, Handler h, RouteOptions opts = {});

  Group NewGroup(std::string_view prefix);

  // Files below folder under prefix ("/download" serves "/download/a.txt").
  // No path leaves the folder; folders are never listed.
  Router& Static(std::string_view prefix, std::string folder, StaticOptions opts = {});

  // The answer when no route matches (default: 404 "404 page not found"),
  // and when only routes of other methods match (default: unset, which
  // answers as not found).
  Router& NotFound(Handler h);
  Router& MethodNotAllowed(Handler h);

  // Runs the table for one request (on a worker thread).
  Response Dispatch(Request& req) const;
  // The options of the first route that matches, for reading the body.
  const RouteOptions& OptionsFor(std::string_view method, std::string_view path) const;
  const RouterOptions& Settings() const { return opts_; }
  // Every route (not middleware) in registration order: its method ("" for
  // every method) and full pattern.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Entry;
  struct WalkState;
  Response Walk(Request& req, WalkState& st, std::size_t from) const;
  bool MatchPattern(const Entry& e, std::string_view path, Pairs* params) const;
  bool MatchPrefix(std::string_view prefix, std::string_view path) const;

  RouterOptions opts_;
  std::vector<std::unique_ptr<Entry>> entries_;
  Handler notFound_;
  Handler methodNotAllowed_;
};

}  // namespace platform::http
