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

struct Job {
  explicit Job(const Write& w) : write(w) {}
  const Write& write;
  comm::Error result;
  bool done = false;
  std::condition_variable cv;  // done, or the commit is free to take
};

std::mutex mu;
std::deque<Job*> pending;  // in arrival order
bool committing = false;
std::function<comm::Error(std::size_t)> commitCheck;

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

// Runs the batch in one transaction; each job's result is set.
void RunBatch(const std::vector<Job*>& batch, const std::function<comm::Error(std::size_t)>& check) {
  comm::Error failed;
  auto h = DatabaseHandle();
  if (!h) {
    failed = comm::Error::Unavailable("数据库未初始化");
  } else if (auto tx = h->Begin(); !tx) {
    failed = tx.error();
  } else {
    for (Job* job : batch) {
      if ((failed = ErrOf(tx->Exec("SAVEPOINT kv_write", {})))) break;
      job->result = RunGuarded(job->write, *tx);
      if (job->result && (failed = ErrOf(tx->Exec("ROLLBACK TO SAVEPOINT kv_write", {})))) break;
      if ((failed = ErrOf(tx->Exec("RELEASE SAVEPOINT kv_write", {})))) break;
    }
    if (!failed && check) failed = check(batch.size());
    if (!failed) {
      failed = tx->Commit();
    } else {
      (void)tx->Rollback();
    }
  }
  if (failed) {
    for (Job* job : batch) job->result = failed;
  }
}

comm::Error CommitTogether(const Write& write) {
  Job me(write);
  std::unique_lock lk(mu);
  pending.push_back(&me);
  for (;;) {
    me.cv.wait(lk, [&] { return me.done || !committing; });
    if (me.done) return std::move(me.result);
    committing = true;
    std::vector<Job*> batch;
    while (!pending.empty() && batch.size() < kMaxBatch) {
      batch.push_back(pending.front());
      pending.pop_front();
    }
    auto check = commitCheck;
    lk.unlock();
    RunBatch(batch, check);
    lk.lock();
    committing = false;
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
  if (h->engine() == sql::Engine::SQLite) return CommitTogether(write);
  std::function<comm::Error(std::size_t)> check;
  {
    std::lock_guard lk(mu);
    check = commitCheck;
  }
  return h->Transact([&](sql::Transaction& tx) {
    if (auto err = RunGuarded(write, tx)) return err;
    return check ? check(1) : comm::Error();
  });
}

void SetBatchCommitCheckForTest(std::function<comm::Error(std::size_t)> check) {
  std::lock_guard lk(mu);
  commitCheck = std::move(check);
}

}  // namespace db
