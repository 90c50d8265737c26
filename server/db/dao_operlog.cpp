/*
 * Moves audit records from calling threads to the database and ages them out again. Enqueue puts a
 * record in the queue of its kind under `mu`; one writer per queue takes records out, gathers them
 * in a BatchWriter and inserts them outside the lock, so a slow insert does not hold up producers.
 * InitOperLog starts the writers and the cleaner on one worker group, and StopOperLog marks that
 * group stopped before it wakes the writers and empties the queues. Retention and manual clean-up
 * share DeletePass; both lists share Where and ListPage.
 */
#include "server/db/dao_operlog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/sql/sql.h"
#include "server/comm/comm_ipregion.h"
#include "server/comm/comm_log.h"
#include "server/comm/safego.h"
#include "server/config/config.h"
#include "server/db/dao_message_group.h"
#include "server/db/db_init.h"
#include "server/db/db_worker.h"

namespace db {

using platform::sql::Args;
using platform::sql::Conn;
using platform::sql::Engine;
using platform::sql::Value;

namespace {

// A writer stores its batch as soon as it holds this many records, without waiting for the tick.
constexpr size_t kBatchSize = 100;
constexpr int64_t kDeleteLimit = 5000;
// Caps one clean-up at 200 * 5000 = 1,000,000 rows per table; older rows beyond that wait for the
// next run.
constexpr int kMaxDeletePasses = 200;

std::mutex mu;  // guards both queues and the timings
// One condition per queue, so that notify_one always wakes the writer that can take the record.
std::condition_variable operCv, loginCv;
std::deque<std::unique_ptr<OperLog>> operQueue;
std::deque<std::unique_ptr<LoginLog>> loginQueue;
// Atomic, so that GetDroppedLogCount can read them without taking mu.
std::atomic<int64_t> droppedOper{0}, droppedLogin{0};
WorkerLifecycle lifecycle;
LogTimings timings;

// Hands out a copy, so nobody sleeps with mu held. The writers and the cleaner copy their periods
// once at the start, so new values reach them only if set before InitOperLog; passPause is read
// afresh after each full pass.
LogTimings Timings() {
  std::lock_guard lk(mu);
  return timings;
}

template <class T>
void Enqueue(std::deque<std::unique_ptr<T>>& q, std::condition_variable& cv, std::atomic<int64_t>& dropped,
             std::unique_ptr<T> rec) {
  // Writers and TakeAll dereference queued pointers without a test, so null must stop here.
  if (!rec) return;
  {
    std::lock_guard lk(mu);
    // With 4096 records waiting, the new one is counted and destroyed; the older ones keep their
    // places.
    if (q.size() >= kLogQueueSize) {
      dropped.fetch_add(1);
      return;
    }
    q.push_back(std::move(rec));
  }
  // Notified after mu is released, so the woken writer does not block on it at once.
  cv.notify_one();
}

// On SQLite the records go through the connection that makes group tables:
// any other connection reads the whole schema again after each new group,
// which at thousands of groups costs far more than the batch itself.
template <class T>
comm::Error InsertLogs(const std::vector<T>& batch) {
  if (!DatabaseHandle()) return {};
  return OnGroupTableMaker([&](Conn& c) { return CreateBatch(c, batch, Fill::Defaults, kBatchSize); });
}

// A batch that failed once is kept for one more try at the next tick; a
// second failure drops it. Both are logged so that audit records never
// vanish without a trace.
template <class T>
struct BatchWriter {
  const char* table;
  std::vector<std::vector<T>> retry;

