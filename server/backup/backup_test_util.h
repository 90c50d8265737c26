// Test helpers of the backup engines: a small realistic database built
// through the database layer, a dump of every table in engine-independent
// form (times as instants to the millisecond), and the independent checks
// of an archive (unzip, the sqlite3 program).
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "server/db/dao_broadcast.h"
#include "server/db/dao_channel.h"
#include "server/db/dao_cloud.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_dept.h"
#include "server/db/dao_group.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_stat.h"
#include "server/db/dao_message_user.h"
#include "server/db/dao_recent.h"
#include "server/db/dao_stats.h"
#include "server/db/dao_user.h"
#include "server/db/db_schema.h"
#include "server/db/db_tables.h"
#include "server/db/db_test_env.h"
#include "server/config/config.h"

namespace backup::testutil {

namespace sql = platform::sql;

// Output and exit status of a shell command.
inline std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh database whose folder is also the base folder: the working
// directory holds config/kestrovasvr.ini (written by Configure), so the
// backup folder is <dir>/backup. The schema is made for office mode.
class ConfiguredDB : public db::testenv::FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    old_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_ + "/config");
    std::filesystem::current_path(dir_);
    Configure(DefaultIni());
    CreateSchema();
  }
  void TearDown() override {
    if (!old_.empty()) std::filesystem::current_path(old_);
    config::ResetForTest();
    FreshDB::TearDown();
  }
  virtual std::string DefaultIni() { return "[runtime]\nrun_mode = 0\n[database]\ntype = sqlite\n"; }
  // Replaces the configuration with this INI text and loads it.
  void Configure(const std::string& ini) {
    std::ofstream(dir_ + "/config/kestrovasvr.ini") << ini;
    config::Load(dir_ + "/config/kestrovasvr.ini");
  }
  std::string Ini() const { return ReadFileBytes(dir_ + "/config/kestrovasvr.ini"); }
  std::string Folder() const { return dir_ + "/backup"; }

  std::filesystem::path old_;
};

// What the fixture holds, for checks that name its parts.
struct Fixture {
  std::vector<uint32_t> users;   // the last one lies above 2147483647
  std::vector<uint32_t> groups;  // the last one has no message tables
  uint32_t bigUID = 3000000000u;
};

