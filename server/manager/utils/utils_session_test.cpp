#include "server/manager/utils/utils_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace manager {
namespace {

using namespace std::chrono_literals;

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "kvsessions.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sessions.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  SessionStore Open() {
    return SessionStore(path_, [this] { return now_; });
  }
  std::string FileText() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, path_;
  comm::TimePoint now_ = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + 3h;
};

// A session lives exactly its lifetime however often it is used, and its
// expiry is gone from the file once a lookup meets it.
TEST_F(SessionStoreTest, FixedExpiryNeverExtended) {
  SessionStore s = Open();
  ASSERT_FALSE(s.Add("t", kRememberMeLifetime));
  const comm::TimePoint expiry = now_ + kRememberMeLifetime;
  for (auto at : {now_, now_ + 24h * 29, expiry}) {
    now_ = at;
    EXPECT_TRUE(s.Validate("t"));
  }
  now_ = expiry + 1ns;
  EXPECT_FALSE(s.Validate("t"));
  EXPECT_EQ(FileText().find("\"t\""), std::string::npos);
  now_ = expiry;
  EXPECT_FALSE(s.Validate("t"));  // removed, not merely refused
  EXPECT_FALSE(s.Validate(""));
  EXPECT_FALSE(s.Remove("never-added"));
}

// The file: private, indented, RFC 3339 expiries; read back by a new store,
// which drops what has expired meanwhile. Every add sweeps expired entries.
TEST_F(SessionStoreTest, FileRoundTripAndSweep) {
  {
    SessionStore s = Open();
    ASSERT_FALSE(s.Add("short", 24h));
    ASSERT_FALSE(s.Add("long", kRememberMeLifetime));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_search(
      FileText(), std::regex("^\\{\n  \"sessions\": \\{\n    \"long\": \\{\n      \"token\": \"long\",\n"
                             "      \"expiry\": \"2030-02-01T0[0-9:]{7}(Z|[+-]\\d\\d:\\d\\d)\"\n    \\},\n")))
      << FileText();

  now_ += 25h;
  SessionStore later = Open();
  EXPECT_FALSE(later.Validate("short"));
  EXPECT_TRUE(later.Validate("long"));

  // An expired entry written by someone else leaves the file at the next add.
  SessionStore again = Open();
  now_ += 24h * 30;
  ASSERT_FALSE(again.Add("fresh", 24h));
  EXPECT_EQ(FileText().find("\"long\""), std::string::npos) << FileText();
  EXPECT_NE(FileText().find("\"fresh\""), std::string::npos);
}

TEST_F(SessionStoreTest, DamagedOrMissingFileMeansNoSessions) {
  for (const char* text : {"", "{", "[]", R"({"sessions":{"a":{"expiry":"tomorrow"}}})",
                           R"({"sessions":{"a":{"token":"a","expiry":"2030-13-02T03:00:00Z"}}})"}) {
    SCOPED_TRACE(text);
    std::ofstream(path_) << text;
    SessionStore s = Open();
    EXPECT_FALSE(s.Validate("a"));
    // The next save replaces what could not be read.
    ASSERT_FALSE(s.Add("b", 1h));
    EXPECT_EQ(Open().Validate("b"), true);
  }
  std::filesystem::remove(path_);
  EXPECT_FALSE(Open().Validate("b"));
}

TEST(SessionToken, FortyFourURLSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = generateToken();
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{43}="))) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace manager
