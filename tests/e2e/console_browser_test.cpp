// The console's web application in a real browser (chromium, driven by
// playwright-core from web/tests/browser.mjs) against a whole server.
#include <filesystem>

#include "tests/e2e/console_test_util.h"

namespace {

using namespace std::chrono_literals;

TEST(ConsoleBrowser, SignInTokenStorageLanguageThemeAndSessionEnd) {
  const std::string chromium = "/usr/bin/chromium";
  ASSERT_TRUE(std::filesystem::exists(chromium)) << chromium << " is missing: run scripts/install-deps.sh";
  const std::string web = std::string(KV_SOURCE_DIR) + "/web";
  ASSERT_TRUE(std::filesystem::exists(web + "/node_modules/playwright-core")) << "the build's npm ci did not run";

  e2e::ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  e2e::ChildOptions o;
  o.argv = {"/usr/bin/env", "node", "tests/browser.mjs", srv.Url(""), srv.InitialPassword()};
  o.cwd = web;
  o.env["KV_CHROMIUM"] = chromium;
  e2e::ChildProcess node(o);
  const int code = node.Wait(180s);
  EXPECT_EQ(code, 0) << node.Stdout() << node.Stderr() << "\nserver:\n" << srv.Stderr();
}

}  // namespace
