// Rows per second into vorn_msg_data_user on a SQLite file (WAL, normal
// synchronisation): one INSERT per message, as the send path does, against
// multi-row INSERTs of 100 rows, as the log writers do.
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "server/db/db_tables.h"

namespace {

namespace sql = platform::sql;

// Message() lists its values in this same order; change both together.
const std::vector<std::string> kColumns = {"send_uid", "recv_uid", "send_post", "recv_post", "content", "send_time"};

// Both benchmarks share one directory per process, so only one Fixture may exist at a time;
// removing it on destruction gives the next run an empty table.
struct Fixture {
  std::string dir;
  std::shared_ptr<sql::Handle> db;

  Fixture() {
    dir = (std::filesystem::temp_directory_path() / ("kvbench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    sql::ConnParams p;
    p.path = dir + "/bench.db";
    db = *sql::Handle::Open(p);
    auto lease = db->Acquire();
    if (auto err = sql::EnsureTable(*lease, db::MsgDataUser::Def())) std::abort();
  }
  ~Fixture() {
    db->Close();
    std::filesystem::remove_all(dir);
  }
};

// Users and numbers follow from n: n = 87 gives sender 1037, receiver 1014 and 87 for both posts.
sql::Args Message(uint64_t n) {
  return {uint64_t(1000 + n % 50), uint64_t(1001 + n % 37), n, n,
          std::string(R"({"type":1,"text":"hello, this is a benchmark message of ordinary length"})"),
          sql::DateTime::Now()};
}

void BM_InsertOnePerStatement(benchmark::State& state) {
  Fixture f;
  // Declared after the fixture, so the lease is destroyed before the fixture closes the database.
  auto lease = f.db->Acquire();
  uint64_t n = 0;
  for (auto _ : state) {
    auto id = lease->InsertId("vorn_msg_data_user", kColumns, Message(++n), "mid");
    if (!id) state.SkipWithError(id.error().Text().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
// Wall time, because waiting for the disk would not show up in CPU time.
BENCHMARK(BM_InsertOnePerStatement)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_InsertBatched100(benchmark::State& state) {
  Fixture f;
  auto lease = f.db->Acquire();
  uint64_t n = 0;
  std::vector<sql::Args> rows(100);
  for (auto _ : state) {
    // Building the rows is timed here too, as in the single-row loop.
    for (auto& r : rows) r = Message(++n);
    auto done = lease->InsertRows("vorn_msg_data_user", kColumns, rows, 100);
    if (!done) state.SkipWithError(done.error().Text().c_str());
  }
  // n counts rows, not statements: 3 iterations report 300 items, comparable with the single-row
  // rate.
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_InsertBatched100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
