// The forum's pages in a real browser (chromium, driven by playwright-core
// from tarnwick/web-assets/tests/browser.mjs) against a whole server: a
// board the administrator made, a poll another member opened, and a new
// member who signs in on the page and uses the site.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/browser_script.h"
#include "tests/e2e/tarnwick_forum.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(TarnwickPagesBrowser, NewMemberPostsRepliesVotesSearchesAndKeepsTheDarkTheme) {
  Forum f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  f.Sql("INSERT INTO tw_help (name, summary, sort_order) VALUES (?, ?, ?)",
        {std::string("Questions"), std::string("Setup and daily use"), int64_t{1}});
  const int64_t hid = f.SqlCount("SELECT MAX(hid) FROM tw_help");
  ASSERT_GT(hid, 0);
  ASSERT_NE(f.NewUser("opener"), 0u);
  Reply poll = f.Post("/api/post/new",
                      fmt::format(R"({{"hid":{},"title":"Favourite colour","content":"Pick one.","post_type":1,)"
                                  R"("poll_options":["Red","Blue"]}})",
                                  hid),
                      f.Token("opener"));
  ASSERT_EQ(poll.status, 200) << poll.body;
  const auto pollPid = J(poll).at("pid").to_number<uint64_t>();
  // The new member: a chat user who has never opened the forum.
  User member(f.server, "newcomer", Md5("member-pw-1"));
  ASSERT_EQ(member.Register("Newcomer"), "");

  RunBrowserScript(std::string(KV_SOURCE_DIR) + "/tarnwick/web-assets", "tests/browser.mjs",
                   {fmt::format("http://127.0.0.1:{}", f.server.Ports().tarnwick), "newcomer:member-pw-1",
                    std::to_string(pollPid)},
                   [&] { return f.server.Log(); }, 180s);
}

// At 390 px, anonymous or signed in as the forum administrator (the widest
// header), with a site title too long for the header: the header fits the
// screen, search is reachable, and a cold load finds
// /favicon.ico. With KV_SHOTS=<folder> in the environment the script keeps
// a screenshot of each page there.
TEST(TarnwickPagesBrowser, PhoneHeaderFitsWithSearchAndSiteIcon) {
  ServerOptions opts;
  opts.ini["tarnwick"]["site_title"] = "知识分享与交流社区 · Knowledge exchange";
  opts.ini["tarnwick"]["admin_uid"] = "1000";
  Forum f(opts);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  ASSERT_EQ(f.NewUser("pocket", "pocket-pw-1"), 1000u);
  const uint64_t pid =
      NewPost(f, f.Token("pocket", "pocket-pw-1"), NewBoard(f, "Questions", ""), "Setting up the phone client",
              "Scan the code.\n```\nkestrova-client --server 10.0.0.1 --port 6801 --keep-alive 30 --verbose\n```\n");
  ASSERT_NE(pid, 0u);

  RunBrowserScript(std::string(KV_SOURCE_DIR) + "/tarnwick/web-assets", "tests/phone.mjs",
                   {fmt::format("http://127.0.0.1:{}", f.server.Ports().tarnwick), "pocket:pocket-pw-1",
                    std::to_string(pid)},
                   [&] { return f.server.Log(); }, 120s);
}

// A server whose administrator is named: the administrator's header leads
// to the admin application and posts offer pin and delete (through the
// admin API), which work; a member and an anonymous visitor see neither.
TEST(TarnwickPagesBrowser, AdministratorFindsTheAdminAppAndModeratesPosts) {
  ServerOptions opts;
  opts.ini["tarnwick"]["admin_uid"] = "1000";
  Forum f(opts);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  ASSERT_EQ(f.NewUser("warden", "warden-pw-1"), 1000u);
  ASSERT_NE(f.NewUser("member", "member-pw-1"), 0u);
  const uint64_t hid = NewBoard(f, "General", "");
  const uint64_t memberPost = NewPost(f, f.Token("member", "member-pw-1"), hid, "A member's post", "Some words.");
  const uint64_t adminPost = NewPost(f, f.Token("warden", "warden-pw-1"), hid, "House rules", "Be kind.");
  ASSERT_TRUE(memberPost != 0 && adminPost != 0);

  RunBrowserScript(std::string(KV_SOURCE_DIR) + "/tarnwick/web-assets", "tests/moderation.mjs",
                   {fmt::format("http://127.0.0.1:{}", f.server.Ports().tarnwick), "warden:warden-pw-1",
                    "member:member-pw-1", std::to_string(memberPost), std::to_string(adminPost)},
                   [&] { return f.server.Log(); }, 180s);
}


// A post and a reply of Markdown written to break out of the renderer's
// tags, on every page that shows them: nothing of theirs runs on load, nor
// when the pointer passes over it.
TEST(TarnwickPagesBrowser, HostileMarkdownRunsNothing) {
  Forum f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  f.Sql("INSERT INTO tw_help (name, summary, sort_order) VALUES (?, ?, ?)",
        {std::string("Files"), std::string(""), int64_t{1}});
  const int64_t hid = f.SqlCount("SELECT MAX(hid) FROM tw_help");
  const uint64_t uid = f.NewUser("writer");
  ASSERT_NE(uid, 0u);
  const std::string token = f.Token("writer");
  Reply post = f.Post("/api/post/new",
                      boost::json::serialize(boost::json::object{
                          {"hid", hid}, {"title", "Files"}, {"content", kHostileMarkdown}}),
                      token);
  ASSERT_EQ(post.status, 200) << post.body;
  const auto pid = J(post).at("pid").to_number<uint64_t>();
  Reply reply = f.Post("/api/reply/new",
                       boost::json::serialize(boost::json::object{{"pid", pid}, {"content", kHostileMarkdown}}), token);
  ASSERT_EQ(J(reply).at("success"), true) << reply.body;

  RunBrowserScript(std::string(KV_SOURCE_DIR) + "/tarnwick/web-assets", "tests/markdown-handlers.mjs",
                   {fmt::format("http://127.0.0.1:{}", f.server.Ports().tarnwick), fmt::format("/post/{}", pid),
                    fmt::format("/u/{}?tab=replies", uid)},
                   [&] { return f.server.Log(); }, 120s);
}

}  // namespace
}  // namespace e2e