// Fills the database of conn (its schema made for office mode): users with
// Chinese names, departments, groups with messages and status rows (one
// group without tables), one-to-one messages with status rows, action
// history, sync marks, recent contacts, cloud folders and files in the four
// scopes, login and operation logs with fractional-second times, channels,
// a bulletin, daily statistics and forum rows.
inline Fixture BuildFixture(sql::Conn& c) {
  Fixture f;
  const char* names[] = {"张伟", "李娜", "王芳", "刘洋", "陈静", "杨磊", "赵敏", "黄晓明", "周杰", "吴桐", "alice", "Bob O'Neil"};
  for (int i = 0; i < 12; ++i) {
    auto uid = db::CreateUser(fmt::format("user{:02d}", i), names[i], "5f4dcc3b5aa765d61d8327deb882cf99", "aB3dE6",
                              i % 3 ? "签名 <b>&</b>" : "", &c);
    EXPECT_TRUE(uid) << uid.error().Text();
    if (uid) f.users.push_back(*uid);
  }
  db::User big;
  big.UID = f.bigUID;
  big.Account = "big";
  big.Name = "超大号 ✓";
  EXPECT_TRUE(db::Create(c, big));
  f.users.push_back(f.bigUID);
  for (uint32_t uid : f.users) EXPECT_FALSE(db::EnsureUserLimitExists(uid, &c));

  int64_t parent = 0;
  for (const char* dn : {"总公司", "研发部", "市场部"}) {
    db::Dept d;
    d.PDID = parent;
    d.Name = dn;
    d.ROrder = 3;
    auto id = db::Create(c, d);
    EXPECT_TRUE(id);
    if (parent == 0 && id) parent = static_cast<int64_t>(*id);
    for (size_t i = 0; id && i < f.users.size(); i += 3) {
      EXPECT_FALSE(db::AddUserToDept(f.users[i], static_cast<int64_t>(*id), static_cast<int16_t>(i), &c));
    }
  }

  const int64_t t0 = 1735689600;  // 2025-01-01 00:00:00 UTC
  for (int g = 0; g < 3; ++g) {
    auto gid = db::GroupCreate(f.users[g], fmt::format("群组{} 讨论", g), &c);
    EXPECT_TRUE(gid) << gid.error().Text();
    if (!gid) continue;
    f.groups.push_back(*gid);
    std::vector<uint32_t> members(f.users.begin(), f.users.begin() + 5 + g);
    members.push_back(f.bigUID);
    EXPECT_FALSE(db::BatchAddGroupMembers(*gid, members, 0, &c));
    if (g == 2) continue;  // a group whose message tables were never made
    EXPECT_FALSE(db::CreateGroupMessageTables(c, *gid));
    std::vector<uint64_t> mids;
    for (int m = 0; m < 25; ++m) {
      auto mid = db::SaveGroupMessageData(*gid, members[static_cast<size_t>(m) % members.size()],
                                          fmt::format("群消息 {} 'quoted' \"x\" \\ {}", m, g), m % 5 ? "" : "@all",
                                          static_cast<uint32_t>(t0 + m * 61), 0, &c);
      EXPECT_TRUE(mid);
      if (mid) mids.push_back(*mid);
    }
    for (uint32_t uid : members) EXPECT_FALSE(db::UpdateGroupMessageStatus(mids, *gid, uid, 4, &c));
  }

  for (int m = 0; m < 40; ++m) {
    uint32_t from = f.users[static_cast<size_t>(m) % f.users.size()];
    uint32_t to = f.users[static_cast<size_t>(m + 1) % f.users.size()];
    auto mid = db::SaveUserMessageData(from, to, static_cast<uint32_t>(m + 1), static_cast<uint32_t>(m + 2),
                                       fmt::format("你好 {} — emoji 😀 {}", m, std::string(m % 7 * 30, 'x')),
                                       static_cast<uint32_t>(t0 + m * 3600), 0, &c);
    EXPECT_TRUE(mid);
    if (!mid) continue;
    EXPECT_FALSE(db::SaveUserMessageStatus(*mid, from, to, m % 3 ? 2 : 34, &c));
    if (m % 10 == 0) EXPECT_FALSE(db::SaveMessageActionHistory(0, to, 0, static_cast<uint64_t>(m + 2), 64, "撤回", &c));
  }
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(db::UpdateUserSyncMID(f.users[i], 10 + i, &c));
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(db::UploadRecentContacts(f.users[i], fmt::format("[{{\"id\":{},\"t\":1}}]", i), 1735700000 + i, &c));
  }

  // Cloud drive: personal, department, public and group scopes.
  for (int scope = 0; scope < 4; ++scope) {
    uint32_t owner = f.users[static_cast<size_t>(scope)];
    auto dir = db::AppendCloudDir(scope, owner, 1, f.groups[0], 0, fmt::format("资料 {}", scope), owner, &c);
    EXPECT_TRUE(dir) << dir.error().Text();
    for (int k = 0; dir && k < 3; ++k) {
      EXPECT_TRUE(db::AppendCloudFile(scope, owner, 1, f.groups[0], static_cast<int64_t>(*dir),
                                      fmt::format("{:064x}", scope * 100 + k), k, 1000 + k * 4096,
                                      fmt::format("报告{}.pdf", k), owner, &c));
    }
  }

  for (int i = 0; i < 8; ++i) {
    db::LoginLog l;
    l.UID = f.users[static_cast<size_t>(i)];
    l.IP = fmt::format("192.168.1.{}", i + 10);
    l.Port = 50000 + i;
    l.Remark = "登录成功";
    l.DTime = sql::DateTime{t0 + i * 86400 + 3, 123456000 + i * 1000};
    EXPECT_TRUE(db::Create(c, l));
    db::OperLog o;
    o.LogType = 2;
    o.Action = static_cast<int16_t>(200 + i);
    o.OperUID = f.users[0];
    o.OperName = "张伟";
    o.TargetID = f.users[static_cast<size_t>(i)];
    o.Remark = "修改资料";
    o.DTime = sql::DateTime{t0 + i * 7200, 500000000 + i * 250000};
    EXPECT_TRUE(db::Create(c, o));
  }
  for (int i = 0; i < 3; ++i) {
    db::Channel ch;
    ch.RName = fmt::format("频道{}", i);
    ch.RUrl = fmt::format("https://example.test/c/{}?a=1&b=2", i);
    ch.ROrder = i;
    EXPECT_FALSE(db::CreateChannel(ch, &c));
  }
  auto bid = db::CreateBroadcast(f.users[0], "通知", "明天放假", "2025-01-02 09:00:00", &c);
  EXPECT_TRUE(bid);
  if (bid) EXPECT_FALSE(db::AddBroadcastReceiver(*bid, f.users[1], &c));
  for (int d = 0; d < 5; ++d) {
    db::StatsDaily s;
    s.Date = fmt::format("2025-01-0{}", d + 1);
    s.OnlinePeak = 10 + d;
    s.SingleChat = 100 * d;
    EXPECT_FALSE(db::SaveStatsDaily(s, &c));
  }

  // The forum: a board with a poll post, a reply to it, a vote and a
  // signed-in session.
  const sql::DateTime at{t0 + 600, 250000000};
  auto hid = c.InsertId("tw_help", {"name", "summary", "sort_order", "post_count", "created_at"},
                        {"综合讨论", "<b>&</b>", 2, 1, at}, "hid");
  EXPECT_TRUE(hid) << hid.error().Text();
  auto pid = c.InsertId("tw_post",
                        {"hid", "uid", "title", "content", "created_at", "last_reply_at", "reply_count", "view_count",
                         "is_pinned", "post_type", "poll_show_name", "poll_show_choice", "status", "is_deleted"},
                        {hid.value_or(0), f.users[0], "投票 'x'", "**hi** `code`\n- a", at, at, 1, 7, 1, 1, 1, 0, 0, 0},
                        "pid");
  EXPECT_TRUE(pid) << pid.error().Text();
  EXPECT_TRUE(c.InsertId("tw_reply", {"pid", "uid", "content", "reply_to_pid", "created_at", "is_deleted"},
                         {pid.value_or(0), f.users[1], "同意 😀", sql::Value(), at, 0}, "rid"));
  auto oid = c.InsertId("tw_poll_option", {"pid", "text", "sort_order", "vote_count"}, {pid.value_or(0), "是", 0, 1},
                        "oid");
  EXPECT_TRUE(oid);
  EXPECT_TRUE(c.InsertId("tw_poll_vote", {"pid", "uid", "oid", "created_at"},
                         {pid.value_or(0), f.users[1], oid.value_or(0), at}, "vid"));
  EXPECT_TRUE(c.InsertId("tw_session", {"uid", "token_hash", "expires_at", "last_seen_at", "created_at"},
                         {f.users[1], "0123456789abcdef0123456789abcdef", sql::DateTime{t0 + 30 * 86400, 0}, at, at},
                         "sid"));
  return f;
}

