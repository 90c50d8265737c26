/*
 * Stores and reads one-to-one messages, their per-receiver status rows and the action history, and
 * hands out each user's post numbers. Calls that take a conn go through OnConn, and single-number
 * reads share ReadU64. StoreUserMessage goes through CommitWrite instead, which gets two ways to
 * do the same write: a function for one message alone and a batch function for several together. A
 * message row must exist before its status row, because the status row carries the mid that the
 * insert produced.
 */
#include "server/db/dao_message_user.h"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "server/db/dao_conn.h"
#include "server/db/db_commit.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"
#include "server/db/postmid_cache.h"

namespace db {

namespace sql = platform::sql;

namespace {

// Takes uid twice, once per side, because a user's sent and received messages share one number
// sequence. With 41 as the highest sent and 7 as the highest received, the result is 41. MAX over
// no rows is NULL, which COALESCE turns into 0.
constexpr const char* kMaxPostSQL =
    "SELECT COALESCE(MAX(seq), 0) AS next_seq\n"
    "FROM (\n"
    "    SELECT send_post AS seq FROM vorn_msg_data_user WHERE send_uid = ?\n"
    "    UNION ALL\n"
    "    SELECT recv_post AS seq FROM vorn_msg_data_user WHERE recv_uid = ?\n"
    ") AS combined";

// The allocator's seed also takes the user's sync mark: clearing a
// conversation deletes its rows, and the numbers clients hold for them must
// not be issued again.
constexpr const char* kSeedPostSQL =
    "SELECT COALESCE(MAX(seq), 0) AS next_seq\n"
    "FROM (\n"
    "    SELECT send_post AS seq FROM vorn_msg_data_user WHERE send_uid = ?\n"
    "    UNION ALL\n"
    "    SELECT recv_post AS seq FROM vorn_msg_data_user WHERE recv_uid = ?\n"
    "    UNION ALL\n"
    "    SELECT syncmid AS seq FROM vorn_msg_sync WHERE uid = ?\n"
    ") AS combined";

// Gives the first column of the first row. A statement that finds no row comes back as QueryRow's
// error, which is how GetUserMessageMID reports not-found; an aggregate yields a row even over an
// empty set. The size_t picks the column by position, as U64 also accepts column names.
comm::Result<uint64_t> ReadU64(Conn* conn, const char* text, const sql::Args& args) {
  return OnConn(conn, [&](Conn& c) -> comm::Result<uint64_t> {
    auto row = c.QueryRow(text, args);
    if (!row) return std::unexpected(row.error());
    return row->U64(size_t{0});
  });
}

// Binds uid once for each of the three selects. A user with a highest stored number of 30 and a
// sync mark of 60 seeds at 60, so the next number issued is 61.
comm::Result<uint64_t> SeedPostMID(uint32_t uid, Conn* conn) { return ReadU64(conn, kSeedPostSQL, {uid, uid, uid}); }

}  // namespace

// The seed is passed as a function, so the tables are read when the cache holds no entry for uid;
// later numbers come from memory.
uint32_t GetNextPostMID(uint32_t uid, Conn* conn) { return PostMIDCache::Instance().Next(uid, SeedPostMID, conn); }

// Leaves the sync mark out, so it can be lower than what the allocator counts from: stored 30 with
// mark 60 gives 30 here.
comm::Result<uint64_t> GetUserMaxPostMID(uint32_t uid, Conn* conn) { return ReadU64(conn, kMaxPostSQL, {uid, uid}); }

namespace {

MsgDataUser DataRecord(uint32_t sendUID, uint32_t recvUID, uint32_t sendPost, uint32_t recvPost,
                       std::string_view content, uint32_t sendTime, uint64_t refMID) {
  MsgDataUser rec;
  rec.SendUID = sendUID;
  rec.RecvUID = recvUID;
  rec.SendPost = sendPost;
  rec.RecvPost = recvPost;
  rec.Content = content;
  rec.SendTime = DateTime::FromUnix(sendTime);
  // Left unset for 0, so that the row has no quote rather than a quote of message 0.
  if (refMID != 0) rec.RefMID = refMID;
  return rec;
}

// Sets no time itself; sent_time is filled in when the row is created with defaults.
MsgStatusUser StatusRecord(uint64_t mid, uint32_t sendUID, uint32_t recvUID, uint32_t status) {
  MsgStatusUser rec;
  rec.MID = mid;
  rec.SendUID = sendUID;
  rec.RecvUID = recvUID;
  rec.Status = status;
  return rec;
}

// One message of StoreUserMessage, as a batch may store it with others.
struct UserMessageItem {
  uint32_t sendUID, recvUID, sendPost, recvPost;
  std::string_view content;
  uint32_t sendTime;
  uint64_t refMID;
  uint32_t status;
  // Both pointers lead to variables that StoreUserMessage or its caller owns, so they may be
  // written only while that call is still waiting in CommitWrite.
  uint64_t* mid;
  comm::Error* statusErr;
};

// The messages of a batch with their rows in a few multi-row INSERTs per
// table instead of two statements each (a round trip each on a server
// engine). A status row that cannot be stored fails them all here; the
// batch then stores each alone, which tells whose status row it was.
comm::Error StoreUserMessagesTogether(Conn& c, std::span<void* const> items) {
  std::vector<MsgDataUser> data;
  data.reserve(items.size());
  for (void* p : items) {
    const auto& m = *static_cast<const UserMessageItem*>(p);
    data.push_back(DataRecord(m.sendUID, m.recvUID, m.sendPost, m.recvPost, m.content, m.sendTime, m.refMID));
  }
  // Must come before the status rows are built: they read the mid that this insert leaves in each
  // element of data.
  if (auto err = CreateEach(c, data)) return err;
  std::vector<MsgStatusUser> status;
  status.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& m = *static_cast<const UserMessageItem*>(items[i]);
    // Relies on data being in the order of items, so index i means the same message in both.
    status.push_back(StatusRecord(data[i].MID, m.sendUID, m.recvUID, m.status));
  }
  if (auto err = CreateBatch(c, status, Fill::Defaults, kMaxBatch)) return err;
  // Results are handed out after both inserts have succeeded, so a batch that fails has not given
  // any waiting caller a mid.
  for (size_t i = 0; i < items.size(); ++i) {
    auto& m = *static_cast<UserMessageItem*>(items[i]);
    *m.mid = data[i].MID;
    *m.statusErr = {};
  }
  return {};
}

// Alone, a message's row and its status row are each their own commit: a
// status row that cannot be stored leaves the message stored (statusErr).
constexpr WriteKind kUserMessages{StoreUserMessagesTogether, true};

}  // namespace