  // Stores the batch and leaves it empty for refilling, whether or not the insert worked; a failed
  // batch moves whole into `retry`.
  void Write(std::vector<T>& batch) {
    if (batch.empty()) return;
    if (auto err = InsertLogs(batch)) {
      comm::LogError("db", fmt::format("写入 {} 失败（{} 条，将重试一次）: {}", table, batch.size(), err));
      retry.push_back(std::move(batch));
    }
    // After the move above the vector's content is unspecified and its capacity may be gone, hence
    // both clear and reserve.
    batch.clear();
    batch.reserve(kBatchSize);
  }
  void Retry() {
    // Taken out first: a batch gets its second try from `pending` and is not put back, which
    // limits it to two tries.
    auto pending = std::move(retry);
    retry.clear();
    for (auto& b : pending) {
      if (auto err = InsertLogs(b))
        comm::LogError("db", fmt::format("写入 {} 失败（{} 条，已丢弃）: {}", table, b.size(), err));
    }
  }
};

// Collects records one by one and writes at 100 records or at the tick, whichever comes first.
// With a tick of 1 s, 250 quick records give two full batches at once and a batch of 50 at the
// tick.
template <class T>
void runLogWriter(const std::shared_ptr<WorkerGroup>& g, std::deque<std::unique_ptr<T>>& q,
                  std::condition_variable& cv, const char* table) {
  WorkerGroup::Member member(*g);
  if (!member.entered) return;
  const auto tick = Timings().tick;
  BatchWriter<T> writer{table, {}};
  std::vector<T> batch;
  batch.reserve(kBatchSize);
  auto next = std::chrono::steady_clock::now() + tick;
  for (;;) {
    std::unique_ptr<T> rec;
    {
      std::unique_lock lk(mu);
      // Wakes for a record, for the stop or at `next`; on a plain timeout `rec` stays null and
      // only the tick work below runs.
      cv.wait_until(lk, next, [&] { return g->Stopped() || !q.empty(); });
      // Stop wins over a non-empty queue: what is still queued is left to flushRemaining.
      if (g->Stopped()) break;
      if (!q.empty()) {
        rec = std::move(q.front());
        q.pop_front();
      }
    }
    if (rec) {
      batch.push_back(std::move(*rec));
      if (batch.size() >= kBatchSize) writer.Write(batch);
    }
    // Tested after each record too, so a steady stream cannot put off the tick.
    if (auto now = std::chrono::steady_clock::now(); now >= next) {
      next = now + tick;
      // Retry comes before Write, so a batch that fails now waits a whole tick for its second try
      // instead of being repeated at once.
      writer.Retry();
      writer.Write(batch);
    }
  }
  // Reversed order at the end: there is no later tick, so a last batch that fails here gets its
  // second try right away.
  writer.Write(batch);
  writer.Retry();
}

// Takes every record still queued, without waiting.
template <class T>
std::vector<T> TakeAll(std::deque<std::unique_ptr<T>>& q) {
  std::vector<T> out;
  std::lock_guard lk(mu);
  out.reserve(q.size());
  for (auto& r : q) out.push_back(std::move(*r));
  q.clear();
  return out;
}

// May run while the writers finish their own batches. Both sides take records under mu, so each
// record is stored by one side only. The handle is tested first, so without a database the queues
// are left as they are.
void flushRemaining() {
  if (!DatabaseHandle()) return;
  auto opers = TakeAll(operQueue);
  auto logins = TakeAll(loginQueue);
  if (!opers.empty()) (void)InsertLogs(opers);
  if (!logins.empty()) (void)InsertLogs(logins);
}

// Local calendar arithmetic: `days` days before now, same wall-clock time,
// but never before the first storable time, however many days are asked for.
DateTime DaysAgo(int64_t days) {
  // About 11,000 years: past every storable time, yet small enough for the
  // calendar's int fields.
  constexpr int64_t kMaxDays = 4'000'000;
  auto now = DateTime::Now();
  time_t t = now.sec;
  std::tm tm{};
  localtime_r(&t, &tm);
  // Clamped before the cast: 4294967297 cast straight to int would become 1 and put the cut-off at
  // yesterday. A day of zero or less is fine, as mktime normalises it: 5 March minus 7 gives day
  // -2, which is 26 February in a common year.
  tm.tm_mday -= static_cast<int>(std::min(days, kMaxDays));
  // Lets mktime find out whether summer time applied on that date; today's flag could shift the
  // result by an hour.
  tm.tm_isdst = -1;
  return DateTime{DateTime::FromUnixClamped(mktime(&tm)).sec, now.nsec, false};
}

// Start of today in the server's time zone, the lower bound for the "today" counts.
DateTime LocalMidnight() {
  time_t t = time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return DateTime::FromUnix(mktime(&tm));
}

// 0 to 365; the cleaner only tests it for a change, so the step back to 0 at New Year works too.
int DayOfYear() {
  time_t t = time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_yday;
}

// One limited delete; the rows it removed.
comm::Result<uint64_t> DeletePass(Conn& conn, std::string_view table, const DateTime& cutoff) {
  // Placeholders are bound by position, and TOP (?) stands before the cut-off in the SQL Server
  // text. Keep this in step with buildLimitedDeleteSQL.
  Args args = conn.engine() == Engine::SQLServer ? Args{kDeleteLimit, cutoff} : Args{cutoff, kDeleteLimit};
  return conn.Exec(buildLimitedDeleteSQL(conn.engine(), table), args);
}

// Deletes in passes until one removes fewer than 5000 rows: 12,000 old rows take passes of 5000,
// 5000 and 2000. An error ends the run for this table, and the rows left are tried again at the
// next run.
void batchDeleteLogs(std::string_view table, const DateTime& cutoff) {
  auto h = DatabaseHandle();
  if (!h) return;
  uint64_t total = 0;
  for (int pass = 0; pass < kMaxDeletePasses; ++pass) {
    auto n = h->With(nullptr, [&](Conn& c) { return DeletePass(c, table, cutoff); });
    if (!n) {
      comm::LogWarn("LogCleaner", "清理 " + std::string(table) + " 失败: " + n.error().Text());
      return;
    }
    total += *n;
    // Exactly 5000 old rows need a second pass that removes none; `total` still makes that run log
    // its line.
    if (*n < static_cast<uint64_t>(kDeleteLimit)) {
      if (total > 0) comm::LogInfo("LogCleaner", fmt::format("清理 {} 完成", table));
      return;
    }
    // Leaves the database free for other work between full passes; no connection is held while
    // sleeping.
    std::this_thread::sleep_for(Timings().passPause);
  }
}

// Retention days as configured: 0 or less switches the clean-up off, 1..6
// count as 7.
int64_t KeepDays(int64_t d) {
  if (d <= 0) return 0;
  return d < 7 ? 7 : d;
}

// Cleans once after the first delay, then whenever a check finds a new calendar day. With hourly
// checks at 23:40 and 00:40, the clean-up runs at 00:40. WaitStop returning true means stop, which
// ends the task without waiting out the period.
void runLogCleaner(const std::shared_ptr<WorkerGroup>& g) {
  const auto t = Timings();
  if (g->WaitStop(t.firstClean)) return;
  cleanupExpiredLogs();
  int day = DayOfYear();
  while (!g->WaitStop(t.checkEvery)) {
    int now = DayOfYear();
    if (now != day) cleanupExpiredLogs();
    day = now;
  }
}

// Looks up one text by id, on the caller's connection if one is given, otherwise through the
// shared handle. No row and a failed query look the same to the caller.
std::string OneName(std::string_view sql, uint32_t id, Conn* conn = nullptr) {
  if (id == 0) return "";
  auto h = DatabaseHandle();
  if (!conn && !h) return "";
  auto row = conn ? conn->QueryRow(sql, {id}) : h->QueryRow(sql, {id});
  if (!row) return "";
  return row->Text(size_t{0});
}

// WHERE text and its arguments, built from the filters that are given.
struct Where {
  std::string text;
  Args args;
  // The values must follow the order of the "?" in `cond`. A condition with OR needs its own
  // parentheses, because conditions are joined by AND.
  void Add(std::string_view cond, std::initializer_list<Value> values) {
    text += text.empty() ? " WHERE " : " AND ";
    text += cond;
    for (const auto& v : values) args.push_back(v);
  }
};

// A size out of range falls back to 50 and is not cut to 200: 500 gives 50, 200 stays 200.
void NormalizePage(int64_t& page, int64_t& size) {
  if (page <= 0) page = 1;
  if (size <= 0 || size > 200) size = 50;
}

// Counts all matches, then reads one page with the same filter on the same connection. A page past
// the end gives no rows but still the right total.
template <class T>
comm::Result<LogPage<T>> ListPage(std::string_view table, const Where& w, int64_t page, int64_t size) {
  auto h = DatabaseHandle();
  if (!h) return comm::Fail("数据库未初始化");
  NormalizePage(page, size);
  return h->With(nullptr, [&](Conn& c) -> comm::Result<LogPage<T>> {
    LogPage<T> out;
    auto total = c.QueryI64("SELECT COUNT(*) FROM " + std::string(table) + w.text, w.args);
    if (!total) return std::unexpected(total.error());
    out.total = *total;
    std::string cols;
    for (const auto& col : RecordColumns<T>()) cols += (cols.empty() ? "" : ", ") + col;
    // The page bounds are part of the text, so w.args serves both queries unchanged. Page 3 of
    // size 50 skips (3 - 1) * 50 = 100 rows.
    auto rows = c.Query("SELECT " + cols + " FROM " + std::string(table) + w.text + " ORDER BY rid DESC " +
                            platform::sql::LimitOffset(c.engine(), static_cast<uint64_t>(size),
                                                       static_cast<uint64_t>((page - 1) * size)),
                        w.args);
    if (!rows) return std::unexpected(rows.error());
    out.rows = RecordsFromRows<T>(*rows);
    return out;
  });
}

int64_t Count(Conn& c, std::string_view sql, const Args& args = {}) {
  auto n = c.QueryI64(sql, args);
  return n ? *n : 0;
}

}  // namespace

void AsyncOperLog(std::unique_ptr<OperLog> record) {
  Enqueue(operQueue, operCv, droppedOper, std::move(record));
}

void AsyncLoginLog(std::unique_ptr<LoginLog> record) {
  Enqueue(loginQueue, loginCv, droppedLogin, std::move(record));
}

std::pair<int64_t, int64_t> GetDroppedLogCount() { return {droppedOper.load(), droppedLogin.load()}; }

void InitOperLog() {
  auto g = lifecycle.Start();
  if (!g) return;
  // Each task holds its own reference to the group, so the group outlives whichever task ends
  // last.
  comm::SafeGoForever("OperLogWriter", [g] { runLogWriter(g, operQueue, operCv, "vorn_operlog"); });
  comm::SafeGoForever("LoginLogWriter", [g] { runLogWriter(g, loginQueue, loginCv, "vorn_loginlog"); });
  comm::SafeGoForever("LogCleaner", [g] { runLogCleaner(g); });
}

// The order matters: the stop is set first, then the waiting writers are woken, then the queues
// are emptied, and only then does it wait for the writers to store the batches they hold. Without
// the short lock a wake-up could fall between a writer's test and its wait, and the writer would
// sleep on until its next tick.
void StopOperLog() {
  auto g = lifecycle.Stop();
  if (!g) return;
  {
    std::lock_guard lk(mu);  // a writer between its test and its wait holds mu
  }
  operCv.notify_all();
  loginCv.notify_all();
  flushRemaining();
  g->WaitEnded();
}

// Clears what one test leaves queued, which the next test's writers would otherwise store.
void ResetOperLogForTest() {
  if (!lifecycle.ResetForTest()) return;
  std::lock_guard lk(mu);
  operQueue.clear();
  loginQueue.clear();
  droppedOper = 0;
  droppedLogin = 0;
}

void SetLogTimingsForTest(const LogTimings& t) {
  std::lock_guard lk(mu);
  timings = t;
}

// The inner SELECT limits the pass and takes the lowest rids first. A row dated exactly at the
// cut-off stays, as does one without a dtime. `table` goes into the text as it is, so pass fixed
// table names, never input.
std::string buildLimitedDeleteSQL(Engine engine, std::string_view table) {
  std::string t(table);
  switch (engine) {
    case Engine::SQLServer:  // limit, cut-off
      return "DELETE FROM " + t + " WHERE rid IN (SELECT TOP (?) rid FROM " + t + " WHERE dtime < ? ORDER BY rid)";
    case Engine::MySQL:  // cut-off, limit; MySQL refuses LIMIT in an IN subquery unless it is derived
      return "DELETE FROM " + t + " WHERE rid IN (SELECT rid FROM (SELECT rid FROM " + t +
             " WHERE dtime < ? ORDER BY rid LIMIT ?) AS tmp)";
    default:  // cut-off, limit
      return "DELETE FROM " + t + " WHERE rid IN (SELECT rid FROM " + t + " WHERE dtime < ? ORDER BY rid LIMIT ?)";
  }
}

// The two tables are independent: a failed login clean-up does not keep the operation log from its
// own.
void cleanupExpiredLogs() {
  if (!DatabaseHandle()) return;
  if (int64_t d = KeepDays(config::GetIntDefault("log", "login_keep_days", 90)); d > 0) {
    batchDeleteLogs("vorn_loginlog", DaysAgo(d));
  }
  if (int64_t d = KeepDays(config::GetIntDefault("log", "oper_keep_days", 365)); d > 0) {
    batchDeleteLogs("vorn_operlog", DaysAgo(d));
  }
}

// Same passes as the retention clean-up, but without pauses, as a caller is waiting. One call
// removes at most 1,000,000 rows.
std::pair<int64_t, comm::Error> CleanupLogsBefore(std::string_view kind, const DateTime& before) {
  auto h = DatabaseHandle();
  if (!h) return {0, comm::Error("数据库未初始化")};
  std::string_view table;
  // Compared exactly, so "Oper" is refused; input picks one of two fixed names and never reaches
  // the SQL.
  if (kind == "oper") {
    table = "vorn_operlog";
  } else if (kind == "login") {
    table = "vorn_loginlog";
  } else {
    return {0, comm::Errorf("未知的日志类型: {}", kind)};
  }
  int64_t total = 0;
  for (int pass = 0; pass < kMaxDeletePasses; ++pass) {
    auto n = h->With(nullptr, [&](Conn& c) { return DeletePass(c, table, before); });
    if (!n) return {total, n.error()};
    total += static_cast<int64_t>(*n);
    if (*n < static_cast<uint64_t>(kDeleteLimit)) break;
  }
  return {total, {}};
}

std::string GetUserNameForLog(uint32_t uid, Conn* conn) {
  return OneName("SELECT name FROM vorn_user WHERE uid = ?", uid, conn);
}
std::string GetUserAccountForLog(uint32_t uid) {
  return OneName("SELECT account FROM vorn_user WHERE uid = ?", uid);
}
std::string GetGroupNameForLog(uint32_t gid) { return OneName("SELECT name FROM vorn_group WHERE gid = ?", gid); }

std::string LogMemberNames(const std::vector<uint32_t>& uids) {
  std::string out;
  // Only the first five uids are looked up, one query each, so a long list stays cheap.
  for (size_t i = 0; i < uids.size() && i < 5; ++i) {
    if (i > 0) out += "、";
    std::string name = GetUserNameForLog(uids[i]);
    out += name.empty() ? fmt::format("UID{}", uids[i]) : fmt::format("{}({})", name, uids[i]);
  }
  if (uids.size() > 5) out = fmt::format(oplog::kOplogMoreMembers, out, uids.size());
  return out;
}

// Filters add up with AND. The optional ones tell "not set" from 0, so an ertype of 0 is a real
// filter.
comm::Result<LogPage<LoginLog>> GetLoginLogList(const LoginLogQuery& q) {
  Where w;
  if (q.uid) w.Add("uid = ?", {*q.uid});
  if (!q.account.empty()) w.Add("account LIKE ?", {"%" + q.account + "%"});
  if (!q.ip.empty()) w.Add("ip LIKE ?", {"%" + q.ip + "%"});
  if (q.ertype) w.Add("ertype = ?", {*q.ertype});
  if (q.failedOnly) w.Add("ertype <> ?", {0});
  if (q.devtype) w.Add("devtype = ?", {*q.devtype});
  if (q.action) w.Add("action = ?", {*q.action});
  if (q.start) w.Add("dtime >= ?", {*q.start});
  if (q.end) w.Add("dtime <= ?", {*q.end});
  return ListPage<LoginLog>("vorn_loginlog", w, q.page, q.pageSize);
}

comm::Result<LogPage<OperLog>> GetOperLogList(const OperLogQuery& q) {
  Where w;
  if (q.logType) w.Add("log_type = ?", {*q.logType});
  if (q.action) w.Add("action = ?", {*q.action});
  if (q.operSrc) w.Add("oper_src = ?", {*q.operSrc});
  if (q.operUID) w.Add("oper_uid = ?", {*q.operUID});
  if (q.targetID) w.Add("target_id = ?", {*q.targetID});
  if (!q.keyword.empty()) {
    // One pattern for four columns, passed four times because each "?" needs its own value.
    std::string p = "%" + q.keyword + "%";
    w.Add("(oper_name LIKE ? OR target_name LIKE ? OR old_value LIKE ? OR new_value LIKE ?)", {p, p, p, p});
  }
  if (q.start) w.Add("dtime >= ?", {*q.start});
  if (q.end) w.Add("dtime <= ?", {*q.end});
  return ListPage<OperLog>("vorn_operlog", w, q.page, q.pageSize);
}

LogStats GetLogStats() {
  LogStats s;
  auto h = DatabaseHandle();
  if (!h) return s;
  // Taken once, so that all "today" counts share one boundary.
  const DateTime midnight = LocalMidnight();
  (void)h->With(nullptr, [&](Conn& c) -> comm::Error {
    s.LoginTotal = Count(c, "SELECT COUNT(*) FROM vorn_loginlog");
    s.LoginToday = Count(c, "SELECT COUNT(*) FROM vorn_loginlog WHERE dtime >= ?", {midnight});
    s.LoginFailToday = Count(c, "SELECT COUNT(*) FROM vorn_loginlog WHERE dtime >= ? AND ertype <> ?", {midnight, 0});
    s.OperTotal = Count(c, "SELECT COUNT(*) FROM vorn_operlog");
    s.OperToday = Count(c, "SELECT COUNT(*) FROM vorn_operlog WHERE dtime >= ?", {midnight});
    // 1 and 2 are oplog::kTypeGroup and kTypeUser; rows of kTypeCloud show up only in OperTotal.
    s.GroupOper = Count(c, "SELECT COUNT(*) FROM vorn_operlog WHERE log_type = ?", {1});
    s.UserOper = Count(c, "SELECT COUNT(*) FROM vorn_operlog WHERE log_type = ?", {2});
    return {};
  });
  std::tie(s.DroppedOper, s.DroppedLogin) = GetDroppedLogCount();
  s.RegionEnabled = comm::IsIPRegionEnabled();
  return s;
}

comm::Any LogStatsJSON(const LogStats& s) {
  return comm::Any::Record({{"login_total", s.LoginTotal},
                            {"login_today", s.LoginToday},
                            {"login_fail_today", s.LoginFailToday},
                            {"oper_total", s.OperTotal},
                            {"oper_today", s.OperToday},
                            {"group_oper", s.GroupOper},
                            {"user_oper", s.UserOper},
                            {"dropped_oper", s.DroppedOper},
                            {"dropped_login", s.DroppedLogin},
                            {"region_enabled", s.RegionEnabled}});
}

}  // namespace db
