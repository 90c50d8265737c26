/*
 * Exercises the parts of the upgrader that need no update server: version parsing and comparison,
 * the status record with its JSON form, and the address checks that run before a request. Each
 * test builds its own Upgrader, so no status carries over between tests. Expected JSON and error
 * texts are compared as whole strings, so a change of wording or key order shows up here.
 */
#include "server/manager/utils/utils_upgrade.h"

#include <gtest/gtest.h>

#include "server/comm/comm_json.h"

namespace manager {
namespace {

// The "v" is dropped before the "V", so "vV1.2.3" loses both while "Vv1.2.3" keeps a "v" that
// makes its first part unreadable, hence 0.
TEST(Upgrade, Versions) {
  struct Case {
    const char* text;
    std::array<int64_t, 3> parts;
  } parses[] = {
      {"13.3.4", {13, 3, 4}},   {"v13.4.0", {13, 4, 0}},    {"V2.0.1", {2, 0, 1}},   {"vV1.2.3", {1, 2, 3}},
      {"Vv1.2.3", {0, 2, 3}},   {"13.3", {13, 3, 0}},       {"14", {14, 0, 0}},      {"13.3.4-beta", {13, 3, 0}},
      {" 1 . 2 . 3 ", {1, 2, 3}}, {"1.2.3.4", {1, 2, 3}},   {"", {0, 0, 0}},         {"x.y.z", {0, 0, 0}},
  };
  for (const auto& p : parses) EXPECT_EQ(parseVersion(p.text), p.parts) << p.text;

  // Parts compare as numbers: 13.10.0 beats 13.3.4 because 10 > 3. "13.3.4-beta" parses to 13.3.0
  // and so is not newer.
  struct Newer {
    const char* latest;
    bool newer;
  } newer[] = {{"13.3.4", false}, {"v13.4.0", true},      {"13.10.0", true}, {"13.3", false},
               {"13.3.4-beta", false}, {"14", true},      {"13.3.3", false}, {"13.3.5", true},
               {"12.99.99", false}};
  for (const auto& n : newer) EXPECT_EQ(IsNewerVersion("13.3.4", n.latest), n.newer) << n.latest;
}

TEST(Upgrade, StatusRecord) {
  Upgrader u({});
  EXPECT_EQ(*comm::json::Encode(UpgradeStatusJSON(u.GetUpgradeStatus())),
            R"({"status":"idle","progress":0,"message":"Ready"})");
  EXPECT_FALSE(u.IsUpgrading());
  ASSERT_TRUE(u.TryBegin());
  EXPECT_TRUE(u.IsUpgrading());
  EXPECT_FALSE(u.TryBegin());
  u.SetUpgradeStatus("extracting", "Extracting...", 55);
  // Any running step blocks a second start, not just "downloading".
  EXPECT_FALSE(u.TryBegin());
  u.SetUpgradeError("Extraction failed: x");
  // A failure keeps the progress of its step and may be started over.
  EXPECT_EQ(*comm::json::Encode(UpgradeStatusJSON(u.GetUpgradeStatus())),
            R"({"status":"failed","progress":55,"message":"Upgrade failed","error":"Extraction failed: x"})");
  EXPECT_TRUE(u.TryBegin());
  u.SetUpgradeStatus("completed", "Upgrade successful", 100);
  EXPECT_TRUE(u.TryBegin());
  // JSON has no NaN, so a progress that is not a number must come out as 0.
  u.SetUpgradeStatus("downloading", "Downloading... 50%", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(*comm::json::Encode(UpgradeStatusJSON(u.GetUpgradeStatus())),
            R"({"status":"downloading","progress":0,"message":"Downloading... 50%"})");

  VersionInfo v{"13.4.0", "2026-01-01", "https://h/x.tar.gz", "AB", 10, "notes", {}};
  EXPECT_EQ(*comm::json::Encode(VersionInfoJSON(v)),
            R"({"version":"13.4.0","buildDate":"2026-01-01","downloadUrl":"https://h/x.tar.gz","sha256":"AB",)"
            R"("fileSize":10,"releaseNotes":"notes"})");
  v.changeLog = {"a"};
  EXPECT_NE(comm::json::Encode(VersionInfoJSON(v))->find(R"("changeLog":["a"])"), std::string::npos);
}

// Code that will run as root is fetched over https only: a plain http
// update address is refused before any request.
TEST(Upgrade, HttpBaseRefused) {
  // The upper-case scheme shows that letter case does not get around the rule.
  for (const char* base : {"http://127.0.0.1:1/server/v13/", "ftp://h/server/v13/", "HTTP://h/"}) {
    Upgrader u({.updateBase = base});
    auto r = u.CheckForUpdates();
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().Text(), "failed to get version info: the update address must use https") << base;
  }
}

// Until a deployment names its update service, a check says so instead of
// failing on a name lookup of the build's placeholder host.
TEST(Upgrade, UnsetBaseSaysSo) {
  // Case, a final dot and a port do not hide the placeholder host. The last address is plain http
  // yet gets this message, so this check comes before the https one.
  for (const char* base : {"", "https://updates.kestrova.invalid/server/v13/", "https://UPDATES.INVALID./server/v13/",
                           "https://x.invalid:8443/server/v13/", "http://a.invalid/"}) {
    Upgrader u({.updateBase = base});
    auto r = u.CheckForUpdates();
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().Text(), "no update service is set: name its https address in [manager] update_base") << base;
  }
}

}  // namespace
}  // namespace manager
