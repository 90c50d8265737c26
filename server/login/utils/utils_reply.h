// What the Login workers hand back to their routes: a reply object, the
// Brotli-compressed JSON text of one, or a JSON text. The route's reply
// writer turns each into the route's reply form.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace login {

// The compressed JSON text of a reply and that text's length in bytes.
struct CompressedReply {
  std::string bytes;
  std::size_t jsonSize = 0;
};

// A JSON text handed over as it is.
struct JSONText {
  std::string text;
};

// A worker's answer. Workers that may answer with a map or with bytes (their
// failures and file-mode answers are maps) return the one they chose.
using WorkerReply = std::variant<comm::Any, CompressedReply, JSONText>;

// The JSON text of a reply as clients read it (no trailing newline).
comm::Result<std::string> EncodeReply(const comm::Any& reply);
// EncodeReply, then Brotli at quality 4.
comm::Result<CompressedReply> CompressReply(const comm::Any& reply);

}  // namespace login
