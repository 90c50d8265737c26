/*
 * Turns forum operations into parameterised SQL on one shared database handle and maps the
 * resulting rows into plain structs. SetDB publishes the handle and has to run first, since withDB
 * gives an error to every statement while none is set. Reads go through queryList or queryOne with
 * a reader for the row type, and simple writes go through exec. Paging and a few expressions
 * depend on the engine, which is asked of the same handle. Creating, moving and deleting posts or
 * replies also adjusts stored counters, and an error from that second step is dropped so the main
 * change still succeeds.
 */
#include "tarnwick/src/dao/dao_tarnwick.h"

#include <time.h>

#include <atomic>

#include <fmt/format.h>

namespace tarnwick::dao {

using platform::base::ErrorKind;
using platform::sql::Args;
using platform::sql::Engine;
using platform::sql::Row;
using platform::sql::Value;

namespace {

// An atomic shared_ptr, because a start may replace the handle while other threads are using it.
// Each load takes its own reference, so the old handle lives until the last running call is done
// with it.
std::atomic<std::shared_ptr<platform::sql::Handle>> gDB;

Error noDB() { return Error::Unavailable("forum database not set"); }

// Runs fn with the handle, or fails when none is set.
template <class F>
auto withDB(F&& fn) -> decltype(fn(*gDB.load())) {
  // Loaded once and kept: the null test and the call must see the same handle. A second load could
  // return null if SetDB(nullptr) ran in between.
  auto h = gDB.load();
  if (!h) {
    // The two kinds of return type need different failures. A callback returning a plain Error
    // gets the error itself, one returning a Result gets it wrapped in std::unexpected. The test
    // has to be constexpr, as only one of the two returns compiles for a given type.
    if constexpr (std::is_same_v<decltype(fn(*h)), Error>) {
      return noDB();
    } else {
      return std::unexpected(noDB());
    }
  }
  return fn(*h);
}

// Used only to shape SQL text. The MySQL default without a handle never reaches a database,
// because withDB then refuses the statement that was built.
Engine engineOf() {
  auto h = gDB.load();
  return h ? h->engine() : Engine::MySQL;
}

// Pages count from 1: page 3 of size 20 gives limit 20, offset 40.
std::string page(int page, int size) {
  // Without this, page 0 would become -1 in the subtraction and a huge offset after the cast to
  // unsigned.
  if (page < 1) page = 1;
  return platform::sql::LimitOffset(engineOf(), static_cast<uint64_t>(size),
                                    static_cast<uint64_t>(size) * static_cast<uint64_t>(page - 1));
}

// Shared by the post queries that feed readPost. That function looks columns up by name, so a
// column it reads must be listed here too.
constexpr std::string_view kPostCols =
    "pid, hid, uid, title, content, created_at, last_reply_at, reply_count, view_count, is_pinned, post_type, "
    "poll_show_name, poll_show_choice, status, is_deleted";
constexpr std::string_view kReplyCols = "rid, pid, uid, content, reply_to_pid, created_at, is_deleted";

// Fills the struct by position, so this order has to follow the field order in TarnwickHelp.
// Swapping two integer fields there would still compile and mix up their values.
TarnwickHelp readHelp(const Row& r) {
  return {r.U64("hid"), r.Text("name"), r.Text("summary"), r.U64("sort_order"), r.U64("post_count"),
          r.Time("created_at")};
}

TarnwickPost readPost(const Row& r) {
  TarnwickPost p;
  p.PID = r.U64("pid");
  p.HID = r.U64("hid");
  p.UID = r.U64("uid");
  p.Title = r.Text("title");
  p.Content = r.Text("content");
  p.CreatedAt = r.Time("created_at");
  p.LastReplyAt = r.Time("last_reply_at");
  p.ReplyCount = r.U64("reply_count");
  p.ViewCount = r.U64("view_count");
  p.IsPinned = static_cast<int8_t>(r.I64("is_pinned"));
  p.PostType = static_cast<int8_t>(r.I64("post_type"));
  p.PollShowName = static_cast<int8_t>(r.I64("poll_show_name"));
  p.PollShowChoice = static_cast<int8_t>(r.I64("poll_show_choice"));
  p.Status = static_cast<uint8_t>(r.U64("status"));
  p.IsDeleted = static_cast<int8_t>(r.I64("is_deleted"));
  return p;
}

TarnwickReply readReply(const Row& r) {
  TarnwickReply x;
  x.RID = r.U64("rid");
  x.PID = r.U64("pid");
  x.UID = r.U64("uid");
  x.Content = r.Text("content");
  // NULL leaves ReplyToPID unset, which keeps "no target" apart from a stored 0.
  if (!r.IsNull("reply_to_pid")) x.ReplyToPID = r.U64("reply_to_pid");
  x.CreatedAt = r.Time("created_at");
  x.IsDeleted = static_cast<int8_t>(r.I64("is_deleted"));
  return x;
}

TarnwickPollOption readOption(const Row& r) {
  // Positional as in readHelp: the order must match the fields of TarnwickPollOption.
  return {r.U64("oid"), r.U64("pid"), r.Text("text"), r.U64("sort_order"), r.U64("vote_count")};
}

template <class T, class F>
Result<std::vector<T>> queryList(const std::string& sql, const Args& args, F read) {
  // The return type is spelled out because the lambda returns both std::unexpected and a vector,
  // from which no common type could be deduced.
  return withDB([&](platform::sql::Handle& h) -> Result<std::vector<T>> {
    auto rows = h.Query(sql, args);
    if (!rows) return std::unexpected(rows.error());
    std::vector<T> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(read(r));
    return out;
  });
}

template <class T, class F>
Result<std::optional<T>> queryOne(const std::string& sql, const Args& args, F read) {
  // Reads the complete result and keeps its first row, so it suits lookups by primary key. No row
  // is a success holding an empty optional, which callers must tell apart from an error.
  auto list = queryList<T>(sql, args, read);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<T>();
  return std::optional<T>(std::move(list->front()));
}

// The first row only, in the dialect's form.
std::string first() { return platform::sql::LimitOffset(engineOf(), 1, 0); }

// For counts that are only shown: a failed query and a missing handle both read as 0. Use QueryI64
// through withDB where the caller must learn of the failure, as AdminListPosts does.
int64_t countOr0(const std::string& sql, const Args& args) {
  auto n = withDB([&](platform::sql::Handle& h) { return h.QueryI64(sql, args); });
  return n ? *n : 0;
}

// Drops the number of affected rows, so an UPDATE or DELETE that matches nothing is a success.
// Callers that need that number use h.Exec themselves, as DeletePost does.
Error exec(const std::string& sql, const Args& args) {
  return withDB([&](platform::sql::Handle& h) -> Error {
    auto r = h.Exec(sql, args);
    // A default Error means success and tests false, which is why callers can write "if (auto err
    // = exec(...))".
    return r ? Error() : r.error();
  });
}

// Local midnight of the day of t plus days calendar days.
DateTime localMidnight(int64_t unix, int days) {
  time_t tt = static_cast<time_t>(unix);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  tmv.tm_hour = tmv.tm_min = tmv.tm_sec = 0;
  // The day may run past the end of the month, since mktime normalises it: January 31 plus 1
  // becomes February 1.
  tmv.tm_mday += days;
  // Lets mktime work out whether summer time applies on the target day. The flag copied from t
  // could be wrong there and shift the result by an hour.
  tmv.tm_isdst = -1;
  return DateTime::FromUnix(static_cast<int64_t>(mktime(&tmv)));
}

// The same wall-clock time a number of calendar days later.
DateTime addDays(const DateTime& t, int days) {
  time_t tt = static_cast<time_t>(t.sec);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  // Counts calendar days rather than multiples of 86400 seconds, so 10:00 stays 10:00 across a
  // clock change. January 15 plus 30 is day 45 of January, which mktime turns into February 14.
  tmv.tm_mday += days;
  tmv.tm_isdst = -1;
  return DateTime{static_cast<int64_t>(mktime(&tmv)), t.nsec, false};
}

}  // namespace

void SetDB(std::shared_ptr<platform::sql::Handle> db) { gDB.store(std::move(db)); }
std::shared_ptr<platform::sql::Handle> DB() { return gDB.load(); }

std::string greatestExpr(std::string_view a, std::string_view b, std::optional<std::string_view> dialect) {
  // An explicit name wins over the running handle. With neither, the name is empty and the final,
  // general form is returned.
  std::string_view d = dialect ? *dialect : (gDB.load() ? gDB.load()->EngineName() : std::string_view());
  // SQLite's MAX with two arguments is a scalar function, not the aggregate.
  if (d == "sqlite") return fmt::format("MAX({}, {})", a, b);
  // Both operands appear twice in this form, so they must not contain a "?" placeholder, which
  // would then need its value bound twice.
  if (d == "sqlserver" || d == "mssql") return fmt::format("(CASE WHEN {0} > {1} THEN {0} ELSE {1} END)", a, b);
  return fmt::format("GREATEST({}, {})", a, b);
}

std::string dateExpr(std::string_view column, std::optional<std::string_view> dialect) {
  std::string_view d = dialect ? *dialect : (gDB.load() ? gDB.load()->EngineName() : std::string_view());
  if (d == "sqlserver" || d == "mssql") return fmt::format("CONVERT(date, {})", column);
  return fmt::format("DATE({})", column);
}

// ---------------------------------------------------------------- boards

Result<uint64_t> CreateHelp(const std::string& name, const std::string& summary, uint64_t sortOrder) {
  return withDB([&](platform::sql::Handle& h) {
    // The last argument names the key column whose generated value comes back as the new board's
    // id.
    return h.InsertId("tw_help", {"name", "summary", "sort_order", "post_count", "created_at"},
                      {name, summary, sortOrder, uint64_t{0}, DateTime::Now()}, "hid");
  });
}

Error UpdateHelp(uint64_t hid, const std::string& name, const std::string& summary, uint64_t sortOrder) {
  return exec("UPDATE tw_help SET name = ?, summary = ?, sort_order = ? WHERE hid = ?", {name, summary, sortOrder, hid});
}

// Removes the board row alone. Posts keep their hid and can still be read by pid.
Error DeleteHelp(uint64_t hid) { return exec("DELETE FROM tw_help WHERE hid = ?", {hid}); }

Result<std::vector<TarnwickHelp>> ListHelps() {
  // The hid breaks ties, so boards sharing a sort_order keep a stable order.
  return queryList<TarnwickHelp>(
      "SELECT hid, name, summary, sort_order, post_count, created_at FROM tw_help ORDER BY sort_order ASC, hid ASC", {},
      readHelp);
}

Result<std::optional<TarnwickHelp>> GetHelpByID(uint64_t hid) {
  return queryOne<TarnwickHelp>("SELECT hid, name, summary, sort_order, post_count, created_at FROM tw_help WHERE hid = ?",
                                {hid}, readHelp);
}

Error IncrementPostCountOfHelp(uint64_t hid) {
  return exec("UPDATE tw_help SET post_count = post_count + 1 WHERE hid = ?", {hid});
}

// Counters are unsigned columns: on MySQL "0 - 1" is an out-of-range error
// rather than -1, so rows already at 0 are left out of the lowering.
Error DecrementPostCountOfHelp(uint64_t hid) {
  // A count of 3 becomes GREATEST(3 - 1, 0) = 2. A row at 0 is skipped by the WHERE, which makes a
  // surplus lowering a success without effect.
  return exec(fmt::format("UPDATE tw_help SET post_count = {} WHERE hid = ? AND post_count > 0",
                          greatestExpr("post_count - 1", "0")),
              {hid});
}

// ---------------------------------------------------------------- posts

Result<uint64_t> CreatePost(uint64_t hid, uint64_t uid, const std::string& title, const std::string& content,
                            int8_t postType, int8_t pollShowName, int8_t pollShowChoice) {
  // Taken once so that created_at and last_reply_at are equal; a post without replies is then
  // sorted by its creation time in listPosts.
  DateTime now = DateTime::Now();
  auto pid = withDB([&](platform::sql::Handle& h) {
    return h.InsertId("tw_post",
                      {"hid", "uid", "title", "content", "created_at", "last_reply_at", "reply_count", "view_count",
                       "is_pinned", "post_type", "poll_show_name", "poll_show_choice", "status", "is_deleted"},
                      {hid, uid, title, content, now, now, uint64_t{0}, uint64_t{0}, 0, postType, pollShowName,
                       pollShowChoice, 0, 0},
                      "pid");
  });
  // The board's counter is raised only after the insert succeeded. If no board has this hid, that
  // UPDATE matches nothing and the post is still created.
  if (!pid) return std::unexpected(pid.error());
  (void)IncrementPostCountOfHelp(hid);
  return *pid;
}

Error UpdatePost(uint64_t pid, uint64_t uid, uint64_t hid, const std::string& title, const std::string& content) {
  // Has to run before the UPDATE, which overwrites the old hid. It also checks ownership: with
  // another uid there is no row, and QueryRow reports that as an error.
  auto old = withDB([&](platform::sql::Handle& h) {
    return h.QueryRow("SELECT hid FROM tw_post WHERE pid = ? AND uid = ?", {pid, uid});
  });
  if (!old) return old.error();
  uint64_t oldHID = old->U64("hid");
  if (auto err = exec("UPDATE tw_post SET hid = ?, title = ?, content = ? WHERE pid = ? AND uid = ?",
                      {hid, title, content, pid, uid})) {
    return err;
  }
  // Only a real move touches counters. Moving from board 1 to board 2 lowers 1 and raises 2, while
  // an edit in place leaves both alone.
  if (hid != oldHID) {
    (void)DecrementPostCountOfHelp(oldHID);
    (void)IncrementPostCountOfHelp(hid);
  }
  return {};
}

Error DeletePost(uint64_t pid, uint64_t uid) {
  auto n = withDB([&](platform::sql::Handle& h) {
    // Only marks the row. Queries that filter on is_deleted = 0 stop showing it, and
    // AdminRestorePost can bring it back.
    return h.Exec("UPDATE tw_post SET is_deleted = 1 WHERE pid = ? AND uid = ?", {pid, uid});
  });
  if (!n) return n.error();
  // No row matched this pid and uid, for instance because the post belongs to someone else. That
  // counts as success, and the board's counter must stay as it is.
  if (*n == 0) return {};
  // The hid comes from the stored row, as the caller passes none. There is no is_deleted filter
  // here because the post has just been marked.
  auto row = withDB([&](platform::sql::Handle& h) { return h.QueryRow("SELECT hid FROM tw_post WHERE pid = ?", {pid}); });
  if (row) (void)DecrementPostCountOfHelp(row->U64("hid"));
  return {};
}

Result<std::optional<TarnwickPost>> GetPostByID(uint64_t pid) {
  return queryOne<TarnwickPost>(fmt::format("SELECT {} FROM tw_post WHERE pid = ? AND is_deleted = 0", kPostCols), {pid},
                                readPost);
}

namespace {
// The same condition and arguments serve the count and the page, so Total counts the rows being
// paged. The condition is pasted into the SQL: callers pass fixed text and put values into args.
Result<PostPage> listPosts(const std::string& where, const Args& args, int pg, int size) {
  PostPage out;
  // A failed count shows as 0 while the page itself may still load; only the row query decides
  // between success and error.
  out.Total = countOr0("SELECT COUNT(*) FROM tw_post WHERE " + where, args);
  auto rows = queryList<TarnwickPost>(
      fmt::format("SELECT {} FROM tw_post WHERE {} ORDER BY is_pinned DESC, last_reply_at DESC, pid DESC {}", kPostCols,
                  where, page(pg, size)),
      args, readPost);
  if (!rows) return std::unexpected(rows.error());
  out.Posts = std::move(*rows);
  return out;
}
}  // namespace

Result<PostPage> ListPostsByHID(uint64_t hid, int pg, int size) {
  return listPosts("hid = ? AND is_deleted = 0", {hid}, pg, size);
}

Result<PostPage> ListAllPosts(int pg, int size) { return listPosts("is_deleted = 0", {}, pg, size); }

Error IncrementPostViewCount(uint64_t pid) {
  return exec("UPDATE tw_post SET view_count = view_count + 1 WHERE pid = ?", {pid});
}

Error IncrementPostReplyCount(uint64_t pid) {
  // Setting last_reply_at together with the count is what moves an answered post up in listPosts.
  return exec("UPDATE tw_post SET reply_count = reply_count + 1, last_reply_at = ? WHERE pid = ?",
              {DateTime::Now(), pid});
}

Result<std::vector<TarnwickPost>> ListUserPosts(uint64_t uid, int limit, int offset) {
  // A negative offset would turn into a huge unsigned number in the cast below, so it is read as
  // 0.
  if (offset < 0) offset = 0;
  return queryList<TarnwickPost>(
      fmt::format("SELECT {} FROM tw_post WHERE uid = ? AND is_deleted = 0 ORDER BY pid DESC {}", kPostCols,
                  platform::sql::LimitOffset(engineOf(), static_cast<uint64_t>(limit), static_cast<uint64_t>(offset))),
      {uid}, readPost);
}

UserStats GetUserStats(uint64_t uid) {
  return {countOr0("SELECT COUNT(*) FROM tw_post WHERE uid = ? AND is_deleted = 0", {uid}),
          countOr0("SELECT COUNT(*) FROM tw_reply WHERE uid = ? AND is_deleted = 0", {uid})};
}

Result<PostPage> AdminListPosts(uint64_t hid, const std::string& keyword, int pg, int size, bool includeDeleted) {
  // Each condition with a placeholder adds its value at the same moment, which keeps the order of
  // "?" and args equal. For hid 3 and keyword "ab" the text is "is_deleted = 0 AND hid = ? AND
  // title LIKE ?" with 3 and "%ab%".
  std::vector<std::string> conds;
  Args args;
  if (!includeDeleted) conds.emplace_back("is_deleted = 0");
  // A hid of 0 stands for all boards.
  if (hid != 0) {
    conds.emplace_back("hid = ?");
    args.emplace_back(hid);
  }
  if (!keyword.empty()) {
    // The keyword's own % and _ stay wildcards: administrators use them.
    conds.emplace_back("title LIKE ?");
    args.emplace_back("%" + keyword + "%");
  }
  // With no conditions the text must be empty, since a bare WHERE is a syntax error. The leading
  // space separates it from the table name in both statements.
  std::string where = conds.empty() ? std::string() : " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  // Unlike listPosts, a failed count is returned as an error here.
  auto total = withDB([&](platform::sql::Handle& h) { return h.QueryI64("SELECT COUNT(*) FROM tw_post" + where, args); });
  if (!total) return std::unexpected(total.error());
  auto rows = queryList<TarnwickPost>(
      fmt::format("SELECT {} FROM tw_post{} ORDER BY is_pinned DESC, pid DESC {}", kPostCols, where, page(pg, size)),
      args, readPost);
  if (!rows) return std::unexpected(rows.error());
  return PostPage{std::move(*rows), *total};
}

Error UpdatePostPinStatus(uint64_t pid, bool pinned) {
  return exec("UPDATE tw_post SET is_pinned = ? WHERE pid = ?", {pinned ? 1 : 0, pid});
}
// Neither this nor the restore below checks an author or touches the board's post_count.
Error AdminDeletePost(uint64_t pid) { return exec("UPDATE tw_post SET is_deleted = 1 WHERE pid = ?", {pid}); }
Error AdminRestorePost(uint64_t pid) { return exec("UPDATE tw_post SET is_deleted = 0 WHERE pid = ?", {pid}); }

// ---------------------------------------------------------------- replies

Result<uint64_t> CreateReply(uint64_t pid, uint64_t uid, const std::string& content, std::optional<uint64_t> replyToPID) {
  auto rid = withDB([&](platform::sql::Handle& h) {
    return h.InsertId("tw_reply", {"pid", "uid", "content", "reply_to_pid", "created_at", "is_deleted"},
                      {pid, uid, content, replyToPID ? Value(*replyToPID) : Value(), DateTime::Now(), 0}, "rid");
  });
  // The post's counter and activity time change only once the reply is stored.
  if (!rid) return std::unexpected(rid.error());
  (void)IncrementPostReplyCount(pid);
  return *rid;
}

Result<std::optional<TarnwickReply>> GetReplyByID(uint64_t rid) {
  return queryOne<TarnwickReply>(fmt::format("SELECT {} FROM tw_reply WHERE rid = ? AND is_deleted = 0", kReplyCols),
                                 {rid}, readReply);
}

Result<ReplyPage> ListRepliesByPID(uint64_t pid, int pg, int size) {
  ReplyPage out;
  out.Total = countOr0("SELECT COUNT(*) FROM tw_reply WHERE pid = ? AND is_deleted = 0", {pid});
  auto rows = queryList<TarnwickReply>(
      fmt::format("SELECT {} FROM tw_reply WHERE pid = ? AND is_deleted = 0 ORDER BY created_at ASC, rid ASC {}",
                  kReplyCols, page(pg, size)),
      {pid}, readReply);
  if (!rows) return std::unexpected(rows.error());
  out.Replies = std::move(*rows);
  return out;
}

Result<uint64_t> DeleteReplyAndUpdateCount(uint64_t rid, uint64_t uid) {
  auto row = withDB([&](platform::sql::Handle& h) {
    // Checks the author and finds the post in one step. A reply already marked deleted gives no
    // row, so a repeated call ends here with an error and does not lower the count again.
    return h.QueryRow("SELECT pid FROM tw_reply WHERE rid = ? AND uid = ? AND is_deleted = 0", {rid, uid});
  });
  if (!row) return std::unexpected(row.error());
  uint64_t pid = row->U64("pid");
  // The rid is enough here because the lookup above has already matched the author.
  if (auto err = exec("UPDATE tw_reply SET is_deleted = 1 WHERE rid = ?", {rid})) return std::unexpected(err);
  (void)exec(fmt::format("UPDATE tw_post SET reply_count = {} WHERE pid = ? AND reply_count > 0",
                         greatestExpr("reply_count - 1", "0")),
             {pid});
  // Gives the caller the post the reply belonged to, which it did not have to know beforehand.
  return pid;
}

Result<std::vector<TarnwickReply>> ListUserReplies(uint64_t uid, int limit, int offset) {
  if (offset < 0) offset = 0;
  return queryList<TarnwickReply>(
      fmt::format("SELECT {} FROM tw_reply WHERE uid = ? AND is_deleted = 0 ORDER BY rid DESC {}", kReplyCols,
                  platform::sql::LimitOffset(engineOf(), static_cast<uint64_t>(limit), static_cast<uint64_t>(offset))),
      {uid}, readReply);
}

// ---------------------------------------------------------------- sessions

Error CreateTarnwickSession(uint64_t uid, const std::string& tokenHash, int days) {
  DateTime now = DateTime::Now();
  return withDB([&](platform::sql::Handle& h) -> Error {
    auto r = h.InsertId("tw_session", {"uid", "token_hash", "expires_at", "last_seen_at", "created_at"},
                        {uid, tokenHash, addDays(now, days), now, now}, "sid");
    return r ? Error() : r.error();
  });
}

Result<uint64_t> GetUIDByTarnwickToken(const std::string& tokenHash) {
  auto rows = withDB([&](platform::sql::Handle& h) {
    // The comparison is strict: a session whose expires_at equals the current time no longer
    // counts.
    return h.Query(fmt::format("SELECT sid, uid FROM tw_session WHERE token_hash = ? AND expires_at > ? ORDER BY sid {}",
                               first()),
                   {tokenHash, DateTime::Now()});
  });
  if (!rows) return std::unexpected(rows.error());
  // An unknown hash and an expired session look the same to the caller: success with uid 0. Only a
  // failed query is an error.
  if (rows->empty()) return uint64_t{0};
  const Row& r = rows->front();
  (void)exec("UPDATE tw_session SET last_seen_at = ? WHERE sid = ?", {DateTime::Now(), r.U64("sid")});
  // Returned even if the last_seen_at update failed, since that time is not needed to accept the
  // session.
  return r.U64("uid");
}

Error DeleteTarnwickSession(const std::string& tokenHash) {
  return exec("DELETE FROM tw_session WHERE token_hash = ?", {tokenHash});
}

Error DeleteTarnwickSessionsOfUser(uint64_t uid) { return exec("DELETE FROM tw_session WHERE uid = ?", {uid}); }

// ---------------------------------------------------------------- polls

Error CreatePollOptions(uint64_t pid, const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    auto r = withDB([&](platform::sql::Handle& h) {
      return h.InsertId("tw_poll_option", {"pid", "text", "sort_order", "vote_count"},
                        {pid, texts[i], static_cast<uint64_t>(i), uint64_t{0}}, "oid");
    });
    if (!r) return r.error();
  }
  return {};
}

