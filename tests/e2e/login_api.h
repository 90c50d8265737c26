// A client of the Login service's HTTP API as chat clients use it: one
// kept-alive HTTP/1.1 connection to the login port, replies kept exactly as
// sent, and each reply decoded in the form its route must use:
//   J     application/json          the object
//   JX    application/json          the object; X-O-Size = its length
//   BX    application/octet-stream  Brotli of the JSON; X-O-Size = uncompressed length
//   BXbr  as BX, plus Content-Encoding: br
//   BXc   application/octet-stream  Brotli of the JSON; X-O-Size = compressed length
//   B     application/octet-stream  Brotli of the JSON, no X-O-Size
//   R     application/octet-stream  the JSON text, no X-O-Size
// A route marked "or J" may answer a map as J instead (failures, file-mode
// answers). Every check is reported in the reply's `fault`, so a test shows
// the first form fault with its route.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "tests/e2e/http_wire.h"

namespace e2e {

enum class Form { J, JX, BX, BXbr, BXc, B, R };

struct RouteForm {
  Form form = Form::J;
  bool orJ = false;
};

// The form of a route (the path after /api/v12/); nullopt for a route the
// service does not have.
std::optional<RouteForm> FormOf(std::string_view route);
const char* FormName(Form f);

struct ApiReply {
  HttpReply http;
  boost::json::value json;  // the decoded reply; null when it could not be decoded
  bool asJ = false;         // came as J on a route marked "or J"
  std::string fault;        // the first thing wrong with the reply's form; empty when none

  bool Ok() const { return fault.empty(); }
  const boost::json::value* Get(std::string_view key) const;
  int64_t Int(std::string_view key) const;   // 0 when absent or not an integer
  uint64_t U64(std::string_view key) const;  // 0 when absent or not a non-negative integer
  std::string Str(std::string_view key) const;
  bool Bool(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
};

// Decodes a reply in a form (checks status 200, Content-Type, X-O-Size and
// Content-Encoding, undoes Brotli, parses the JSON object).
ApiReply DecodeReply(const HttpReply& reply, RouteForm form);

// JSON value helpers for nested objects.
int64_t JInt(const boost::json::value& v);
uint64_t JU64(const boost::json::value& v);
const boost::json::value* JGet(const boost::json::value& v, std::string_view key);

class LoginApi {
 public:
  explicit LoginApi(int port) : port_(port) {}
  ~LoginApi();
  LoginApi(const LoginApi&) = delete;
  LoginApi& operator=(const LoginApi&) = delete;

  // One request on the kept-alive connection (a new one when the server has
  // closed it); the reply as sent.
  std::expected<HttpReply, std::string> Request(std::string_view method, std::string_view path,
                                                std::string_view contentType = "", std::string_view body = "",
                                                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // POST /api/v12/<route> with a JSON body, decoded in the route's form.
  ApiReply Call(std::string_view route, const boost::json::object& body,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // POST /api/v12/<route> with any body and content type, reply as sent.
  std::expected<HttpReply, std::string> Post(std::string_view route, std::string_view contentType,
                                             std::string_view body);
  // A reply file named in a file-mode reply: GET /api/v12/login/filename/<name>,
  // its Brotli bytes decoded as the JSON reply they hold.
  ApiReply FetchReplyFile(std::string_view name);

  int Port() const { return port_; }
  // Connections opened so far (kept-alive use opens one).
  int Connects() const { return connects_; }

 private:
  bool EnsureConnected(std::string* error);
  void Disconnect();

  int port_;
  int fd_ = -1;
  int connects_ = 0;
};

}  // namespace e2e
