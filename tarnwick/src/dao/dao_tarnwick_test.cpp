/*
 * Runs the forum's data functions against real databases, once for each engine, and checks the SQL
 * text and snippet helpers without one. The ForumDB fixture prepares a fresh database with the
 * schema and publishes its handle through SetDB before a test body starts. Tests act through the
 * public functions, then read counters or backdate times with direct SQL where those functions
 * offer no way. An Error that tests true is a failure, so ASSERT_FALSE around a call means it has
 * to succeed.
 */
#include "tarnwick/src/dao/dao_tarnwick.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/db/db_test_env.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/dao/dao_search.h"

namespace tarnwick::dao {
namespace {

using platform::sql::Engine;
namespace sqltest = platform::sql::testenv;

// Helpers for creating rows return 0 after a failure that has already been recorded, so a test can
// go on and report more.
class ForumDB : public db::testenv::FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself. Without the
    // return, the schema would be created on a database that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema(0);
    auto deps = std::make_shared<TarnwickDeps>();
    deps->IsEmbedded = true;
    SetRunning(deps);
    // Done last, once the schema exists, so the data functions never see a half-prepared database.
    SetDB(h_);
  }
  void TearDown() override {
    // Drops the module's reference first; otherwise the global would keep the handle alive while
    // the base class tears the database down.
    SetDB(nullptr);
    FreshDB::TearDown();
  }

  uint64_t Board(const std::string& name = "b") {
    auto hid = CreateHelp(name, "", 0);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(hid) << hid.error().Text();
    return hid ? *hid : 0;
  }
  uint64_t Post(uint64_t hid, uint64_t uid, const std::string& title = "t", const std::string& content = "c",
                int8_t type = 0) {
    auto pid = CreatePost(hid, uid, title, content, type, 0, 0);
    EXPECT_TRUE(pid) << pid.error().Text();
    return pid ? *pid : 0;
  }
  // Reads the stored column directly, so a wrong counter cannot be hidden by the code under test.
  int64_t PostCount(uint64_t hid) { return Count("SELECT post_count FROM tw_help WHERE hid = ?", {hid}); }
  int64_t ReplyCount(uint64_t pid) { return Count("SELECT reply_count FROM tw_post WHERE pid = ?", {pid}); }
  // Adds an author to the user table that the search results take names from. Only the uid, name
  // and aver matter to the checks; the other columns get fixed filler.
  void User(uint64_t uid, const std::string& name, int64_t aver) {
    Exec("INSERT INTO vorn_user (uid, account, password, salt, name, aver, attrver, namecolor, lastonline, lastmsg) "
         "VALUES (?, ?, '', '', ?, ?, 1, 0, 0, 0)",
         {uid, "acc" + std::to_string(uid), name, aver});
  }
};

