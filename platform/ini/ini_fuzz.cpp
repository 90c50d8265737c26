// Any text either fails to parse or gives a document whose written form reads
// back to a document that writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = platform::ini::Document::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto text = doc->Write();
  if (!text) return 0;
  auto again = platform::ini::Document::Parse(*text);
  if (!again || again->Write() != text) std::abort();
  return 0;
}
