// The forum's admin page in a real browser (chromium, driven by
// playwright-core from tarnwick/admin/tests/browser.mjs) against a whole
// server with its shipped themes: two chat users, and the console to name
// the forum's administrator.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto/crypto.h"
#include "tests/e2e/browser_script.h"
#include "tests/e2e/chat_user.h"
#include "tests/e2e/console_test_util.h"
#include "tests/e2e/test_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(TarnwickAdminBrowser, NewAdministratorWalksEverySection) {
  TestServer server({});
  const std::string err = server.Start();
  ASSERT_EQ(err, "") << err;
  ASSERT_TRUE(AcceptsWithin(server.Ports().tarnwick, 20s)) << server.Log();

  const std::pair<const char*, const char*> users[] = {{"forumadmin", "admin-pw-1"}, {"member", "member-pw-1"}};
  for (const auto& [account, plain] : users) {
    User u(server, account, platform::crypto::Md5Hex(plain));
    ASSERT_EQ(u.Register(std::string(account) + "-名"), "");
  }
  std::string consolePassword = ReadFile(server.Folder() + "/imdata/initial-admin-password");
  while (!consolePassword.empty() && (consolePassword.back() == '\n' || consolePassword.back() == '\r')) {
    consolePassword.pop_back();
  }

  RunBrowserScript(std::string(KV_SOURCE_DIR) + "/tarnwick/admin", "tests/browser.mjs",
                   {fmt::format("http://127.0.0.1:{}", server.Ports().tarnwick),
                    fmt::format("http://127.0.0.1:{}", server.Ports().manager), consolePassword,
                    std::string(users[0].first) + ":" + users[0].second,
                    std::string(users[1].first) + ":" + users[1].second},
                   [&] { return server.Log(); }, 240s);
}

}  // namespace
}  // namespace e2e
