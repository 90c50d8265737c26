// Statements of the message store whose text differs on SQL Server, where
// no server runs here: each is compared with the text it must be, and its
// placeholders with the values the operation binds.
#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "platform/sql/sql_text.h"
#include "server/db/dao_broadcast.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_stat.h"

namespace db {
namespace {

using platform::sql::Args;
using platform::sql::DateTime;
using platform::sql::Engine;

// The statement takes exactly these values.
void ExpectBinds(const std::string& text, const Args& args) {
  // Only the success of BindText is checked, not the text it yields. EXPECT lets the caller's loop
  // go on to its remaining cases after a failure.
  auto bound = platform::sql::BindText(text, args);
  EXPECT_TRUE(bound) << (bound ? "" : bound.error().Text()) << "\n" << text;
}

// The mid is absent from the column list because the table generates it. OUTPUT INSERTED hands it
// back as a result row of the same statement, and SQL Server wants that clause between the column
// list and VALUES.
TEST(MsgStoreSQLServer, GroupMessageInsertReturnsItsMid) {
  EXPECT_EQ(GroupMessageInsertSQL(Engine::SQLServer, 50000),
            "INSERT INTO [vorn_msg_group_50000] ([send_uid], [content], [mention], [send_time], [ref_mid]) "
            "OUTPUT INSERTED.[mid] VALUES (?, ?, ?, ?, ?)");
}

// HOLDLOCK keeps the searched key range locked until the transaction ends, so two writers of the
// same mid and recv_uid cannot both find no row and both insert. The closing semicolon is part of
// the expected text because SQL Server rejects a MERGE without it.
TEST(MsgStoreSQLServer, GroupStatusIsOneMergePerMid) {
  const DateTime now = DateTime::Now();
  struct Case {
    uint32_t status;
    const char* text;
    Args args;
  };
  // The bits of status choose the time columns. 0x24 has two bits set and names two columns, 0x1E6
  // has six and names six, while 0x200 adds none. The times are not in the source row, so each is
  // bound once for UPDATE and again for INSERT: 0x24 takes 3 + 2 + 2 = 7 values, 0x1E6 takes 3 + 6
  // + 6 = 15, and 0x200 just 3.
  const Case cases[] = {
      {0x24,
       "MERGE INTO [vorn_msg_group_50000_status] WITH (HOLDLOCK) AS target "
       "USING (SELECT ? AS mid, ? AS recv_uid, ? AS status) AS source "
       "ON target.mid = source.mid AND target.recv_uid = source.recv_uid "
       "WHEN MATCHED THEN UPDATE SET status = source.status, delivered_time = ?, read_time = ? "
       "WHEN NOT MATCHED THEN INSERT (mid, recv_uid, status, delivered_time, read_time) "
       "VALUES (source.mid, source.recv_uid, source.status, ?, ?);",
       {7, 1002, 0x24, now, now, now, now}},
      {0x1E6,
       "MERGE INTO [vorn_msg_group_50000_status] WITH (HOLDLOCK) AS target "
       "USING (SELECT ? AS mid, ? AS recv_uid, ? AS status) AS source "
       "ON target.mid = source.mid AND target.recv_uid = source.recv_uid "
       "WHEN MATCHED THEN UPDATE SET status = source.status, sent_time = ?, delivered_time = ?, read_time = ?, "
       "edited_time = ?, revoked_time = ?, deleted_time = ? "
       "WHEN NOT MATCHED THEN INSERT (mid, recv_uid, status, sent_time, delivered_time, read_time, edited_time, "
       "revoked_time, deleted_time) VALUES (source.mid, source.recv_uid, source.status, ?, ?, ?, ?, ?, ?);",
       {7, 1002, 0x1E6, now, now, now, now, now, now, now, now, now, now, now, now}},
      {0x200,
       "MERGE INTO [vorn_msg_group_50000_status] WITH (HOLDLOCK) AS target "
       "USING (SELECT ? AS mid, ? AS recv_uid, ? AS status) AS source "
       "ON target.mid = source.mid AND target.recv_uid = source.recv_uid "
       "WHEN MATCHED THEN UPDATE SET status = source.status "
       "WHEN NOT MATCHED THEN INSERT (mid, recv_uid, status) VALUES (source.mid, source.recv_uid, source.status);",
       {7, 1002, 0x200}},
  };
  for (const Case& c : cases) {
    const std::string text = GroupStatusUpsertSQL(Engine::SQLServer, 50000, c.status, 1);
    EXPECT_EQ(text, c.text) << std::hex << c.status;
    ExpectBinds(text, c.args);
  }
}

// The extra condition on MATCHED lets the mark only move forward. With 50 stored and 41 offered,
// the row matches but the condition fails, so neither branch runs and 50 stays.
TEST(MsgStoreSQLServer, SyncMarkIsOneHeldMerge) {
  const std::string text = UserSyncMarkUpsertSQL(Engine::SQLServer);
  EXPECT_EQ(text,
            "MERGE INTO vorn_msg_sync WITH (HOLDLOCK) AS target "
            "USING (SELECT ? AS uid, ? AS syncmid, ? AS updated_at) AS source ON target.uid = source.uid "
            "WHEN MATCHED AND target.syncmid < source.syncmid THEN "
            "UPDATE SET syncmid = source.syncmid, updated_at = source.updated_at "
            "WHEN NOT MATCHED THEN INSERT (uid, syncmid, updated_at) "
            "VALUES (source.uid, source.syncmid, source.updated_at);");
  // Here the time is a source column too, so both branches read it from there and three values
  // suffice.
  ExpectBinds(text, {2000, 41, DateTime::Now()});
}

TEST(MsgStoreSQLServer, BulletinInsertAndBoxes) {
  EXPECT_EQ(BroadcastInsertSQL(Engine::SQLServer),
            "INSERT INTO [vorn_broadcast] ([senduid], [bdtitle], [msgbuff], [msgtime]) OUTPUT INSERTED.[bid] "
            "VALUES (?, ?, ?, ?)");
  struct Case {
    int box;
    const char* text;
    Args args;
  };
  // The combined box binds the same uid twice, once per half. UNION drops equal rows, so a
  // bulletin its sender also received is listed once. Its ORDER BY names plain bid, since the sort
  // applies to the combined result, where the alias b is unknown.
  const Case cases[] = {
      {kBroadcastBoxSent,
       "SELECT bid, senduid, bdtitle, msgtime as msgtime FROM vorn_broadcast WHERE senduid = ? ORDER BY bid ASC",
       {2000}},
      {kBroadcastBoxBoth,
       "SELECT bid, senduid, bdtitle, msgtime as msgtime FROM vorn_broadcast WHERE senduid = ? "
       "UNION "
       "SELECT b.bid, b.senduid, b.bdtitle, b.msgtime as msgtime FROM vorn_broadcast AS b, vorn_broadcast_user AS u "
       "WHERE b.bid = u.bid AND u.ruid = ? ORDER BY bid ASC",
       {2000, 2000}},
      {kBroadcastBoxReceived,
       "SELECT b.bid, b.senduid, b.bdtitle, b.msgtime as msgtime FROM vorn_broadcast AS b, vorn_broadcast_user AS u "
       "WHERE b.bid = u.bid AND u.ruid = ? ORDER BY b.bid ASC",
       {2000}},
  };
  for (const Case& c : cases) {
    const std::string text = BroadcastListSQL(Engine::SQLServer, c.box);
    EXPECT_EQ(text, c.text) << c.box;
    ExpectBinds(text, c.args);
  }
}

}  // namespace
}  // namespace db
