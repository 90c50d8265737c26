/*
 * Keeps the latest online and message time of each user in two maps and lets a background writer
 * carry them into vorn_user. Events and the periodic marking of online users go through the same
 * recording step; a flush swaps the maps out under the lock, writes them without it, and merges
 * back what failed. A one-off backfill computes the same two columns from the login and message
 * tables and uses the same column writer, with a marker row to show it has finished.
 * InitUserActivity starts both tasks, and StopUserActivity stamps and flushes once more before
 * waiting for the writer.
 */
#include "server/db/dao_activity.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/sql/sql.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/safego.h"
#include "server/db/db_init.h"
#include "server/db/db_tables.h"
#include "server/db/db_worker.h"

namespace db {

using platform::sql::Conn;
using platform::sql::Transaction;

namespace {

constexpr size_t kChunk = 500;

std::mutex mu;  // the activity lock: both maps, the provider, the timings
ActivityTimes pendingOnline, pendingMessage;
OnlineUIDsFn provider;
WorkerLifecycle lifecycle;
ActivityTimings timings;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A repeated event overwrites the user's entry, so a map grows with the number of distinct users
// and not with the number of events.
void recordUserActivity(bool isOnline, uint32_t uid) {
  if (uid == 0) return;
  int64_t now = NowUnix();
  std::lock_guard lk(mu);
  (isOnline ? pendingOnline : pendingMessage)[uid] = now;
}

// Puts failed times back unless a later event arrived meanwhile.
void MergeBack(ActivityTimes& pending, const ActivityTimes& failed) {
  std::lock_guard lk(mu);
  for (const auto& [uid, t] : failed) {
    // An event recorded during the write may already hold the slot, and the later time wins: a
    // failed 100 against a pending 160 leaves 160, against 90 it becomes 100.
    auto [it, inserted] = pending.try_emplace(uid, t);
    if (!inserted && it->second < t) it->second = t;
  }
}

void runUserActivityWriter(const std::shared_ptr<WorkerGroup>& g) {
  WorkerGroup::Member member(*g);
  if (!member.entered) return;

  ActivityTimings t;
  {
    // The timings are read once, so a change made while the writer runs has no effect on it; tests
    // must set them before InitUserActivity.
    std::lock_guard lk(mu);
    t = timings;
  }
  using Clock = std::chrono::steady_clock;
  auto nextFlush = Clock::now() + t.flushEvery, nextMark = Clock::now() + t.markEvery;
  for (;;) {
    auto wake = std::min(nextFlush, nextMark);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    // The wait is clamped because a slow write can leave a deadline in the past. On stop the loop
    // leaves without flushing, since StopUserActivity does the last flush itself.
    if (g->WaitStop(std::max(wait, std::chrono::milliseconds(0)))) return;
    auto now = Clock::now();
    // Marking comes before flushing so that, when both are due, the new stamps are written in the
    // same pass.
    if (now >= nextMark) {
      nextMark = now + t.markEvery;
      markOnlineUsersNow();
    }
    if (now >= nextFlush) {
      // The next deadline counts from the start of this pass, not from the missed one, so delays
      // cause no burst of catch-up flushes. With a 60 s interval and a 5 s write, the next wait is
      // about 55 s.
      nextFlush = now + t.flushEvery;
      flushUserActivity();
    }
  }
}

bool userActivityStopping() { return !lifecycle.Running() || comm::IsShuttingDown(); }

// A failed query reads as not done. Running the backfill again is harmless, because its updates
// only move times forward.
bool migrationDone(platform::sql::Handle& h, std::string_view name) {
  auto n = h.QueryI64("SELECT COUNT(*) FROM vorn_migration WHERE name = ?", {std::string(name)});
  return n && *n > 0;
}

// (uid, time) pairs of an aggregate query, the later time kept per uid.
comm::Result<ActivityTimes> lastTimesByUID(platform::sql::Handle& h, const std::string& query,
                                           const platform::sql::Args& args = {}) {
  auto rows = h.Query(query, args);
  if (!rows) return std::unexpected(rows.error());
  ActivityTimes out;
  for (const auto& r : *rows) {
    int64_t uid = r.I64(size_t{0});
    int64_t t = r.UnixTime(size_t{1});
    // The range check comes before the cast, which would otherwise wrap a large id onto another
    // user.
    if (uid <= 0 || uid > UINT32_MAX || t <= 0) continue;
    auto [it, inserted] = out.try_emplace(static_cast<uint32_t>(uid), t);
    if (!inserted && it->second < t) it->second = t;
  }
  return out;
}

bool TableExistsOn(platform::sql::Handle& h, std::string_view table) {
  auto lease = h.Acquire();
  return lease && platform::sql::TableExists(*lease, table);
}

void MergeLater(ActivityTimes& into, const ActivityTimes& from) {
  for (const auto& [uid, t] : from) {
    auto [it, inserted] = into.try_emplace(uid, t);
    if (!inserted && it->second < t) it->second = t;
  }
}

}  // namespace

void RecordUserOnline(uint32_t uid) { recordUserActivity(true, uid); }
void RecordUserMessage(uint32_t uid) { recordUserActivity(false, uid); }

void markOnlineUsersNow() {
  OnlineUIDsFn fn;
  {
    std::lock_guard lk(mu);
    // The provider is copied and called outside the lock: recordUserActivity takes the same
    // non-recursive mutex for each user, so holding it here would deadlock.
    fn = provider;
  }
  if (!fn) return;
  for (uint32_t uid : fn()) recordUserActivity(true, uid);
}

void flushUserActivity() {
  // Checked before the swap, so without a database the pending times stay where they are.
  if (!DatabaseHandle()) return;
  ActivityTimes online, message;
  {
    std::lock_guard lk(mu);
    online.swap(pendingOnline);
    message.swap(pendingMessage);
  }
  MergeBack(pendingOnline, writeUserActivityColumn("lastonline", online));
  MergeBack(pendingMessage, writeUserActivityColumn("lastmsg", message));
}

// The column name is formatted into the statement, not bound, so it must be a fixed name from the
// code, as it is in the callers here.
ActivityTimes writeUserActivityColumn(std::string_view column, const ActivityTimes& times) {
  ActivityTimes failed;
  if (times.empty()) return failed;
  auto h = DatabaseHandle();
  // Without a database every time counts as failed, so the caller keeps them all.
  if (!h) return times;
  std::vector<uint32_t> uids;
  uids.reserve(times.size());
  for (const auto& [uid, t] : times) uids.push_back(uid);
  // Sorting gives predictable chunks and makes concurrent writers update rows in the same order.
  std::sort(uids.begin(), uids.end());
  // Only ever forward: an older time than the stored one changes nothing.
  const std::string sql = fmt::format("UPDATE vorn_user SET {0} = ? WHERE uid = ? AND {0} < ?", column);
  for (size_t at = 0; at < uids.size(); at += kChunk) {
    size_t end = std::min(uids.size(), at + kChunk);
    auto err = h->Transact([&](Transaction& tx) -> comm::Error {
      for (size_t i = at; i < end; ++i) {
        int64_t t = times.at(uids[i]);
        // An update that matches no row, because the stored time is newer or the user is gone, is
        // a success. Only an error ends the transaction, and then the whole chunk is undone.
        if (auto n = tx.Exec(sql, {t, uids[i], t}); !n) return n.error();
      }
      return {};
    });
    if (err) {
      comm::LogError("db", fmt::format("写入 {} 失败（{} 人，稍后重试）: {}", column, end - at, err));
      // The whole chunk is handed back, and the loop goes on, so one bad row does not hold up the
      // other chunks.
      for (size_t i = at; i < end; ++i) failed[uids[i]] = times.at(uids[i]);
    }
  }
  return failed;
}

void runUserActivityBackfill() {
  auto h = DatabaseHandle();
  if (!h) return;
  // Each step leases its own connection: the writes below run in
  // transactions of their own, and a nested lease could starve the pool.
  auto& c = *h;
  if (migrationDone(c, kActivityBackfillName)) return;
  const auto start = std::chrono::steady_clock::now();

  auto logins = lastTimesByUID(c, "SELECT uid, MAX(dtime) FROM vorn_loginlog WHERE ertype = ? AND uid > 0 GROUP BY uid",
                               {0});
  if (!logins) {
    comm::LogError("db", fmt::format("补算最后在线失败（下次启动重试）: {}", logins.error()));
    return;
  }
  // Leaving before the marker is written means the next start repeats the backfill from the
  // beginning.
  if (!writeUserActivityColumn("lastonline", *logins).empty()) return;
  if (userActivityStopping()) return;

  auto messages = lastTimesByUID(c, "SELECT send_uid, MAX(send_time) FROM vorn_msg_data_user GROUP BY send_uid");
  if (!messages) {
    comm::LogError("db", fmt::format("补算最后发言（私聊）失败（下次启动重试）: {}", messages.error()));
    return;
  }
  auto gids = c.Query("SELECT gid FROM vorn_group");
  if (!gids) {
    comm::LogError("db", fmt::format("补算最后发言：读取群列表失败（下次启动重试）: {}", gids.error()));
    return;
  }
  int groupTables = 0;
  for (const auto& row : *gids) {
    if (userActivityStopping()) return;
    const std::string table = GroupMsgTableName(row.U64(size_t{0}));
    if (!TableExistsOn(c, table)) continue;
    auto times = lastTimesByUID(c, "SELECT send_uid, MAX(send_time) FROM " + table + " GROUP BY send_uid");
    if (!times) {
      comm::LogError("db", fmt::format("补算最后发言（{}）失败（下次启动重试）: {}", table, times.error()));
      return;
    }
    // Private and group times are combined first, so lastmsg is written once with the latest of
    // them all.
    MergeLater(*messages, *times);
    ++groupTables;
  }
  if (!writeUserActivityColumn("lastmsg", *messages).empty()) return;
  if (userActivityStopping()) return;

  // The marker goes in last; any earlier exit must leave it absent.
  Migration marker{std::string(kActivityBackfillName), NowUnix()};
  auto id = c.With(nullptr, [&](Conn& conn) { return Create(conn, marker, Fill::Explicit); });
  if (!id) {
    comm::LogError("db", fmt::format("写入补算完成标记失败（下次启动会重跑一次）: {}", id.error()));
    return;
  }
  auto took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  comm::LogInfo("db", fmt::format("最后在线 / 最后发言 历史数据补算完成：{} 人 / {} 人，群表 {} 个，用时 {}",
                                  logins->size(), messages->size(), groupTables,
                                  comm::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took))));
}

