// Tables the build generates (gen_tables.py): the simple lower-case mapping
// of every code point that has one, and the named HTML character references.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::text::tables {

struct LowerPair {
  char32_t from, to;
};
// Sorted by from.
extern const LowerPair kLower[];
extern const std::size_t kLowerCount;

struct Entity {
  const char* name;  // with its ";" where the reference has one
  char32_t first, second;  // second 0 for one code point
};
// Sorted by name in byte order.
extern const Entity kEntities[];
extern const std::size_t kEntityCount;

}  // namespace platform::text::tables
