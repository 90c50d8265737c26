/*
 * Exercises the panic ring, the uptime counter, the crash folder rules and the fatal-signal
 * handler. The ring test sends background reports to a private temporary folder, while the folder
 * tests call WriteCrashFile directly. A fatal signal cannot be tested inside the process that
 * checks the result, so RunFatalChild starts this same binary again, filtered to
 * FatalSignal.Child, and passes the crash folder and the way to die in environment variables. The
 * parent then judges the child by its wait status and by the file it left.
 */
#include "server/comm/panic.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <csignal>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include "platform/io/io.h"
#include "server/comm/comm_json.h"
#include "server/comm/safego.h"
#include "server/comm/safego_test_util.h"

// POSIX leaves the declaration of this variable to the program; RunFatalChild copies it into the
// child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;
using kvtest::WaitUntil;

// Gives bare entry names, folders included, in name order. directory_iterator throws when dir is
// missing, so a test whose crash folder was never created fails at this call.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(PanicRing, KeepsTheLatestFiftyNewestFirst) {
  TempDir crash;
  comm::SetCrashDirForTest(crash.Path());
  auto before = comm::GetPanicRecords();
  // The ring is shared by the whole process and earlier tests may have filled it, so the IDs are
  // checked relative to the newest one found here.
  int64_t base = before.empty() ? 0 : before.front().ID;
  // One more than the ring holds, so "panic 1" must have been pushed out: index 0 is expected to
  // be base + 51 and index 49 to be base + 2.
  for (int i = 1; i <= 51; ++i) comm::AddPanicRecord("Ring", "panic " + std::to_string(i), "stack");
  auto recs = comm::GetPanicRecords();
  ASSERT_EQ(recs.size(), 50u);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].ID, base + 51 - static_cast<int64_t>(i));
    EXPECT_EQ(recs[i].Message, "panic " + std::to_string(51 - i));
  }
  // The writers run in the background; let them finish before the folder goes.
  EXPECT_TRUE(WaitUntil([&] { return Names(crash.Path()).size() == 51; }));
  comm::SetCrashDirForTest({});
}

