// The forum's data layer: boards ("helps"), posts, replies, sessions and
// polls in the tw_ tables of the host's database, on the handle Start hands
// over. Counters are changed by single UPDATEs that the database computes,
// so concurrent raises and lowerings are never lost; a vote and its count
// are one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace tarnwick::dao {

using platform::base::Error;
using platform::base::Result;
using platform::sql::DateTime;
using OptTime = std::optional<DateTime>;

struct TarnwickHelp {
  uint64_t HID = 0;
  std::string Name, Summary;
  uint64_t SortOrder = 0, PostCount = 0;
  OptTime CreatedAt;
};

struct TarnwickPost {
  uint64_t PID = 0, HID = 0, UID = 0;
  std::string Title, Content;
  OptTime CreatedAt, LastReplyAt;
  uint64_t ReplyCount = 0, ViewCount = 0;
  int8_t IsPinned = 0, PostType = 0, PollShowName = 0, PollShowChoice = 0;
  uint8_t Status = 0;
  int8_t IsDeleted = 0;
};

struct TarnwickReply {
  uint64_t RID = 0, PID = 0, UID = 0;
  std::string Content;
  std::optional<uint64_t> ReplyToPID;
  OptTime CreatedAt;
  int8_t IsDeleted = 0;
};

struct TarnwickPollOption {
  uint64_t OID = 0, PID = 0;
  std::string Text;
  uint64_t SortOrder = 0, VoteCount = 0;
};

struct PollData {
  std::vector<TarnwickPollOption> Options;
  uint64_t TotalVotes = 0;
  uint64_t MyVoteOID = 0;
};

struct VoteRecord {
  uint64_t UID = 0, OID = 0;
};

struct TarnwickStats {
  int64_t TotalUsers = 0, TotalPosts = 0, TotalReplies = 0, TotalHelps = 0, TodayPosts = 0, TodayReplies = 0;
};

struct UserStats {
  int64_t PostCount = 0, ReplyCount = 0;
};

// The handle of the running module (replaced by every start); none before.
void SetDB(std::shared_ptr<platform::sql::Handle> db);
std::shared_ptr<platform::sql::Handle> DB();

// The larger of two SQL values and the date part of a date-time column, in
// the dialect given by name ("sqlite", "mysql", "postgres", "sqlserver" or
// "mssql"); without a name, that of the running handle.
std::string greatestExpr(std::string_view a, std::string_view b, std::optional<std::string_view> dialect = std::nullopt);
std::string dateExpr(std::string_view column, std::optional<std::string_view> dialect = std::nullopt);

// Boards.
Result<uint64_t> CreateHelp(const std::string& name, const std::string& summary, uint64_t sortOrder);
Error UpdateHelp(uint64_t hid, const std::string& name, const std::string& summary, uint64_t sortOrder);
Error DeleteHelp(uint64_t hid);
Result<std::vector<TarnwickHelp>> ListHelps();
Result<std::optional<TarnwickHelp>> GetHelpByID(uint64_t hid);
Error IncrementPostCountOfHelp(uint64_t hid);
Error DecrementPostCountOfHelp(uint64_t hid);

// Posts.
Result<uint64_t> CreatePost(uint64_t hid, uint64_t uid, const std::string& title, const std::string& content,
                            int8_t postType, int8_t pollShowName, int8_t pollShowChoice);
Error UpdatePost(uint64_t pid, uint64_t uid, uint64_t hid, const std::string& title, const std::string& content);
Error DeletePost(uint64_t pid, uint64_t uid);
Result<std::optional<TarnwickPost>> GetPostByID(uint64_t pid);
struct PostPage {
  std::vector<TarnwickPost> Posts;
  int64_t Total = 0;
};
Result<PostPage> ListPostsByHID(uint64_t hid, int page, int size);
Result<PostPage> ListAllPosts(int page, int size);
Error IncrementPostViewCount(uint64_t pid);
Error IncrementPostReplyCount(uint64_t pid);
Result<std::vector<TarnwickPost>> ListUserPosts(uint64_t uid, int limit, int offset);
UserStats GetUserStats(uint64_t uid);
Result<PostPage> AdminListPosts(uint64_t hid, const std::string& keyword, int page, int size, bool includeDeleted);
Error UpdatePostPinStatus(uint64_t pid, bool pinned);
Error AdminDeletePost(uint64_t pid);
Error AdminRestorePost(uint64_t pid);

// Replies.
Result<uint64_t> CreateReply(uint64_t pid, uint64_t uid, const std::string& content, std::optional<uint64_t> replyToPID);
Result<std::optional<TarnwickReply>> GetReplyByID(uint64_t rid);
struct ReplyPage {
  std::vector<TarnwickReply> Replies;
  int64_t Total = 0;
};
Result<ReplyPage> ListRepliesByPID(uint64_t pid, int page, int size);
Result<uint64_t> DeleteReplyAndUpdateCount(uint64_t rid, uint64_t uid);
Result<std::vector<TarnwickReply>> ListUserReplies(uint64_t uid, int limit, int offset);

// Sessions. A lookup gives 0 for no valid session and sets last_seen_at of
// the one it found; the expiry never moves.
Error CreateTarnwickSession(uint64_t uid, const std::string& tokenHash, int days);
Result<uint64_t> GetUIDByTarnwickToken(const std::string& tokenHash);
Error DeleteTarnwickSession(const std::string& tokenHash);
Error DeleteTarnwickSessionsOfUser(uint64_t uid);

// Polls. SubmitVote fails with kind Invalid and the text "invalid_option"
// for an option of another poll, and with kind Duplicate and the text
// "already_voted" only when the one-vote-per-user key refuses the row.
Error CreatePollOptions(uint64_t pid, const std::vector<std::string>& texts);
Result<PollData> GetPollData(uint64_t pid, uint64_t uid);
Error SubmitVote(uint64_t pid, uint64_t uid, uint64_t oid);
Result<std::vector<VoteRecord>> GetPollVotes(uint64_t pid);

TarnwickStats GetTarnwickStats(int64_t totalUsers);

}  // namespace tarnwick::dao
