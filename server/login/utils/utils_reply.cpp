#include "server/login/utils/utils_reply.h"

#include "server/comm/comm.h"

namespace login {

comm::Result<std::string> EncodeReply(const comm::Any& reply) { return comm::json::Encode(reply); }

comm::Result<CompressedReply> CompressReply(const comm::Any& reply) {
  auto text = EncodeReply(reply);
  if (!text) return std::unexpected(text.error());
  auto bytes = comm::BrotliCompress(*text);
  if (!bytes) return std::unexpected(bytes.error());
  return CompressedReply{std::move(*bytes), text->size()};
}

}  // namespace login
