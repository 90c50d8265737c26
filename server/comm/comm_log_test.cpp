/*
 * Checks the logger's exact bytes by pointing it at a pipe, running a callback and reading back
 * what it wrote.
 */
#include "server/comm/comm_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

std::string Capture(void (*fn)()) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  comm::SetLogFdForTest(fds[1]);
  fn();
  comm::SetLogFdForTest(-1);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading ends at 0 because the write end is closed; nobody drains the pipe earlier, so fn must
  // write less than it holds.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Log, HelperLineFormat) {
  std::string out = Capture([] { comm::LogWarn("comm", "x"); });
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[comm\] WARN: x\n)"))) << out;
}

TEST(Log, NoSecondNewlineAndOnePrefixForMultiLine) {
  std::string out = Capture([] { comm::Logf("a\nb\n"); });
  // The time prefix is 19 characters and a blank, so the message starts at 20.
  EXPECT_EQ(out.substr(20), "a\nb\n");
  EXPECT_EQ(out.find('/', 20), std::string::npos);
}

}  // namespace
