#include "server/db/db_commit.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <utility>
#include <vector>

#include "server/comm/comm_clock.h"
#include "server/db/dao_message_group.h"
#include "server/db/db_init.h"

namespace db {

namespace sql = platform::sql;

namespace {

using Write = std::function<comm::Error(sql::Conn&)>;
using Check = std::function<comm::Error(std::size_t)>;

// Wakes a waiting caller: a semaphore shared between the caller and whoever
// wakes it, so that a wake given after the lock is let go never reaches a
// caller that has already returned. A wake the caller no longer needs only
// makes one of its later waits look again.
//
// It sleeps at once: a waiting caller mostly waits a whole batch, and a
// semaphore that spins and yields first (std::counting_semaphore does) spent
// a sixth of the store's CPU in those spins with 64 callers waiting.
class Waker {
 public:
  void release() {
    {
      std::lock_guard lk(mu_);
      ++count_;
    }
    cv_.notify_one();
  }
  void acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

struct Job {
  Job(const Write& w, const WriteKind* k, void* i) : write(w), kind(k), item(i) {}
  const Write& write;
  const WriteKind* kind;
  void* item;
  comm::Error result;
  bool done = false;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();  // done, or a commit is free to take
};

std::mutex mu;
std::deque<Job*> pending;  // in arrival order
int committing = 0;        // batches under way
Check commitCheck;

comm::Error ErrOf(const comm::Result<uint64_t>& r) { return r ? comm::Error() : r.error(); }

template <class Fn>
comm::Error RunGuarded(const Fn& fn) {
  try {
    return fn();
  } catch (const std::exception& ex) {
    return comm::Error::Internal(ex.what());
  } catch (...) {
    return comm::Error::Internal("写入异常");
  }
}
comm::Error RunGuarded(const Write& write, sql::Conn& c) {
  return RunGuarded([&] { return write(c); });
}

// How many batches may be under way at once: SQLite lets one connection
// write at a time. On a server engine a batch's time is mostly round trips,
// so several run side by side on connections of their own.
int MaxCommitting(sql::Engine engine) { return engine == sql::Engine::SQLite ? 1 : kServerBatchesAtOnce; }

// Copying the log of SQLite into the database, off the path of the sends:
// run by the caller that led a batch, once it has handed the commit on and
// woken the batch's callers, at most one at a time and every kCheckpointEvery.
// The copy runs while writers go on (see Conn::CopyLog: only once a commit
// has ended since the last copy, which is what keeps it clear of the fault
// of SQLite up to 3.51.2 that loses committed pages). While writes keep
// coming the log never gets wholly copied, which is what lets the next
// commit start it over. So once the log holds kHeldCopyFrames (or when the
// copy could not run), a second copy runs while a transaction of another
// connection holds the writer lock: it has only what was committed during
// the first, and leaves the log wholly copied unless a reader still needs
// some of it. Once the log holds kRestartFrames, a restarting checkpoint
// also waits for the readers, and the log starts over.
constexpr auto kCheckpointEvery = std::chrono::milliseconds(200);
constexpr int64_t kHeldCopyFrames = 8192;  // 32 MiB of 4 KiB pages
constexpr int64_t kRestartFrames = 32768;  // 128 MiB
std::atomic<bool> checkpointing{false};
std::atomic<int64_t> lastCheckpoint{0};  // steady clock, nanoseconds

void Checkpoint(const std::shared_ptr<sql::Handle>& h) {
  const int64_t now = comm::SteadyNow().time_since_epoch().count();
  if (now - lastCheckpoint.load() < std::chrono::nanoseconds(kCheckpointEvery).count()) return;
  if (checkpointing.exchange(true)) return;
  lastCheckpoint = now;
  if (auto lease = h->Acquire()) {
    auto copied = lease->CopyLog(sql::Conn::LogCopy::Passive);
    int64_t logFrames = copied ? copied->frames : 0;
    if (!copied || !copied->ran || logFrames >= kHeldCopyFrames) {
      auto copy = [&](sql::Conn& holder) -> comm::Error {
        return holder.Transact([&](sql::Conn&) -> comm::Error {
          if (auto held = lease->CopyLog(sql::Conn::LogCopy::PassiveWritersHeld); held && held->ran)
            logFrames = held->frames;
          return {};
        });
      };
      // The table maker holds the lock where there is one: after a new
      // group's tables any other connection would first read the whole
      // schema again, tens of milliseconds at thousands of groups.
      if (TableMakerHandle()) {
        (void)OnGroupTableMaker(copy);
      } else if (auto holder = h->Acquire()) {
        (void)copy(*holder);
      }
    }
    if (logFrames >= kRestartFrames) (void)lease->CopyLog(sql::Conn::LogCopy::Restart);
  }
  checkpointing = false;
}

// The plain run: every write straight into one transaction, committed
// unless the check fails. When a write failed (or a statement failed inside
// a write that went on, which on PostgreSQL spoils the whole transaction)
// the transaction is rolled back and *writeFailed set.
comm::Error RunPlain(sql::Conn& conn, const std::vector<Job*>& batch, const Check& check, bool* writeFailed) {
  return conn.Transact([&](sql::Conn& tx) -> comm::Error {
    const uint64_t failuresBefore = tx.FailureCount();
    std::vector<void*> items;
    for (size_t i = 0; i < batch.size();) {
      // The writes of one kind next to each other run as one.
      size_t end = i + 1;
      const WriteKind* kind = batch[i]->kind;
      if (kind)
        while (end < batch.size() && batch[end]->kind == kind) ++end;
      comm::Error err;
      if (end - i > 1) {
        items.clear();
        for (size_t j = i; j < end; ++j) items.push_back(batch[j]->item);
        err = RunGuarded([&] { return kind->run(tx, items); });
      } else {
        err = RunGuarded(batch[i]->write, tx);
      }
      for (size_t j = i; j < end; ++j) batch[j]->result = err;
      if (err || tx.FailureCount() != failuresBefore) {
        *writeFailed = true;
        return comm::Error::Internal("batch write failed");
      }
      i = end;
    }
    return check ? check(batch.size()) : comm::Error();
  });
}

// Each write in a savepoint of its own: a write that fails is rolled back
// alone and answered with its own error. On PostgreSQL a statement that
// failed inside a write that went on leaves nothing of the write usable (the
// savepoint refuses every statement until it is rolled back): that write
// fails too, rather than its whole batch.
comm::Error RunWithSavepoints(sql::Conn& conn, const std::vector<Job*>& batch, const Check& check) {
  const bool spoiledByFailure = conn.engine() == sql::Engine::Postgres;
  return conn.Transact([&](sql::Conn& tx) -> comm::Error {
    for (Job* job : batch) {
      job->result = comm::Error();
      if (auto err = ErrOf(tx.Exec("SAVEPOINT kv_write", {}))) return err;
      const uint64_t failuresBefore = tx.FailureCount();
      job->result = RunGuarded(job->write, tx);
      if (!job->result && spoiledByFailure && tx.FailureCount() != failuresBefore)
        job->result = comm::Error::Internal("写入中的语句失败");
      if (job->result) {
        if (auto err = ErrOf(tx.Exec("ROLLBACK TO SAVEPOINT kv_write", {}))) return err;
      }
      if (auto err = ErrOf(tx.Exec("RELEASE SAVEPOINT kv_write", {}))) return err;
    }
    return check ? check(batch.size()) : comm::Error();
  });
}

// Runs the batch on conn in one transaction; each job's result is set.
// Writes seldom fail, so the batch first runs without savepoints (each costs
// statements, and a round trip on a server engine); only when a write failed
// is the batch rolled back and run again with one savepoint per write. A
// write may therefore run twice: it keeps only what its last run stored.
// On SQLite its commit leaves copying the log to Checkpoint: a commit that
// finds the log above 1000 pages would copy it and sync both files while
// every send behind it waits.
comm::Error RunOn(sql::Conn& conn, const std::vector<Job*>& batch, const Check& check) {
  conn.SetCheckpointOnCommit(false);
  bool writeFailed = false;
  comm::Error failed = RunPlain(conn, batch, check, &writeFailed);
  if (writeFailed) failed = RunWithSavepoints(conn, batch, check);
  conn.SetCheckpointOnCommit(true);
  return failed;
}

// On SQLite the batch runs on the connection that makes the group tables:
// every new table changes the schema, and any other connection would read
// the whole schema again (every group's tables) on its next statement,
// which at thousands of groups holds up the batch for a good part of a
// second after each new group. SQLite lets one connection write at a time
// anyway; batches and group creators take turns through the maker's fair
// lock, so a batch waits for at most the creations queued before it. The
// maker's own commits copy the log themselves.
// Without a table maker (a handle installed without OpenDatabase) a batch
// takes a pooled connection, as on the other engines.
comm::Error RunOnTableMaker(const std::vector<Job*>& batch, const Check& check) {
  return OnGroupTableMaker([&](sql::Conn& c) -> comm::Error { return RunOn(c, batch, check); });
}

// A write that may stand alone, alone in its batch on a server engine that
// does not flush its log at each commit: without BEGIN and COMMIT, two
// round trips of the four a lone message costs. Where each commit is a
// flush, the write's statements as commits of their own would cost a flush
// each where the batch's one transaction costs one. The check stands for
// the commit that its statements now are.
bool RunsAlone(const std::vector<Job*>& batch, sql::Conn& conn) {
  return batch.size() == 1 && batch[0]->kind && batch[0]->kind->statementsStandAlone && !conn.CommitsFlushLog();
}

comm::Error RunAlone(sql::Conn& conn, Job& job, const Check& check) {
  if (check)
    if (auto err = check(1)) return err;
  job.result = RunGuarded(job.write, conn);
  return {};
}

void RunBatch(const std::vector<Job*>& batch, const Check& check) {
  comm::Error failed;
  auto h = DatabaseHandle();
  if (!h) {
    failed = comm::Error::Unavailable("数据库未初始化");
  } else if (h->engine() == sql::Engine::SQLite && TableMakerHandle()) {
    failed = RunOnTableMaker(batch, check);
  } else if (auto lease = h->Acquire(); !lease) {
    failed = lease.error();
  } else if (RunsAlone(batch, *lease)) {
    failed = RunAlone(*lease, *batch[0], check);
  } else {
    failed = RunOn(*lease, batch, check);
  }
  if (failed) {
    for (Job* job : batch) job->result = failed;
  }
}

// How many batches in a row one caller runs before it leaves the next to
// the first waiter: carrying on spares the hand-over (a thread to wake and
// schedule) while sends keep coming, and the bound keeps its own answer from
// waiting long.
constexpr int kBatchesInARow = 3;

comm::Error CommitTogether(const Write& write, const WriteKind* kind, void* item, int maxCommitting) {
  Job me(write, kind, item);
  std::unique_lock lk(mu);
  pending.push_back(&me);
  for (;;) {
    if (me.done) return std::move(me.result);
    if (committing >= maxCommitting || pending.front() != &me) {
      auto waker = me.waker;
      lk.unlock();
      waker->acquire();
      lk.lock();
      continue;
    }
    ++committing;
    std::vector<std::shared_ptr<Waker>> wake;
    for (int round = 0; round < kBatchesInARow && !pending.empty(); ++round) {
      std::vector<Job*> batch;
      while (!pending.empty() && batch.size() < kMaxBatch) {
        batch.push_back(pending.front());
        pending.pop_front();
      }
      auto check = commitCheck;
      // Another batch may start beside this one: its first waiter leads it.
      if (!pending.empty() && committing < maxCommitting) wake.push_back(pending.front()->waker);
      lk.unlock();
      for (auto& w : wake) w->release();
      wake.clear();
      RunBatch(batch, check);
      lk.lock();
      for (Job* job : batch) {
        job->done = true;
        if (job != &me) wake.push_back(job->waker);
      }
    }
    --committing;
    // The first waiter takes the next batch.
    if (!pending.empty()) wake.push_back(pending.front()->waker);
    lk.unlock();
    for (auto& w : wake) w->release();
    if (auto h = DatabaseHandle(); h && h->engine() == sql::Engine::SQLite) Checkpoint(h);
    lk.lock();
  }
}

}  // namespace

comm::Error CommitWrite(const Write& write, const WriteKind* kind, void* item) {
  auto h = DatabaseHandle();
  if (!h) return comm::Error::Unavailable("数据库未初始化");
  // A caller that holds the table maker (SQLite) would wait for a batch
  // that waits for the maker: its write runs on the maker alone, inside the
  // caller's transaction when there is one.
  sql::Conn* maker = HeldTableMakerConn();
  if (!maker && h->engine() != sql::Engine::SQLServer) return CommitTogether(write, kind, item, MaxCommitting(h->engine()));
  Check check;
  {
    std::lock_guard lk(mu);
    check = commitCheck;
  }
  auto alone = [&](sql::Conn& tx) -> comm::Error {
    if (auto err = RunGuarded(write, tx)) return err;
    return check ? check(1) : comm::Error();
  };
  if (maker) return maker->Transact(alone);
  return h->Transact([&](sql::Transaction& tx) { return alone(tx); });
}

void SetBatchCommitCheckForTest(Check check) {
  std::lock_guard lk(mu);
  commitCheck = std::move(check);
}

}  // namespace db
