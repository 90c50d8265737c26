/*
 * Matches requests against an ordered table of routes and middleware and runs what matches.
 * Registration splits each pattern into segments once; a group adds its prefix and wraps its
 * middleware round the handler before handing the route to the router. Dispatch normalises the
 * path, then walks the entries by index, and each matching middleware receives a function that
 * resumes the walk just after it. The choice of body options uses the same path and matching
 * rules, so both must change together.
 */
#include "platform/http/router.h"

namespace platform::http {

struct Router::Entry {
  bool isUse = false;
  std::string method;
  std::string prefix;                  // use entries
  std::string pattern;                 // routes: as registered
  std::vector<std::string> segments;   // routes: pattern split at '/'
  bool wildcard = false;               // last segment was "*"
  Handler handler;
  Middleware mw;
  RouteOptions options;
};

namespace {

bool SegEqual(std::string_view a, std::string_view b, bool fold) {
  if (!fold) return a == b;
  return EqualFold(a, b);
}

// Joins with one slash between the parts: "/api/" with "/users" and "/api" with "users" both give
// "/api/users".
std::string JoinPath(std::string_view prefix, std::string_view pattern) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (pattern.empty() || pattern.front() != '/') p.push_back('/');
  p.append(pattern);
  return p.empty() ? "/" : p;
}

Handler Wrap(const std::vector<Middleware>& mws, Handler h) {
  // Wrapped from the last to the first, so the middleware added first runs outermost: A then B
  // round h runs as A(B(h)).
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) {
    h = [mw = *it, next = std::move(h)](Request& r) { return mw(r, next); };
  }
  return h;
}

}  // namespace

Group& Group::Use(Middleware mw) {
  state_->mws.push_back(std::move(mw));
  return *this;
}

Group& Group::Handle(std::string method, std::string_view pattern, Handler h, RouteOptions opts) {
  // The middleware list is copied into the handler here, so a later Use on the group affects only
  // routes registered after it.
  router_->Handle(std::move(method), JoinPath(state_->prefix, pattern), Wrap(state_->mws, std::move(h)),
                  std::move(opts));
  return *this;
}

Group Group::Sub(std::string_view prefix) const {
  // The subgroup starts with a copy of the list; a Use on either group afterwards does not reach
  // the other.
  auto s = std::make_shared<State>(State{JoinPath(state_->prefix, prefix), state_->mws});
  return Group(router_, std::move(s));
}

Router::Router(RouterOptions opts) : opts_(opts) {}
// Defined here because destroying the entries needs the complete Entry type.
Router::~Router() = default;

Router& Router::Use(Middleware mw) { return Use("", std::move(mw)); }

Router& Router::Use(std::string_view prefix, Middleware mw) {
  auto e = std::make_unique<Entry>();
  e->isUse = true;
  e->prefix = std::string(prefix);
  e->mw = std::move(mw);
  entries_.push_back(std::move(e));
  return *this;
}

