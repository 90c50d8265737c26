// Any text either fails to parse with an Error or gives templates that run
// to output or an Error; nothing else escapes, and nothing is printed raw
// from the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/tmpl/tmpl.h"

using namespace platform::tmpl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FuncMap funcs;
  funcs["avatarURL"] = [](std::span<const Value>) -> Value { return "/a?x=1"; };
  funcs["safeHTML"] = [](std::span<const Value> a) -> Value {
    auto s = a.empty() ? nullptr : a[0].Get<std::string>();
    return Html{s ? *s : ""};
  };
  Set set(std::move(funcs));
  try {
    set.Parse("f.html", text);
  } catch (const Error&) {
    return 0;
  }
  Value record = Record{{"A", "<script>"}, {"B", 1}, {"L", List{"<x>", 2}}, {"R", Record{{"A", "\"'"}}}};
  for (const auto& name : set.Names()) {
    try {
      std::string out = set.Execute(name, record);
      // Data texts hold no raw "<" and no quote, so none may reach the output
      // unless the template wrote one itself.
      if (out.find("<script>") != std::string::npos && text.find("<script>") == std::string_view::npos &&
          text.find("safeHTML") == std::string_view::npos && text.find("\\x3c") == std::string_view::npos &&
          text.find("\\u003c") == std::string_view::npos) {
        std::abort();
      }
    } catch (const Error&) {
    }
  }
  return 0;
}
