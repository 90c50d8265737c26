/*
 * Exercises the bulletin operations through real inserts and reads, once for each engine case the
 * test environment supplies. Create stores a bulletin and its receiver rows, and the tests then
 * read it back by box or by bid. Times without a zone are compared through Local, so the expected
 * values follow the time zone of the machine that runs the test.
 */
#include "server/db/dao_broadcast.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "server/db/msgstore_test_env.h"

namespace db {
namespace {

using platform::sql::DateTime;
using testenv::MsgStoreDB;

class MsgStoreBroadcast : public MsgStoreDB {
 protected:
  // A failed create is recorded as a test failure and yields 0, so the test runs on and its later
  // comparisons fail too.
  uint32_t Create(uint32_t from, std::vector<uint32_t> to, std::string_view time = "2024-05-06 07:08:09") {
    auto bid = CreateBroadcast(from, "title", "content", time);
    EXPECT_TRUE(bid) << bid.error().Text();
    for (uint32_t r : to) EXPECT_FALSE(AddBroadcastReceiver(bid.value_or(0), r));
    return bid.value_or(0);
  }
  static std::vector<uint32_t> Bids(const std::vector<BroadcastListItem>& items) {
    std::vector<uint32_t> out;
    for (const auto& i : items) out.push_back(i.BID);
    return out;
  }
  // Unix seconds of a server-local wall-clock time.
  static int64_t Local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
    // shift summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }
};

TEST_P(MsgStoreBroadcast, BoxesListSentReceivedAndBothOnce) {
  const uint32_t b1 = Create(1001, {3000});
  const uint32_t b2 = Create(2000, {3000});
  const uint32_t b3 = Create(1001, {2000, 2000});  // addressed twice
  const uint32_t b4 = Create(2000, {2000});        // to oneself
  struct Case {
    int box;
    std::vector<uint32_t> want;
  };
  // Box 7 stands for any unknown number and must list the same as the received box. There b3
  // appears twice, one entry per receiver row, while the combined box lists it once and also
  // counts b4, sent to oneself, once.
  for (const Case& c : {Case{kBroadcastBoxSent, {b2, b4}}, Case{kBroadcastBoxReceived, {b3, b3, b4}},
                        Case{7, {b3, b3, b4}}, Case{kBroadcastBoxBoth, {b2, b3, b4}}}) {
    auto items = LoadBroadcastList(2000, c.box);
    ASSERT_TRUE(items) << items.error().Text();
    EXPECT_EQ(Bids(*items), c.want) << "box " << c.box;
  }
  auto items = LoadBroadcastList(3000, kBroadcastBoxBoth).value();
  EXPECT_EQ(Bids(items), (std::vector<uint32_t>{b1, b2}));
  EXPECT_EQ(items[1].SendUID, 2000u);
  EXPECT_EQ(items[1].BDTitle, "title");
  EXPECT_EQ(items[1].MsgTime, Local(2024, 5, 6, 7, 8, 9));
  EXPECT_EQ(items[1].State, 0);
  EXPECT_TRUE(LoadBroadcastList(4242, kBroadcastBoxBoth).value().empty());
}

TEST_P(MsgStoreBroadcast, TheClientsTimeTextIsReadOrReplacedByNow) {
  const int64_t now = DateTime::Now().sec;
  struct Case {
    const char* text;
    int64_t want;  // 0: about now
  };
  // Both zoned cases are fixed instants: 07:08:09 at +02:00 is 05:08:09 UTC, two hours (7200 s)
  // before the Z case, whose .750 fraction is dropped.
  const Case cases[] = {
      {"2024-05-06 07:08:09", Local(2024, 5, 6, 7, 8, 9)},  // no zone: server local time
      {"2024-05-06T07:08:09+02:00", 1714972089},
      {"2024-05-06 07:08:09.750 Z", 1714979289},
      {"2024-05-06", Local(2024, 5, 6, 0, 0, 0)},
      {"06/05/2024 07:08", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    uint32_t bid = Create(1001, {}, c.text);
    auto one = LoadOneBroadcast(bid);
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(one->BID, bid);
    EXPECT_EQ(one->SendUID, 1001u);
    EXPECT_EQ(one->MsgBuff, "content");
    if (c.want) {
      EXPECT_EQ(one->MsgTime, c.want) << c.text;
    } else {
      EXPECT_NEAR(one->MsgTime, now, 60) << c.text;
    }
  }
  // A bid that does not exist is reported as such, for the caller to answer.
  for (uint32_t bid : {0u, 999u}) {
    auto none = LoadOneBroadcast(bid);
    ASSERT_FALSE(none) << bid;
    EXPECT_EQ(none.error().Kind(), comm::ErrorKind::NotFound) << none.error().Text();
  }
}

TEST_P(MsgStoreBroadcast, ConcurrentCreatesGetTheirOwnBids) {
  constexpr int kThreads = 8, kEach = 5;
  std::mutex mu;
  std::set<uint32_t> bids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto bid = CreateBroadcast(1001 + t, "t", fmt::format("{}-{}", t, i), "2024-05-06 07:08:09");
        std::lock_guard lk(mu);
        // A failed create goes in as 0, which the check for 0 below catches. The lock is needed
        // because std::set does not allow concurrent inserts.
        bids.insert(bid.value_or(0));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bids.size(), size_t{kThreads * kEach});
  EXPECT_FALSE(bids.contains(0));
  for (uint32_t bid : bids) {
    auto one = LoadOneBroadcast(bid).value();
    // Ties each bid to the thread that got it: thread 3 sends as 1004 with content such as "3-0",
    // so the text before the dash must equal 1004 - 1001.
    EXPECT_EQ(one.MsgBuff.substr(0, one.MsgBuff.find('-')), std::to_string(one.SendUID - 1001)) << bid;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MsgStoreBroadcast, testenv::AllEngineCases(), testenv::EngineCaseName);

}  // namespace
}  // namespace db
