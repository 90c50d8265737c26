// Builds the office relation snapshot of one user in a directory of 10,000
// users, 500 departments and 10,000 memberships (the user in 50 live groups
// and one dissolved one), on SQLite and on the live engines the test script
// exported (KV_TEST_MYSQL_*, KV_TEST_PG_*). The anchor, measured in the same
// run, is Brotli at quality 6 of the same raw bytes alone; the aim is a whole
// build in at most twice that time.
//
//   db_snapshot_bench [--engines sqlite,mysql,postgres] [--quick]
//                     [--sqlite-file PATH] [--dump PATH]
//
// --quick        a directory a tenth of the size
// --sqlite-file  use that SQLite file (filled when empty) and keep it
// --dump         write the final snapshot bytes of the user with the lowest
//                uid (office mode, disk rights on) to PATH
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/brotli/brotli.h"
#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "platform/sql/sql_test_env.h"
#include "server/config/config.h"
#include "server/db/dao_permission.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"
#include "server/db/mem_relation.h"

namespace {

namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<std::string> engines;  // empty: every engine available
  bool quick = false;
  std::string sqliteFile;
  std::string dump;
};

struct Size {
  int users, depts, members, groups, groupMembers, remarks;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: db_snapshot_bench [--engines sqlite,mysql,postgres] [--quick] [--sqlite-file PATH] "
               "[--dump PATH]\n");
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--engines") {
      std::string list = value();
      size_t from = 0;
      while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        std::string name = list.substr(from, comma - from);
        if (name != "sqlite" && name != "mysql" && name != "postgres") Usage();
        o.engines.push_back(name);
        from = comma + 1;
      }
    } else if (a == "--quick") {
      o.quick = true;
    } else if (a == "--sqlite-file") {
      o.sqliteFile = value();
    } else if (a == "--dump") {
      o.dump = value();
    } else {
      Usage();
    }
  }
  return o;
}

void Check(const comm::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
    std::exit(1);
  }
}
template <class T>
T Check(comm::Result<T> r, const char* what) {
  if (!r) Check(r.error(), what);
  return std::move(*r);
}

// The directory: departments in a tree of five children each, with equal
// rorder among siblings; users spread over them; the first user (the lowest
// uid) in a leaf department whose grandparent carries a visibility rule, with
// a rights row, remarks, live groups and a dissolved one.
uint32_t Fill(sql::Conn& c, const Size& s) {
  const auto now = sql::DateTime::Now();
  std::vector<sql::Args> rows;
  for (int i = 0; i < s.depts; ++i) {
    int64_t did = i + 1;
    int64_t pdid = i == 0 ? 0 : (i - 1) / 5 + 1;
    rows.push_back({did, pdid, fmt::format("部门 {}", did), int64_t{i % 3}, 1, 8192, did == 2 ? "2,5,7" : ""});
  }
  Check(c.InsertRows("vorn_dept", {"did", "pdid", "name", "rorder", "regswitch", "disksize", "permission"}, rows, 500),
        "departments");
  rows.clear();
  const uint32_t first = 1000;
  for (int i = 0; i < s.users; ++i) {
    uint32_t uid = first + i;
    rows.push_back({uid, fmt::format("user{:05}", i), fmt::format("用户 {}", i), static_cast<uint64_t>(1 + i % 7), 8192, 1, 0,
                    i == 0 ? "1,1001,1002" : "", fmt::format("signature of user {}", i), now, now, 0, 0});
  }
  Check(c.InsertRows("vorn_user",
                     {"uid", "account", "name", "aver", "disksize", "attrver", "namecolor", "permission", "shows",
                      "createtime", "lastlogin", "lastonline", "lastmsg"},
                     rows, 500),
        "users");
  rows.clear();
  // The first user's department: 32, below 7, below 2 (which has the rule).
  const int64_t leaf = 32;
  for (int i = 0; i < s.members; ++i) {
    int64_t did = i == 0 ? leaf : (i % s.depts) + 1;
    rows.push_back({first + static_cast<uint32_t>(i % s.users), did, int64_t{i % 5}});
  }
  Check(c.InsertRows("vorn_deptuser", {"uid", "did", "rorder"}, rows, 500), "memberships");
  rows.clear();
  for (int g = 0; g <= s.groups; ++g) {
    uint64_t gid = 50000 + g;
    // The last group is dissolved.
    rows.push_back({gid, fmt::format("群 {}", g), fmt::format("群公告 {}", g), uint64_t{first + g % 3}, 500, now,
                    g == s.groups ? 1 : 0, 1, 1, 8192});
  }
  Check(c.InsertRows("vorn_group",
                     {"gid", "name", "shows", "rootuid", "maxuser", "createtime", "deleted", "autoavatar", "aver",
                      "disksize"},
                     rows, 500),
        "groups");
  rows.clear();
  for (int g = 0; g <= s.groups; ++g) {
    for (int m = 0; m < s.groupMembers; ++m) {
      // The first user is in every group.
      uint32_t uid = m == 0 ? first : first + 1 + static_cast<uint32_t>((g * 7 + m) % (s.users - 1));
      rows.push_back({uint64_t(50000 + g), uid, 0, uint64_t(m), uint64_t(m * 2), "", now});
    }
  }
  Check(c.InsertRows("vorn_groupuser", {"gid", "uid", "type", "firstmid", "syncmid", "nickname", "createtime"}, rows,
                     500),
        "group members");
  rows.clear();
  for (int r = 0; r < s.remarks; ++r)
    rows.push_back({first, r % 2, uint64_t(r % 2 ? 50000 + r : first + 1 + r), fmt::format("备注 {}", r), now});
  Check(c.InsertRows("vorn_remark", {"uid", "flag_type", "flag_id", "remark", "dtime"}, rows, 500), "remarks");
  db::LimitConfig rights;
  rights.SendFile = false;
  Check(db::SaveUserLimit(first, rights, &c), "rights");
  return first;
}