void InitUserActivity(OnlineUIDsFn onlineUIDs) {
  auto g = lifecycle.Start();
  if (!g) return;
  {
    std::lock_guard lk(mu);
    provider = std::move(onlineUIDs);
  }
  // The provider is set before this starts, and the captured group pointer keeps the group alive
  // for as long as the task needs it.
  comm::SafeGoForever("UserActivityWriter", [g] { runUserActivityWriter(g); });
  std::chrono::milliseconds delay;
  {
    std::lock_guard lk(mu);
    delay = timings.backfillDelay;
  }
  comm::SafeGoTask("UserActivityBackfill", [g, delay] {
    if (!g->WaitStop(delay)) runUserActivityBackfill();
  });
}

void StopUserActivity() {
  auto g = lifecycle.Stop();
  if (!g) return;
  // The order matters: the stamps must be pending before the flush picks them up. Events recorded
  // after that flush stay in memory.
  markOnlineUsersNow();
  flushUserActivity();
  g->WaitEnded();
}

ActivityTimes PendingOnlineForTest() {
  std::lock_guard lk(mu);
  return pendingOnline;
}
ActivityTimes PendingMessageForTest() {
  std::lock_guard lk(mu);
  return pendingMessage;
}

void SetActivityTimingsForTest(const ActivityTimings& t) {
  std::lock_guard lk(mu);
  timings = t;
}

void ResetUserActivityForTest() {
  if (!lifecycle.ResetForTest()) return;
  std::lock_guard lk(mu);
  pendingOnline.clear();
  pendingMessage.clear();
  provider = nullptr;
}

}  // namespace db