Result<PollData> GetPollData(uint64_t pid, uint64_t uid) {
  auto opts = queryList<TarnwickPollOption>(
      "SELECT oid, pid, text, sort_order, vote_count FROM tw_poll_option WHERE pid = ? ORDER BY sort_order ASC, oid ASC",
      {pid}, readOption);
  if (!opts) return std::unexpected(opts.error());
  PollData d;
  d.Options = std::move(*opts);
  // The total is the sum of the stored per-option counts and not a count of vote rows; it relies
  // on SubmitVote raising a count with each vote.
  for (const auto& o : d.Options) d.TotalVotes += o.VoteCount;
  // A uid of 0 asks for the poll without a voter. MyVoteOID then stays 0, as it does for a user
  // who has not voted.
  if (uid != 0) {
    auto rows = withDB([&](platform::sql::Handle& h) {
      return h.Query(fmt::format("SELECT oid FROM tw_poll_vote WHERE pid = ? AND uid = ? ORDER BY vid {}", first()),
                     {pid, uid});
    });
    if (rows && !rows->empty()) d.MyVoteOID = rows->front().U64("oid");
  }
  return d;
}

Error SubmitVote(uint64_t pid, uint64_t uid, uint64_t oid) {
  auto opt = withDB([&](platform::sql::Handle& h) {
    // Matching oid and pid together refuses an option of another poll before the transaction
    // begins.
    return h.QueryRow("SELECT oid FROM tw_poll_option WHERE oid = ? AND pid = ?", {oid, pid});
  });
  if (!opt) return Error::Invalid("invalid_option");
  return withDB([&](platform::sql::Handle& h) {
    return h.Transact([&](platform::sql::Transaction& tx) -> Error {
      // The vote row goes in first, because the database key on it decides whether the user may
      // vote. A second vote is refused here, before any count is raised.
      auto ins = tx.Exec("INSERT INTO tw_poll_vote (pid, uid, oid, created_at) VALUES (?, ?, ?, ?)",
                         {pid, uid, oid, DateTime::Now()});
      if (!ins) {
        // Only the one-vote key means "voted already"; a lock or a lost
        // connection must not tell a user that.
        if (ins.error().Is(ErrorKind::Duplicate)) return Error::Duplicate("already_voted");
        return ins.error();
      }
      auto up = tx.Exec("UPDATE tw_poll_option SET vote_count = vote_count + 1 WHERE oid = ?", {oid});
      return up ? Error() : up.error();
    });
  });
}