TEST_P(ForumDB, BoardCountersFollowPostsAndNeverGoBelowZero) {
  const uint64_t b1 = Board("one"), b2 = Board("two");
  const uint64_t p = Post(b1, 7);
  EXPECT_EQ(PostCount(b1), 1);
  // Moving the post moves the count; an edit in place changes none.
  ASSERT_FALSE(UpdatePost(p, 7, b2, "t2", "c2"));
  // The move must lower the old board from 1 to 0 and raise the new one from 0 to 1.
  EXPECT_EQ(PostCount(b1), 0);
  EXPECT_EQ(PostCount(b2), 1);
  ASSERT_FALSE(UpdatePost(p, 7, b2, "t3", ""));
  EXPECT_EQ(PostCount(b2), 1);
  EXPECT_TRUE(UpdatePost(p, 8, b1, "x", "y")) << "another author's post is not found";
  // Another user's delete changes nothing; the author's lowers the count.
  ASSERT_FALSE(DeletePost(p, 8));
  // The call by user 8 reported success, so only the stored state can show that nothing was
  // deleted.
  EXPECT_TRUE(GetPostByID(p).value().has_value());
  EXPECT_EQ(PostCount(b2), 1);
  ASSERT_FALSE(DeletePost(p, 7));
  EXPECT_FALSE(GetPostByID(p).value().has_value());
  EXPECT_EQ(PostCount(b2), 0);
  // The count is already 0, so the UPDATE matches no row and must still report success.
  ASSERT_FALSE(DecrementPostCountOfHelp(b2));
  EXPECT_EQ(PostCount(b2), 0);
  // Moderation leaves counts alone; a post on a missing board stores.
  const uint64_t q = Post(b1, 7);
  ASSERT_FALSE(AdminDeletePost(q));
  ASSERT_FALSE(AdminRestorePost(q));
  // Still 1 after a moderator's delete and restore, because neither call changes the counter.
  EXPECT_EQ(PostCount(b1), 1);
  EXPECT_NE(Post(999, 7), 0u);
  // Replies: the count floors at zero and deletion needs the author.
  auto r = CreateReply(q, 9, "r", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(ReplyCount(q), 1);
  // User 10 did not write the reply, so the lookup finds no row and the call fails before the
  // count is touched.
  EXPECT_FALSE(DeleteReplyAndUpdateCount(*r, 10));
  auto pid = DeleteReplyAndUpdateCount(*r, 9);
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(*pid, q);
  EXPECT_EQ(ReplyCount(q), 0);
  auto r2 = CreateReply(q, 9, "r2", 5);
  ASSERT_TRUE(r2);
  // Forces the counter to 0 while a live reply exists, which normal calls would not produce. The
  // deletion that follows must leave it at 0 and not try to store -1.
  Exec("UPDATE tw_post SET reply_count = 0 WHERE pid = ?", {q});
  ASSERT_TRUE(DeleteReplyAndUpdateCount(*r2, 9));
  EXPECT_EQ(ReplyCount(q), 0);
  // The lookup succeeds and holds nothing: a deleted reply is an empty result, not an error.
  auto gone = GetReplyByID(*r2);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_P(ForumDB, ListsOrderAndPage) {
  const uint64_t b = Board();
  std::vector<uint64_t> pids;
  for (int i = 0; i < 4; ++i) pids.push_back(Post(b, 1, "p" + std::to_string(i)));
  // Equal activity times order by pid, newest first; a reply moves a post
  // up; pinned posts come first.
  Exec("UPDATE tw_post SET last_reply_at = created_at");
  // One past time for all four posts leaves pid as the only difference. It also ensures that the
  // reply below, stamped with the current time, is clearly newer.
  Exec("UPDATE tw_post SET last_reply_at = ? WHERE pid IN (?, ?, ?, ?)",
       {platform::sql::DateTime::FromUnix(1700000000), pids[0], pids[1], pids[2], pids[3]});
  ASSERT_TRUE(CreateReply(pids[1], 2, "x", std::nullopt));
  ASSERT_FALSE(UpdatePostPinStatus(pids[0], true));
  auto page = ListPostsByHID(b, 1, 10);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Total, 4);
  std::vector<uint64_t> got;
  for (const auto& p : page->Posts) got.push_back(p.PID);
  // Post 0 is pinned, post 1 has the new reply, and 3 comes before 2 because equal times sort by
  // higher pid.
  EXPECT_EQ(got, (std::vector<uint64_t>{pids[0], pids[1], pids[3], pids[2]}));
  // Page 2 of size 3 skips three rows, leaving just the fourth post of the order above.
  auto second = ListAllPosts(2, 3);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Posts.size(), 1u);
  EXPECT_EQ(second->Posts[0].PID, pids[2]);

  // Replies oldest first with paging; the admin list by keyword with its
  // wildcards, deleted posts only on request.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CreateReply(pids[2], 3, "r" + std::to_string(i), std::nullopt));
  // Page 2 of size 2 skips r0 and r1, so r2 is the single row left, while the total still counts
  // all three.
  auto replies = ListRepliesByPID(pids[2], 2, 2);
  ASSERT_TRUE(replies);
  EXPECT_EQ(replies->Total, 3);
  ASSERT_EQ(replies->Replies.size(), 1u);
  EXPECT_EQ(replies->Replies[0].Content, "r2");
  Post(b, 1, "50% off");
  Post(b, 1, "500 items");
  ASSERT_FALSE(AdminDeletePost(pids[3]));
  // The pattern becomes "%50%%", in which the keyword's own % matches anything. Both "50% off" and
  // "500 items" are found, hence a total of 2.
  auto admin = AdminListPosts(0, "50%", 1, 10, false);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Total, 2);
  // Six posts were made on this board and one was deleted: 5 without deleted ones, 6 with them.
  EXPECT_EQ(AdminListPosts(b, "", 1, 10, false)->Total, 5);
  EXPECT_EQ(AdminListPosts(b, "", 1, 10, true)->Total, 6);
  // Offset 1 passes over the newest post and the limit takes the next two, still in falling pid
  // order.
  auto user = ListUserPosts(1, 2, 1);
  ASSERT_TRUE(user);
  ASSERT_EQ(user->size(), 2u);
  EXPECT_GT((*user)[0].PID, (*user)[1].PID);
  EXPECT_EQ(GetUserStats(1).PostCount, 5);
  // The reply written by user 2 earlier must not be counted for user 3.
  EXPECT_EQ(GetUserStats(3).ReplyCount, 3);
}

