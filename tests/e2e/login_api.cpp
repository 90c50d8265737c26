/*
 * Calls the HTTP API over one kept-alive connection and holds every decoded reply against the wire
 * form listed for its route. Call looks the form up, sends the JSON body through Request and
 * passes the answer to DecodeReply, which checks headers, decompresses and parses. Transport
 * errors and form mismatches both end as text in the reply's fault. Request owns the use of fd_:
 * it connects when needed and disconnects after a failed exchange, so that leftover bytes are not
 * taken for the next reply. One request runs at a time on a LoginApi.
 */
#include "tests/e2e/login_api.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "platform/brotli/brotli.h"
#include "tests/e2e/child_process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
namespace json = boost::json;

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kOctetType = "application/octet-stream";

// Maps a route, without its "/api/v12/" prefix, to the form its reply must have; a second value of
// true lets the route answer in plain JSON as well. std::less<> allows a lookup by string_view
// without building a string.
const std::map<std::string, RouteForm, std::less<>>& Routes() {
  using enum Form;
  static const std::map<std::string, RouteForm, std::less<>> table = {
      {"test", {J}},
      {"login/full", {BXc, true}},
      {"login/delete", {J}},
      {"app/login/fast", {B, true}},
      {"app/login/update", {BXc, true}},
      {"app/token/update", {J}},
      {"app/token/delete", {J}},
      {"register/init", {B, true}},
      {"register/new", {B, true}},
      {"kernel/data", {J}},
      {"kernel/message/action", {J}},
      {"kernel/message/action/sync", {J}},
      {"group/create", {BXbr}},
      {"group/member", {BXbr}},
      {"group/edit", {J}},
      {"group/quit", {J}},
      {"group/dismiss", {J}},
      {"group/mute", {J}},
      {"group/general", {R}},
      {"group/adduser", {BXbr}},
      {"group/manageable", {J}},
      {"group/deluser", {BXbr}},
      {"group/setmanager", {J}},
      {"sync/user", {BX, true}},
      {"sync/group", {BX, true}},
      {"sync/clear", {JX}},
      {"group/syncmid", {JX}},
      {"user/syncmid", {J}},
      {"sync/repair", {BX, true}},
      {"market/search", {J}},
      {"market/request", {J}},
      {"market/response", {J}},
      {"market/delete", {J}},
      {"market/block", {J}},
      {"state", {BX, true}},
      {"sync/status/get", {BXbr}},
      {"sync/status/detail", {BXbr}},
      {"edit/setting", {J}},
      {"view/user", {R, true}},
      {"view/net", {BXbr}},
      {"edit/password", {BXbr}},
      {"edit/profile", {J}},
      {"edit/name", {J}},
      {"edit/show", {J}},
      {"edit/remark", {J}},
      {"recent/upload", {J}},
      {"recent/download", {J}},
      {"statistic", {BX}},
      {"channel/list", {BXbr}},
  };
  return table;
}

// nullopt stands for both a missing and a malformed header, so DecodeReply asks Has() to tell them
// apart.
std::optional<std::size_t> SizeHeader(const HttpReply& r) {
  if (!r.Has("X-O-Size")) return std::nullopt;
  std::string_view v = r.Header("X-O-Size");
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first non-digit without an error, so "12x" is caught only by comparing
  // end. An empty value, a sign or an overflow is refused too.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<RouteForm> FormOf(std::string_view route) {
  auto it = Routes().find(route);
  if (it == Routes().end()) return std::nullopt;
  return it->second;
}

// No default label, so that a compiler can warn when a new Form is not handled here.
const char* FormName(Form f) {
  switch (f) {
    case Form::J: return "J";
    case Form::JX: return "J+X";
    case Form::BX: return "BX";
    case Form::BXbr: return "BXbr";
    case Form::BXc: return "BXc";
    case Form::B: return "B";
    case Form::R: return "R";
  }
  return "?";
}

// The pointer leads into v and is good only while v lives unchanged. A value that is no object
// gives nullptr, just as a missing key does.
const json::value* JGet(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds must
// be handled. A uint64 beyond the int64 range turns negative here: 18446744073709551615 gives -1.
// Other types, doubles included, give 0.
int64_t JInt(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  return 0;
}

uint64_t JU64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // Small numbers arrive as int64, so this is the common case; negative ones give 0 instead of a
  // huge value.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return 0;
}