Result<std::vector<VoteRecord>> GetPollVotes(uint64_t pid) {
  return queryList<VoteRecord>("SELECT uid, oid FROM tw_poll_vote WHERE pid = ? ORDER BY vid ASC", {pid},
                               [](const Row& r) { return VoteRecord{r.U64("uid"), r.U64("oid")}; });
}

// ---------------------------------------------------------------- statistics

TarnwickStats GetTarnwickStats(int64_t totalUsers) {
  TarnwickStats s;
  // Passed through from the caller; no users are counted here.
  s.TotalUsers = totalUsers;
  s.TotalPosts = countOr0("SELECT COUNT(*) FROM tw_post WHERE is_deleted = 0", {});
  s.TotalReplies = countOr0("SELECT COUNT(*) FROM tw_reply WHERE is_deleted = 0", {});
  s.TotalHelps = countOr0("SELECT COUNT(*) FROM tw_help", {});
  // Today as a bound local-day range: stored times carry their zone on some
  // engines, where the date of the text would be the date in UTC.
  DateTime now = DateTime::Now();
  // Both limits come from one reading of the clock, so a call around midnight cannot mix two days.
  // The start is included and the end excluded, which puts a post at exactly 00:00 into one day
  // only.
  DateTime from = localMidnight(now.sec, 0), to = localMidnight(now.sec, 1);
  s.TodayPosts =
      countOr0("SELECT COUNT(*) FROM tw_post WHERE is_deleted = 0 AND created_at >= ? AND created_at < ?", {from, to});
  s.TodayReplies =
      countOr0("SELECT COUNT(*) FROM tw_reply WHERE is_deleted = 0 AND created_at >= ? AND created_at < ?", {from, to});
  return s;
}

}  // namespace tarnwick::dao
