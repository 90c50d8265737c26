/*
 * Builds one parameterised query over vorn_user from a filter and runs it either as a counted page
 * or as a whole export. Both paths open a connection, read the run mode once, build the
 * conditions, add the sort order and hand the raw rows to the same completion step. That step
 * gathers the uids, looks up status and, in office mode, departments in bulk, then merges them
 * into the rows in query order. Nothing is kept between calls.
 */
#include "server/manager/utils/utils_user_list.h"

#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "server/comm/strconv.h"
#include "server/config/config.h"
#include "server/kernel/user_list.h"

namespace manager {

namespace {

using platform::sql::DateTime;
using platform::sql::Value;

constexpr int64_t kDay = 86400;

// Activity ranges by name: days back; "in" ranges take the users active
// since then, the others those active before then.
const std::map<std::string, int64_t, std::less<>> kActivityRanges = {
    {"in7", 7}, {"in30", 30}, {"over30", 30}, {"over90", 90}, {"over180", 180}};

// Sort columns, each the vorn_user column of the same name.
const std::unordered_set<std::string_view> kSortColumns = {"createtime", "lastonline", "lastmsg", "namecolor"};

// fillUserListItems reads these columns by position, 0 for uid up to 9 for lastmsg, so a change to
// the order or number here must be matched there.
constexpr std::string_view kListColumns =
    "SELECT uid, account, name, mobile, email, job, namecolor, createtime, lastonline, lastmsg FROM vorn_user";

}  // namespace

comm::Any UserListItemJSON(const UserListItem& i) {
  return comm::Any::Record({{"uid", i.uid},
                            {"account", i.account},
                            {"name", i.name},
                            {"dept_id", comm::Any::Int(i.deptID)},
                            {"dept_name", i.deptName},
                            {"mobile", i.mobile},
                            {"email", i.email},
                            {"job", i.job},
                            {"status", comm::Any(i.status)},
                            {"name_color", comm::Any(i.nameColor)},
                            {"create_time", comm::Any::I64(i.createTime)},
                            {"last_online", comm::Any::I64(i.lastOnline)},
                            {"last_msg", comm::Any::I64(i.lastMsg)},
                            {"online", i.online}});
}

comm::Any UserListResultJSON(const UserListResult& r) {
  comm::Any list = comm::Any::Array();
  for (const auto& item : r.list) list.push_back(UserListItemJSON(item));
  return comm::Any::Map({{"list", std::move(list)},
                         {"total", comm::Any::I64(r.total)},
                         {"page", comm::Any::Int(r.page)},
                         {"pageSize", comm::Any::Int(r.pageSize)}});
}

// The column name is pasted into the SQL text, so it must be a fixed name and not user input; only
// the time bound travels as an argument.
void applyUserActivityRange(db::Conditions& q, std::string_view column, std::string_view range, int64_t now) {
  const std::string col(column);
  if (range == "never") {
    q.Add(col + " = 0");
    return;
  }
  // The exact name is looked up before the prefix is tested, so an unknown range such as "in8"
  // adds no condition.
  auto it = kActivityRanges.find(range);
  if (it == kActivityRanges.end()) return;
  // With now = 1800000000, "in7" gives 1800000000 - 7 * 86400 = 1799395200; a user last active in
  // that very second still matches.
  const int64_t since = now - it->second * kDay;
  if (range.starts_with("in")) {
    q.Add(col + " >= ?", {since});
  } else {
    // 0 marks a user who was never active; without the > 0 test such users would count as long
    // inactive.
    q.Add(col + " > 0 AND " + col + " < ?", {since});
  }
}

// Each condition is added together with its own arguments, which keeps placeholders and values in
// step. The parentheses around the keyword's ORs keep them one term when the conditions are ANDed.
db::Conditions userListQuery(bool office, const UserListFilter& f) {
  db::Conditions q;
  if (!f.keyword.empty()) {
    const std::string pattern = "%" + f.keyword + "%";
    // A keyword that is a positive number also matches that exact uid: "12" finds uid 12 as well
    // as texts containing 12, while "0" and "-5" are searched as text only.
    std::optional<int64_t> n = comm::Atoi(f.keyword);
    if (n && *n > 0) {
      q.Add("(account LIKE ? OR name LIKE ? OR uid = ?)", {pattern, pattern, *n});
    } else {
      q.Add("(account LIKE ? OR name LIKE ?)", {pattern, pattern});
    }
  }
  if (office) {
    if (f.deptID > 0) {
      q.Add("uid IN (SELECT uid FROM vorn_deptuser WHERE did = ?)", {f.deptID});
    } else if (f.deptID == -1) {
      q.Add("uid NOT IN (SELECT uid FROM vorn_deptuser)");
    }
  }
  if (f.status == "active") {
    // Phrased as an exclusion so that users without a rights row count as active, in line with the
    // default status of 1 in the list items.
    q.Add("uid NOT IN (SELECT uid FROM vorn_limit WHERE login_login <> 1)");
  } else if (f.status == "inactive") {
    q.Add("uid IN (SELECT uid FROM vorn_limit WHERE login_login <> 1)");
  }
  if (f.nameColor >= 0 && f.nameColor <= 8) q.Add("namecolor = ?", {f.nameColor});
  if (f.regFrom > 0) q.Add("createtime >= ?", {DateTime::FromUnixClamped(f.regFrom)});
  // The upper bound is exclusive, so back-to-back periods don't share a user.
  if (f.regTo > 0) q.Add("createtime < ?", {DateTime::FromUnixClamped(f.regTo)});
  // Read once so that both activity ranges measure from the same second.
  const int64_t now = f.now != 0 ? f.now : static_cast<int64_t>(std::time(nullptr));
  applyUserActivityRange(q, "lastonline", f.online, now);
  applyUserActivityRange(q, "lastmsg", f.msg, now);
  return q;
}

// Names outside the known columns fall back to uid, so no caller text reaches the SQL. The uid
// tie-break gives equal values a fixed order; without it a user could repeat or go missing between
// pages.
std::string applyUserListSort(std::string_view sort, bool desc) {
  const std::string_view dir = desc ? " DESC" : " ASC";
  if (sort == "createtime") {
    // Users without a creation time last in both directions.
    return std::string(" ORDER BY CASE WHEN createtime IS NULL THEN 1 ELSE 0 END ASC, createtime") +
           std::string(dir) + ", uid ASC";
  }
  if (kSortColumns.contains(sort)) return " ORDER BY " + std::string(sort) + std::string(dir) + ", uid ASC";
  return " ORDER BY uid" + std::string(dir);
}

// Expects rows selected with kListColumns. The look-ups fill maps keyed by uid and did first, and
// the final loop joins them, so the result keeps the order of the rows.
std::vector<UserListItem> fillUserListItems(platform::sql::Conn& c, const platform::sql::Rows& rows, bool office) {
  std::vector<UserListItem> items;
  if (rows.empty()) return items;
  std::vector<uint32_t> uids;
  uids.reserve(rows.size());
  for (const auto& r : rows) uids.push_back(r.U32(size_t{0}));

  // Each look-up runs once per 500 ids; a run that fails leaves its users
  // (and the runs after it) at the defaults.
  std::unordered_map<uint32_t, int8_t> status;
  (void)c.QueryEach("SELECT uid, login_login FROM vorn_limit WHERE uid IN ?", {Value::SplitListOf(uids)},
                    [&](const platform::sql::Row& r) {
                      status[r.U32(size_t{0})] = static_cast<int8_t>(r.I64(size_t{1}));
                    });
  std::unordered_map<uint32_t, int64_t> dept;
  std::unordered_map<int64_t, std::string> deptName;
  if (office) {
    std::vector<int64_t> dids;
    // Every uid sits in one run, so the first row of a uid is its link with
    // the lowest iid.
    (void)c.QueryEach("SELECT uid, did FROM vorn_deptuser WHERE uid IN ? ORDER BY iid", {Value::SplitListOf(uids)},
                      [&](const platform::sql::Row& r) {
                        auto [it, added] = dept.try_emplace(r.U32(size_t{0}), r.I64(size_t{1}));
                        // The inner try_emplace registers an empty name, which queues each did
                        // once and leaves a link to a missing department with its id and no name.
                        if (added && deptName.try_emplace(it->second).second) dids.push_back(it->second);
                      });
    if (!dids.empty()) {
      (void)c.QueryEach("SELECT did, name FROM vorn_dept WHERE did IN ?", {Value::SplitListOf(dids)},
                        [&](const platform::sql::Row& r) { deptName[r.I64(size_t{0})] = r.Text(size_t{1}); });
    }
  }

  items.reserve(rows.size());
  for (const auto& r : rows) {
    UserListItem it;
    it.uid = r.U32(size_t{0});
    it.account = r.Text(size_t{1});
    it.name = r.Text(size_t{2});
    it.mobile = r.Text(size_t{3});
    it.email = r.Text(size_t{4});
    it.job = r.Text(size_t{5});
    it.nameColor = static_cast<int8_t>(r.I64(size_t{6}));
    it.createTime = r.UnixTime(size_t{7});
    it.lastOnline = r.I64(size_t{8});
    it.lastMsg = r.I64(size_t{9});
    if (auto s = status.find(it.uid); s != status.end()) it.status = s->second;
    // Outside office mode this map is empty, so the department fields keep their defaults.
    if (auto d = dept.find(it.uid); d != dept.end()) {
      it.deptID = d->second;
      it.deptName = deptName[d->second];
    }
    it.online = kernel::IsUserOnline(it.uid);
    items.push_back(std::move(it));
  }
  return items;
}

// The count and the page share the same conditions and arguments. The count runs first, so a page
// past the end still reports the full total with an empty list.
comm::Result<UserListResult> GetUserListFiltered(int64_t page, int64_t pageSize, const UserListFilter& f,
                                                 platform::sql::Conn* conn) {
  db::OpConn c(conn);
  if (!c) return c.fail();
  const bool office = config::IsOfficeMode();
  const db::Conditions q = userListQuery(office, f);
  UserListResult out;
  out.page = page;
  out.pageSize = pageSize;
  auto total = c->QueryI64("SELECT COUNT(*) FROM vorn_user" + q.Where(), q.args());
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  // A page whose offset does not fit in 64 bits lies past every row.
  int64_t offset = 0;
  // The tests run left to right, so page - 1 is computed only for a page of at least 1. Page 3 of
  // size 2 gives offset 4.
  if (page < 1 || pageSize < 1 || __builtin_mul_overflow(pageSize, page - 1, &offset)) return out;
  auto rows = c->Query(std::string(kListColumns) + q.Where() + applyUserListSort(f.sort, f.desc) + " " +
                           platform::sql::LimitOffset(c.engine(), static_cast<uint64_t>(pageSize),
                                                      static_cast<uint64_t>(offset)),
                       q.args());
  if (!rows) return std::unexpected(rows.error());
  out.list = fillUserListItems(*c, *rows, office);
  return out;
}

// Runs without a count or limit, so every matching row is held in memory at once.
comm::Result<std::vector<UserListItem>> ExportUsersFiltered(const UserListFilter& f, platform::sql::Conn* conn) {
  db::OpConn c(conn);
  if (!c) return c.fail();
  const bool office = config::IsOfficeMode();
  const db::Conditions q = userListQuery(office, f);
  auto rows = c->Query(std::string(kListColumns) + q.Where() + applyUserListSort(f.sort, f.desc), q.args());
  if (!rows) return std::unexpected(rows.error());
  return fillUserListItems(*c, *rows, office);
}

}  // namespace manager