struct Figures {
  double buildMs, brotliMs;
  size_t raw, final;
};

Figures Measure(uint32_t uid, const Options& o, bool dumpHere) {
  db::RelationCache rc;
  Check(rc.CreateCacheFile(uid, true), "snapshot");
  const db::Bytes& data = rc.Data();
  if (dumpHere && !o.dump.empty()) {
    std::ofstream(o.dump, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<std::streamsize>(data.size()));
  }
  auto raw = platform::brotli::Decompress(std::string_view(reinterpret_cast<const char*>(data.data()) + 4, data.size() - 4));
  if (!raw) Check(comm::Error(raw.error()), "decode");

  // Builds and compressions alternate, so that both see the same load on a
  // shared machine.
  for (int i = 0; i < 3; ++i) {  // warm-up
    db::RelationCache again;
    Check(again.CreateCacheFile(uid, true), "snapshot");
  }
  Clock::duration buildTime{}, brotliTime{};
  int n = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(o.quick ? 2 : 4) || n < 5) {
    auto t0 = Clock::now();
    db::RelationCache again;
    Check(again.CreateCacheFile(uid, true), "snapshot");
    auto t1 = Clock::now();
    auto packed = platform::brotli::Compress(*raw, 6, platform::brotli::kDefaultWindow);
    if (!packed) Check(comm::Error(packed.error()), "brotli");
    brotliTime += Clock::now() - t1;
    buildTime += t1 - t0;
    ++n;
  }
  const double build = std::chrono::duration<double, std::milli>(buildTime).count() / n;
  const double brotli = std::chrono::duration<double, std::milli>(brotliTime).count() / n;
  return {build, brotli, raw->size(), data.size()};
}

bool Wanted(const Options& o, const std::string& name) {
  return o.engines.empty() || std::find(o.engines.begin(), o.engines.end(), name) != o.engines.end();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  const Size size = o.quick ? Size{1000, 50, 1000, 50, 20, 30} : Size{10000, 500, 10000, 50, 20, 30};
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kvsnapbench-{}", getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kestrovasvr.ini") << "[runtime]\nrun_mode = 0\n";
  config::Load((dir / "kestrovasvr.ini").string());

  struct EngineRun {
    std::string name;
    sql::Engine engine;
    const char* env;
  };
  const EngineRun all[] = {{"sqlite", sql::Engine::SQLite, nullptr},
                           {"mysql", sql::Engine::MySQL, "KV_TEST_MYSQL"},
                           {"postgres", sql::Engine::Postgres, "KV_TEST_PG"}};
  bool dumped = false;
  for (const auto& e : all) {
    if (!Wanted(o, e.name)) continue;
    sql::ConnParams base, admin;
    std::string dbName;
    if (e.engine == sql::Engine::SQLite) {
      base.engine = sql::Engine::SQLite;
      base.path = o.sqliteFile.empty() ? (dir / "bench.db").string() : o.sqliteFile;
    } else {
      auto p = sql::testenv::FromEnv(e.env, e.engine);
      if (!p) {
        if (!o.engines.empty()) std::printf("%s: skipped (%s_* not set)\n", e.name.c_str(), e.env);
        continue;
      }
      base = admin = *p;
      dbName = fmt::format("kvsnapbench_{}", getpid());
      auto h = Check(sql::Handle::Open(admin, {.limits = {}, .silent = true}), "connect");
      Check(h->Exec("CREATE DATABASE " + sql::QuoteIdent(dbName, e.engine)), "create database");
      h->Close();
      base.database = dbName;
    }
    auto h = Check(sql::Handle::Open(base), "open");
    db::SetDatabaseHandle(h);
    uint32_t uid = 0;
    {
      auto c = Check(h->Acquire(), "lease");
      Check(db::PrepareSchema(c, 0), "schema");
      auto lowest = c.QueryI64("SELECT COALESCE(MIN(uid), 0) FROM vorn_user");
      uid = lowest && *lowest > 0 ? static_cast<uint32_t>(*lowest) : Fill(c, size);
    }
    Figures f = Measure(uid, o, !dumped);
    dumped = true;
    const double ratio = f.buildMs / f.brotliMs;
    std::printf(
        "%s: %d users, %d departments, %d memberships, %d groups (+1 dissolved): raw %zu bytes, final %zu bytes; "
        "build %.1f/s (%.2f ms), brotli q6 alone %.1f/s (%.2f ms); ratio %.2f (aim <= 2)%s\n",
        e.name.c_str(), size.users, size.depts, size.members, size.groups, f.raw, f.final, 1000 / f.buildMs, f.buildMs,
        1000 / f.brotliMs, f.brotliMs, ratio, ratio <= 2 ? "" : "  ABOVE AIM");
    db::SetDatabaseHandle(nullptr);
    h->Close();
    if (!dbName.empty()) {
      auto drop = Check(sql::Handle::Open(admin, {.limits = {}, .silent = true}), "connect");
      (void)drop->Exec("DROP DATABASE IF EXISTS " + sql::QuoteIdent(dbName, e.engine) +
                       (e.engine == sql::Engine::Postgres ? " WITH (FORCE)" : ""));
      drop->Close();
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
