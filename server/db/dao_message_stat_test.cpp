/*
 * Checks the away statistics against short histories written through the save functions, so the
 * expected counts follow from the order of the saves. The group path is a chain:
 * GetGroupMessageStatWithSyncMID turns a client's group list into marks read from the member rows,
 * and its result feeds both the counting and the mention lookup. Friend events depend on the
 * configured run mode, which the fixture resets after a test. The sync mark is checked first with
 * reports in sequence, then with two threads racing on a user who has no row yet.
 */
#include "server/db/dao_message_stat.h"

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "platform/sql/schema.h"
#include "server/config/config.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_user.h"
#include "server/db/msgstore_test_env.h"

namespace db {
namespace {

using platform::sql::DateTime;
using testenv::MsgStoreDB;

class MsgStoreStat : public MsgStoreDB {
 protected:
  // The run mode is loaded into shared configuration, so it is reset here; otherwise the market
  // mode set by one test would still hold in the next.
  void TearDown() override {
    config::ResetForTest();
    MsgStoreDB::TearDown();
  }
  void RunMode(int mode) {
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before Load reads it.
    std::string path = dir_ + "/kestrovasvr.ini";
    std::ofstream(path) << "[runtime]\nrun_mode = " << mode << "\n";
    config::Load(path);
  }
  static std::string JSON(const comm::Any& v) { return comm::json::Encode(v).value_or("?"); }
  // The entries of a client's "gid_list" as its decoded body holds them.
  static std::vector<comm::Any> Decoded(std::string_view json) { return comm::json::Decode(json).value().Items(); }
};

TEST_P(MsgStoreStat, UnreadOneToOneMessagesPerSender) {
  uint32_t post = 0;
  // The fourth argument is the receiver's own number, so user 2000 gets 1 to 5 in call order. With
  // the mark at 1, sender 1001 counts for numbers 2, 3 and 5, and 1002 for number 4.
  auto to2000 = [&](uint32_t from) { ASSERT_TRUE(SaveUserMessageData(from, 2000, 1, ++post, "m", 1'700'000'000, 0)); };
  to2000(1001);  // at the mark: read
  to2000(1001);
  to2000(1001);
  to2000(1002);
  to2000(1001);
  ASSERT_TRUE(SaveUserMessageData(2000, 1001, 6, 2, "sent", 1'700'000'000, 0));  // sent by the user: not counted
  auto stat = GetUserMessageStat(2000, 1);
  ASSERT_TRUE(stat) << stat.error().Text();
  EXPECT_EQ(JSON(*stat), R"({"1001":{"count":3},"1002":{"count":1}})");
  // 5 is the highest number 2000 has received and the mark is exclusive, so nothing is left and
  // the map is empty rather than holding zero counts.
  EXPECT_EQ(JSON(GetUserMessageStat(2000, 5).value()), "{}");
}

TEST_P(MsgStoreStat, GroupCountsAndMentionsForMembersOnly) {
  for (uint32_t gid : {50000u, 50001u, 50002u, 50003u}) {
    Exec("INSERT INTO vorn_group (gid, name, rootuid) VALUES (?, ?, ?)", {gid, "g", 1001});
    ASSERT_FALSE(PrepareGroupDataTable(gid));
  }
  auto save = [&](uint32_t gid, uint32_t from, std::string_view mention) {
    ASSERT_TRUE(SaveGroupMessageData(gid, from, "m", mention, 1'700'000'000, 0));
  };
  // 50000: member 2000 synced to 2; messages 3..5, one mentioning 2000.
  for (int i = 0; i < 5; ++i) save(50000, 1001, i == 3 ? "1001+2000" : "");
  // 50001: history from 400 (joined late), synced lower; 402 messages.
  for (int i = 0; i < 402; ++i) save(50001, 1001, i == 100 ? "all" : "");
  // 50002: not a member; everyone mentioned.
  save(50002, 1001, "all");
  // 50003: member; its only message mentions the user, sent by the user.
  save(50003, 2000, "2000");
  Exec("INSERT INTO vorn_groupuser (gid, uid, firstmid, syncmid) VALUES (?, ?, ?, ?)", {50000, 2000, 0, 2});
  Exec("INSERT INTO vorn_groupuser (gid, uid, firstmid, syncmid) VALUES (?, ?, ?, ?)", {50001, 2000, 400, 10});
  // The sync marks 2, 10 and 0 meet the history marks 0, 400 and 0. The larger of each pair gives
  // 2, 400 and 0, the values expected below.
  Exec("INSERT INTO vorn_groupuser (gid, uid, firstmid, syncmid) VALUES (?, ?, ?, ?)", {50003, 2000, 0, 0});

  // Numbers from a client body are floats or text; its own "last_mid" is not used.
  auto groups = GetGroupMessageStatWithSyncMID(
      2000, Decoded(R"([{"gid":50000,"last_mid":999},{"gid":"50001"},{"gid":50002},{"gid":50003},{"gid":60000}])"));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(JSON(groups[0]), R"({"gid":50000,"last_mid":2})");
  EXPECT_EQ(JSON(groups[1]), R"({"gid":50001,"last_mid":400})");
  EXPECT_EQ(JSON(groups[2]), R"({"gid":50003,"last_mid":0})");
  // Counting does not look at the sender: 50003 reports 1 although 2000 wrote that message. For
  // 50000 mids 3 to 5 give 3, for 50001 mids 401 and 402 give 2.
  EXPECT_EQ(JSON(GetGroupMessageStat(groups)), R"({"50000":{"count":3},"50001":{"count":2},"50003":{"count":1}})");
  // 50000 qualifies through mid 4. In 50001 the "all" sits at mid 101, below the mark 400, and in
  // 50003 the mention was sent by the user.
  EXPECT_EQ(GetGroupMentionedGIDs(2000, groups), (std::set<uint32_t>{50000}));
  EXPECT_TRUE(GetGroupMessageStatWithSyncMID(2000, {}).empty());

  // Entries as the client sends them, marks included: a mention below the
  // mark does not count, the mark of everyone does above it.
  auto raw = Decoded(R"([{"gid":50001,"last_mid":100},{"gid":50002,"last_mid":0},{"gid":60000,"last_mid":0}])");
  // Membership is applied in the WithSyncMID step alone: given raw entries, the lookup reports
  // 50002 although 2000 has no member row there. Whoever passes raw entries gets no such filter.
  EXPECT_EQ(GetGroupMentionedGIDs(2000, raw), (std::set<uint32_t>{50001, 50002}));
  EXPECT_EQ(GetGroupMentionedGIDs(2000, Decoded(R"([{"gid":50001,"last_mid":101}])")), std::set<uint32_t>{});
  EXPECT_EQ(JSON(GetGroupMessageStat(raw)), R"({"50001":{"count":302},"50002":{"count":1}})");
  // Nothing above the mark: the group is left out.
  EXPECT_EQ(JSON(GetGroupMessageStat(Decoded(R"([{"gid":50000,"last_mid":5},{"gid":50003,"last_mid":1}])"))), "{}");
}

TEST(MsgStoreMention, FieldsNameTheUserOrEveryone) {
  struct Case {
    const char* text;
    bool mentions1001;
  };
  // Fields are compared whole and case-sensitively, so "10011" and "ALL" do not match. A space is
  // trimmed at the ends of a field but separates nothing, which makes "1001 1002" a single field.
  for (const Case& c : {Case{"1001+1002", true}, Case{"1002+1001", true}, Case{" 1002 , 1001 ", true},
                        Case{"all", true}, Case{"4294967295", true}, Case{"1002,all", true}, Case{"10011", false},
                        Case{"1002", false}, Case{"", false}, Case{"+,+", false}, Case{"ALL", false},
                        Case{"1001 1002", false}, Case{"\t1001\n", true}})
    EXPECT_EQ(mentionHasUID(c.text, "1001"), c.mentions1001) << "'" << c.text << "'";
}

TEST_P(MsgStoreStat, FriendEventsOnlyInMarketMode) {
  {
    auto c = Conn();
    ASSERT_FALSE(platform::sql::EnsureTable(c, Event::Def()));  // a market-mode table
  }
  Exec("INSERT INTO vorn_event (ruid, auid, raccount, rname, rmessage, evtm) VALUES (?, ?, ?, ?, ?, ?)",
       {1001, 2000, "alice", "Alice", "hi", DateTime::FromUnix(1'700'000'123)});
  // The event for 2000 is already stored, so the empty answer comes from the mode and not from an
  // empty table.
  RunMode(0);
  auto [office, err] = GetOfflineFriendEventList(2000);
  EXPECT_FALSE(err);
  EXPECT_EQ(JSON(office), R"({"count":0,"events":[]})");

  RunMode(1);
  auto [market, err2] = GetOfflineFriendEventList(2000);
  ASSERT_FALSE(err2) << err2.Text();
  const auto iid = Count("SELECT iid FROM vorn_event");
  EXPECT_EQ(JSON(market), fmt::format(R"({{"count":1,"events":[{{"evtm":"1700000123","iid":"{}","raccount":"alice",)"
                                      R"("rmessage":"hi","rname":"Alice","ruid":"1001"}}]}})",
                                      iid));
  EXPECT_EQ(JSON(GetOfflineFriendEventList(2001).first), R"({"count":0,"events":[]})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_event"), 1);  // read, not consumed
}

TEST_P(MsgStoreStat, SyncMarkOnlyRises) {
  EXPECT_EQ(GetUserSyncMID(2000), 0u);
  struct Case {
    uint64_t report, want;
  };
  // The reports run in order against one row: 5 creates it, 3 leaves 5, 9 raises it, and the
  // repeated 9 and the 0 change nothing.
  for (const Case& c : {Case{5, 5}, Case{3, 5}, Case{9, 9}, Case{9, 9}, Case{0, 9}}) {
    ASSERT_FALSE(UpdateUserSyncMID(2000, c.report));
    EXPECT_EQ(GetUserSyncMID(2000), c.want) << c.report;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_sync WHERE uid = 2000"), 1);
  auto stamped = h_->QueryRow("SELECT updated_at FROM vorn_msg_sync WHERE uid = 2000");
  ASSERT_TRUE(stamped);
  EXPECT_GE(stamped->UnixTime(size_t{0}), DateTime::Now().sec - 60);
}

// Two first reports of one user at the same moment: one row, the larger mark.
TEST_P(MsgStoreStat, ConcurrentFirstSyncMarksLeaveOneRowWithTheLarger) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    // A new uid per round makes both calls a first report each time; reusing one would race on the
    // insert in round 0 alone.
    const uint32_t uid = 3000 + round;
    std::barrier start(2);
    comm::Error errs[2];
    std::thread a([&] {
      start.arrive_and_wait();
      errs[0] = UpdateUserSyncMID(uid, 100 + round);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      errs[1] = UpdateUserSyncMID(uid, 50);
    });
    // Each thread writes its own slot of errs, and the slots are read after both joins, so no lock
    // is needed.
    a.join();
    b.join();
    ASSERT_FALSE(errs[0]) << errs[0].Text();
    ASSERT_FALSE(errs[1]) << errs[1].Text();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_sync WHERE uid = ?", {uid}), 1);
    EXPECT_EQ(GetUserSyncMID(uid), 100u + round);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MsgStoreStat, testenv::AllEngineCases(), testenv::EngineCaseName);

}  // namespace
}  // namespace db