TEST_P(ForumDB, SessionsResolveUntilTheyExpire) {
  ASSERT_FALSE(CreateTarnwickSession(42, "aaaa", 30));
  auto uid = GetUIDByTarnwickToken("aaaa");
  ASSERT_TRUE(uid) << uid.error().Text();
  EXPECT_EQ(*uid, 42u);
  EXPECT_EQ(GetUIDByTarnwickToken("bbbb").value(), 0u);
  // The expiry lies 30 calendar days ahead and never moves.
  auto row = h_->QueryRow("SELECT expires_at, created_at FROM tw_session WHERE token_hash = 'aaaa'");
  ASSERT_TRUE(row);
  const int64_t span = row->Time("expires_at")->sec - row->Time("created_at")->sec;
  // 30 days are 2592000 seconds, but the expiry keeps the wall-clock time. A clock change within
  // the span makes it an hour longer or shorter, so both are accepted.
  EXPECT_GE(span, 30 * 86400 - 3600);
  EXPECT_LE(span, 30 * 86400 + 3600);
  // An expired session gives 0 and keeps its row and last_seen_at.
  const auto past = platform::sql::DateTime::FromUnix(platform::sql::DateTime::Now().sec - 1);
  // An old, recognisable time: had the lookup touched the row, last_seen_at would be close to the
  // present.
  const auto seen = platform::sql::DateTime::FromUnix(1600000000);
  Exec("UPDATE tw_session SET expires_at = ?, last_seen_at = ?", {past, seen});
  EXPECT_EQ(GetUIDByTarnwickToken("aaaa").value(), 0u);
  auto after = h_->QueryRow("SELECT last_seen_at FROM tw_session WHERE token_hash = 'aaaa'");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Time("last_seen_at")->sec, 1600000000);
  // The token hash is unique.
  EXPECT_TRUE(CreateTarnwickSession(43, "aaaa", 30));
  ASSERT_FALSE(DeleteTarnwickSession("aaaa"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tw_session"), 0);
}

TEST_P(ForumDB, OneVotePerUserEvenWhenSentTwiceAtOnce) {
  const uint64_t b = Board();
  const uint64_t poll = Post(b, 1, "poll", "", 1), other = Post(b, 1, "other", "", 1);
  ASSERT_FALSE(CreatePollOptions(poll, {"a", "b"}));
  ASSERT_FALSE(CreatePollOptions(other, {"c", "d"}));
  auto data = GetPollData(poll, 0);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->Options.size(), 2u);
  EXPECT_EQ(data->Options[1].SortOrder, 1u);
  // Options come back by sort_order, so index 0 is the first text given for each poll.
  const uint64_t a = data->Options[0].OID, otherOption = GetPollData(other, 0)->Options[0].OID;

  auto wrong = SubmitVote(poll, 5, otherOption);
  EXPECT_TRUE(wrong.Is(platform::base::ErrorKind::Invalid));
  EXPECT_EQ(wrong.Text(), "invalid_option");

  std::atomic<int> ok{0}, dup{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      // Four threads send the same vote for user 5, so the database key alone must let one
      // through. The lambda captures by reference, which is fine as all threads are joined before
      // the locals go away.
      auto err = SubmitVote(poll, 5, a);
      if (!err) ++ok;
      if (err.Is(platform::base::ErrorKind::Duplicate) && err.Text() == "already_voted") ++dup;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  // Each thread must end in success or in "already_voted". A lock error reported in any other way
  // would make the sum less than 4.
  EXPECT_EQ(ok + dup, 4) << "only the one-vote key reads as already voted";
  auto after = GetPollData(poll, 5);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TotalVotes, 1u);
  // Vote row and count must agree: three refused votes may not have raised the count.
  EXPECT_EQ(after->Options[0].VoteCount, 1u);
  EXPECT_EQ(after->MyVoteOID, a);
  EXPECT_EQ(GetPollData(poll, 0)->MyVoteOID, 0u);
  auto votes = GetPollVotes(poll);
  ASSERT_TRUE(votes);
  ASSERT_EQ(votes->size(), 1u);
  EXPECT_EQ((*votes)[0].UID, 5u);
  // A pid without options is not an error but an empty poll.
  EXPECT_TRUE(GetPollData(b + 1000, 0)->Options.empty());
}

