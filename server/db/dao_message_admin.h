// The console's message pages: filtered and paged message lists with names
// and the parsed form of plain stored content, one message in detail, the
// conversation list with its last activity, and message counts by kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {

// The fields of a message stored in the plain field form.
struct ParsedMessageContent {
  std::string Text, FileHash, FileName;
  uint64_t FileSize = 0;
  int64_t Width = 0, Height = 0, Duration = 0;
  std::string FileCount;
};

struct MessageListItem {
  uint64_t MID = 0;
  int FlagType = 0;     // 0 one-to-one, 1 group
  uint32_t FlagID = 0;  // the receiver (one-to-one) or the group
  uint32_t SendUID = 0, RecvUID = 0, GroupGID = 0;
  OptTime SendTime;
  uint64_t SendPost = 0, RecvPost = 0;
  uint64_t RefMID = 0;
  std::string Content;  // as stored
  int MessageType = 0, MessageAction = 0;
  uint32_t Status = 0;  // no status rows are read: always 0
  std::string SendUserName, RecvUserName, GroupName;
  std::string DeptName;  // never filled; the console's record has the key
  std::optional<ParsedMessageContent> ParsedContent;
};
// The record with the console's keys; recv_user_name, group_name, dept_name
// and parsed_content (and every empty key inside it) left out when empty.
comm::Any MessageListItemJSON(const MessageListItem& m);

struct ConversationItem {
  int FlagType = 0;  // 0 one-to-one peer, 1 group
  uint32_t FlagID = 0;
  std::string FlagName;
  uint64_t LastMID = 0;
  OptTime LastTime;
  std::string LastContent;  // never filled
  int64_t MessageCount = 0;
};
comm::Any ConversationItemJSON(const ConversationItem& c);

struct MessageListPage {
  std::vector<MessageListItem> Items;
  int64_t Total = 0;  // every matching row
};

// One page of messages, newest first. Group mode (flagType 1) reads one
// group's table: targetID, else the only entry of gids, else the error
// "群消息查询必须指定单个群ID". Page below 1 is 1; a page size outside 1..200
// is 50. The message types change nothing: the type lives inside the
// content.
comm::Result<MessageListPage> GetMessageList(std::optional<int> flagType, std::optional<uint32_t> targetID,
                                             std::optional<uint32_t> deptID, const std::vector<uint32_t>& uids,
                                             const std::vector<uint32_t>& gids, const std::vector<int>& types,
                                             const OptTime& start, const OptTime& end, std::string_view keyword,
                                             int page, int pageSize, Conn* conn = nullptr);
// One one-to-one message; flag type 1 is refused
// ("群消息查询需要指定群ID，请使用 GetGroupMessageDetail"), a missing message is
// the not-found error.
comm::Result<MessageListItem> GetMessageDetail(uint64_t mid, int flagType, Conn* conn = nullptr);
// The user's peers and groups (every group without a user) with messages,
// newest activity first, at most limit (outside 1..100: 50). The department
// changes nothing. Failures leave parts out; there is no error of its own.
comm::Result<std::vector<ConversationItem>> GetConversationList(std::optional<uint32_t> deptID,
                                                                std::optional<uint32_t> uid, int limit,
                                                                Conn* conn = nullptr);
// {"user", "group", "total"} message counts, with send_time within the
// bounds given (both included).
comm::Result<std::map<std::string, int64_t>> GetMessageStatsByType(const OptTime& start, const OptTime& end,
                                                                   Conn* conn = nullptr);

// Type, action and fields of plain stored content (fields split at 0x01,
// the body at "||"); content in another form is left alone.
void parseMessageContent(MessageListItem& item);

}  // namespace db
