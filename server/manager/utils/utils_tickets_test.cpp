#include "server/manager/utils/utils_tickets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace manager {
namespace {

using namespace std::chrono_literals;

class TicketStoreTest : public ::testing::Test {
 protected:
  TicketStore<std::string> Make(TicketUse use) {
    return TicketStore<std::string>(60s, use, [this] { return now_; });
  }
  TicketStore<std::string>::TimePoint now_{std::chrono::hours(1000)};
};

// Whether a look-up at a time after issue finds the ticket: live up to and
// including issue + lifetime; a one-time ticket is gone after any look-up,
// a reusable one only by its lifetime.
TEST_F(TicketStoreTest, LifetimeAndUse) {
  struct Case {
    TicketUse use;
    std::vector<std::chrono::seconds> lookups;  // times after issue
    std::vector<bool> found;
  };
  const Case cases[] = {
      {TicketUse::Once, {0s, 0s}, {true, false}},
      {TicketUse::Once, {60s}, {true}},
      {TicketUse::Once, {61s, 0s}, {false, false}},  // an expired look-up still uses the code up
      {TicketUse::Reusable, {0s, 30s, 60s, 60s}, {true, true, true, true}},
      {TicketUse::Reusable, {61s, 0s}, {false, true}},
  };
  for (const Case& c : cases) {
    const auto issued = now_;
    auto store = Make(c.use);
    auto code = store.Issue("backup.zip");
    ASSERT_TRUE(code);
    for (size_t i = 0; i < c.lookups.size(); ++i) {
      now_ = issued + c.lookups[i];
      auto v = store.Redeem(*code);
      EXPECT_EQ(v != nullptr, c.found[i]) << "case " << (&c - cases) << " look-up " << i;
      if (v) EXPECT_EQ(*v, "backup.zip");
    }
    now_ = issued;
  }
}

TEST_F(TicketStoreTest, CodesAndUnknownCodes) {
  auto store = Make(TicketUse::Reusable);
  std::set<std::string> codes;
  for (int i = 0; i < 50; ++i) {
    auto code = store.Issue(std::to_string(i));
    ASSERT_TRUE(code);
    EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9a-f]{32}"))) << *code;
    codes.insert(*code);
  }
  EXPECT_EQ(codes.size(), 50u);
  for (std::string_view bad : {"", "0123456789abcdef0123456789abcdef"}) EXPECT_EQ(store.Redeem(bad), nullptr);
  for (const auto& c : codes) EXPECT_NE(store.Redeem(c), nullptr);
}

// ExpireAll ends every issued ticket; tickets issued afterwards live.
TEST_F(TicketStoreTest, ExpireAll) {
  auto store = Make(TicketUse::Reusable);
  auto before = store.Issue("a");
  store.ExpireAll();
  auto after = store.Issue("b");
  EXPECT_EQ(store.Redeem(*before), nullptr);
  ASSERT_NE(store.Redeem(*after), nullptr);
  EXPECT_EQ(*store.Redeem(*after), "b");
}

// Many requests racing for one one-time code: exactly one gets the value.
TEST_F(TicketStoreTest, OneTimeCodeServesOneOfRacingLookups) {
  TicketStore<std::string> store(60s, TicketUse::Once);
  for (int round = 0; round < 20; ++round) {
    auto code = store.Issue("f");
    ASSERT_TRUE(code);
    std::atomic<int> served{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (store.Redeem(*code)) ++served;
      });
    }
    threads.clear();
    EXPECT_EQ(served.load(), 1);
  }
}

}  // namespace
}  // namespace manager
