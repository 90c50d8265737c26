// The console's heaviest database reads and the cloud drive's subtree
// delete, each against an anchor run in the same process on the same data:
//   - GetMessageStatsByType (no bounds) and GetConversationList (no user)
//     against one plain SELECT COUNT(*) per group table (aim: within 1.5x);
//   - CloudDeleteItems of one user's whole drive against the same DELETE
//     statements (500 ids each, one transaction) without the reads that find
//     the rows (aim: within 2x).
// The database: 2,000 groups with 50 messages each, 200,000 one-to-one
// messages, and the drives of 20 users, one of them with 10,000 folders and
// 30,000 files (--quick: a tenth of every size).
//
// Usage: db_console_bench [--engines sqlite,mysql,postgres] [--quick] [--sqlite-file PATH]
// MariaDB and PostgreSQL run when the test servers' KV_TEST_MYSQL_* and
// KV_TEST_PG_* variables are set (scripts/test-services.sh); each gets a
// database of its own, dropped at the end. --sqlite-file keeps the SQLite
// database in that file. The last lines describe the database left behind:
//   check stats user=N group=N total=N   (GetMessageStatsByType, no bounds)
//   check usage files=N bytes=N          (CloudUsageByOwner(0), all owners)
//   check pages uid=N pid=N pages=N      (GetBoxListCount of a kept folder)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "platform/sql/sql_test_env.h"
#include "server/db/dao_cloud.h"
#include "server/db/dao_cloud_admin.h"
#include "server/db/dao_message_admin.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"
#include "server/db/db_tables.h"

