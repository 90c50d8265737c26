// The forum's pages in a real browser (chromium, driven by playwright-core
// from tarnwick/web-assets/tests/browser.mjs) against a whole server: a
// board the administrator made, a poll another member opened, and a new
// member who signs in on the page and uses the site.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/tarnwick_forum.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TarnwickPagesBrowser, NewMemberPostsRepliesVotesSearchesAndKeepsTheDarkTheme) {
  const std::string chromium = "/usr/bin/chromium";
  ASSERT_TRUE(fs::exists(chromium)) << chromium << " is missing: run scripts/install-deps.sh";
  const std::string app = std::string(KV_SOURCE_DIR) + "/tarnwick/web-assets";
  ASSERT_TRUE(fs::exists(app + "/node_modules/playwright-core")) << "the build's npm ci did not run";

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

  ChildOptions o;
  o.argv = {"/usr/bin/env", "node", "tests/browser.mjs", fmt::format("http://127.0.0.1:{}", f.server.Ports().tarnwick),
            "newcomer:member-pw-1", std::to_string(pollPid)};
  o.cwd = app;
  o.env["KV_CHROMIUM"] = chromium;
  ChildProcess node(o);
  const int code = node.Wait(180s);
  EXPECT_EQ(code, 0) << node.Stdout() << node.Stderr() << "\nserver:\n" << f.server.Log();
}

}  // namespace
}  // namespace e2e
