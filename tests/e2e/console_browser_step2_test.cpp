// The console's directory, audit and cloud pages in a real browser
// (chromium driven by playwright-core from web/tests/step2-*.mjs) against a
// whole server; each script is its own test so they run side by side.
#include <filesystem>

#include "tests/e2e/console_test_util.h"

namespace {

using namespace std::chrono_literals;

// Runs one browser script against the server; its report on failure.
void RunScript(e2e::ConsoleServer& srv, const std::string& script, std::vector<std::string> extra = {}) {
  const std::string chromium = "/usr/bin/chromium";
  ASSERT_TRUE(std::filesystem::exists(chromium)) << chromium << " is missing: run scripts/install-deps.sh";
  const std::string web = std::string(KV_SOURCE_DIR) + "/web";
  ASSERT_TRUE(std::filesystem::exists(web + "/node_modules/playwright-core")) << "the build's npm ci did not run";
  e2e::ChildOptions o;
  o.argv = {"/usr/bin/env", "node", "tests/" + script, srv.Url("")};
  for (auto& a : extra) o.argv.push_back(std::move(a));
  o.cwd = web;
  o.env["KV_CHROMIUM"] = chromium;
  e2e::ChildProcess node(o);
  const int code = node.Wait(240s);
  EXPECT_EQ(code, 0) << node.Stdout() << node.Stderr() << "\nserver:\n" << srv.Stderr();
}

TEST(ConsoleBrowserStep2, DepartmentsGroupsAndPermissions) {
  e2e::ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  RunScript(srv, "step2-directory.mjs");
}

}  // namespace