// The tables whose rows the dump compares: the backup list of the mode and
// the group tables that exist.
inline std::vector<const sql::TableDef*> DumpTables(sql::Conn& c, int runMode = 0) {
  std::vector<const sql::TableDef*> out = db::GetBackupTables(runMode);
  auto groups = sql::TablesWithPrefix(c, "vorn_msg_group_");
  EXPECT_TRUE(groups);
  std::vector<std::string> names = groups ? *groups : std::vector<std::string>{};
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (const sql::TableDef* d = db::FindTableDef(n)) out.push_back(d);
  }
  return out;
}

// Every row of a table as one line of its definition's columns in key
// order: integers in decimal, texts as they are, times as Unix
// milliseconds (what every engine keeps), NULL as "∅".
inline std::vector<std::string> DumpTable(sql::Conn& c, const sql::TableDef& def) {
  const sql::Engine e = c.engine();
  std::string order;
  for (const auto& k : def.key.columns) order += (order.empty() ? "" : ", ") + sql::QuoteIdent(k, e);
  auto rows = c.Query(fmt::format("SELECT * FROM {} ORDER BY {}", sql::QuoteIdent(def.name, e), order));
  EXPECT_TRUE(rows) << def.name << ": " << (rows ? "" : rows.error().Text());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::string line;
    for (const auto& col : def.columns) {
      line += col.name + "=";
      if (r.IsNull(std::string_view(col.name))) {
        line += "∅";
      } else if (col.kind == sql::ColKind::DateTime) {
        std::string text = r.Text(std::string_view(col.name));
        auto t = sql::ParseDBTime(text, e);
        line += t ? std::to_string(t->sec * 1000 + t->nsec / 1000000) : "bad:" + text;
      } else if (col.kind == sql::ColKind::Text) {
        line += r.Text(std::string_view(col.name));
      } else {
        line += std::to_string(r.I64(std::string_view(col.name)));
      }
      line += "|";
    }
    out.push_back(std::move(line));
  }
  return out;
}

