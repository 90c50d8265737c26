// Statement text handling inside the access layer: "?" placeholders and list
// parameters. Exposed for the layer's own tests.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/value.h"
#include "platform/base/error.h"

namespace platform::sql {

enum class Engine;

// Items of one splittable list parameter per statement; longer ones are run
// in several statements.
inline constexpr size_t kListRun = 500;

// The most values one statement may bind on the engine.
size_t MaxBoundValues(Engine engine);

struct BoundText {
  std::string text;   // "?" rewritten to ":p1", ":p2", ...
  std::vector<const Value*> values;  // scalars, in placeholder order (point into the caller's Args)
};

// Rewrites each "?" outside quoted text ('...', "...", `...`, [...]) to
// ":pN". A list value expands to "(:pN, ..., :pM)"; a splittable list above
// kListRun items splits the statement into runs of kListRun, any other list
// stays whole. Errors (Internal): placeholder and value counts differ, an
// empty list, more than one splittable list above kListRun; (Invalid) more
// than maxValues values in one statement.
base::Result<std::vector<BoundText>> BindText(std::string_view sql, const Args& args,
                                              size_t maxValues = std::numeric_limits<size_t>::max());

// Reads text the tolerant way: optional leading blanks, an optional sign,
// then digits up to the first other character. No digits: 0. ok is false when
// the text starts with no digit or the number overflows.
int64_t ParseI64(std::string_view text, bool* ok = nullptr);
// As ParseI64 but unsigned: a minus sign or overflow gives 0 with ok false.
uint64_t ParseU64(std::string_view text, bool* ok = nullptr);

// The INSERT that returns the generated key on the insert's own connection:
// RETURNING (SQLite, PostgreSQL), OUTPUT INSERTED (SQL Server); MySQL reads
// the connection's last insert id afterwards.
std::string InsertIdSQL(Engine engine, std::string_view table, const std::vector<std::string>& columns,
                        std::string_view keyColumn);

}  // namespace platform::sql
