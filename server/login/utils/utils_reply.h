// What the Login workers hand back to their routes: a reply object, the
// Brotli-compressed JSON text of one, or a JSON text. The route's reply
// writer turns each into the route's reply form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_json_http.h"

namespace login {

// The compressed JSON text of a reply and that text's length in bytes.
using CompressedReply = comm::CompressedJSON;

// A reply object that goes out in the route's form: compressed on the
// compressed forms (plain JSON when compression fails), the JSON text on R.
struct FormReply {
  comm::Any reply;
};

// A JSON text handed over as it is.
struct JSONText {
  std::string text;
};

// A worker's answer. A plain map goes out as JSON whatever the route's form
// (the failures and file-mode answers of the routes that answer either);
// FormReply goes out in the route's form; workers that keep the compressed
// bytes too (reply files) hand them over as they are.
using WorkerReply = std::variant<comm::Any, FormReply, CompressedReply, JSONText>;

// ---- failures ----
// Every reply has HTTP status 200; a failure says what went wrong in its
// "code" and in a text key named by the route family.
enum class TextKey {
  kError,    // "error": messages, groups, sync, message status, friends, channels, state, statistics
  kMessage,  // "message": profile edits and views
  kMsg,      // "msg": login, app login, tokens, registration
};
// The code of a failed operation by its error's kind: Invalid 400, NotFound
// 404, Duplicate 409, every other kind 500. A rule's refusal (403) has no
// kind: the worker names its code. A route whose answer differs for a kind
// passes its rows.
int FailureCode(const comm::Error& err, std::initializer_list<comm::KindStatus> routeRows = {});
// {"code": code, "action": action, <key>: text}, without "action" when none
// is given.
comm::Any FailureReply(int code, std::optional<int64_t> action, TextKey key, std::string_view text);
// The same with the code of err's kind and err's text.
comm::Any FailureReply(const comm::Error& err, std::optional<int64_t> action, TextKey key,
                       std::initializer_list<comm::KindStatus> routeRows = {});

// The JSON text of a reply as clients read it (no trailing newline).
comm::Result<std::string> EncodeReply(const comm::Any& reply);
// EncodeReply, then Brotli at quality 4.
comm::Result<CompressedReply> CompressReply(const comm::Any& reply);

}  // namespace login
