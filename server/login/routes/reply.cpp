/*
 * Turns what a worker returns into an HTTP response and wraps workers into route handlers. A
 * handler decodes the body, answers or replaces a bad one, adds the caller's address if asked, and
 * calls the worker. Reply then picks the writer by the type the worker returned, and the route's
 * form sets the headers. Failures on the way end in JSONBody, the plain JSON writer.
 */
#include "server/login/routes/reply.h"

#include <string>

#include "platform/base/ascii.h"
#include "server/comm/comm.h"
#include "server/comm/comm_decode.h"
#include "server/comm/netaddr.h"

namespace login {
namespace {

using platform::http::Response;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kInvalidJSON = "invalid json";

Response JSONBody(const comm::Any& reply, bool withSize) {
  auto text = EncodeReply(reply);
  if (!text) return Response::Text(500, text.error().Text());
  // Taken before the text is moved into the response, after which its length can no longer be
  // relied on.
  std::size_t size = text->size();
  Response r = Response::Json(std::move(*text));
  if (withSize) r.SetHeader("X-O-Size", std::to_string(size));
  return r;
}

Response Compressed(Form form, const CompressedReply& c) {
  Response r = Response::Bytes(200, kOctetStream, c.bytes);
  switch (form) {
    case Form::BX:
      r.SetHeader("X-O-Size", std::to_string(c.jsonSize));
      break;
    case Form::BXbr:
      r.SetHeader("X-O-Size", std::to_string(c.jsonSize));
      r.SetHeader("Content-Encoding", "br");
      break;
    case Form::BXc:
      r.SetHeader("X-O-Size", std::to_string(c.bytes.size()));
      break;
    // The body is Brotli whatever the form, so a form without a case here, such as B, sends it
    // with no extra header.
    default:
      break;
  }
  return r;
}

}  // namespace

Response ReplyJ(const comm::Any& reply) { return JSONBody(reply, false); }

// A reply object in the route's form. Whatever fails on the way (encoding,
// compression) leaves the plain JSON form, the one failure rule.
Response InForm(Form form, const comm::Any& reply) {
  switch (form) {
    case Form::J:
    case Form::JX:
      return JSONBody(reply, form == Form::JX);
    case Form::R:
      if (auto text = EncodeReply(reply)) return Response::Bytes(200, kOctetStream, std::move(*text));
      return JSONBody(reply, false);
    default:
      if (auto c = CompressReply(reply)) return Compressed(form, *c);
      // If compression failed, the object still goes out as plain JSON. If encoding failed, it
      // fails here again and the answer is a 500.
      return JSONBody(reply, false);
  }
}

Response Reply(Form form, const WorkerReply& reply) {
  // A plain map ignores the route's form, except that JX still adds the size.
  if (const auto* m = std::get_if<comm::Any>(&reply)) return JSONBody(*m, form == Form::JX);
  if (const auto* f = std::get_if<FormReply>(&reply)) return InForm(form, f->reply);
  if (const auto* c = std::get_if<CompressedReply>(&reply)) return Compressed(form, *c);
  return Response::Bytes(200, kOctetStream, std::get<JSONText>(reply).text);
}

std::optional<comm::Any> DecodeBody(const platform::http::Request& req) {
  return comm::DecodeClientObject(req.Header("Content-Type"), req.Body());
}

Response BadBodyReply(BadBody rule) {
  return ReplyJ(FailureReply(400, std::nullopt, rule == BadBody::kMsg ? TextKey::kMsg : TextKey::kError, kInvalidJSON));
}

platform::http::Handler Route(BadBody rule, ClientIP ip, Form form, WorkerHandler fn) {
  return Route(rule, ip, [form, fn = std::move(fn)](comm::Any& body) { return Reply(form, fn(body)); });
}

platform::http::Handler Route(BadBody rule, ClientIP ip, BodyHandler fn) {
  return [rule, ip, fn = std::move(fn)](platform::http::Request& req) -> Response {
    std::optional<comm::Any> body = DecodeBody(req);
    if (!body) {
      if (rule != BadBody::kIgnore) return BadBodyReply(rule);
      // The worker and SetMetaIP both need an object to work on, so an ignored bad body becomes an
      // empty map.
      body = comm::Any::Map();
    }
    if (ip == ClientIP::kYes) {
      comm::SetMetaIP(*body, comm::GetClientIP(req.Header("X-Forwarded-For"), req.RemoteIP()));
    }
    return fn(*body);
  };
}

}  // namespace login