comm::Result<uint64_t> SaveUserMessageData(uint32_t sendUID, uint32_t recvUID, uint32_t sendPost, uint32_t recvPost,
                                           std::string_view content, uint32_t sendTime, uint64_t refMID, Conn* conn) {
  MsgDataUser rec = DataRecord(sendUID, recvUID, sendPost, recvPost, content, sendTime, refMID);
  auto mid = OnConn(conn, [&](Conn& c) { return Create(c, rec); });
  if (!mid) return std::unexpected(mid.error());
  return *mid;
}

comm::Error SaveUserMessageStatus(uint64_t mid, uint32_t sendUID, uint32_t recvUID, uint32_t status, Conn* conn) {
  MsgStatusUser rec = StatusRecord(mid, sendUID, recvUID, status);
  // The new row's key is of no use to the caller, so just the error is kept.
  return OnConn(conn, [&](Conn& c) { return ErrorOf(Create(c, rec)); });
}

comm::Result<uint64_t> StoreUserMessage(uint32_t sendUID, uint32_t recvUID, uint32_t sendPost, uint32_t recvPost,
                                        std::string_view content, uint32_t sendTime, uint64_t refMID, uint32_t status,
                                        comm::Error* statusErr) {
  uint64_t mid = 0;
  // Filled in the field order of UserMessageItem. The first four values are all uint32_t, so a
  // swapped pair would compile and store wrong numbers.
  UserMessageItem item{sendUID, recvUID, sendPost, recvPost, content, sendTime, refMID, status, &mid, statusErr};
  // The function is the form for one message alone; kUserMessages with item is the form for a
  // batch. Both must leave the same results in mid and statusErr, as the code below cannot tell
  // which one ran.
  auto err = CommitWrite(
      [&](Conn& c) -> comm::Error {
        auto saved = SaveUserMessageData(sendUID, recvUID, sendPost, recvPost, content, sendTime, refMID, &c);
        // Without a message row there is no mid for a status row, so the second insert is skipped.
        if (!saved) return saved.error();
        mid = *saved;
        *statusErr = SaveUserMessageStatus(mid, sendUID, recvUID, status, &c);
        // Succeeds even when the status insert failed, which keeps the stored message and leaves
        // that failure to statusErr.
        return {};
      },
      &kUserMessages, &item);
  if (err) return std::unexpected(err);
  return mid;
}

