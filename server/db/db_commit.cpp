#include "server/db/db_commit.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "server/db/db_init.h"

namespace db {

namespace sql = platform::sql;

namespace {

using Write = std::function<comm::Error(sql::Conn&)>;
using Check = std::function<comm::Error(std::size_t)>;

struct Job {
  explicit Job(const Write& w) : write(w) {}
  const Write& write;
  comm::Error result;
  bool done = false;
  std::condition_variable cv;  // done, or a commit is free to take
};

std::mutex mu;
std::deque<Job*> pending;  // in arrival order
int committing = 0;        // batches under way
Check commitCheck;

comm::Error ErrOf(const comm::Result<uint64_t>& r) { return r ? comm::Error() : r.error(); }

comm::Error RunGuarded(const Write& write, sql::Conn& c) {
  try {
    return write(c);
  } catch (const std::exception& ex) {
    return comm::Error::Internal(ex.what());
  } catch (...) {
    return comm::Error::Internal("写入异常");
  }
}

// How many batches may be under way at once: SQLite lets one connection
// write at a time. On a server engine a batch's time is mostly round trips,
// so several run side by side on connections of their own.
int MaxCommitting(sql::Engine engine) { return engine == sql::Engine::SQLite ? 1 : kServerBatchesAtOnce; }

// Commits the transaction, or rolls it back when the check or an earlier
// step failed; the error is the batch's.
comm::Error Finish(sql::Transaction& tx, comm::Error failed, std::size_t n, const Check& check) {
  if (!failed && check) failed = check(n);
  if (!failed) return tx.Commit();
  (void)tx.Rollback();
  return failed;
}

// The plain run: every write straight into one transaction. False when a
// write failed (or a statement failed inside a write that went on, which on
// PostgreSQL spoils the whole transaction): the batch is then run again
// with savepoints. Otherwise *batchErr is the commit's outcome.
bool RunPlain(const std::vector<Job*>& batch, const Check& check, comm::Error* batchErr) {
  auto h = DatabaseHandle();
  if (!h) {
    *batchErr = comm::Error::Unavailable("数据库未初始化");
    return true;
  }
  auto tx = h->Begin();
  if (!tx) {
    *batchErr = tx.error();
    return true;
  }
  const uint64_t failuresBefore = tx->FailureCount();
  for (Job* job : batch) {
    job->result = RunGuarded(job->write, *tx);
    if (job->result || tx->FailureCount() != failuresBefore) {
      (void)tx->Rollback();
      return false;
    }
  }
  *batchErr = Finish(*tx, {}, batch.size(), check);
  return true;
}

// Each write in a savepoint of its own: a write that fails is rolled back
// alone and answered with its own error.
comm::Error RunWithSavepoints(const std::vector<Job*>& batch, const Check& check) {
  auto h = DatabaseHandle();
  if (!h) return comm::Error::Unavailable("数据库未初始化");
  auto tx = h->Begin();
  if (!tx) return tx.error();
  comm::Error failed;
  for (Job* job : batch) {
    if ((failed = ErrOf(tx->Exec("SAVEPOINT kv_write", {})))) break;
    job->result = RunGuarded(job->write, *tx);
    if (job->result && (failed = ErrOf(tx->Exec("ROLLBACK TO SAVEPOINT kv_write", {})))) break;
    if ((failed = ErrOf(tx->Exec("RELEASE SAVEPOINT kv_write", {})))) break;
  }
  return Finish(*tx, std::move(failed), batch.size(), check);
}

// Runs the batch in one transaction; each job's result is set. Writes seldom
// fail, so the batch first runs without savepoints (each costs statements,
// and a round trip on a server engine); only when a write failed is the
// batch rolled back and run again with one savepoint per write. A write may
// therefore run twice: it keeps only what its last run stored.
void RunBatch(const std::vector<Job*>& batch, const Check& check) {
  comm::Error failed;
  if (!RunPlain(batch, check, &failed)) {
    for (Job* job : batch) job->result = comm::Error();
    failed = RunWithSavepoints(batch, check);
  }
  if (failed) {
    for (Job* job : batch) job->result = failed;
  }
}

comm::Error CommitTogether(const Write& write, int maxCommitting) {
  Job me(write);
  std::unique_lock lk(mu);
  pending.push_back(&me);
  for (;;) {
    me.cv.wait(lk, [&] {
      return me.done || (committing < maxCommitting && !pending.empty() && pending.front() == &me);
    });
    if (me.done) return std::move(me.result);
    ++committing;
    std::vector<Job*> batch;
    while (!pending.empty() && batch.size() < kMaxBatch) {
      batch.push_back(pending.front());
      pending.pop_front();
    }
    auto check = commitCheck;
    // Another batch may start beside this one: its first waiter leads it.
    if (!pending.empty() && committing < maxCommitting) pending.front()->cv.notify_one();
    lk.unlock();
    RunBatch(batch, check);
    lk.lock();
    --committing;
    for (Job* job : batch) {
      job->done = true;
      if (job != &me) job->cv.notify_one();
    }
    // The first waiter takes the next batch.
    if (!pending.empty()) pending.front()->cv.notify_one();
  }
}

}  // namespace

comm::Error CommitWrite(const Write& write) {
  auto h = DatabaseHandle();
  if (!h) return comm::Error::Unavailable("数据库未初始化");
  if (h->engine() != sql::Engine::SQLServer) return CommitTogether(write, MaxCommitting(h->engine()));
  Check check;
  {
    std::lock_guard lk(mu);
    check = commitCheck;
  }
  return h->Transact([&](sql::Transaction& tx) {
    if (auto err = RunGuarded(write, tx)) return err;
    return check ? check(1) : comm::Error();
  });
}

void SetBatchCommitCheckForTest(Check check) {
  std::lock_guard lk(mu);
  commitCheck = std::move(check);
}

}  // namespace db
