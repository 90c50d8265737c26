// The console's web application in a real browser (chromium, driven by
// playwright-core from web/tests/browser.mjs) against a whole server.
#include <filesystem>
#include <string>

#include "tests/e2e/console_test_util.h"

namespace {

using namespace std::chrono_literals;

// Runs one script of web/tests against a fresh server, handing it the
// console's address, the initial password and, when asked, the path of the
// server's INI file.
void RunBrowserScript(const std::string& script, bool passIni = false) {
  const std::string chromium = "/usr/bin/chromium";
  ASSERT_TRUE(std::filesystem::exists(chromium)) << chromium << " is missing: run scripts/install-deps.sh";
  const std::string web = std::string(KV_SOURCE_DIR) + "/web";
  ASSERT_TRUE(std::filesystem::exists(web + "/node_modules/playwright-core")) << "the build's npm ci did not run";

  e2e::ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  e2e::ChildOptions o;
  o.argv = {"/usr/bin/env", "node", script, srv.Url(""), srv.InitialPassword()};
  if (passIni) o.argv.push_back(srv.dir.Path() + "/config/kestrovasvr.ini");
  o.cwd = web;
  o.env["KV_CHROMIUM"] = chromium;
  e2e::ChildProcess node(o);
  const int code = node.Wait(240s);
  EXPECT_EQ(code, 0) << node.Stdout() << node.Stderr() << "\nserver:\n" << srv.Stderr();
}

TEST(ConsoleBrowser, SignInTokenStorageLanguageThemeAndSessionEnd) { RunBrowserScript("tests/browser.mjs"); }

TEST(ConsoleBrowser, ChartsSettingsBackupPreferencesAndPasswordChange) {
  RunBrowserScript("tests/step1-pages.mjs", true);
}

}  // namespace
