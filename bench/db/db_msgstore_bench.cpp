// Message store throughput, per engine (SQLite always; MariaDB and
// PostgreSQL when the test script exported KV_TEST_MYSQL_* / KV_TEST_PG_*,
// each in a database of its own that is dropped at the end):
//   - one-to-one messages stored per second through the send path's four
//     operations (the sender's and the receiver's GetNextPostMID,
//     SaveUserMessageData, SaveUserMessageStatus with status 2), with 1 and
//     with 8 senders; the time inside SaveUserMessageData alone beside it;
//     and as the server stores them, 64 senders whose writes are committed
//     together (StoreUserMessage);
//   - group saves per second from 8 senders into 1 group and into 50;
//   - GetUserAllMessages of a 50-message range per second for a user with
//     100 000 stored messages (stored through the same four operations);
//   - the anchor (SQLite): the 1-sender rows inserted one per statement
//     through the bare SQLite C API, prepared once;
//   - (SQLite) a message stored right after a group's creation, with 5 000
//     groups (--quick: 500; --groups N sets it), in a data tree opened as the server opens it:
//     committed as the server commits it (on the connection that makes the
//     group tables), and for comparison on a second connection kept aside,
//     which reads the whole schema again after each new group; the median
//     and the slowest of 20 each.
// At the end every user's numbers must run 1..n without repeat or gap and
// every group's mids 1..k; otherwise the program exits 1.
//
// Usage: db_msgstore_bench [--engines sqlite,mysql,postgres] [--quick]
//                          [--sqlite-file PATH] [--groups N]
//   --quick        a short run (8 senders x 200 messages, a 5 000-message user)
//   --sqlite-file  use that SQLite file and keep it
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "platform/sql/sql_test_env.h"
#include "server/config/config.h"
#include "server/db/dao_group.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_sync.h"
#include "server/db/dao_message_user.h"
#include "server/db/db_cache.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"
#include "server/db/db_tables.h"

namespace {

namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

const std::string kContent = R"({"type":1,"text":"hello, this is a benchmark message of ordinary length"})";
constexpr uint32_t kFirstUser = 10000, kUsers = 1000, kHeavyUser = 20000;
constexpr uint32_t kSendTime = 1'700'000'000;

struct Sizes {
  int oneSender;      // messages from one sender
  int perSender;      // messages per sender of 8
  int groupPerSender;
  int heavyMessages;  // messages of the user whose ranges are read
  int rangeQueries;
};

struct Options {
  std::vector<std::string> engines = {"sqlite", "mysql", "postgres"};
  bool quick = false;
  int groups = 0;  // existing groups for the store after a new group; 0: by --quick
  std::string sqliteFile;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "db_msgstore_bench: %s\n", what.c_str());
  std::exit(1);
}

// One stored one-to-one message, kept for the anchor.
struct Sent {
  uint32_t from, to, sendPost, recvPost;
};

// The send path: both numbers, the message, the receiver's status row.
bool SendOne(uint32_t from, uint32_t to, Sent* sent = nullptr, Clock::duration* inSave = nullptr) {
  uint32_t sp = db::GetNextPostMID(from);
  uint32_t rp = db::GetNextPostMID(to);
  if (sp == 0 || rp == 0) return false;
  auto t0 = Clock::now();
  auto mid = db::SaveUserMessageData(from, to, sp, rp, kContent, kSendTime, 0);
  if (inSave) *inSave += Clock::now() - t0;
  if (!mid || *mid == 0) return false;
  if (sent) *sent = {from, to, sp, rp};
  return !db::SaveUserMessageStatus(*mid, from, to, 2);
}

// Runs body(thread, i) for i in [0, each) on n threads; the wall time.
template <class F>
Clock::duration OnThreads(int n, int each, F body) {
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) body(t, i);
    });
  for (auto& th : threads) th.join();
  return Clock::now() - t0;
}

void Report(const std::string& what, int n, Clock::duration took, const std::string& unit, const std::string& extra = {}) {
  std::printf("  %-40s %8d in %7.2f s = %9.0f %s%s\n", what.c_str(), n, Seconds(took), n / Seconds(took), unit.c_str(),
              extra.c_str());
  std::fflush(stdout);
}