comm::Error UpdateUserMessageStatus(const std::vector<uint64_t>& mids, uint32_t sendUID, uint32_t recvUID,
                                    uint32_t status, Conn* conn) {
  if (mids.empty()) return {};
  // Each set bit stamps its time column with one instant, bound like every
  // other value.
  const DateTime now = DateTime::Now();
  std::string sets;
  // Arguments are matched by position, so they must be added in the order of the placeholders: the
  // bits, one time per set bit, sender, receiver, mids, and the bits again.
  sql::Args args{status};
  // For status 0x24 this adds delivered_time and read_time, in table order, and binds now twice.
  for (const auto& [bit, column] : kStatusTimeColumns) {
    if (!(status & bit)) continue;
    sets += fmt::format(", {} = ?", column);
    args.emplace_back(now);
  }
  // The last condition makes the update take effect once per row: 0x20 turns 0x06 into 0x26, and a
  // repeat then finds the bit set and keeps the first read_time. It also skips a row that has just
  // some of the bits, such as 0x24 on 0x26.
  std::string text = fmt::format(
      "UPDATE vorn_msg_status_user SET status = status | ?{} "
      "WHERE send_uid = ? AND recv_uid = ? AND mid IN ? AND (status & ?) = 0",
      sets);
  args.emplace_back(sendUID);
  args.emplace_back(recvUID);
  // A long list may run as several statements. Each row is judged on its own, so the split does
  // not change which rows are updated.
  args.push_back(sql::Value::SplitListOf(mids));
  args.emplace_back(status);
  return OnConn(conn, [&](Conn& c) { return ErrorOf(c.Exec(text, args)); });
}

comm::Error UpdateUserMessageContent(uint64_t mid, std::string_view content, Conn* conn) {
  return OnConn(conn, [&](Conn& c) {
    return ErrorOf(c.Exec("UPDATE vorn_msg_data_user SET content = ? WHERE mid = ?", {content, mid}));
  });
}

comm::Result<uint64_t> GetUserMessageMID(uint32_t sendUID, uint32_t recvUID, uint32_t sendPost, uint32_t recvPost,
                                         Conn* conn) {
  // Numbers are unique per user, not per conversation, so one user with one number is enough. The
  // other side's uid and number are then ignored: sender 1002 with sendPost 2 is found even if
  // recvPost is wrong.
  if (sendPost != 0)
    return ReadU64(conn, "SELECT mid FROM vorn_msg_data_user WHERE send_uid = ? AND send_post = ?", {sendUID, sendPost});
  return ReadU64(conn, "SELECT mid FROM vorn_msg_data_user WHERE recv_uid = ? AND recv_post = ?", {recvUID, recvPost});
}

