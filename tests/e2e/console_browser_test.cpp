// The console's web application in a real browser (chromium, driven by
// playwright-core from web/tests/browser.mjs) against a whole server.
#include <filesystem>
#include <string>

#include "tests/e2e/browser_script.h"
#include "tests/e2e/console_test_util.h"

namespace {

using namespace std::chrono_literals;

// Runs one script of web/tests against a fresh server, handing it the
// console's address, the initial password and, when asked, the path of the
// server's INI file.
void RunBrowserScript(const std::string& script, bool passIni = false) {
  e2e::ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  std::vector<std::string> args = {srv.Url(""), srv.InitialPassword()};
  if (passIni) args.push_back(srv.dir.Path() + "/config/kestrovasvr.ini");
  e2e::RunBrowserScript(std::string(KV_SOURCE_DIR) + "/web", script, std::move(args), [&] { return srv.Stderr(); },
                        240s);
}

TEST(ConsoleBrowser, SignInTokenStorageLanguageThemeAndSessionEnd) { RunBrowserScript("tests/browser.mjs"); }

TEST(ConsoleBrowser, ChartsSettingsBackupPreferencesAndPasswordChange) {
  RunBrowserScript("tests/step1-pages.mjs", true);
}

// Every page at a phone's and a tablet's width, and the side menu of a
// laptop's screen (web/tests/widths.mjs).
TEST(ConsoleBrowser, PhoneAndTabletWidthsFitEveryPageWithHeaderActionsInReach) {
  e2e::ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  e2e::RunBrowserScript(std::string(KV_SOURCE_DIR) + "/web", "tests/widths.mjs", {srv.Url("")}, [&] { return srv.Stderr(); },
                        240s);
}

}  // namespace