TEST_P(ForumDB, SearchPagesSnippetsAndAuthors) {
  const uint64_t b1 = Board("first"), b2 = Board("second");
  User(1001, "Alice", 3);
  // Even numbers go to b2 and odd ones to b1, giving 23 and 22 posts. Post 0 is written by user
  // 4040, who has no row in the user table.
  for (int i = 0; i < 45; ++i) Post(i % 2 ? b1 : b2, i == 0 ? 4040 : 1001, "topic " + std::to_string(i), "body Needle");
  // Has the keyword in its title, so the total of 45 below also proves that deleted posts are left
  // out.
  const uint64_t deleted = Post(b1, 1001, "Needle deleted");
  ASSERT_FALSE(AdminDeletePost(deleted));
  // Every hit has the same activity time: pages must still neither repeat
  // nor skip.
  Exec("UPDATE tw_post SET last_reply_at = ?", {platform::sql::DateTime::FromUnix(1700000000)});
  std::set<uint64_t> seen;
  // 45 hits in pages of 20 split into 20, 20 and 5, and a page past the end is empty but still
  // reports the full total.
  for (auto [page, want] : {std::pair{1, 20}, {2, 20}, {3, 5}, {4, 0}}) {
    auto r = SearchPosts("  Needle ", 0, page, 20);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Total, 45);
    EXPECT_EQ(static_cast<int>(r->Results.size()), want) << page;
    for (const auto& s : r->Results) {
      // insert gives false in second for a pid met before, so a post repeated on a later page
      // fails here.
      EXPECT_TRUE(seen.insert(s.PID).second);
      EXPECT_EQ(s.Snippet, "body Needle");
    }
  }
  EXPECT_EQ(seen.size(), 45u);
  auto one = SearchPosts("Needle", b2, 1, 50);
  ASSERT_TRUE(one);
  // The even numbers from 0 to 44 are 23 posts, all on b2.
  EXPECT_EQ(one->Total, 23);
  bool sawAlice = false, sawUnknown = false;
  for (const auto& s : one->Results) {
    EXPECT_EQ(s.HelpName, "second");
    if (s.AuthorUID == 1001) sawAlice = s.AuthorName == "Alice" && s.AuthorAver == 3;
    // A missing author must not drop the post from the results; name and aver fall back to empty
    // and 0.
    if (s.AuthorUID == 4040) sawUnknown = s.AuthorName.empty() && s.AuthorAver == 0;
  }
  EXPECT_TRUE(sawAlice);
  EXPECT_TRUE(sawUnknown);
  // A removed board leaves an empty name; blanks find nothing.
  ASSERT_FALSE(DeleteHelp(b2));
  // The posts outlive their board, so the search still finds them. at(0) throws rather than
  // reading past the end if it does not.
  EXPECT_EQ(SearchPosts("Needle", b2, 1, 1)->Results.at(0).HelpName, "");
  auto blank = SearchPosts(" \t", 0, 1, 20);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Total, 0);
}

TEST_P(ForumDB, StatisticsCountTodayOnly) {
  const uint64_t b = Board();
  const uint64_t p = Post(b, 1), old = Post(b, 1), gone = Post(b, 1);
  ASSERT_FALSE(AdminDeletePost(gone));
  // Three days back lies before local midnight at any hour and across a clock change, so this post
  // counts in the total but not for today.
  Exec("UPDATE tw_post SET created_at = ? WHERE pid = ?",
       {platform::sql::DateTime::FromUnix(platform::sql::DateTime::Now().sec - 3 * 86400), old});
  ASSERT_TRUE(CreateReply(p, 2, "r", std::nullopt));
  TarnwickStats s = GetTarnwickStats(17);
  EXPECT_EQ(s.TotalUsers, 17);
  // Three posts minus the deleted one; the old post remains in this number.
  EXPECT_EQ(s.TotalPosts, 2);
  EXPECT_EQ(s.TotalReplies, 1);
  EXPECT_EQ(s.TotalHelps, 1);
  EXPECT_EQ(s.TodayPosts, 1);
  EXPECT_EQ(s.TodayReplies, 1);
}

