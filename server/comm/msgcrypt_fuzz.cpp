// Any stored content decodes without fault; what comes out as deciphered
// text is valid UTF-8, and attachment descriptions of every type split safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/comm/comm_json.h"
#include "server/comm/msgcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool keyed = (comm::SetMessageContentSecret("fuzzing secret"), true);
  (void)keyed;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto text = comm::DecryptMessageContent(content);
  if (text && !comm::json::ValidUTF8(*text)) std::abort();
  comm::StoredMessage m = comm::DecodeStoredMessage(content);
  if (!m.ok && (m.type != 0 || !m.content.empty() || m.plain)) std::abort();
  if (m.plain && !comm::json::ValidUTF8(content)) std::abort();
  for (int64_t type : {2, 4, 6, 8}) (void)comm::ParseAttachment(type, m.ok ? m.content : std::string(content));
  return 0;
}
