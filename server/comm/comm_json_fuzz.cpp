// Decoding arbitrary bytes must not crash, and whatever decodes must encode,
// decode again to the same value and encode to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/comm/comm_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = comm::json::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto text = comm::json::Encode(*v);
  if (!text) std::abort();  // decoded values are always finite
  auto again = comm::json::Decode(*text);
  if (!again || !(*again == *v)) std::abort();
  auto text2 = comm::json::Encode(*again);
  if (!text2 || *text2 != *text) std::abort();
  (void)comm::json::EncodeIndent(*v);
  return 0;
}