using Dump = std::map<std::string, std::vector<std::string>>;

inline Dump DumpAll(sql::Conn& c, int runMode = 0) {
  Dump d;
  for (const sql::TableDef* t : DumpTables(c, runMode)) d[t->name] = DumpTable(c, *t);
  return d;
}

// Table by table, so a failure names the table and the first differing row.
inline void ExpectSameRows(const Dump& want, const Dump& got) {
  for (const auto& [table, rows] : want) {
    auto it = got.find(table);
    if (it == got.end()) {
      ADD_FAILURE() << "table missing: " << table;
      continue;
    }
    EXPECT_EQ(rows.size(), it->second.size()) << table;
    for (size_t i = 0; i < std::min(rows.size(), it->second.size()); ++i) {
      if (rows[i] != it->second[i]) {
        ADD_FAILURE() << table << " row " << i << "\n want " << rows[i] << "\n  got " << it->second[i];
        break;
      }
    }
  }
  for (const auto& [table, rows] : got) {
    if (!want.contains(table)) ADD_FAILURE() << "unexpected table: " << table;
  }
}

// The archive as independent tools see it: unzip tests every entry; the
// entries are meta.json then backup.db, both Deflate; the extracted
// backup.db opens in the sqlite3 program. Returns the table names sqlite3
// lists.
inline std::vector<std::string> CheckArchive(const std::string& zip, const std::string& scratch) {
  auto [tcode, tout] = Shell("unzip -t " + Quote(zip));
  EXPECT_EQ(tcode, 0) << tout;
  auto [zcode, zout] = Shell("unzip -Z " + Quote(zip));
  EXPECT_EQ(zcode, 0) << zout;
  std::vector<std::string> entries;
  for (std::size_t pos = 0; pos < zout.size();) {
    std::size_t nl = zout.find('\n', pos);
    std::string line = zout.substr(pos, nl - pos);
    pos = nl == std::string::npos ? zout.size() : nl + 1;
    if (line.size() > 10 && line[0] == '-') {
      EXPECT_NE(line.find(" def"), std::string::npos) << line;  // Deflate
      entries.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"meta.json", "backup.db"})) << zout;
  auto [xcode, xout] = Shell("unzip -o -q " + Quote(zip) + " backup.db -d " + Quote(scratch));
  EXPECT_EQ(xcode, 0) << xout;
  auto [scode, sout] = Shell("sqlite3 " + Quote(scratch + "/backup.db") +
                             " \"PRAGMA integrity_check; SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;\"");
  EXPECT_EQ(scode, 0) << sout;
  EXPECT_TRUE(sout.starts_with("ok\n")) << sout;
  std::vector<std::string> tables;
  for (std::size_t pos = sout.find('\n') + 1; pos < sout.size();) {
    std::size_t nl = sout.find('\n', pos);
    tables.push_back(sout.substr(pos, nl - pos));
    pos = nl == std::string::npos ? sout.size() : nl + 1;
  }
  std::remove((scratch + "/backup.db").c_str());
  return tables;
}

}  // namespace backup::testutil
