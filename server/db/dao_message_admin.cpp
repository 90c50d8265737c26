#include "server/db/dao_message_admin.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "platform/base/text.h"
#include "platform/sql/schema.h"
#include "server/comm/strconv.h"
#include "server/db/dao_audit.h"
#include "server/db/dao_conn.h"

namespace db {

namespace sql = platform::sql;
using comm::Any;
using platform::base::Split;

namespace {

constexpr std::string_view kGroupTablePrefix = "vorn_msg_group_";

// "(?, ?, ...)" with one value per id: a filter list stays one statement (a
// bound list would be split into runs of 500, and a count over runs would be
// wrong).
std::string Placeholders(const std::vector<uint32_t>& ids, Args& args) {
  std::string out = "(";
  for (size_t i = 0; i < ids.size(); ++i) {
    out += i ? ", ?" : "?";
    args.emplace_back(ids[i]);
  }
  return out + ")";
}

std::map<uint32_t, std::string> GroupNames(const std::vector<uint32_t>& gids, Conn* conn) {
  std::map<uint32_t, std::string> out;
  if (gids.empty()) return out;
  OpConn c(conn);
  if (!c) return out;
  (void)ForEachChunk(gids, 500, [&](const std::vector<uint32_t>& chunk) -> comm::Error {
    auto rows = c->Query("SELECT gid, name FROM vorn_group WHERE gid IN ?", {Value::ListOf(chunk)});
    if (!rows) return rows.error();
    for (const auto& r : *rows) out[r.U32("gid")] = r.Text("name");
    return {};
  });
  return out;
}

// The gids whose message table exists; none when the catalogue cannot be
// read (callers then try every table and skip the ones that fail).
std::optional<std::unordered_set<uint32_t>> GroupsWithTables(Conn& c) {
  auto names = sql::TablesWithPrefix(c, kGroupTablePrefix);
  if (!names) return std::nullopt;
  std::unordered_set<uint32_t> out;
  for (const auto& n : *names)
    if (auto gid = comm::ParseDecimal<uint32_t>(std::string_view(n).substr(kGroupTablePrefix.size())))
      out.insert(*gid);  // "..._status" tables hold no plain number
  return out;
}

// The user's groups, or every group without a user, that have a message
// table (all of them when the catalogue cannot be read: their failing
// queries are skipped).
std::vector<uint32_t> GroupsToVisit(Conn& c, std::optional<uint32_t> uid) {
  auto rows =
      uid ? c.Query("SELECT gid FROM vorn_groupuser WHERE uid = ?", {*uid}) : c.Query("SELECT gid FROM vorn_group");
  if (!rows) return {};
  auto tables = GroupsWithTables(c);
  std::vector<uint32_t> out;
  for (uint32_t gid : U32Column(*rows))
    if (!tables || tables->contains(gid)) out.push_back(gid);
  return out;
}

// Ten tables per statement: far fewer round trips than one each, while
// PostgreSQL plans a UNION ALL of many more tables slower than the tables one
// by one.
constexpr size_t kTablesPerStatement = 10;

// One aggregate row ("<select> FROM <group table><where>") per group, sent as
// a UNION ALL of up to ten tables per statement, so that every group costs
// one aggregate but not one round trip. Each part starts with its gid
// written as a number (it is part of the table name anyway), so rows find
// their group whatever order the engine returns them in. A statement that
// fails is run again one table at a time, and the tables that fail are
// skipped. fn(gid, row) gets every row that came back.
template <class F>
void EachGroupAggregate(Conn& c, const std::vector<uint32_t>& gids, std::string_view select, const Conditions& where,
                        F&& fn) {
  auto part = [&](uint32_t gid) {
    return fmt::format("SELECT {} AS gid, {} FROM {}{}", gid, select, GroupMsgTableName(gid), where.Where());
  };
  auto run = [&](const std::string& text, const Args& args) {
    auto rows = c.Query(text, args);
    if (rows)
      for (const auto& r : *rows) fn(r.U32("gid"), r);
    return rows.has_value();
  };
  (void)ForEachChunk(gids, kTablesPerStatement, [&](const std::vector<uint32_t>& batch) -> comm::Error {
    std::string text;
    Args args;
    for (uint32_t gid : batch) {
      text += (text.empty() ? "" : " UNION ALL ") + part(gid);
      args.insert(args.end(), where.args().begin(), where.args().end());
    }
    if (run(text, args) || batch.size() == 1) return {};
    for (uint32_t gid : batch) run(part(gid), where.args());
    return {};
  });
}

// getUserIDsByDept: the department's members.
std::vector<uint32_t> getUserIDsByDept(uint32_t did, Conn& c) {
  auto rows = c.Query("SELECT uid FROM vorn_deptuser WHERE did = ?", {did});
  return rows ? U32Column(*rows) : std::vector<uint32_t>{};
}

void applyMessageFilters(Conditions& q, Conn& c, bool groupMode, std::optional<uint32_t> targetID,
                         std::optional<uint32_t> deptID, const std::vector<uint32_t>& uids, const OptTime& start,
                         const OptTime& end, std::string_view keyword) {
  if (!groupMode && targetID) q.Add("(msg.send_uid = ? OR msg.recv_uid = ?)", {*targetID, *targetID});
  if (deptID && !getUserIDsByDept(*deptID, c).empty()) {
    // The members as a subquery: a department can have more members than
    // one bound list may hold.
    q.Add("msg.send_uid IN (SELECT uid FROM vorn_deptuser WHERE did = ?)", {*deptID});
  }
  if (!uids.empty()) {
    Args args;
    std::string list = Placeholders(uids, args);
    if (groupMode) {
      q.Add("msg.send_uid IN " + list, args);
    } else {
      Placeholders(uids, args);
      q.Add("(msg.send_uid IN " + list + " OR msg.recv_uid IN " + list + ")", args);
    }
  }
  if (start) q.Add("msg.send_time >= ?", {*start});
  if (end) q.Add("msg.send_time <= ?", {*end});
  if (!keyword.empty()) q.Add("msg.content LIKE ?", {"%" + std::string(keyword) + "%"});
}

void fillMessageAssociations(std::vector<MessageListItem>& items, bool groupMode, Conn& c) {
  if (items.empty()) return;
  std::set<uint32_t> uids, gids;
  for (const auto& m : items) {
    uids.insert(m.SendUID);
    if (m.RecvUID != 0) uids.insert(m.RecvUID);
    if (m.GroupGID != 0) gids.insert(m.GroupGID);
  }
  auto users = AuditUserNames({uids.begin(), uids.end()}, &c);
  auto groups = GroupNames({gids.begin(), gids.end()}, &c);
  auto nameOf = [](const auto& names, uint32_t id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
  for (auto& m : items) {
    m.SendUserName = nameOf(users, m.SendUID);
    if (groupMode) {
      m.FlagType = 1;
      m.FlagID = m.GroupGID;
      m.GroupName = nameOf(groups, m.GroupGID);
    } else {
      m.FlagType = 0;
      if (m.RecvUID != 0) {
        m.RecvUserName = nameOf(users, m.RecvUID);
        m.FlagID = m.RecvUID;
      }
    }
  }
}

MessageListItem ItemFromRow(const sql::Row& r) {
  MessageListItem m;
  m.MID = r.U64("mid");
  m.SendUID = r.U32("send_uid");
  m.RecvUID = r.U32("recv_uid");
  m.SendPost = r.U64("send_post");
  m.RecvPost = r.U64("recv_post");
  m.Content = r.Text("content");
  m.SendTime = r.Time("send_time");
  m.RefMID = r.U64("ref_mid");  // NULL reads as 0
  return m;
}

}  // namespace

Any MessageListItemJSON(const MessageListItem& m) {
  Any out = Any::Record({{"mid", m.MID},
                         {"flag_type", m.FlagType},
                         {"flag_id", m.FlagID},
                         {"send_uid", m.SendUID},
                         {"recv_uid", m.RecvUID},
                         {"group_gid", m.GroupGID},
                         {"send_time", TimeJSON(m.SendTime)},
                         {"send_post", m.SendPost},
                         {"recv_post", m.RecvPost},
                         {"ref_mid", m.RefMID},
                         {"content", m.Content},
                         {"message_type", m.MessageType},
                         {"message_action", m.MessageAction},
                         {"status", m.Status},
                         {"send_user_name", m.SendUserName}});
  out.Add("recv_user_name", m.RecvUserName, true);
  out.Add("group_name", m.GroupName, true);
  out.Add("dept_name", m.DeptName, true);
  if (const auto& p = m.ParsedContent) {
    // Present but empty is written as {}.
    Any parsed = Any::Record();
    parsed.Add("text", p->Text, true);
    parsed.Add("file_hash", p->FileHash, true);
    parsed.Add("file_name", p->FileName, true);
    parsed.Add("file_size", p->FileSize, true);
    parsed.Add("width", p->Width, true);
    parsed.Add("height", p->Height, true);
    parsed.Add("duration", p->Duration, true);
    parsed.Add("file_count", p->FileCount, true);
    out.Add("parsed_content", std::move(parsed));
  }
  return out;
}

Any ConversationItemJSON(const ConversationItem& c) {
  return Any::Record({{"flag_type", c.FlagType},
                      {"flag_id", c.FlagID},
                      {"flag_name", c.FlagName},
                      {"last_mid", c.LastMID},
                      {"last_time", TimeJSON(c.LastTime)},
                      {"last_content", c.LastContent},
                      {"message_count", c.MessageCount}});
}

void parseMessageContent(MessageListItem& item) {
  std::vector<std::string_view> fields = Split(item.Content, "\x01");
  if (fields.size() < 6) return;
  item.MessageType = comm::ParseDecimal<int>(fields[1]).value_or(0);
  item.MessageAction = comm::ParseDecimal<int>(fields[2]).value_or(0);
  std::vector<std::string_view> p = Split(fields[3], "||");
  ParsedMessageContent pc;
  switch (item.MessageType) {
    case 1:
    case 7:
      pc.Text = fields[3];
      break;
    case 2:
    case 3:
    case 5:
      if (p.size() >= 5) {
        pc.FileHash = p[0];
        pc.Width = comm::ParseDecimal<int64_t>(p[1]).value_or(0);
        pc.Height = comm::ParseDecimal<int64_t>(p[2]).value_or(0);
        pc.FileSize = comm::ParseDecimal<uint64_t>(p[3]).value_or(0);
        pc.FileName = p[4];
      }
      break;
    case 4:
      if (p.size() >= 3) {
        pc.FileHash = p[0];
        pc.FileSize = comm::ParseDecimal<uint64_t>(p[1]).value_or(0);
        pc.Duration = comm::ParseDecimal<int64_t>(p[2]).value_or(0);
      }
      break;
    case 6:
      if (p.size() >= 3) {
        pc.FileHash = p[0];
        pc.FileSize = comm::ParseDecimal<uint64_t>(p[1]).value_or(0);
        pc.FileName = p[2];
      }
      break;
    case 8:
      if (p.size() >= 3) {
        pc.FileName = p[0];
        pc.FileSize = comm::ParseDecimal<uint64_t>(p[1]).value_or(0);
        pc.FileCount = p[2];
      }
      break;
    default:
      break;
  }
  item.ParsedContent = std::move(pc);
}

comm::Result<MessageListPage> GetMessageList(std::optional<int> flagType, std::optional<uint32_t> targetID,
                                             std::optional<uint32_t> deptID, const std::vector<uint32_t>& uids,
                                             const std::vector<uint32_t>& gids, const std::vector<int>& /*types*/,
                                             const OptTime& start, const OptTime& end, std::string_view keyword,
                                             int page, int pageSize, Conn* conn) {
  if (page <= 0) page = 1;
  if (pageSize <= 0 || pageSize > 200) pageSize = 50;
  const bool groupMode = flagType && *flagType == 1;
  uint32_t gid = 0;
  if (groupMode) {
    if (targetID) {
      gid = *targetID;
    } else if (gids.size() == 1) {
      gid = gids.front();
    } else {
      return comm::Fail(comm::ErrorKind::Invalid, "群消息查询必须指定单个群ID");
    }
  }
  const std::string table = (groupMode ? GroupMsgTableName(gid) : std::string("vorn_msg_data_user")) + " AS msg";
  OpConn c(conn);
  if (!c) return c.fail();
  Conditions q;
  applyMessageFilters(q, *c, groupMode, targetID, deptID, uids, start, end, keyword);

  MessageListPage out;
  auto total = c->QueryI64("SELECT COUNT(*) FROM " + table + q.Where(), q.args());
  if (!total) return std::unexpected(total.error());
  out.Total = *total;
  const std::string cols = groupMode ? "msg.mid, msg.send_uid, msg.content, msg.send_time, msg.ref_mid"
                                     : "msg.mid, msg.send_uid, msg.recv_uid, msg.send_post, msg.recv_post, "
                                       "msg.content, msg.send_time, msg.ref_mid";
  // The id after the time keeps pages apart where messages share a time.
  auto rows = c->Query("SELECT " + cols + " FROM " + table + q.Where() + " ORDER BY msg.send_time DESC, msg.mid DESC " +
                           sql::LimitOffset(c.engine(), static_cast<uint64_t>(pageSize),
                                            static_cast<uint64_t>(page - 1) * static_cast<uint64_t>(pageSize)),
                       q.args());
  if (!rows) return std::unexpected(rows.error());
  out.Items.reserve(rows->size());
  for (const auto& r : *rows) {
    out.Items.push_back(ItemFromRow(r));
    if (groupMode) out.Items.back().GroupGID = gid;
  }
  fillMessageAssociations(out.Items, groupMode, *c);
  for (auto& m : out.Items) parseMessageContent(m);
  return out;
}

comm::Result<MessageListItem> GetMessageDetail(uint64_t mid, int flagType, Conn* conn) {
  if (flagType == 1)
    return comm::Fail(comm::ErrorKind::Invalid, "群消息查询需要指定群ID，请使用 GetGroupMessageDetail");
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow(
      "SELECT mid, send_uid, recv_uid, send_post, recv_post, content, send_time, ref_mid FROM vorn_msg_data_user "
      "WHERE mid = ?",
      {mid});
  if (!row) return std::unexpected(row.error());
  std::vector<MessageListItem> items{ItemFromRow(*row)};
  fillMessageAssociations(items, false, *c);
  parseMessageContent(items.front());
  return std::move(items.front());
}

comm::Result<std::vector<ConversationItem>> GetConversationList(std::optional<uint32_t> /*deptID*/,
                                                                std::optional<uint32_t> uid, int limit, Conn* conn) {
  if (limit < 1 || limit > 100) limit = 50;
  OpConn c(conn);
  if (!c) return c.fail();
  std::vector<ConversationItem> out;
  if (uid) {
    // The uid is written into the CASE as a decimal made here: the GROUP BY
    // must repeat the select-list expression exactly, which two bound
    // parameters would not be.
    const std::string peer = fmt::format("CASE WHEN send_uid = {} THEN recv_uid ELSE send_uid END", *uid);
    auto rows =
        c->Query("SELECT " + peer +
                     " AS flag_id, MAX(mid) AS last_mid, MAX(send_time) AS last_time, COUNT(*) AS "
                     "message_count FROM vorn_msg_data_user WHERE send_uid = ? OR recv_uid = ? GROUP BY " +
                     peer + " ORDER BY last_time DESC " + sql::LimitOffset(c.engine(), static_cast<uint64_t>(limit)),
                 {*uid, *uid});
    if (rows)
      for (const auto& r : *rows)
        out.push_back({0, r.U32("flag_id"), "", r.U64("last_mid"), r.Time("last_time"), "", r.I64("message_count")});
  }
  EachGroupAggregate(*c, GroupsToVisit(*c, uid),
                     "MAX(mid) AS last_mid, MAX(send_time) AS last_time, COUNT(*) AS message_count", Conditions(),
                     [&](uint32_t gid, const sql::Row& r) {
                       if (r.U64("last_mid") == 0) return;  // an empty table
                       out.push_back({1, gid, "", r.U64("last_mid"), r.Time("last_time"), "", r.I64("message_count")});
                     });
  auto key = [](const OptTime& t) { return t ? std::make_pair(t->sec, t->nsec) : std::make_pair(INT64_MIN, 0); };
  std::stable_sort(out.begin(), out.end(), [&](const ConversationItem& a, const ConversationItem& b) {
    return key(a.LastTime) > key(b.LastTime);
  });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  // fillConversationNames, for the items kept: names do not change the order.
  std::vector<uint32_t> uids, gids;
  for (const auto& item : out) (item.FlagType == 0 ? uids : gids).push_back(item.FlagID);
  auto users = AuditUserNames(uids, c.get());
  auto groups = GroupNames(gids, c.get());
  for (auto& item : out) {
    const auto& names = item.FlagType == 0 ? users : groups;
    if (auto it = names.find(item.FlagID); it != names.end()) item.FlagName = it->second;
  }
  return out;
}

comm::Result<std::map<std::string, int64_t>> GetMessageStatsByType(const OptTime& start, const OptTime& end,
                                                                   Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  Conditions q;
  if (start) q.Add("send_time >= ?", {*start});
  if (end) q.Add("send_time <= ?", {*end});
  auto user = c->QueryI64("SELECT COUNT(*) as count FROM vorn_msg_data_user" + q.Where(), q.args());
  if (!user) return std::unexpected(user.error());
  int64_t group = 0;
  EachGroupAggregate(*c, GroupsToVisit(*c, std::nullopt), "COUNT(*) AS count", q,
                     [&](uint32_t, const sql::Row& r) { group += r.I64("count"); });
  return std::map<std::string, int64_t>{{"user", *user}, {"group", group}, {"total", *user + group}};
}

}  // namespace db