// The typed getters below return 0, an empty string or false for a missing key and for a wrong
// type alike. Use Get where that difference matters.
const json::value* ApiReply::Get(std::string_view key) const { return JGet(json, key); }
int64_t ApiReply::Int(std::string_view key) const {
  const auto* v = Get(key);
  return v ? JInt(*v) : 0;
}
uint64_t ApiReply::U64(std::string_view key) const {
  const auto* v = Get(key);
  return v ? JU64(*v) : 0;
}
std::string ApiReply::Str(std::string_view key) const {
  const auto* v = Get(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
bool ApiReply::Bool(std::string_view key) const {
  const auto* v = Get(key);
  return v && v->is_bool() && v->get_bool();
}

// Goes on after a mismatch where it can, so that the JSON is still there to look at when, say,
// only a header was wrong.
ApiReply DecodeReply(const HttpReply& reply, RouteForm rf) {
  ApiReply out;
  out.http = reply;
  auto fail = [&](std::string why) {
    // Keeps the first fault; later ones are often just its consequences.
    if (out.fault.empty()) out.fault = std::move(why);
  };
  if (reply.status != 200) fail("HTTP status " + std::to_string(reply.status));
  std::string_view ct = reply.Header("Content-Type");
  Form form = rf.form;
  // A route that may answer in plain JSON is judged by the Content-Type it sent. From here on the
  // rules of J apply: no compression, no X-O-Size. asJ tells the caller which way it went.
  if (rf.orJ && ct == kJSONType) {
    form = Form::J;
    out.asJ = true;
  }
  bool jsonForm = form == Form::J || form == Form::JX;
  std::string_view wantType = jsonForm ? kJSONType : kOctetType;
  if (ct != wantType) fail("Content-Type \"" + std::string(ct) + "\", want \"" + std::string(wantType) + "\"");
  bool wantBr = form == Form::BXbr;
  // The first comparison catches a header that is missing as well as one that should not be there;
  // the second looks at the value only when br is wanted.
  if (reply.Has("Content-Encoding") != wantBr || (wantBr && reply.Header("Content-Encoding") != "br")) {
    fail(wantBr ? "Content-Encoding br missing" : "unexpected Content-Encoding");
  }
  // Four forms carry a Brotli body, but only BXbr announces it in Content-Encoding; the others
  // send it as plain octets, so it must be unpacked here.
  bool compressed = form == Form::BX || form == Form::BXbr || form == Form::BXc || form == Form::B;
  std::string text = reply.body;
  if (compressed) {
    auto plain = platform::brotli::Decompress(reply.body);
    if (!plain) {
      fail("body is no Brotli stream: " + plain.error());
      // Without plain text there is no size to compare and nothing to parse.
      return out;
    }
    text = std::move(*plain);
  }
  auto size = SizeHeader(reply);
  bool wantSize = form == Form::JX || form == Form::BX || form == Form::BXbr || form == Form::BXc;
  if (reply.Has("X-O-Size") && !size) fail("X-O-Size \"" + std::string(reply.Header("X-O-Size")) + "\" is no number");
  if (wantSize != reply.Has("X-O-Size")) fail(wantSize ? "X-O-Size missing" : "unexpected X-O-Size");
  if (wantSize && size) {
    // BXc states the compressed size, the other sized forms the size of the plain text. For 1000
    // bytes packed into 300, BXc wants 300 and BX wants 1000.
    std::size_t want = form == Form::BXc ? reply.body.size() : text.size();
    if (*size != want) {
      fail("X-O-Size " + std::to_string(*size) + ", want " + std::to_string(want) + " (" + FormName(form) + ")");
    }
  }
  boost::system::error_code ec;
  // With an error_code, a syntax error is reported in ec instead of thrown. An array or a bare
  // value is valid JSON but still refused below.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    fail("reply is no JSON object: " + text.substr(0, 200));
    return out;
  }
  out.json = std::move(v);
  return out;
}

LoginApi::~LoginApi() { Disconnect(); }

// Can be called again without harm: -1 marks that there is no connection, and a descriptor is
// closed only once.
void LoginApi::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LoginApi::EnsureConnected(std::string* error) {
  if (fd_ >= 0) {
    // A kept-alive connection the server has closed meanwhile reads as ready
    // with nothing (or an error) in it: open a new one before sending.
    pollfd p{fd_, POLLIN, 0};
    char c;
    // A zero timeout makes this a look, not a wait. MSG_PEEK leaves the byte in place if there is
    // one; 0 or an error means that the connection is gone.
    if (::poll(&p, 1, 0) > 0 && ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) Disconnect();
  }
  if (fd_ >= 0) return true;
  int fd = ConnectClient(port_);
  if (fd < 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  // Counts connections opened, not requests; it stays the same while a connection is reused.
  ++connects_;
  return true;
}

// Sends one request and reads one reply. A failure is returned and not retried, since the server
// may already have acted on the request.
std::expected<HttpReply, std::string> LoginApi::Request(std::string_view method, std::string_view path,
                                                        std::string_view contentType, std::string_view body,
                                                        std::chrono::milliseconds limit) {
  std::string error;
  if (!EnsureConnected(&error)) return std::unexpected(error);
  std::string req = HttpRequestBytes(method, path, "127.0.0.1:" + std::to_string(port_), contentType, body);
  for (std::size_t off = 0; off < req.size();) {
    // send may take only a part, hence the loop. MSG_NOSIGNAL turns a write to a closed connection
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Disconnect();
      return std::unexpected(std::string("send: ") + std::strerror(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  // The reply to a HEAD has no body even if its headers state a length, so the parser must know
  // the method.
  HttpReplyParser parser(method == "HEAD");
  // One deadline for the whole reply, counted from the end of sending; a server that trickles
  // bytes does not extend it.
  auto deadline = Clock::now() + limit;
  char buf[65536];
  while (!parser.Done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // The reply may still come later; on a connection kept open it would be read as the answer
      // to the next request.
      Disconnect();
      return std::unexpected("no reply within " + std::to_string(limit.count()) + " ms to " + std::string(path));
    }
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The end of the stream can be what completes a reply, so the parser is told of it before
      // this counts as an error.
      parser.End();
      if (!parser.Done()) {
        Disconnect();
        return std::unexpected(parser.Error() + " (" + std::string(path) + ")");
      }
      break;
    }
    parser.Feed(buf, static_cast<std::size_t>(got));
    if (!parser.Error().empty()) {
      Disconnect();
      return std::unexpected(parser.Error());
    }
  }
  // Drops a connection that will not be kept, so that the next request starts on a new one.
  if (parser.Closes()) Disconnect();
  return parser.Take();
}

// Returns the raw reply with no check of its form, for any content type and body, such as one that
// is not JSON.
std::expected<HttpReply, std::string> LoginApi::Post(std::string_view route, std::string_view contentType,
                                                     std::string_view body) {
  return Request("POST", "/api/v12/" + std::string(route), contentType, body);
}

ApiReply LoginApi::Call(std::string_view route, const json::object& body, std::chrono::milliseconds limit) {
  auto form = FormOf(route);
  // A route missing from the table is refused before anything is sent, because there would be no
  // form to check the reply against.
  if (!form) {
    ApiReply r;
    r.fault = "no such route: " + std::string(route);
    return r;
  }
  auto reply = Request("POST", "/api/v12/" + std::string(route), kJSONType, json::serialize(body), limit);
  if (!reply) {
    ApiReply r;
    r.fault = reply.error();
    return r;
  }
  ApiReply r = DecodeReply(*reply, *form);
  // Names the route, so that a failed test shows which call went wrong.
  if (!r.Ok()) r.fault = std::string(route) + ": " + r.fault;
  return r;
}

ApiReply LoginApi::FetchReplyFile(std::string_view name) {
  auto reply = Request("GET", "/api/v12/login/filename/" + std::string(name));
  ApiReply r;
  if (!reply) {
    r.fault = reply.error();
    return r;
  }
  // Such a file comes as Brotli without X-O-Size, and false means that a plain JSON answer is a
  // fault here.
  r = DecodeReply(*reply, {Form::B, false});
  if (!r.Ok()) r.fault = "login/filename/" + std::string(name) + ": " + r.fault;
  return r;
}

}  // namespace e2e
