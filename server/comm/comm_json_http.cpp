/*
 * Turns a value into JSON and then Brotli bytes, keeping the uncompressed length and passing on
 * the first error.
 */
#include "server/comm/comm_json_http.h"

#include "server/comm/comm.h"

namespace comm {

Result<CompressedJSON> CompressJSON(const Any& value) {
  auto text = json::Encode(value);
  if (!text) return std::unexpected(text.error());
  auto bytes = BrotliCompress(*text);
  if (!bytes) return std::unexpected(bytes.error());
  return CompressedJSON{std::move(*bytes), text->size()};
}

}  // namespace comm
