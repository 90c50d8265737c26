// Stored date-time texts (and client texts parsed the same way) and statement
// texts with placeholders: arbitrary bytes must not crash, a parsed instant
// must format and parse back to itself, and rewritten text keeps one bound
// value per placeholder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/sql/sql.h"
#include "platform/sql/sql_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using platform::sql::Engine;
  // MySQL is left out: its wall-clock text cannot tell the two halves of a
  // repeated hour apart.
  for (Engine e : {Engine::SQLite, Engine::Postgres, Engine::SQLServer}) {
    auto t = platform::sql::ParseDBTime(text, e);
    if (!t || t->sec < -62135596800 || t->sec > 253402300799) continue;
    auto back = platform::sql::ParseDBTime(platform::sql::FormatDBTime(*t, e), e);
    if (!back || back->sec != t->sec || back->nsec / 1000 != t->nsec / 1000) std::abort();
  }
  (void)platform::sql::ParseI64(text);
  (void)platform::sql::ParseU64(text);

  size_t marks = 0;
  for (char c : text) marks += c == '?';
  platform::sql::Args args(marks, platform::sql::Value(1));
  if (auto bound = platform::sql::BindText(text, args)) {
    for (const auto& b : *bound)
      if (b.values.size() > marks) std::abort();
  }
  return 0;
}