Router& Router::Handle(std::string method, std::string_view pattern, Handler h, RouteOptions opts) {
  auto e = std::make_unique<Entry>();
  e->method = std::move(method);
  e->pattern = std::string(pattern);
  std::string_view p = pattern;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (opts_.ignoreTrailingSlash && !p.empty() && p.back() == '/') p.remove_suffix(1);
  for (;;) {
    std::size_t slash = p.find('/');
    e->segments.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (e->segments.back() == "*") {
    e->wildcard = true;
    e->segments.pop_back();
  }
  e->handler = std::move(h);
  e->options = std::move(opts);
  entries_.push_back(std::move(e));
  return *this;
}

Group Router::NewGroup(std::string_view prefix) {
  return Group(this, std::make_shared<Group::State>(Group::State{std::string(prefix), {}}));
}

Router& Router::NotFound(Handler h) {
  notFound_ = std::move(h);
  return *this;
}

Router& Router::MethodNotAllowed(Handler h) {
  methodNotAllowed_ = std::move(h);
  return *this;
}

namespace {

// RoutePath as a view: of rawPath itself when decoding changes nothing (the
// usual case, which then costs no copy), else of scratch.
std::optional<std::string_view> RouteView(std::string_view rawPath, const RouterOptions& opts,
                                          std::string& scratch) {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  std::string_view path = rawPath;
  if (opts.decodePath) {
    if (rawPath.find('\0') != std::string_view::npos) return std::nullopt;
    if (rawPath.find('%') != std::string_view::npos) {
      auto d = PercentDecode(rawPath);
      // Checked again after decoding, because "%00" becomes a NUL only then.
      if (!d || d->find('\0') != std::string::npos) return std::nullopt;
      scratch = std::move(*d);
      path = scratch;
    }
  }
  // One slash at most is dropped, and "/" itself stays, so the result still begins with "/" as
  // MatchPattern needs.
  if (opts.ignoreTrailingSlash && path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<std::string> RoutePath(std::string_view rawPath, const RouterOptions& opts) {
  std::string scratch;
  auto path = RouteView(rawPath, opts, scratch);
  if (!path) return std::nullopt;
  return std::string(*path);
}

bool Router::MatchPrefix(std::string_view prefix, std::string_view path) const {
  if (path.size() < prefix.size()) return false;
  return SegEqual(path.substr(0, prefix.size()), prefix, opts_.caseInsensitive);
}

bool Router::MatchPattern(const Entry& e, std::string_view path, Pairs* params) const {
  std::string_view rest = path.substr(1);
  bool exhausted = false;
  Pairs found;
  const std::size_t n = e.segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& seg = e.segments[i];
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // A lone ":" is too short to be a parameter and is compared as text.
    if (seg.size() > 1 && (seg.front() == ':' || (seg.front() == '{' && seg.back() == '}'))) {
      // A parameter needs at least one character: "/users/" does not match "/users/:id".
      if (part.empty()) return false;
      if (params) {
        found.emplace_back(seg.front() == ':' ? seg.substr(1) : seg.substr(1, seg.size() - 2), std::string(part));
      }
    } else if (!SegEqual(part, seg, opts_.caseInsensitive)) {
      return false;
    }
    if (slash == std::string_view::npos) {
      if (i + 1 < n) return false;
      exhausted = true;
      rest = {};
    } else {
      rest = rest.substr(slash + 1);
    }
  }
  if (e.wildcard) {
    // "/a/*" also matches "/a" and "/a/", with an empty remainder.
    if (params) found.emplace_back("*", exhausted ? std::string() : std::string(rest));
  } else if (!exhausted) {
    return false;
  }
  // Written only on a full match, so a failed attempt leaves the caller's list alone.
  if (params) *params = std::move(found);
  return true;
}

// One walk of the table; the chain's next steps refer to it, so each of
// them stays small enough for Next to hold without an allocation.
struct Router::WalkState {
  const Router* router;
  std::string_view path;
  bool methodMismatch = false;
};

Response Router::Walk(Request& req, WalkState& st, std::size_t from) const {
  const std::string_view path = st.path;
  bool& methodMismatch = st.methodMismatch;
  for (std::size_t i = from; i < entries_.size(); ++i) {
    const Entry& e = *entries_[i];
    if (e.isUse) {
      if (!MatchPrefix(e.prefix, path)) continue;
      // next refers to the walk state in Dispatch's frame, so a middleware must not keep it for
      // use after it returns. If it never calls next, the later entries do not run.
      Next next = [&st, i](Request& r) { return st.router->Walk(r, st, i + 1); };
      return e.mw(req, next);
    }
    Pairs params;
    if (!MatchPattern(e, path, &params)) continue;
    // A GET route takes HEAD at its own place in the table, so a separate HEAD route for the same
    // path must be registered before it to answer first.
    bool methodOk = e.method.empty() || e.method == req.Method() ||
                    (opts_.headForGet && e.method == "GET" && req.Method() == "HEAD");
    if (!methodOk) {
      // Only noted, because a later route may still accept the method. The flag sits in the shared
      // state so that it survives the step through a middleware.
      methodMismatch = true;
      continue;
    }
    // Set before the handler runs, so group middleware wrapped round it sees the parameters too;
    // table middleware runs before they are set.
    req.SetParams(std::move(params));
    Response r = e.handler(req);
    if (!r.IsPass()) return r;
  }
  // Drops the parameters of a route that matched but passed, so the fallback handlers don't see
  // them.
  req.SetParams({});
  if (methodMismatch && methodNotAllowed_) return methodNotAllowed_(req);
  if (notFound_) return notFound_(req);
  return Response::Error(404, "404 page not found");
}

Response Router::Dispatch(Request& req) const {
  // "*" (OPTIONS only, the server refuses it otherwise) names no resource.
  if (req.Path() == "*") return Response::Error(404, "404 page not found");
  // Must outlive the walk: after decoding, the path is a view into this string.
  std::string scratch;
  auto path = RouteView(req.Path(), opts_, scratch);
  // Answered before the walk starts, so no middleware sees this request.
  if (!path) return Response::Error(400, "invalid URL escape");
  WalkState st{this, *path};
  return Walk(req, st, 0);
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : entries_) {
    if (!e->isUse) out.emplace_back(e->method, e->pattern);
  }
  return out;
}

// Skips middleware and returns the first route that fits by path and method, even if its handler
// later passes. The reference points into the table or to the static default, so it must not be
// used after the router is gone.
const RouteOptions& Router::OptionsFor(std::string_view method, std::string_view rawPath) const {
  static const RouteOptions kDefault;
  std::string scratch;
  auto path = RouteView(rawPath, opts_, scratch);
  if (!path) return kDefault;
  for (const auto& e : entries_) {
    if (e->isUse || !MatchPattern(*e, *path, nullptr)) continue;
    if (e->method.empty() || e->method == method || (opts_.headForGet && e->method == "GET" && method == "HEAD")) {
      return e->options;
    }
  }
  return kDefault;
}

}  // namespace platform::http
