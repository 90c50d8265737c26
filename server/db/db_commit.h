// Writes that must be committed before their caller goes on (a stored
// message is delivered and answered only once it is safe in the database).
//
// Every commit costs: a sync of the log on SQLite, a round trip and the
// server's log write on the other engines. So the writes of concurrent
// callers are committed together: the first caller to find a commit free
// takes every write queued so far (up to kMaxBatch), runs them in one
// transaction and commits them at once; writes that arrive meanwhile form
// the next batch. SQLite runs one batch at a time (one connection writes at
// a time); MySQL and PostgreSQL run several side by side on their own
// connections. A write that fails is rolled back alone (the batch runs again
// with a savepoint per write) and answered with its own error; a commit that
// fails fails every write of its batch. Each caller returns only when its
// own batch is done. SQL Server runs each write in a transaction of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"

namespace db {

inline constexpr std::size_t kMaxBatch = 256;
// Batches under way at once on MySQL and PostgreSQL (SQLite: one). No more
// than the pool keeps idle by default (10), or connections would be closed
// and made again between batches.
inline constexpr int kServerBatchesAtOnce = 8;

// Runs write on a transaction's connection and returns its error, or the
// error of the commit that should have made it durable. write must not take
// another connection of the pool nor run a transaction of its own. On a
// thread inside OnGroupTableMaker (SQLite) the write runs alone on the
// maker's connection, which batches need too.
//
// Writes of one kind (a WriteKind, with the write's own data as item) may be
// run together: the writes of that kind that stand next to each other in a
// batch are done by one call of kind->run with their items, in order, which
// does on the connection what each write would do alone (one INSERT of many
// rows, say) and sets each item's results. When it fails, the batch runs
// each write's own function instead, each in a savepoint of its own.
//
// On MySQL and PostgreSQL servers that do not flush their log at every
// commit, a write of a kind with statementsStandAlone set that forms a
// batch alone runs outside any transaction: each of its
// statements commits as it runs, which spares the round trips of BEGIN and
// COMMIT when sends come too seldom to share a batch. Only for writes whose
// own function fails before it has stored anything, and whose later
// statements may fail without undoing the earlier ones.
struct WriteKind {
  comm::Error (*run)(platform::sql::Conn& conn, std::span<void* const> items);
  bool statementsStandAlone = false;
};
comm::Error CommitWrite(const std::function<comm::Error(platform::sql::Conn&)>& write, const WriteKind* kind = nullptr,
                        void* item = nullptr);

// Tests: called with the batch's size (1 on engines that do not batch) just
// before each commit; an error fails the batch as a failed commit would.
// Empty clears.
void SetBatchCommitCheckForTest(std::function<comm::Error(std::size_t)> check);

}  // namespace db
