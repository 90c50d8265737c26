// Writes that must be committed before their caller goes on (a stored
// message is delivered and answered only once it is safe on disk).
//
// On SQLite one connection writes at a time and every commit costs a sync of
// the log, so the writes of concurrent callers are committed together: the
// first caller to find no commit under way takes every write queued so far
// (up to kMaxBatch), runs each in a savepoint of one transaction and commits
// them at once; writes that arrive meanwhile form the next batch. A write
// that fails is rolled back alone (its savepoint); a commit that fails fails
// every write of its batch. Each caller returns only when its own batch is
// done. The other engines run each write in a transaction of its own.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"

namespace db {

inline constexpr std::size_t kMaxBatch = 256;

// Runs write on a transaction's connection and returns its error, or the
// error of the commit that should have made it durable. write must not take
// another connection of the pool nor run a transaction of its own.
comm::Error CommitWrite(const std::function<comm::Error(platform::sql::Conn&)>& write);

// Tests: called with the batch's size (1 on engines that do not batch) just
// before each commit; an error fails the batch as a failed commit would.
// Empty clears.
void SetBatchCommitCheckForTest(std::function<comm::Error(std::size_t)> check);

}  // namespace db