comm::Result<std::vector<MIDStatusPair>> GetUserMessageStatus(uint32_t sendUID, uint32_t recvUID,
                                                             const std::vector<uint64_t>& mids, Conn* conn) {
  if (mids.empty()) return std::vector<MIDStatusPair>{};
  auto rows = OnConn(conn, [&](Conn& c) {
    return c.Query(
        "SELECT mid, status FROM vorn_msg_status_user WHERE send_uid = ? AND recv_uid = ? AND mid IN ? ORDER BY mid ASC",
        {sendUID, recvUID, sql::Value::ListOf(mids)});
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<MIDStatusPair> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back({r.U64(size_t{0}), r.U32(size_t{1})});
  // Long lists are read in runs; the order holds over the whole list.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.MID < b.MID; });
  return out;
}

// A placeholder cannot stand for a table, so the name goes into the text as it is and must be one
// fixed in code. The columns must include every one in kStatusTimeColumns, since
// StatusDetailFromRow reads them by name.
std::string StatusDetailSQL(std::string_view table) {
  return fmt::format(
      "SELECT status, sent_time, delivered_time, read_time, edited_time, revoked_time, deleted_time "
      "FROM {} WHERE mid = ? AND recv_uid = ?",
      table);
}

comm::Any StatusDetailFromRow(const sql::Row& row) {
  comm::Any out = comm::Any::Map({{"status", row.U32("status")}});
  for (const auto& tc : kStatusTimeColumns) {
    // A NULL time does not come out above 0, so its key is left out of the map.
    if (int64_t t = row.UnixTime(tc.column); t > 0) out.Set(tc.column, t);
  }
  return out;
}

comm::Result<comm::Any> GetUserMessageStatusDetail(uint32_t recvUID, uint64_t mid, Conn* conn) {
  auto rows = OnConn(conn, [&](Conn& c) {
    return c.Query(StatusDetailSQL("vorn_msg_status_user"), {mid, recvUID});
  });
  if (!rows) return std::unexpected(rows.error());
  // Query is used instead of QueryRow so that a missing row arrives as an empty list and can be
  // answered with status 0, apart from real errors.
  if (rows->empty()) return comm::Any::Map({{"status", uint32_t{0}}});
  return StatusDetailFromRow(rows->front());
}

// In a group row, a recvUID of 0 addresses every member: GetMaxActionHistoryID counts such rows
// for whichever receiver asks.
comm::Error SaveMessageActionHistory(uint32_t flagType, uint32_t flagID, uint32_t recvUID, uint64_t postMID,
                                     uint32_t status, std::string_view content, Conn* conn) {
  MsgActionHistory rec;
  rec.FlagType = flagType;
  rec.FlagID = flagID;
  rec.RecvUID = recvUID;
  rec.PostMID = postMID;
  rec.Status = status;
  rec.Content = content;
  return OnConn(conn, [&](Conn& c) { return ErrorOf(Create(c, rec, Fill::Explicit)); });
}

// For a user action, (1001, 7, 1002, 3) gives flag_id 1001 with post 7 and flag_id 1002 with post
// 3, both with recv_uid 0. For a group action, both rows carry idB as receiver.
comm::Error SaveMessageActionHistoryEx(uint32_t flagType, uint32_t idA, uint64_t postA, uint32_t idB, uint64_t postB,
                                       uint32_t status, std::string_view content, Conn* conn) {
  std::vector<MsgActionHistory> rows(2);
  for (auto& r : rows) {
    r.FlagType = flagType;
    r.RecvUID = flagType == kFlagTypeGroup ? idB : 0;
    r.Status = status;
    r.Content = content;
  }
  rows[0].FlagID = idA;
  rows[0].PostMID = postA;
  rows[1].FlagID = idB;
  rows[1].PostMID = postB;
  return OnConn(conn, [&](Conn& c) { return CreateBatch(c, rows, Fill::Explicit); });
}

// One-to-one rows are matched without recvUID, because flag_id already names the side. MAX over no
// rows is NULL, which ReadU64 gives back as 0.
comm::Result<uint64_t> GetMaxActionHistoryID(uint32_t flagType, uint32_t flagID, uint32_t recvUID, Conn* conn) {
  if (flagType == kFlagTypeGroup)
    return ReadU64(conn,
                   "SELECT MAX(hid) as max_hid FROM vorn_msg_action_history "
                   "WHERE flag_type = ? AND flag_id = ? AND recv_uid IN (?, 0)",
                   {flagType, flagID, recvUID});
  return ReadU64(conn, "SELECT MAX(hid) as max_hid FROM vorn_msg_action_history WHERE flag_type = ? AND flag_id = ?",
                 {flagType, flagID});
}

}  // namespace db