TEST(PanicRing, JSONForTheConsole) {
  comm::PanicRecord r{7, "2025-03-01 08:05:09", "Login", "index <0>", "#0 f()\n"};
  EXPECT_EQ(comm::json::Encode(comm::PanicRecordsToAny({r})).value(),
            R"([{"id":7,"time":"2025-03-01 08:05:09","module":"Login","message":"index \u003c0\u003e",)"
            R"("stack":"#0 f()\n"}])");
  EXPECT_EQ(comm::json::Encode(comm::PanicRecordsToAny({})).value(), "[]");
}

TEST(ModuleUptime, ZeroUntilStartedAndAfterARestart) {
  // Zero covers two cases: a name that was never started, and one started less than a whole second
  // ago.
  EXPECT_EQ(comm::GetModuleUptime("NeverStarted"), 0);
  comm::UpdateModuleStartTime("UptimeProbe");
  EXPECT_EQ(comm::GetModuleUptime("UptimeProbe"), 0);
}

// The folder cap: at 100 entries a report removes the first ".log" file in
// name order, never a folder or another kind of file.
TEST(CrashFolder, CapRemovesOneLogFileAtMost) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> fill;
    const char* removed;  // nullptr: nothing removed
  };
  // Returns a filler that makes n files numbered from 0: files(3, "b{:03}.log") leaves b000.log,
  // b001.log and b002.log. The pattern is a run-time value, hence fmt::runtime.
  auto files = [](int n, const char* fmtName) {
    return [n, fmtName](const std::string& dir) {
      for (int i = 0; i < n; ++i) kvtest::WriteFile(dir + "/" + fmt::format(fmt::runtime(fmtName), i), "x");
    };
  };
  const Case cases[] = {
      {"below the cap", files(99, "b{:03}.log"), nullptr},
      {"at the cap", files(100, "b{:03}.log"), "b000.log"},
      {"first name is not a log file",
       [&](const std::string& dir) {
         // With b000.log to b098.log this makes exactly 100 entries. a.txt sorts first but must be
         // passed over for the first log file.
         kvtest::WriteFile(dir + "/a.txt", "x");
         files(99, "b{:03}.log")(dir);
       },
       "b000.log"},
      {"only folders", [](const std::string& dir) {
         // The folders carry the ".log" ending on purpose, so that only their type can spare them.
         for (int i = 0; i < 100; ++i) fs::create_directory(dir + "/" + fmt::format("d{:03}.log", i));
       },
       nullptr},
      {"extension must be exact", files(100, "c{:03}.logx"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.fill(dir.Path());
    auto before = Names(dir.Path());
    comm::WriteCrashFile(dir.Path(), "2025-03-01 08:05:09", "Cap", "m", "s");
    auto after = Names(dir.Path());
    // The two set differences show what the call did. A new name is expected even at the cap, so
    // the folder stays at 100 entries when a log file could go and grows to 101 when none could.
    std::set<std::string> added, gone;
    for (const auto& n : after)
      if (!before.contains(n)) added.insert(n);
    for (const auto& n : before)
      if (!after.contains(n)) gone.insert(n);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(std::regex_match(*added.begin(), std::regex(R"(crash_\d{8}_\d{6}_Cap\.log)"))) << *added.begin();
    if (c.removed) {
      EXPECT_EQ(gone, std::set<std::string>{c.removed});
    } else {
      EXPECT_TRUE(gone.empty());
    }
  }
}

TEST(CrashFolder, MissingFolderIsCreatedAndSameSecondGetsASuffix) {
  TempDir dir;
  // Neither imdata nor crash exists yet, so the whole chain of folders has to be created.
  std::string crash = dir / "imdata/crash";
  // The time text is just "t", yet the names below must carry a full numeric stamp, so the stamp
  // cannot be taken from this argument.
  comm::WriteCrashFile(crash, "t", "Twice", "first", "s");
  comm::WriteCrashFile(crash, "t", "Twice", "second", "s");
  auto names = Names(crash);
  ASSERT_EQ(names.size(), 2u);
  // Same second: "<name>.log" and "<name>_2.log"; across a second boundary
  // two plain names. Either way both reports survive.
  std::string texts;
  // Both texts are joined because the checks below must not depend on which name holds which
  // report.
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(crash_\d{8}_\d{6}_Twice(_2)?\.log)"))) << n;
    texts += kvtest::ReadFile(crash + "/" + n);
  }
  EXPECT_NE(texts.find("Message: first\n"), std::string::npos);
  EXPECT_NE(texts.find("Message: second\n"), std::string::npos);
}

TEST(CrashFolder, FolderThatCannotBeMadeWritesNothing) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, which makes creating "file/crash" fail
  // whatever rights the test runs with.
  kvtest::WriteFile(dir / "file", "x");
  comm::WriteCrashFile(dir / "file/crash", "t", "M", "m", "s");  // must not throw or crash
  EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"file"});
}

}  // namespace

// Outside the anonymous namespace: the child's stack names these functions.
[[gnu::noinline]] int KvRecurseForever(volatile int depth) {
  // The volatile array makes each frame at least 512 bytes. Adding pad[0] after the call returns
  // keeps this from being a tail call, which could become a loop that never uses up the stack.
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return KvRecurseForever(depth + 1) + pad[0];
}