// The anchor: rows inserted one per INSERT through the SQLite C API with the
// statement prepared once, into a file set up as the server sets up its own.
class Anchor {
 public:
  explicit Anchor(const std::string& dir) {
    const std::string path = dir + "/anchor.db";
    if (sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      Die("anchor: cannot open " + path);
    Exec("PRAGMA journal_mode=WAL;");
    Exec("PRAGMA synchronous=NORMAL;");
    Exec("PRAGMA busy_timeout=5000;");
    const sql::TableDef& def = db::MsgDataUser::Def();
    Exec(sql::CreateTableSQL(def, sql::Engine::SQLite));
    for (const auto& ix : def.indexes) Exec(sql::CreateIndexSQL(def, ix, sql::Engine::SQLite));
    Exec("CREATE INDEX idx_recv_post ON vorn_msg_data_user(recv_uid, recv_post)");
    Exec("CREATE INDEX idx_send_post ON vorn_msg_data_user(send_uid, send_post)");
    // The id comes from sqlite3_last_insert_rowid. (An INSERT ... RETURNING
    // reset after its row, never stepped to its end, skips the WAL's automatic
    // checkpoints, so the WAL grows without bound and such an anchor would
    // leave out work every real writer does.)
    const char* text =
        "INSERT INTO vorn_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, send_time) "
        "VALUES (?, ?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(h_, text, -1, &st_, nullptr) != SQLITE_OK) Die(std::string("anchor: ") + sqlite3_errmsg(h_));
  }
  ~Anchor() {
    sqlite3_finalize(st_);
    sqlite3_close(h_);
  }
  // Inserts the rows; the time it took.
  Clock::duration Insert(const std::vector<Sent>& rows) {
    auto t0 = Clock::now();
    for (const Sent& r : rows) {
      sqlite3_bind_int64(st_, 1, r.from);
      sqlite3_bind_int64(st_, 2, r.to);
      sqlite3_bind_int64(st_, 3, r.sendPost);
      sqlite3_bind_int64(st_, 4, r.recvPost);
      sqlite3_bind_text(st_, 5, kContent.data(), static_cast<int>(kContent.size()), SQLITE_STATIC);
      sqlite3_bind_text(st_, 6, when_.data(), static_cast<int>(when_.size()), SQLITE_STATIC);
      if (sqlite3_step(st_) != SQLITE_DONE) Die(std::string("anchor: ") + sqlite3_errmsg(h_));
      if (sqlite3_last_insert_rowid(h_) <= 0) Die("anchor: no id");
      sqlite3_reset(st_);
    }
    return Clock::now() - t0;
  }

 private:
  void Exec(const std::string& s) {
    if (sqlite3_exec(h_, s.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      Die("anchor: " + s + ": " + sqlite3_errmsg(h_));
  }
  sqlite3* h_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  const std::string when_ = sql::FormatDBTime(sql::DateTime::FromUnix(kSendTime), sql::Engine::SQLite);
};

// Every user's numbers are 1..n, every group's mids 1..k.
bool Consistent(sql::Handle& h, const std::vector<uint32_t>& gids) {
  auto rows = h.Query("SELECT send_uid, recv_uid, send_post, recv_post FROM vorn_msg_data_user");
  if (!rows) Die("consistency: " + rows.error().Text());
  std::map<uint32_t, std::vector<uint64_t>> numbers;
  for (const auto& r : *rows) {
    numbers[r.U32(size_t{0})].push_back(r.U64(size_t{2}));
    numbers[r.U32(size_t{1})].push_back(r.U64(size_t{3}));
  }
  bool ok = true;
  for (auto& [uid, nums] : numbers) {
    std::sort(nums.begin(), nums.end());
    for (size_t i = 0; i < nums.size(); ++i) {
      if (nums[i] != i + 1) {
        std::printf("  user %u: number %zu is %llu\n", uid, i + 1, static_cast<unsigned long long>(nums[i]));
        ok = false;
        break;
      }
    }
  }
  for (uint32_t gid : gids) {
    auto row = h.QueryRow(fmt::format("SELECT COUNT(*), MIN(mid), MAX(mid) FROM {}", db::GroupMsgTableName(gid)));
    if (!row) Die("consistency: " + row.error().Text());
    const uint64_t n = row->U64(size_t{0});
    if (n > 0 && (row->U64(size_t{1}) != 1 || row->U64(size_t{2}) != n)) {
      std::printf("  group %u: %llu messages, mids %llu..%llu\n", gid, static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(row->U64(size_t{1})), static_cast<unsigned long long>(row->U64(size_t{2})));
      ok = false;
    }
  }
  std::printf("  %-40s %zu users 1..n, %zu groups 1..k: %s\n", "consistency", numbers.size(), gids.size(),
              ok ? "OK" : "FAILED");
  return ok;
}

// A database of its own on a server engine: made here, dropped at the end.
struct ServerDB {
  sql::ConnParams admin, params;
  std::string name;

  bool Create(sql::ConnParams base, const std::string& engineName) {
    admin = base;
    params = base;
    name = fmt::format("kvbench_{}_{}", engineName, getpid());
    auto h = sql::Handle::Open(admin, {.limits = {}, .silent = true});
    if (!h) Die(engineName + ": " + h.error().Text());
    if (auto r = (*h)->Exec("CREATE DATABASE " + sql::QuoteIdent(name, admin.engine)); !r)
      Die(engineName + ": " + r.error().Text());
    (*h)->Close();
    params.database = name;
    return true;
  }
  void Drop() {
    auto h = sql::Handle::Open(admin, {.limits = {}, .silent = true});
    if (!h) return;
    (void)(*h)->Exec("DROP DATABASE IF EXISTS " + sql::QuoteIdent(name, admin.engine) +
                     (admin.engine == sql::Engine::Postgres ? " WITH (FORCE)" : ""));
    (*h)->Close();
  }
};

bool RunEngine(const std::string& engineName, const sql::ConnParams& params, const Sizes& z, const std::string& dir) {
  auto opened = sql::Handle::Open(params);
  if (!opened) Die(engineName + ": " + opened.error().Text());
  auto h = *opened;
  db::SetDatabaseHandle(h);
  {
    auto lease = h->Acquire();
    if (!lease) Die(lease.error().Text());
    if (auto err = db::PrepareSchema(*lease, 0)) Die(engineName + ": schema: " + err.Text());
  }
  db::InvalidateCaches();
  std::printf("== %s\n", engineName.c_str());
  std::atomic<int> failures{0};
  auto pair = [](std::mt19937& rng) {
    uint32_t from = kFirstUser + rng() % kUsers;
    uint32_t to = rng() % 50 == 0 ? from : kFirstUser + rng() % kUsers;  // now and then a note to oneself
    return std::pair{from, to};
  };

  // One sender. On SQLite the anchor inserts the same rows in turns with the
  // sends, so that both see the same load on a shared machine.
  {
    std::optional<Anchor> anchor;
    if (params.engine == sql::Engine::SQLite) anchor.emplace(dir);
    std::mt19937 rng(1);
    Clock::duration took{}, inSave{}, inAnchor{};
    constexpr int kTurn = 100;
    std::vector<Sent> turn(kTurn);
    for (int done = 0; done < z.oneSender; done += kTurn) {
      const int n = std::min(kTurn, z.oneSender - done);
      turn.resize(static_cast<size_t>(n));
      auto t0 = Clock::now();
      for (Sent& sent : turn) {
        auto [from, to] = pair(rng);
        if (!SendOne(from, to, &sent, &inSave)) ++failures;
      }
      took += Clock::now() - t0;
      if (anchor) inAnchor += anchor->Insert(turn);
    }
    Report("one-to-one, 1 sender", z.oneSender, took, "msg/s");
    std::string versus;
    if (anchor) {
      const double a = z.oneSender / Seconds(inAnchor);
      versus = fmt::format("  ({:.2f} of the anchor: bare SQLite {:.0f} rows/s)", (z.oneSender / Seconds(inSave)) / a, a);
    }
    Report("  SaveUserMessageData alone", z.oneSender, inSave, "msg/s", versus);
  }

  // Eight senders.
  {
    std::vector<std::mt19937> rngs;
    for (int t = 0; t < 8; ++t) rngs.emplace_back(100 + t);
    auto took = OnThreads(8, z.perSender, [&](int t, int) {
      auto [from, to] = pair(rngs[t]);
      if (!SendOne(from, to)) ++failures;
    });
    Report("one-to-one, 8 senders", 8 * z.perSender, took, "msg/s");
  }

  // As the server sends: 64 senders, each message and its status row
  // committed together with the other senders' (db::StoreUserMessage).
  {
    std::vector<std::mt19937> rngs;
    for (int t = 0; t < 64; ++t) rngs.emplace_back(300 + t);
    const int each = std::max(1, z.perSender / 2);
    auto took = OnThreads(64, each, [&](int t, int) {
      auto [from, to] = pair(rngs[t]);
      uint32_t sp = db::GetNextPostMID(from);
      uint32_t rp = db::GetNextPostMID(to);
      comm::Error statusErr;
      auto mid = sp && rp ? db::StoreUserMessage(from, to, sp, rp, kContent, kSendTime, 0, 2, &statusErr)
                          : comm::Result<uint64_t>(0);
      if (!mid || *mid == 0 || statusErr) ++failures;
    });
    Report("one-to-one committed together, 64 senders", 64 * each, took, "msg/s");
  }

  // Groups, made as group creation makes them.
  std::vector<uint32_t> gids;
  for (int g = 0; g < 50; ++g) {
    db::Group grp;
    grp.Name = fmt::format("bench {}", g);
    grp.RootUID = kFirstUser;
    auto lease = h->Acquire();
    auto gid = db::Create(*lease, grp);
    if (!gid || db::PrepareGroupDataTable(static_cast<uint32_t>(*gid), &*lease)) Die("cannot create a group");
    gids.push_back(static_cast<uint32_t>(*gid));
  }
  for (int spread : {1, 50}) {
    auto took = OnThreads(8, z.groupPerSender, [&](int t, int i) {
      const uint32_t gid = gids[static_cast<size_t>((t * z.groupPerSender + i) % spread)];
      auto mid = db::SaveGroupMessageData(gid, kFirstUser + t, kContent, "", kSendTime, 0);
      if (!mid || *mid == 0) ++failures;
    });
    Report(fmt::format("group saves, 8 senders, {} group{}", spread, spread == 1 ? "" : "s"), 8 * z.groupPerSender,
           took, "msg/s");
  }

  // A user with many messages, then ranges of 50 of them.
  {
    std::vector<std::mt19937> rngs;
    for (int t = 0; t < 8; ++t) rngs.emplace_back(200 + t);
    const int each = z.heavyMessages / 8;
    auto took = OnThreads(8, each, [&](int t, int) {
      const uint32_t peer = kFirstUser + rngs[t]() % kUsers;
      const bool out = rngs[t]() % 2 == 0;
      if (!SendOne(out ? kHeavyUser : peer, out ? peer : kHeavyUser)) ++failures;
    });
    Report(fmt::format("one-to-one, 8 senders, all with user {}", kHeavyUser), 8 * each, took, "msg/s");
    // A server engine plans by table statistics, which its background
    // analysis (autovacuum, InnoDB's own) keeps current on a running server;
    // the tables just grew from nothing, so bring them up to date here.
    if (params.engine == sql::Engine::Postgres) (void)h->Exec("ANALYZE vorn_msg_data_user, vorn_msg_status_user");
    if (params.engine == sql::Engine::MySQL) (void)h->Query("ANALYZE TABLE vorn_msg_data_user, vorn_msg_status_user");
    auto top = db::GetUserMaxPostMID(kHeavyUser);
    if (!top || *top < 50) Die("the heavy user has too few messages");
    std::mt19937 rng(7);
    size_t rows = 0;
    auto took2 = OnThreads(1, z.rangeQueries, [&](int, int) {
      const uint64_t from = rng() % (*top - 50);
      auto list = db::GetUserAllMessages(kHeavyUser, from, from + 50);
      if (!list) {
        ++failures;
        return;
      }
      rows += list->size();
    });
    Report(fmt::format("range of 50 of a user's {} messages", *top), z.rangeQueries, took2, "q/s",
           rows == size_t(z.rangeQueries) * 50 ? "" : fmt::format("  (rows read: {})", rows));
  }

  bool ok = failures == 0;
  if (!ok) std::printf("  %d operations failed\n", failures.load());
  ok = Consistent(*h, gids) && ok;
  db::SetDatabaseHandle(nullptr);
  db::InvalidateCaches();
  h->Close();
  return ok;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      o.quick = true;
    } else if (a == "--engines" && i + 1 < argc) {
      o.engines.clear();
      std::string list = argv[++i];
      for (size_t from = 0; from <= list.size();) {
        size_t end = list.find(',', from);
        if (end == std::string::npos) end = list.size();
        if (end > from) o.engines.push_back(list.substr(from, end - from));
        from = end + 1;
      }
    } else if (a == "--groups" && i + 1 < argc) {
      o.groups = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sqlite-file" && i + 1 < argc) {
      o.sqliteFile = argv[++i];
    } else {
      Die("usage: db_msgstore_bench [--engines sqlite,mysql,postgres] [--quick] [--sqlite-file PATH] [--groups N]");
    }
  }
  for (const auto& e : o.engines)
    if (e != "sqlite" && e != "mysql" && e != "postgres") Die("unknown engine " + e);
  return o;
}

// A message stored right after each of 20 new groups, with `groups` groups,
// in a data tree under dir opened as the server opens it (InitDB), so that
// group tables are made on the table-making connection as group/create
// makes them. Each round stores one message as the server does
// (SaveGroupMessageData, committed with its batch) and one on a second
// connection kept aside, each after a group of its own.
bool GroupCreationBesideSends(const std::string& dir, int groups) {
  namespace fs = std::filesystem;
  const fs::path tree = fs::path(dir) / "tree", old = fs::current_path();
  fs::create_directories(tree / "config");
  fs::create_directories(tree / "imdata");
  fs::current_path(tree);
  std::ofstream("config/kestrovasvr.ini") << "[server]\n";
  config::Load("config/kestrovasvr.ini");
  db::InitDB();
  db::InvalidateCaches();
  std::printf("== sqlite, a message stored right after a new group\n");
  int round = 0;
  auto newGroup = [&]() -> uint32_t {
    uint32_t gid = 0;
    (void)db::OnGroupTableMaker([&](db::Conn& c) -> comm::Error {
      auto made = db::GroupCreate(kFirstUser, fmt::format("group {}", ++round), &c);
      if (!made || *made == 0) return comm::Error::Internal("group not made");
      gid = *made;
      return db::PrepareGroupDataTable(gid, &c);
    });
    return gid;
  };
  auto t0 = Clock::now();
  for (int i = 0; i < groups; ++i)
    if (newGroup() == 0) Die("group creation failed");
  Report("group creations on the table maker", groups, Clock::now() - t0, "groups/s");

  std::optional<sql::Lease> aside;
  if (auto lease = db::DatabaseHandle()->Acquire(); !lease) {
    Die(lease.error().Text());
  } else {
    aside.emplace(std::move(*lease));
  }
  bool ok = true;
  std::vector<double> asServer, onAside;
  for (int i = 0; i < 20; ++i) {
    uint32_t gid = newGroup();
    auto t = Clock::now();
    auto mid = db::SaveGroupMessageData(gid, kFirstUser, kContent, "", kSendTime, 0);
    asServer.push_back(Seconds(Clock::now() - t) * 1000);
    ok = ok && mid && *mid == 1;
    gid = newGroup();
    t = Clock::now();
    auto err = aside->Transact([&](db::Conn& c) -> comm::Error {
      auto m = db::SaveGroupMessageData(gid, kFirstUser, kContent, "", kSendTime, 0, &c);
      return m ? comm::Error() : m.error();
    });
    onAside.push_back(Seconds(Clock::now() - t) * 1000);
    ok = ok && !err;
  }
  // The first store of each kind also meets what the group creations left
  // (the first checkpoint, a connection's first statement): shown apart.
  auto show = [](const char* what, std::vector<double> ms) {
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    std::printf("  %-58s median %8.2f ms   slowest %8.2f ms   first %8.2f ms\n", what, ms[ms.size() / 2],
                ms.back(), first);
  };
  show(fmt::format("as the server stores it, at {} groups", groups).c_str(), asServer);
  show("on a second connection kept aside", onAside);
  if (!ok) std::printf("  FAILED: a message was not stored\n");
  aside.reset();
  db::CloseDB();
  db::SetDatabaseHandle(nullptr);
  config::ResetForTest();
  fs::current_path(old);
  return ok;
}

// The machine's load: figures from a busy shared machine are low and noisy.
void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  PrintLoad("before");
  const Sizes z = o.quick ? Sizes{1600, 200, 200, 5000, 1000} : Sizes{10000, 5000, 2500, 100000, 5000};
  const std::string dir = sql::testenv::TempDir();
  bool ok = true;
  for (const auto& e : o.engines) {
    if (e == "sqlite") {
      sql::ConnParams p;
      p.path = o.sqliteFile.empty() ? dir + "/bench.db" : o.sqliteFile;
      ok = RunEngine("sqlite", p, z, dir) && ok;
      continue;
    }
    const bool mysql = e == "mysql";
    auto base = sql::testenv::FromEnv(mysql ? "KV_TEST_MYSQL" : "KV_TEST_PG", mysql ? sql::Engine::MySQL : sql::Engine::Postgres);
    if (!base) {
      std::printf("== %s: skipped (%s not set)\n", e.c_str(), mysql ? "KV_TEST_MYSQL_*" : "KV_TEST_PG_*");
      continue;
    }
    ServerDB sdb;
    sdb.Create(*base, e);
    ok = RunEngine(e, sdb.params, z, dir) && ok;
    sdb.Drop();
  }
  if (std::find(o.engines.begin(), o.engines.end(), "sqlite") != o.engines.end())
    ok = GroupCreationBesideSends(dir, o.groups > 0 ? o.groups : o.quick ? 500 : 5000) && ok;
  std::filesystem::remove_all(dir);
  PrintLoad("after");
  return ok ? 0 : 1;
}
