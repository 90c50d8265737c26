// The duplicate-send table on its own: replies to repeats, a first send that
// never finishes, the cleaner and the size bound, with an injected clock.
#include "server/login/utils/utils_chat_dedup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "server/comm/comm_convert.h"
#include "server/comm/safego_test_util.h"

namespace login {
namespace {

using namespace std::chrono_literals;

std::string Encode(const comm::Any& v) { return comm::json::Encode(v).value_or("<unencodable>"); }

// The wait limit runs in real time even where the clock is injected, so a test that lets a repeat
// time out passes a short one.
DedupTable::Options Limits(std::chrono::milliseconds waitLimit, std::size_t maxEntries = 1'000'000) {
  DedupTable::Options o;
  o.waitLimit = waitLimit;
  o.maxEntries = maxEntries;
  return o;
}

// A table whose clock the test moves.
struct Clocked {
  // The table's clock reads the now member through the captured pointer, so assigning t.now
  // changes the age of entries without sleeping. The member is declared before table and is
  // therefore set first.
  explicit Clocked(DedupTable::Options opts = {}) : table(With(std::move(opts), this)) {}
  static DedupTable::Options With(DedupTable::Options opts, Clocked* self) {
    opts.now = [self] { return self->now; };
    return opts;
  }
  comm::TimePoint now = comm::TimePoint(std::chrono::seconds(1'800'000'000));
  DedupTable table;
};

// Known hash values pin the constants of FNV-1a and its xor-then-multiply order. The loop then
// changes one of the five key fields at a time, so a field dropped from the comparison would show.
TEST(DedupKey, HashIsFnv1a64OfTheContent) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  const dedupKey base = makeDedupKey(1, 5, 0, 2, "hi");
  EXPECT_EQ(base, makeDedupKey(1, 5, 0, 2, "hi"));
  for (const dedupKey& other : {makeDedupKey(1, 5, 0, 2, "ho"), makeDedupKey(1, 5, 0, 3, "hi"),
                                makeDedupKey(1, 5, 9, 2, "hi"), makeDedupKey(1, 6, 0, 2, "hi"),
                                makeDedupKey(4, 5, 0, 2, "hi")}) {
    EXPECT_FALSE(base == other);
  }
}

TEST(DedupTable, RepeatsAreAnsweredByHowTheFirstEnded) {
  struct Case {
    const char* name;
    int ending;  // 0 completed, 1 aborted, 2 never ends
    std::chrono::milliseconds elapsed;
    // An empty reply is not compared; those cases look at the interval in the log instead.
    std::string reply;
    std::string log;  // a line the repeat writes; "" = none
  } cases[] = {
      {"completed", 0, 3600ms,
       R"({"action":7,"client_mid":5,"code":200,"group_gid":0,"recv_post":12,"recv_uid":2,"send_post":11,)"
       R"("send_uid":1,"server_mid":900})",
       "[chat] WARN: 幂等命中，已拦截重复发送: send_uid=1 client_mid=5 group_gid=0 recv_uid=2 server_mid=900 首次="},
      {"completed a minute ago", 0, 62400ms, "", "间隔=1m2s"},
      {"completed just now", 0, 400ms, "", "间隔=0s"},
      {"aborted", 1, 0ms, R"({"action":7,"code":500,"error":"save failed"})", ""},
      {"stuck", 2, 0ms, R"({"action":7,"code":500,"error":"duplicate in progress"})",
       "[chat] WARN: 幂等：重复请求等待首次处理超时 send_uid=1 client_mid=5 group_gid=0 recv_uid=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked t(Limits(50ms));
    const dedupKey key = makeDedupKey(1, 5, 0, 2, "hi");
    auto [first, claimed] = t.table.Acquire(key);
    ASSERT_TRUE(claimed);
    // The repeat takes its pointer before the first ends, so it can still read the outcome after
    // Abort has erased the key.
    auto [repeat, again] = t.table.Acquire(key);
    ASSERT_FALSE(again);
    ASSERT_EQ(repeat, first);
    if (c.ending == 0) t.table.Complete(key, first, 900, 11, 12);
    if (c.ending == 1) t.table.Abort(key, first);
    // Moved after the ending, so the logged interval is exactly elapsed: 62.4 s rounds to 1m2s and
    // 0.4 s to 0s.
    t.now += c.elapsed;
    kvtest::LogCapture log;
    // In the stuck case nothing raises the entry, and this call blocks for the full 50 ms.
    const std::string reply = Encode(t.table.Replay(repeat, key, 7));
    if (!std::string_view(c.reply).empty()) {
      EXPECT_EQ(reply, c.reply);
    }
    if (!std::string_view(c.log).empty()) {
      EXPECT_EQ(log.Count(c.log), 1u) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
    // An aborted claim frees the key; the others keep it.
    EXPECT_EQ(t.table.Acquire(key).second, c.ending == 1);
  }
}

// A repeat waiting for the first is woken by the completion, not by its
// time limit.
TEST(DedupTable, AWaitingRepeatGetsTheCompletion) {
  DedupTable table(Limits(10s));
  const dedupKey key = makeDedupKey(1, 5, 0, 2, "hi");
  auto [first, claimed] = table.Acquire(key);
  ASSERT_TRUE(claimed);
  // The pause makes it likely that the repeat is already waiting; the result is the same if it is
  // not.
  std::thread owner([&, first = first] {
    std::this_thread::sleep_for(50ms);
    table.Complete(key, first, 900, 0, 0);
  });
  auto [repeat, again] = table.Acquire(key);
  ASSERT_FALSE(again);
  // Only the success reply carries server_mid, so 900 shows that the completion answered and not
  // the 10 s limit.
  EXPECT_EQ(comm::GetUint64Value(table.Replay(repeat, key, 3), "server_mid"), 900u);
  // The thread uses the table by reference and must end before the table is destroyed.
  owner.join();
}

// A claim abandoned after its key was taken again leaves the new claim.
TEST(DedupTable, AStaleAbortLeavesANewerClaim) {
  DedupTable table;
  const dedupKey key = makeDedupKey(1, 5, 0, 2, "hi");
  auto old = table.Acquire(key).first;
  table.Abort(key, old);
  auto [fresh, claimed] = table.Acquire(key);
  ASSERT_TRUE(claimed);
  // The key now maps to fresh, so this abort erases nothing; old was already raised, so its state
  // stays as it is.
  table.Abort(key, old);
  EXPECT_FALSE(table.Acquire(key).second);
  EXPECT_FALSE(fresh->Done());
}

TEST(DedupTable, TheCleanerRemovesCompletedClaimsAWeekOld) {
  Clocked t;
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool completed;
    bool kept;
  } cases[] = {
      {"8 days, completed", 8 * 24h, true, false},
      {"8 days, in progress", 8 * 24h, false, true},
      {"exactly 7 days, completed", 7 * 24h, true, false},
      {"6 days, completed", 6 * 24h, true, true},
  };
  const comm::TimePoint start = t.now;
  std::vector<dedupKey> keys;
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    // The clock is set back before the claim because Acquire stamps createdAt from it.
    t.now = start - cases[i].age;
    keys.push_back(makeDedupKey(1, i + 1, 0, 2, "x"));
    auto [entry, claimed] = t.table.Acquire(keys.back());
    ASSERT_TRUE(claimed);
    if (cases[i].completed) t.table.Complete(keys.back(), entry, 100 + i, 0, 0);
  }
  t.now = start;
  // The completed claims of 8 and of exactly 7 days go, since the age test is >=. The 8-day claim
  // in progress fails Done() and stays.
  EXPECT_EQ(t.table.CleanExpired(), 2u);
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Acquire claims anew only if the cleaner removed the key, hence the negation.
    EXPECT_EQ(!t.table.Acquire(keys[i]).second, cases[i].kept);
  }
}

// At the bound the oldest completed claims go first; claims in progress stay.
TEST(DedupTable, TheBoundEvictsTheOldestCompletedClaims) {
  DedupTable table(Limits(10s, 3));
  auto key = [](uint32_t i) { return makeDedupKey(1, i, 0, 2, "x"); };
  auto a = table.Acquire(key(1)).first;  // stays in progress
  auto b = table.Acquire(key(2)).first;
  auto c = table.Acquire(key(3)).first;
  // Completion runs in the reverse of claim order, so evicting by creation time would pick the
  // wrong entry below.
  table.Complete(key(3), c, 3, 0, 0);
  table.Complete(key(2), b, 2, 0, 0);
  ASSERT_TRUE(table.Acquire(key(4)).second);  // evicts 3, the first completed
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_TRUE(table.Acquire(key(3)).second);  // claimed anew: evicts 2
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_TRUE(table.Acquire(key(2)).second);  // nothing completed is left: the table grows
  EXPECT_EQ(table.Size(), 4u);
  EXPECT_FALSE(table.Acquire(key(1)).second);
  EXPECT_FALSE(a->Done());
}

}  // namespace
}  // namespace login
