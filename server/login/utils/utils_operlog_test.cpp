// Operation-log records of the Login service, written through the real
// queue and writer into a fresh database on each engine.
#include "server/login/utils/utils_operlog.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/db/directory_test_env.h"

namespace login {
namespace {

using namespace std::chrono_literals;

// Runs each test against a database with the log writer started, and reads back what the writer
// stored.
class OperLogRecordTest : public db::testenv::DirectoryDB {
 protected:
  void SetUp() override {
    DirectoryDB::SetUp();
    // GoogleTest does not stop this function when the base SetUp skips or fails, so without the
    // return the writer would start with no database ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before InitOperLog so that the writer starts with them. The 20 ms tick makes rows appear
    // quickly, and the one-hour cleaning times lie far beyond the length of a test.
    db::SetLogTimingsForTest({.tick = 20ms, .firstClean = 1h, .checkEvery = 1h, .passPause = 1ms});
    db::InitOperLog();
  }
  void TearDown() override {
    // The writers use the database, so they stop before the base class takes it down.
    db::testenv::StopLogWritersForTest();
    DirectoryDB::TearDown();
  }
  // The stored rows once `want` of them are there, oldest first.
  std::vector<db::OperLog> Rows(size_t want) {
    // Records are written by another thread, so this polls: 500 rounds of 10 ms, about 5 seconds
    // plus query time. On a timeout the loop just ends, and the caller's check of the row count
    // reports the shortage.
    for (int i = 0; i < 500; ++i) {
      if (Count("SELECT COUNT(*) FROM vorn_operlog") >= static_cast<int64_t>(want)) break;
      std::this_thread::sleep_for(10ms);
    }
    std::vector<db::OperLog> out;
    auto rows = h_->Query(
        "SELECT log_type, action, oper_src, oper_uid, oper_name, target_id, target_name, old_value, new_value, ip, "
        "location, cli_type, remark FROM vorn_operlog ORDER BY rid");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    // Columns are read by position, 0 to 12, so a change to the SELECT list must be matched here.
    for (const auto& r : *rows) {
      db::OperLog o;
      o.LogType = static_cast<int8_t>(r.I64(size_t{0}));
      o.Action = static_cast<int16_t>(r.I64(size_t{1}));
      o.OperSrc = static_cast<int8_t>(r.I64(size_t{2}));
      o.OperUID = r.U64(size_t{3});
      o.OperName = r.Text(size_t{4});
      o.TargetID = r.U64(size_t{5});
      o.TargetName = r.Text(size_t{6});
      o.OldValue = r.Text(size_t{7});
      o.NewValue = r.Text(size_t{8});
      o.IP = r.Text(size_t{9});
      o.Location = r.Text(size_t{10});
      o.CliType = static_cast<int8_t>(r.I64(size_t{11}));
      o.Remark = r.Text(size_t{12});
      out.push_back(std::move(o));
    }
    return out;
  }
};

TEST_P(OperLogRecordTest, RecordsCarryTheCallerNamesAndCutTexts) {
  std::vector<uint32_t> uids;
  for (int i = 1; i <= 5; ++i) uids.push_back(AddUser("u" + std::to_string(i), "成员" + std::to_string(i)));
  // Pins the ids handed out: with the fifth user at 1004, the ids 1005 and 1006 added below belong
  // to nobody.
  ASSERT_EQ(uids.back(), 1004u);
  // Placed at index 2, so 成员3 and 成员4 move to indexes 3 and 4. One user without a row thus falls
  // among the five that are named, and 成员5 and 1006 are only counted.
  uids.insert(uids.begin() + 2, 1005);  // users without a row
  uids.push_back(1006);
  const uint32_t owner = uids[0];
  const uint32_t gid = AddGroup(owner, "研发群");

  // Seven members: five named, then the count.
  const std::string desc = oplogMemberDesc(uids);
  EXPECT_EQ(desc, "成员1(" + std::to_string(uids[0]) + ")、成员2(" + std::to_string(uids[1]) + ")、UID1005、成员3(" +
                      std::to_string(uids[3]) + ")、成员4(" + std::to_string(uids[4]) + ") 等 7 人");
  EXPECT_EQ(oplogMemberDesc({}), "");

  // 300 bytes: "abc" and 99 three-byte characters; byte 256 falls inside a character.
  std::string longName = "abc";
  for (int i = 0; i < 99; ++i) longName += "群";
  ASSERT_EQ(longName.size(), 300u);
  comm::Any body = comm::Any::Map({{"__client_ip", "192.168.1.9"}});
  oplogGroup(body, db::oplog::kGroupAddMembers, owner, gid, "", desc);
  // The address is a number instead of a text, and both the name and the new value are over their
  // limits.
  oplogRecord(comm::Any::Map({{"__client_ip", 7}}), db::oplog::kTypeGroup, db::oplog::kGroupRename, owner, gid,
              longName, "旧", std::string(600, 'x'));
  // The body has no address at all, and the operator is also the target.
  oplogUser(comm::Any::Map(), db::oplog::kUserPassword, uids[1], "", "");

  auto rows = Rows(3);
  // Must be an ASSERT: the references below index rows 0 to 2, which follow the order of the three
  // calls above.
  ASSERT_EQ(rows.size(), 3u);
  const db::OperLog& add = rows[0];
  EXPECT_EQ(add.LogType, 1);
  // Written as a number, so that renumbering the constant, and with it the meaning of rows already
  // stored, fails the test.
  EXPECT_EQ(add.Action, 104);
  EXPECT_EQ(add.OperSrc, 0);
  EXPECT_EQ(add.OperUID, owner);
  EXPECT_EQ(add.OperName, "成员1");
  EXPECT_EQ(add.TargetID, gid);
  EXPECT_EQ(add.TargetName, "研发群");
  EXPECT_EQ(add.NewValue, desc);
  EXPECT_EQ(add.IP, "192.168.1.9");
  EXPECT_EQ(add.Location, "局域网");
  EXPECT_EQ(add.CliType, 1);

  const db::OperLog& rename = rows[1];
  // 84 whole characters fit after "abc": 3 + 84 * 3 = 255. The next one would end at byte 258,
  // past the limit of 256.
  EXPECT_EQ(rename.TargetName, longName.substr(0, 255));
  EXPECT_TRUE(comm::json::ValidUTF8(rename.TargetName));
  // One-byte characters can be cut anywhere, so exactly 512 of the 600 bytes remain.
  EXPECT_EQ(rename.NewValue.size(), 512u);
  EXPECT_EQ(rename.IP, "");  // not a text
  EXPECT_EQ(rename.Location, "");

  const db::OperLog& pass = rows[2];
  EXPECT_EQ(pass.LogType, 2);
  EXPECT_EQ(pass.Action, 203);
  EXPECT_EQ(pass.OperUID, uids[1]);
  EXPECT_EQ(pass.TargetID, uids[1]);
  EXPECT_EQ(pass.TargetName, "成员2");
  EXPECT_EQ(pass.OperName, "成员2");
}

KV_DIRECTORY_ENGINES(OperLogRecordTest);

// The largest uint64_t does not fit a signed integer, so it shows that the two integer kinds are
// handled apart. 1e21 and 0.000001 have to come out as plain digits with no exponent.
TEST(OplogStr, TextsOfRowValues) {
  struct Case {
    comm::Any v;
    std::string want;
  } cases[] = {
      {comm::Any(2.5), "2.5"},
      {comm::Any(true), "开启"},
      {comm::Any(false), "关闭"},
      {comm::Any(), ""},
      {comm::Any(int64_t{-7}), "-7"},
      {comm::Any(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {comm::Any(1e21), "1000000000000000000000"},
      {comm::Any(0.000001), "0.000001"},
      {comm::Any("群名"), "群名"},
  };
  for (const auto& c : cases) EXPECT_EQ(oplogStr(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace login
