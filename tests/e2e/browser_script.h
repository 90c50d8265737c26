// Browser tests: a playwright-core script run by node against a live server,
// with Debian's chromium.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/child_process.h"

namespace e2e {

// Runs `node script args...` in app (a source folder whose npm ci installed
// playwright-core); the test fails, with the script's output and then
// serverLog(), unless it exits 0 within limit.
inline void RunBrowserScript(const std::string& app, const std::string& script, std::vector<std::string> args,
                             const std::function<std::string()>& serverLog, std::chrono::seconds limit,
                             std::map<std::string, std::string> env = {}) {
  const std::string chromium = "/usr/bin/chromium";
  ASSERT_TRUE(std::filesystem::exists(chromium)) << chromium << " is missing: run scripts/install-deps.sh";
  ASSERT_TRUE(std::filesystem::exists(app + "/node_modules/playwright-core")) << "the build's npm ci did not run";
  ChildOptions o;
  o.argv = {"/usr/bin/env", "node", script};
  o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  o.cwd = app;
  o.env = std::move(env);
  o.env["KV_CHROMIUM"] = chromium;
  ChildProcess node(o);
  const int code = node.Wait(limit);
  EXPECT_EQ(code, 0) << node.Stdout() << node.Stderr() << "\nserver:\n" << serverLog();
}

}  // namespace e2e
