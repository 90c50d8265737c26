// The Login service's one reply writer and its one request decoder.
//
// Every route answers HTTP 200 with its own "code" in the body, in one of
// seven forms:
//   J     application/json          the reply object
//   J+X   application/json          the reply object; X-O-Size = its length
//   BX    application/octet-stream  Brotli of the JSON; X-O-Size = uncompressed length
//   BXbr  as BX, plus Content-Encoding: br
//   BXc   application/octet-stream  Brotli of the JSON; X-O-Size = compressed length
//   B     application/octet-stream  Brotli of the JSON, no extra header
//   R     application/octet-stream  the uncompressed JSON text
// The route table names each route's form. A worker's FormReply goes out in
// it, with one failure rule: when encoding or compression fails, the reply
// object goes out as J. A worker that answers with a plain map on a
// compressed route (its failures, file-mode answers) gets J (J+X on a J+X
// route).
//
// A body that is no JSON object (malformed, another content type, an array,
// null) answers J {"code":400, "<key>":"invalid json"} without calling the
// worker; the key is "msg" on the login, app-login, token and registration
// routes and "error" elsewhere. A few routes ignore a bad body and call their
// worker with an empty map.
#pragma once

#include <functional>
#include <optional>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "server/comm/comm_json.h"
#include "server/login/utils/utils_reply.h"

namespace login {

enum class Form { J, JX, BX, BXbr, BXc, B, R };

// The reply of a worker in the route's form.
platform::http::Response Reply(Form form, const WorkerReply& reply);
// Form J of one object.
platform::http::Response ReplyJ(const comm::Any& reply);

// What a route does with a body that is no JSON object.
enum class BadBody {
  kError,   // {"code":400,"error":"invalid json"}
  kMsg,     // {"code":400,"msg":"invalid json"}
  kIgnore,  // the worker gets an empty map
};

// Whether the route adds the caller's address to the body as "__client_ip"
// (replacing whatever the client sent there).
enum class ClientIP { kNo, kYes };

// The body as a JSON object (integers kept exact); nullopt when it is none.
std::optional<comm::Any> DecodeBody(const platform::http::Request& req);
platform::http::Response BadBodyReply(BadBody rule);

// The common steps of a POST route: decode (a bad body answered by the rule),
// "__client_ip" on ip routes, then fn with the body.
using BodyHandler = std::function<platform::http::Response(comm::Any& body)>;
platform::http::Handler Route(BadBody rule, ClientIP ip, BodyHandler fn);
// The same for a worker's answer, written in the route's form.
using WorkerHandler = std::function<WorkerReply(comm::Any& body)>;
platform::http::Handler Route(BadBody rule, ClientIP ip, Form form, WorkerHandler fn);

}  // namespace login