// Repeats each TEST_P above for every engine in the list and names the cases after the engine.
INSTANTIATE_TEST_SUITE_P(Engines, ForumDB, ::testing::ValuesIn(sqltest::AllEngines()), db::testenv::EngineCaseName);

TEST(ForumSQL, DialectTexts) {
  EXPECT_EQ(greatestExpr("post_count - 1", "0", "sqlite"), "MAX(post_count - 1, 0)");
  EXPECT_EQ(greatestExpr("post_count - 1", "0", "mysql"), "GREATEST(post_count - 1, 0)");
  EXPECT_EQ(greatestExpr("post_count - 1", "0", "postgres"), "GREATEST(post_count - 1, 0)");
  EXPECT_EQ(greatestExpr("a", "b", "sqlserver"), "(CASE WHEN a > b THEN a ELSE b END)");
  EXPECT_EQ(greatestExpr("a", "b", "mssql"), "(CASE WHEN a > b THEN a ELSE b END)");
  EXPECT_EQ(dateExpr("created_at", "sqlserver"), "CONVERT(date, created_at)");
  EXPECT_EQ(dateExpr("created_at", "sqlite"), "DATE(created_at)");
  // Clears the handle so that no engine name can be found and the calls below must use the general
  // forms.
  SetDB(nullptr);
  EXPECT_EQ(greatestExpr("a", "b"), "GREATEST(a, b)");
  EXPECT_EQ(dateExpr("c"), "DATE(c)");
  // The third page of 20 rows, in the form SQL Server uses in place of LIMIT.
  EXPECT_EQ(platform::sql::LimitOffset(Engine::SQLServer, 20, 40), "OFFSET 40 ROWS FETCH NEXT 20 ROWS ONLY");
}

TEST(ForumSnippet, CleansMarkdownAndCutsAWindow) {
  struct Case {
    const char* name;
    std::string content, keyword, want;
  };
  std::string long400;
  // The repeating alphabet makes every window distinct enough to compare, and contains none of the
  // keywords searched for in it.
  for (int i = 0; i < 400; ++i) long400 += static_cast<char>('a' + i % 26);
  std::string at100 = long400;
  // Replaces three characters by three, so the length stays 400 and the window positions are
  // simple to work out.
  at100.replace(100, 3, "KEY");
  std::string at10 = long400;
  at10.replace(10, 3, "KEY");
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "中";
  chinese += "词";
  const Case cases[] = {
      {"bold", "a **word** b", "word", "a word b"},
      {"link keeps text", "see [the docs](http://x/y) now", "docs", "see the docs now"},
      {"image vanishes", "x ![alt text](/i.png) y", "y", "x  y"},
      {"fence vanishes", "a\n```go\ncode\n```\nb", "b", "a b"},
      {"inline code", "use `grep` here", "grep", "use grep here"},
      {"underscore", "snake_case", "snake", "snakecase"},
      {"heading and quote", "# Head\n> quoted", "quoted", "Head\nquoted"},
      {"blank lines", "a\n\n\nb", "b", "a b"},
      {"window around keyword", at100, "key", "..." + at100.substr(47, 160) + "..."},
      {"keyword near start", at10, "KEY", at10.substr(0, 160) + "..."},
      {"short without keyword", long400.substr(0, 120), "zzz", long400.substr(0, 120)},
      {"long without keyword", long400, "zzz", long400.substr(0, 160) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(extractSnippet(c.content, c.keyword, 160), c.want) << c.name;
  // Characters, not bytes: a Chinese text is cut between characters.
  std::string got = extractSnippet(chinese, "词", 160);
  EXPECT_TRUE(got.starts_with("..."));
  // The keyword is character 200, so the window starts at 147, which is byte 441 at three bytes
  // per character. Only 54 characters remain, so the snippet reaches the end and has no trailing
  // dots.
  EXPECT_EQ(got, "..." + chinese.substr((200 - 53) * 3));
}

}  // namespace
}  // namespace tarnwick::dao
