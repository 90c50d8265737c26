/*
 * Runs the dashboard's helpers on tables of cases, then checks the record as JSON and as built in
 * a process without a database handle. The uptime and mount tests call one function each; the JSON
 * test encodes a hand-made SystemInfo and searches the text; the last test reads a snapshot while
 * the process-wide load counter of "Login" is pushed down, then puts the counter back.
 */
#include "server/manager/utils/utils_dashboard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/comm/comm_json.h"
#include "server/stats/stats.h"

namespace manager {
namespace {

TEST(Dashboard, FormatUptime) {
  // The values sit around a carry: 86399.9 stays at 23:59:59, 86400 opens the form with days, and
  // 90061 = 86400 + 3600 + 60 + 1 puts a one into each field.
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {
      {0, "00:00:00"},         {59, "00:00:59"},         {59.999, "00:00:59"},          {3600, "01:00:00"},
      {86399.9, "23:59:59"},   {86400, "1d 00:00:00"},   {90061, "1d 01:01:01"},        {10 * 86400 + 5, "10d 00:00:05"},
      {400 * 86400, "400d 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUptime(std::chrono::duration<double>(c.seconds)), c.want) << c.seconds;
  }
}

TEST(Dashboard, ChooseMount) {
  // "/srv" and "/srvdata" start alike on purpose. "/srvx/app" also begins with "/srv", but an "x"
  // follows instead of "/", so it must fall through to "/".
  const std::vector<std::string> mounts = {"/", "/srv", "/srvdata", "/boot"};
  struct Case {
    const char* folder;
    std::vector<std::string> mounts;
    const char* want;
  } cases[] = {
      {"/srv/app", mounts, "/srv"},
      {"/srv", mounts, "/srv"},
      {"/srvdata/app", mounts, "/srvdata"},
      {"/srvx/app", mounts, "/"},
      {"/srv/app", {"/srvdata", "/"}, "/"},
      {"/home/kv", {}, "/"},
      {"/home/kv", {"/home/kv/x"}, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseMount(c.folder, c.mounts), c.want) << c.folder;
}

// The record's keys in their order; floats that are not finite become 0, so
// the reply is still written.
TEST(Dashboard, SystemInfoJSON) {
  SystemInfo s;
  s.memory_percent = std::numeric_limits<double>::quiet_NaN();
  s.disk_percent = std::numeric_limits<double>::infinity();
  s.modules = {{"Login ( HTTP )", "running", 6800, "-", 0}};
  s.aux_services = {{"Repeater", 0, false}};
  auto text = comm::json::Encode(SystemInfoJSON(s));
  ASSERT_TRUE(text.has_value());
  auto v = comm::json::Decode(*text);
  ASSERT_TRUE(v.has_value());
  const char* keys[] = {"go_version",     "hostname",       "os_name",          "os_ver",         "kernel_version",
                        "kernel_arch",    "virtualization", "sys_uptime",       "cpu_percent",    "cpu_freq",
                        "cpu_model",      "cpu_cores",      "cpu_threads",      "process_mem_mb", "total_mem_mb",
                        "available_mem_mb", "memory_percent", "disk_used",      "disk_total",     "disk_percent",
                        "disk_path",      "message_count",  "num_goroutine",    "db_open_conns",  "db_max_conns",
                        "db_type",        "db_version",     "db_size",          "uptime",         "uptime_str",
                        "modules",        "aux_services",   "version",          "arch"};
  // The search resumes where the last key was found, so a key written too early is missed and
  // fails. The quotes and colon in the pattern keep "uptime" from matching "uptime_str".
  std::size_t at = 0;
  for (const char* k : keys) {
    std::size_t pos = text->find(std::string("\"") + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  EXPECT_NE(text->find(R"("memory_percent":0,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("disk_percent":0,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("aux_services":[{"name":"Repeater","port":0,"running":false}])"), std::string::npos);
}

// A load counter below 0 shows 0; the Kernel row counts online users; a
// module the registry never saw start shows "-".
TEST(Dashboard, ModuleRows) {
  stats::LoadDec("Login");
  stats::LoadDec("Login");
  SystemInfo s = GetSystemInfo();
  stats::LoadInc("Login");
  stats::LoadInc("Login");
  // Stops the test here, since the indexes below would read past the end of a shorter list.
  ASSERT_EQ(s.modules.size(), 3u);
  EXPECT_EQ(s.modules[0].name, "Login ( HTTP )");
  EXPECT_EQ(s.modules[0].load, 0);
  EXPECT_EQ(s.modules[0].uptime_str, "-");
  EXPECT_EQ(s.modules[1].load, 0);
  EXPECT_EQ(formatModuleUptime("NeverStarted"), "-");
  // No database handle: no version, no pool.
  EXPECT_EQ(s.db_version, "");
  EXPECT_EQ(s.db_open_conns, 0);
  EXPECT_EQ(s.db_max_conns, 0);
  EXPECT_GE(s.num_goroutine, 1);
}

}  // namespace
}  // namespace manager