// The child half of FatalSignal.CrashLeavesACrashFile: dies as
// KV_FATAL_CHILD_MODE says.
TEST(FatalSignal, Child) {
  // In an ordinary run of the suite the variable is absent and the test is skipped; only a process
  // started by RunFatalChild goes on to die.
  const char* dir = std::getenv("KV_FATAL_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run as a child by FatalSignal.CrashLeavesACrashFile";
  comm::InstallFatalSignalHandler(dir);
  std::string mode = std::getenv("KV_FATAL_CHILD_MODE");
  if (mode == "bad address") {
    // A write to an inaccessible page: a null pointer would be stopped
    // earlier by UBSan's own check in a sanitized build.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    *static_cast<volatile int*>(page) = 1;
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "overflow") {
    // On a supervised thread, which has an alternate signal stack.
    comm::SafeGoTask("Overflow", [] { KvRecurseForever(0); });
    // Keeps the main thread alive while the other one overflows. If that did not kill the process,
    // the child would end normally after 10 seconds and the parent's WIFSIGNALED check would fail.
    std::this_thread::sleep_for(std::chrono::seconds(10));
  } else if (mode == "io overflow") {
    // This mode and the next overflow threads that SafeGoTask did not start, so they check that
    // the I/O core's own threads can run the handler too.
    boost::asio::post(platform::io::Context(), [] { KvRecurseForever(0); });
    std::this_thread::sleep_for(std::chrono::seconds(10));
  } else if (mode == "worker overflow") {
    platform::io::PostWork([] { KvRecurseForever(0); });
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
}

// Runs FatalSignal.Child in a new process; returns its wait status.
int RunFatalChild(const std::string& crashDir, const std::string& mode) {
  // The two settings come before the inherited variables, so a lookup that takes the first match
  // finds them even when the parent has variables of the same names.
  std::vector<std::string> envs = {"KV_FATAL_CHILD_DIR=" + crashDir, "KV_FATAL_CHILD_MODE=" + mode};
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete: a growing vector moves its strings, and the
  // buffer of a short string moves with it.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The link names the running binary whatever argv[0] or the working directory is.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FatalSignal.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};

  // The child's stdout and stderr go to /dev/null, so that its own test report does not mix with
  // the parent's.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawn returns its error number directly. The -1 does not read as death by a signal, so
  // the caller's WIFSIGNALED assertion fails as it should.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(FatalSignal, CrashLeavesACrashFile) {
  struct Case {
    const char* mode;
    int sig;
    // A regular expression fragment that is pasted into the pattern below, which is why the abort
    // case escapes "(" and "+".
    const char* stackNeedle;
  } cases[] = {
      {"bad address", SIGSEGV, "FatalSignal_Child_Test"},
      {"abort", SIGABRT, "\\(abort\\+"},
      {"overflow", SIGSEGV, "KvRecurseForever"},
      {"io overflow", SIGSEGV, "KvRecurseForever"},
      {"worker overflow", SIGSEGV, "KvRecurseForever"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    // Not created here, so the child has to make the folder before it can leave a file.
    std::string crash = dir / "crash";
    int status = RunFatalChild(crash, c.mode);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The handler raises the signal again with its default action, so the wait status must show
    // the original signal and not an exit code.
    EXPECT_EQ(WTERMSIG(status), c.sig);

    auto names = Names(crash);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(*names.begin(), std::regex(R"(crash_\d{8}_\d{6}_signal\.log)"))) << *names.begin();
    std::string text = kvtest::ReadFile(crash + "/" + *names.begin());
    // The pattern passes through fmt::format first, so the braces of the regex are doubled:
    // \d{{4}} turns into \d{4}. [\s\S]* is used because "." does not match a line break.
    EXPECT_TRUE(std::regex_search(text, std::regex(fmt::format("^================================================\n"
                                                               "KESTROVA CRASH REPORT\n"
                                                               "================================================\n"
                                                               "Time:    \\d{{4}}-\\d{{2}}-\\d{{2}} \\d{{2}}:\\d{{2}}:\\d{{2}}\n"
                                                               "Module:  signal\n"
                                                               "Message: signal {}\n"
                                                               "------------------------------------------------\n"
                                                               "STACK TRACE:\n[\\s\\S]*{}",
                                                               c.sig, c.stackNeedle))))
        << text;
    // The handler works out local time by itself: it must agree with the C
    // library's, and the name's stamp with the text.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Time:    (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}))")));
    // "crash_" takes 6 characters and the stamp 8 + 1 + 6 = 15, so
    // crash_20250301_080509_signal.log yields 20250301_080509.
    EXPECT_EQ(names.begin()->substr(6, 15), m.str(1) + m.str(2) + m.str(3) + "_" + m.str(4) + m.str(5) + m.str(6));
    std::tm tm{};
    tm.tm_year = std::stoi(m.str(1)) - 1900, tm.tm_mon = std::stoi(m.str(2)) - 1, tm.tm_mday = std::stoi(m.str(3));
    tm.tm_hour = std::stoi(m.str(4)), tm.tm_min = std::stoi(m.str(5)), tm.tm_sec = std::stoi(m.str(6));
    // Lets mktime find out whether daylight saving time applies; a fixed 0 could shift the result
    // by an hour.
    tm.tm_isdst = -1;
    // Thirty seconds leave room for a slow child but still expose a wrong time zone offset.
    EXPECT_LE(std::abs(std::difftime(std::time(nullptr), std::mktime(&tm))), 30.0);
  }
}