namespace {

namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

struct Sizes {
  uint32_t groups = 2000;
  int groupMessages = 50;
  int userMessages = 200000;
  int users = 1000;  // senders and receivers of one-to-one messages
  int bigDirs = 10000;
  int bigFiles = 30000;
  int rounds = 5;
};

constexpr uint32_t kFirstGID = 50000;
constexpr uint32_t kFirstUID = 1001;
constexpr int kDriveUsers = 20;  // uids 1001..1020; 1001 holds the big drive
constexpr int kKeptFolderFiles = 45;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what, const comm::Error& err) {
  std::fprintf(stderr, "db_console_bench: %s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

template <class T>
T Must(comm::Result<T> r, const std::string& what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

void Must(const comm::Error& err, const std::string& what) {
  if (err) Die(what, err);
}

double Time(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return Ms(Clock::now() - start);
}

double Median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

class Bench {
 public:
  Bench(std::string engineName, std::shared_ptr<sql::Handle> db, Sizes sizes)
      : name_(std::move(engineName)), db_(std::move(db)), n_(sizes) {}

  void Run() {
    auto t0 = Clock::now();
    Fill();
    std::printf("%s: database filled in %.1f s\n", name_.c_str(), Ms(Clock::now() - t0) / 1000);
    std::fflush(stdout);

    // The anchor and the two reads take turns, so that load from elsewhere
    // on the machine falls on all three alike.
    std::vector<double> anchor, stats, convs;
    for (int i = 0; i < n_.rounds; ++i) {
      anchor.push_back(Time([&] { CountEveryGroupTable(); }));
      stats.push_back(Time([&] { Must(db::GetMessageStatsByType(std::nullopt, std::nullopt), "stats"); }));
      convs.push_back(Time([&] { Must(db::GetConversationList(std::nullopt, std::nullopt, 50), "conversations"); }));
    }
    Report("GetMessageStatsByType", Median(stats), Median(anchor), 1.5);
    Report("GetConversationList without a user", Median(convs), Median(anchor), 1.5);

    // Each round deletes the big drive, so each run gets a fresh copy.
    std::vector<double> deletes, deleteAnchors;
    for (int i = 0; i < n_.rounds; ++i) {
      auto roots = BuildBigDrive();
      deletes.push_back(Time([&] {
        auto done = Must(db::CloudDeleteItems({0, kFirstUID}, roots, {}), "delete");
        if (done.Folders != n_.bigDirs || done.Files != n_.bigFiles)
          Die("delete", fmt::format("deleted {} folders and {} files", done.Folders, done.Files));
      }));
      BuildBigDrive();
      auto [dirs, files] = BigDriveIDs();
      deleteAnchors.push_back(Time([&] { DeleteAnchor(dirs, files); }));
    }
    Report("CloudDeleteItems of a whole drive", Median(deletes), Median(deleteAnchors), 2.0);
    // Leave the big drive in place (the last anchor removed it).
    BuildBigDrive();
    Checks();
  }

 private:
  void Report(const char* what, double ms, double anchorMs, double aim) {
    double ratio = anchorMs > 0 ? ms / anchorMs : 0;
    bool ok = ratio <= aim;
    std::printf("%s: %-36s %9.1f ms  anchor %9.1f ms  %.2fx (aim %.1fx) %s\n", name_.c_str(), what, ms, anchorMs, ratio,
                aim, ok ? "ok" : "MISSED");
    std::fflush(stdout);
  }

  sql::Lease Conn() { return Must(db_->Acquire(), "lease"); }

  void Fill() {
    auto c = Conn();
    Must(db::PrepareSchema(c, 0), "schema");
    DateTime base = DateTime::FromUnix(1700000000);
    // Users with names, and the groups with their tables and messages.
    std::vector<sql::Args> users;
    for (int u = 0; u < n_.users; ++u)
      users.push_back({kFirstUID + u, fmt::format("user{}", u), fmt::format("User {}", u)});
    Must(c.InsertRows("vorn_user", {"uid", "account", "name"}, users, 500), "users");
    std::vector<sql::Args> groups;
    for (uint32_t g = 0; g < n_.groups; ++g) groups.push_back({kFirstGID + g, fmt::format("Group {}", g), kFirstUID});
    Must(c.InsertRows("vorn_group", {"gid", "name", "rootuid"}, groups, 500), "groups");
    // Group tables straight from their definitions (the database is new, so
    // nothing needs probing), a hundred groups per transaction. The servers
    // create tables slowly, one file each: eight connections work at once
    // there; SQLite has one writer.
    auto makeGroups = [&](sql::Conn& cc, uint32_t from, uint32_t to) -> comm::Error {
      for (uint32_t g = from; g < to; g += 100) {
        auto err = cc.Transact([&](sql::Conn& tx) -> comm::Error {
          for (uint32_t k = g; k < std::min(to, g + 100); ++k) {
            uint32_t gid = kFirstGID + k;
            for (const auto* def : {&db::MsgDataGroup::Def(), &db::MsgStatusGroup::Def()}) {
              sql::TableDef t = def->Instantiate(gid);
              if (auto r = tx.Exec(sql::CreateTableSQL(t, tx.engine(), true)); !r) return r.error();
              for (const auto& ix : t.indexes)
                if (auto r = tx.Exec(sql::CreateIndexSQL(t, ix, tx.engine())); !r) return r.error();
            }
            std::vector<sql::Args> rows;
            for (int m = 0; m < n_.groupMessages; ++m)
              rows.push_back({kFirstUID + (k + m) % n_.users, fmt::format("group message {} of {}", m, k), "",
                              DateTime::FromUnix(base.sec + k * 60 + m), 0});
            auto r = tx.InsertRows(db::GroupMsgTableName(gid),
                                   {"send_uid", "content", "mention", "send_time", "ref_mid"}, rows, 100);
            if (!r) return r.error();
          }
          return {};
        });
        if (err) return err;
      }
      return {};
    };
    const uint32_t workers = c.engine() == sql::Engine::SQLite ? 1 : 8;
    std::vector<std::thread> threads;
    std::vector<comm::Error> errors(workers);
    for (uint32_t w = 0; w < workers; ++w)
      threads.emplace_back([&, w] {
        auto lease = Conn();
        uint32_t per = (n_.groups + workers - 1) / workers;
        errors[w] = makeGroups(lease, std::min(n_.groups, w * per), std::min(n_.groups, (w + 1) * per));
      });
    for (auto& t : threads) t.join();
    for (const auto& err : errors) Must(err, "groups");
    // One-to-one messages, in transactions of 10,000.
    for (int from = 0; from < n_.userMessages; from += 10000) {
      std::vector<sql::Args> rows;
      for (int i = from; i < std::min(n_.userMessages, from + 10000); ++i)
        rows.push_back({kFirstUID + i % n_.users, kFirstUID + (i * 7 + 1) % n_.users, i + 1, i + 1,
                        fmt::format("hello number {}", i), DateTime::FromUnix(base.sec + i)});
      Must(c.Transact([&](sql::Conn& tx) -> comm::Error {
        auto r = tx.InsertRows("vorn_msg_data_user",
                               {"send_uid", "recv_uid", "send_post", "recv_post", "content", "send_time"}, rows, 100);
        return r ? comm::Error() : r.error();
      }),
           "user messages");
    }
    // The drives of the other users: 50 folders and 200 files each, and one
    // kept folder of 45 files.
    for (int u = 1; u < kDriveUsers; ++u) {
      uint32_t uid = kFirstUID + u;
      for (int d = 0; d < 50; ++d)
        Must(db::AppendCloudDir(0, uid, 0, 0, 0, fmt::format("folder {}", d), uid, &c), "dir");
      int64_t kept = static_cast<int64_t>(Must(db::AppendCloudDir(0, uid, 0, 0, 0, "kept", uid, &c), "dir"));
      if (u == 1) keptFolder_ = kept;
      std::vector<sql::Args> files;
      for (int f = 0; f < 200; ++f)
        files.push_back({int64_t{0}, uid, fmt::format("{:032x}", u * 1000 + f), fmt::format("file {}", f), uid,
                         uint64_t(1000 + f), DateTime::Now()});
      for (int f = 0; f < kKeptFolderFiles; ++f)
        files.push_back({kept, uid, fmt::format("{:032x}", u * 1000 + 500 + f), fmt::format("kept {}", f), uid,
                         uint64_t(2000 + f), DateTime::Now()});
      Must(c.InsertRows("vorn_cloud_user_file", {"pid", "uid", "hash", "name", "cuser", "size", "date"}, files, 100),
           "files");
    }
  }

  // The big drive of user 1001: 100 top folders (a tenth with --quick), each
  // with the same number of subfolders below it, three files per folder.
  // Returns the top folder ids.
  std::vector<uint64_t> BuildBigDrive() {
    auto c = Conn();
    const int tops = std::max(1, n_.bigDirs / 100);
    const int perTop = n_.bigDirs / tops - 1;
    const int perDir = n_.bigFiles / n_.bigDirs;
    std::vector<uint64_t> roots;
    Must(c.Transact([&](sql::Conn& tx) -> comm::Error {
      std::vector<sql::Args> children;
      for (int t = 0; t < tops; ++t) {
        auto id = tx.InsertId("vorn_cloud_user_dir", {"pid", "uid", "name", "date"},
                              {0, kFirstUID, fmt::format("top {}", t), DateTime::Now()}, "id");
        if (!id) return id.error();
        roots.push_back(*id);
        for (int s = 0; s < perTop; ++s)
          children.push_back({static_cast<int64_t>(*id), kFirstUID, fmt::format("sub {}", s), DateTime::Now()});
      }
      if (auto r = tx.InsertRows("vorn_cloud_user_dir", {"pid", "uid", "name", "date"}, children, 200); !r)
        return r.error();
      auto dirs = tx.Query("SELECT id FROM vorn_cloud_user_dir WHERE uid = ?", {kFirstUID});
      if (!dirs) return dirs.error();
      std::vector<sql::Args> files;
      for (const auto& d : *dirs)
        for (int f = 0; f < perDir; ++f)
          files.push_back({static_cast<int64_t>(d.U64(0)), kFirstUID, fmt::format("{:032x}", d.U64(0) * 8 + f),
                           fmt::format("f{}", f), kFirstUID, uint64_t(4096), DateTime::Now()});
      auto r =
          tx.InsertRows("vorn_cloud_user_file", {"pid", "uid", "hash", "name", "cuser", "size", "date"}, files, 100);
      return r ? comm::Error() : r.error();
    }),
         "big drive");
    return roots;
  }

  std::pair<std::vector<uint64_t>, std::vector<uint64_t>> BigDriveIDs() {
    auto c = Conn();
    std::vector<uint64_t> dirs, files;
    for (const auto& r : Must(c.Query("SELECT id FROM vorn_cloud_user_dir WHERE uid = ?", {kFirstUID}), "ids"))
      dirs.push_back(r.U64(0));
    for (const auto& r : Must(c.Query("SELECT id FROM vorn_cloud_user_file WHERE uid = ?", {kFirstUID}), "ids"))
      files.push_back(r.U64(0));
    return {dirs, files};
  }

  // The delete statements of CloudDeleteItems without its reads.
  void DeleteAnchor(const std::vector<uint64_t>& dirs, const std::vector<uint64_t>& files) {
    auto c = Conn();
    Must(c.Transact([&](sql::Conn& tx) -> comm::Error {
      for (const auto* ids : {&files, &dirs}) {
        const char* table = ids == &files ? "vorn_cloud_user_file" : "vorn_cloud_user_dir";
        if (auto err = db::ForEachChunk(*ids, 500, [&](const std::vector<uint64_t>& chunk) {
              return db::deleteByIDs(tx, 0, kFirstUID, table, chunk);
            }))
          return err;
      }
      return {};
    }),
         "anchor delete");
  }

  void CountEveryGroupTable() {
    auto c = Conn();
    int64_t sum = 0;
    for (uint32_t g = 0; g < n_.groups; ++g)
      sum += Must(c.QueryI64("SELECT COUNT(*) FROM " + db::GroupMsgTableName(kFirstGID + g)), "count");
    if (sum != static_cast<int64_t>(n_.groups) * n_.groupMessages) Die("anchor", comm::Error("wrong group count"));
  }

  void Checks() {
    auto stats = Must(db::GetMessageStatsByType(std::nullopt, std::nullopt), "stats");
    auto usage = Must(db::CloudUsageByOwner(0), "usage");
    int64_t files = 0, bytes = 0;
    for (const auto& [owner, u] : usage) {
      files += u.Files;
      bytes += u.Bytes;
    }
    uint32_t uid = kFirstUID + 1;
    int64_t pages = Must(db::GetBoxListCount(0, 0, keptFolder_, uid, 0, 0), "pages");
    std::printf("check stats user=%lld group=%lld total=%lld\n", static_cast<long long>(stats["user"]),
                static_cast<long long>(stats["group"]), static_cast<long long>(stats["total"]));
    std::printf("check usage files=%lld bytes=%lld\n", static_cast<long long>(files), static_cast<long long>(bytes));
    std::printf("check pages uid=%u pid=%lld pages=%lld\n", uid, static_cast<long long>(keptFolder_),
                static_cast<long long>(pages));
    std::fflush(stdout);
  }

  using DateTime = sql::DateTime;
  std::string name_;
  std::shared_ptr<sql::Handle> db_;
  Sizes n_;
  int64_t keptFolder_ = 0;
};

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// A database of the bench's own on a live server, dropped at the end.
struct LiveDatabase {
  sql::ConnParams admin;
  std::string name;
  ~LiveDatabase() {
    if (name.empty()) return;
    sql::OpenOptions silent;
    silent.silent = true;
    if (auto h = sql::Handle::Open(admin, silent)) {
      (void)(*h)->Exec("DROP DATABASE IF EXISTS " + sql::QuoteIdent(name, admin.engine));
      (*h)->Close();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> engines = {"sqlite", "mysql", "postgres"};
  bool explicitEngines = false;
  Sizes sizes;
  std::string sqliteFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--engines" && i + 1 < argc) {
      engines = SplitList(argv[++i]);
      explicitEngines = true;
    } else if (a == "--quick") {
      sizes = Sizes{200, 50, 20000, 200, 1000, 3000, 1};
    } else if (a == "--sqlite-file" && i + 1 < argc) {
      sqliteFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--engines sqlite,mysql,postgres] [--quick] [--sqlite-file PATH]\n", argv[0]);
      return 2;
    }
  }

  for (const auto& e : engines) {
    std::string tempDir;
    sql::ConnParams params;
    LiveDatabase live;
    if (e == "sqlite") {
      params.engine = sql::Engine::SQLite;
      if (sqliteFile.empty()) {
        tempDir = (std::filesystem::temp_directory_path() / fmt::format("kvconsole-{}", getpid())).string();
        std::filesystem::create_directories(tempDir);
        params.path = tempDir + "/bench.db";
      } else {
        std::filesystem::remove(sqliteFile);
        params.path = sqliteFile;
      }
    } else if (e == "mysql" || e == "postgres") {
      auto p = sql::testenv::FromEnv(e == "mysql" ? "KV_TEST_MYSQL" : "KV_TEST_PG",
                                     e == "mysql" ? sql::Engine::MySQL : sql::Engine::Postgres);
      if (!p) {
        if (explicitEngines) std::printf("%s: skipped (its KV_TEST_* variables are not set)\n", e.c_str());
        continue;
      }
      live.admin = *p;
      live.name = fmt::format("kvconsole_{}", getpid());
      auto admin = Must(sql::Handle::Open(*p), "connect " + e);
      Must(admin->Exec("CREATE DATABASE " + sql::QuoteIdent(live.name, p->engine)), "create database");
      admin->Close();
      params = *p;
      params.database = live.name;
    } else {
      std::fprintf(stderr, "db_console_bench: unknown engine %s\n", e.c_str());
      return 2;
    }
    {
      // No access-layer log: filling the servers makes slow DDL lines, and
      // the bench reports its own failures.
      sql::OpenOptions quiet;
      quiet.silent = true;
      auto h = Must(sql::Handle::Open(params, quiet), "open " + e);
      db::SetDatabaseHandle(h);
      Bench bench(e, h, sizes);
      bench.Run();
      db::SetDatabaseHandle(nullptr);
      h->Close();
    }
    if (!tempDir.empty()) std::filesystem::remove_all(tempDir);
  }
  // A missed aim is marked MISSED on its line; the check lines stay last.
  return 0;
}
