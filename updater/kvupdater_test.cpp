// Runs the real kvupdater in a temporary root (<root>/bin/kvupdater) with
// stand-in systemctl and service programs on PATH that record how they were
// called, and a stand-in server process to wait for.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as an empty string rather than an error. Tests rely on this when they poll
// for a log that does not exist yet; where absence itself matters they ask Has instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders, and sets the mode in a separate step so that the umask of the
// test run cannot change it.
void WriteFile(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  fs::permissions(path, mode);
}

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and an empty text
// gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// args[0] must be a path, because posix_spawn does not search PATH. env is the child's whole
// environment; nothing is inherited from the test process. Both output files are truncated on each
// call, so they hold the latest run only. A failed spawn is recorded as a test failure and gives
// -1.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << args[0];
  return rc == 0 ? pid : -1;
}

// Exit status, or -1 when the child had to be killed after the limit.
int WaitExit(pid_t pid, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, 0 means that the child is still running. Polling every 5 ms lets the limit be
  // enforced, which a blocking wait could not do.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A child ended by a signal has no exit status and also gives -1, so a crash cannot pass for one
  // of the expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The old server: lives until Stop(), and is reaped at once so that it does
// not linger as a zombie (which signal 0 would still find).
struct StandInServer {
  pid_t pid = -1;
  std::thread reaper;
  StandInServer() {
    // The sleep bounds the life of the process to 60 s even if nobody stops it, so tests using it
    // must finish their waiting well within that time.
    pid = Spawn({"/bin/sleep", "60"}, {}, "/dev/null", "/dev/null");
    reaper = std::thread([p = pid] { ::waitpid(p, nullptr, 0); });
  }
  void Stop() { ::kill(pid, SIGTERM); }
  ~StandInServer() {
    Stop();
    reaper.join();
  }
};

// A pid that no longer names a process.
pid_t GonePid() {
  // The wait in this function is what frees the pid: an exited but unreaped child would still be
  // found by signal 0, and the updater would wait for it.
  pid_t p = Spawn({"/bin/true"}, {}, "/dev/null", "/dev/null");
  ::waitpid(p, nullptr, 0);
  return p;
}

// The defaults describe a healthy service: the start succeeds, the state is active, and the main
// process stays 4242 with no restarts. A test case therefore names only the fields in which it
// differs.
struct Fakes {
  bool systemctl = true;
  int startRc = 0;
  std::vector<std::string> states = {"active"};  // successive is-active answers, the last repeats
  // successive `systemctl show` answers as "ActiveState MainPID NRestarts", the last repeats
  std::vector<std::string> shows = {"active 4242 0"};
  bool service = true;
  int serviceRc = 0;
};

struct Outcome {
  int rc = 0;
  std::string out, err;
  std::vector<std::string> messages;  // log file lines without their time
};

// Gives each test its own root folder with a copy of the built updater in bin, and the means to
// run it and read back what it did. Start spawns it and Finish collects the result; a test that
// must act during the run calls them separately, the others use Exec. The fake programs report
// through the calls file, the updater through its output and log.
class Updater : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    char tmpl[] = "/tmp/kvupdater-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root + "/bin");
    // Copied rather than run in place: Start passes no folder to the updater, yet the tests expect
    // it to work in the root above its bin folder.
    fs::copy_file(std::string(KV_BIN_DIR) + "/kvupdater", root + "/bin/kvupdater");
    fs::permissions(root + "/bin/kvupdater", fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(root); }

  std::string P(const std::string& rel) const { return root + "/" + rel; }
  // symlink_status does not follow links, so a dangling link left behind still counts as present.
  bool Has(const std::string& rel) const { return fs::exists(fs::symlink_status(P(rel))); }

  void InstallFakes(const Fakes& f) {
    fs::create_directories(P("fake"));
    auto lines = [](const std::vector<std::string>& v) {
      std::string s;
      for (auto& l : v) s += l + "\n";
      return s;
    };
    WriteFile(P("fake/states"), lines(f.states));
    WriteFile(P("fake/shows"), lines(f.shows));
    std::string calls = P("calls");
    if (f.systemctl) {
      // next <answers> <counter>: the next of successive answers, the last repeating.
      // `show` is a query the updater repeats while the service settles; it
      // is answered but not recorded among the calls.
      const std::string fake = P("fake");
      WriteFile(P("fake/systemctl"),
                "#!/bin/sh\n"
                "next() {\n"
                "  n=0; [ -f " + fake + "/$2 ] && read n < " + fake + "/$2\n"
                "  n=$((n+1)); echo $n > " + fake + "/$2\n"
                "  i=0; while read l; do i=$((i+1)); st=$l; [ $i -ge $n ] && break; done < " + fake + "/$1\n"
                "  echo \"$st\"\n"
                "}\n"
                "if [ \"$1 $2 $3\" = 'show -p ActiveState,MainPID,NRestarts' ]; then\n"
                "  set -- $(next shows m)\n"
                "  printf 'MainPID=%s\\nNRestarts=%s\\nActiveState=%s\\n' \"$2\" \"$3\" \"$1\"; exit 0\n"
                "fi\n"
                "printf 'systemctl %s\\n' \"$*\" >> " + calls + "\n"
                "case \"$1\" in\n"
                "start)\n"
                "  [ -e " + P("kestrovasvr.old") + " ] && printf 'backup present\\n' >> " + calls + "\n"
                "  exit " + std::to_string(f.startRc) + " ;;\n"
                "is-active)\n"
                "  next states n; echo 'on stderr' >&2; exit 3 ;;\n"
                "esac\n"
                "exit 0\n",
                fs::perms(0755));
    }
    if (f.service) {
      // The text goes to standard output only when the call is to fail; the expected error
      // messages quote it together with the exit status.
      WriteFile(P("fake/service"),
                "#!/bin/sh\nprintf 'service %s\\n' \"$*\" >> " + calls + "\n" +
                    (f.serviceRc ? "echo 'unit not found'\n" : "") + "exit " + std::to_string(f.serviceRc) + "\n",
                fs::perms(0755));
    }
  }

  // The installed executable and its replacement.
  void OldAndNew() {
    WriteFile(P("kestrovasvr"), "old");
    WriteFile(P("kestrovasvr.new"), "new");
  }

  // PATH names only the fake folder, which keeps the machine's real systemctl and service out of
  // reach. The divisor shortens the updater's waits: the one that lasts 6 s at 10 lasts 0.6 s at
  // the default 100.
  std::vector<std::string> Env(int divisor = 100) const {
    return {"PATH=" + P("fake"), "KVUPDATER_TEST_TIME_DIVISOR=" + std::to_string(divisor), "TZ=UTC"};
  }

  // Returns while the updater is still running. The output files have fixed names, so a second run
  // may start only after Finish has read the first.
  pid_t Start(const std::vector<std::string>& args, int divisor = 100) {
    std::vector<std::string> argv = {P("bin/kvupdater")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, Env(divisor), P("stdout"), P("stderr"));
  }

  // The updater appends to its log, so messages holds every run since the log was last removed,
  // while out and err hold just this one.
  Outcome Finish(pid_t pid) {
    Outcome r;
    r.rc = WaitExit(pid);
    r.out = ReadFile(P("stdout"));
    r.err = ReadFile(P("stderr"));
    for (auto& l : Lines(ReadFile(P("data/logs/updater.log")))) {
      // "2026-01-02 03:04:05 [updater] message"
      EXPECT_EQ(l.substr(19, 11), " [updater] ") << l;
      // The time takes 19 characters and the tag with its spaces 11, so the message starts at
      // index 30. A line of exactly 30 characters carries an empty message.
      r.messages.push_back(l.size() > 30 ? l.substr(30) : "");
    }
    return r;
  }

  Outcome Exec(const std::vector<std::string>& args, int divisor = 100) { return Finish(Start(args, divisor)); }

  std::vector<std::string> Calls() const { return Lines(ReadFile(P("calls"))); }

  // Compares whole messages, not parts of them: "Upgrade completed" does not match "Upgrade
  // completed with warnings (old process did not exit)".
  bool Logged(const Outcome& r, const std::string& msg) const {
    for (auto& m : r.messages) {
      if (m == msg) return true;
    }
    return false;
  }
};

TEST_F(Updater, SwapsStartsAndLogsEveryStep) {
  InstallFakes({});
  // Neither file starts with mode 0755, so finding that mode after the swap proves that the
  // updater sets it and does not carry over the mode of either file.
  WriteFile(P("kestrovasvr"), "old", fs::perms(0700));
  WriteFile(P("kestrovasvr.new"), "new", fs::perms(0600));
  std::string pid = std::to_string(GonePid());
  Outcome r = Exec({"--pid", pid});

  EXPECT_EQ(r.rc, 0) << r.out;
  std::string R = root;
  std::vector<std::string> want = {
      "========================================",
      "Kestrova Updater started",
      "Platform: Linux",
      "PID: " + pid + ", Service: kestrovasvr, Target: kestrovasvr",
      "Working directory: " + R,
      "Target file: " + R + "/kestrovasvr",
      "New version file: " + R + "/kestrovasvr.new",
      "Waiting for main program (PID: " + pid + ") to exit...",
      "Main program exited",
      "Starting file replacement...",
      "Backing up current file: " + R + "/kestrovasvr -> " + R + "/kestrovasvr.old",
      "Installing new version: " + R + "/kestrovasvr.new -> " + R + "/kestrovasvr",
      "File replacement successful",
      "Starting service: kestrovasvr",
      "Service started successfully",
      "Cleaning up backup file: " + R + "/kestrovasvr.old",
      "Upgrade completed",
      "========================================",
  };
  EXPECT_EQ(r.messages, want);
  // Each line goes to standard output as well as to the log. The two are equal only because this
  // is the first run in this root; after the next one the log holds both.
  EXPECT_EQ(r.out, ReadFile(P("data/logs/updater.log")));
  EXPECT_EQ(ReadFile(P("kestrovasvr")), "new");
  EXPECT_EQ(fs::status(P("kestrovasvr")).permissions(), fs::perms(0755));
  EXPECT_FALSE(Has("kestrovasvr.old"));
  EXPECT_FALSE(Has("kestrovasvr.new"));
  // The backup was still there while the service started.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl start kestrovasvr", "backup present",
                                               "systemctl is-active kestrovasvr"}));
  EXPECT_EQ(fs::status(P("data/logs")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(P("data/logs/updater.log")).permissions(), fs::perms(0644));

  // A second run appends to the same log.
  WriteFile(P("kestrovasvr.new"), "newer");
  Outcome again = Exec({"-pid=" + pid});
  EXPECT_EQ(again.rc, 0);
  // The second run logs the same number of lines, as the first left no old backup whose deletion
  // would add one. It also shows that the form with one dash and an equals sign is accepted.
  EXPECT_EQ(again.messages.size(), 2 * want.size());
  EXPECT_EQ(ReadFile(P("kestrovasvr")), "newer");
}

TEST_F(Updater, WaitsForTheOldProcessBeforeTouchingFiles) {
  InstallFakes({});
  OldAndNew();
  StandInServer server;
  // Divisor 10: the wait gives up only after 6 s, far beyond this test's pauses.
  pid_t up = Start({"--pid=" + std::to_string(server.pid)}, 10);
  // Waits up to 500 times 10 ms, about 5 s, for the updater to report that it is waiting. Without
  // this the checks below could pass simply because the updater had not got that far.
  for (int i = 0; i < 500 && ReadFile(P("data/logs/updater.log")).find("Waiting for main program") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Gives an updater that does not really wait the time to show it by moving files or calling the
  // service manager. The pause must stay well below the 6 s limit.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadFile(P("kestrovasvr")), "old");
  EXPECT_TRUE(Has("kestrovasvr.new"));
  EXPECT_FALSE(Has("kestrovasvr.old"));
  EXPECT_FALSE(Has("calls"));

  server.Stop();
  Outcome r = Finish(up);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(Logged(r, "Warning: failed to wait for process exit: wait timeout"));
  EXPECT_EQ(ReadFile(P("kestrovasvr")), "new");
}

TEST_F(Updater, ProcessThatNeverEndsIsAWarningAndExitFour) {
  InstallFakes({});
  OldAndNew();
  StandInServer server;
  Outcome r = Exec({"--pid", std::to_string(server.pid)});
  EXPECT_EQ(r.rc, 4) << r.out;
  EXPECT_TRUE(Logged(r, "Warning: failed to wait for process exit: wait timeout"));
  // This line is logged after a timeout too, so it does not prove that the process has gone; the
  // warning and exit status 4 tell the two apart.
  EXPECT_TRUE(Logged(r, "Main program exited"));
  // The last message is the closing separator, so the verdict is the one before it.
  EXPECT_EQ(r.messages.at(r.messages.size() - 2), "Upgrade completed with warnings (old process did not exit)");
  EXPECT_EQ(ReadFile(P("kestrovasvr")), "new");
}

// How the service manager answers, and what the updater then leaves behind.
TEST_F(Updater, ServiceStartOutcomes) {
  // An empty calls list means that the calls are not compared, not that none are expected; it
  // suits cases in which the number of is-active queries depends on timing.
  struct Case {
    const char* name;
    Fakes fakes;
    int rc;
    std::string target;  // content at the target afterwards
    bool failedKept;     // <target>.failed holds the new version
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // must be logged
  };
  const std::vector<Case> cases = {
      {"still activating, then active", {.states = {"activating", "reloading", "active"}}, 0, "new", false,
       {"systemctl start kestrovasvr", "backup present", "systemctl is-active kestrovasvr",
        "systemctl is-active kestrovasvr", "systemctl is-active kestrovasvr"},
       {"Service started successfully", "Upgrade completed"}},
      {"unit failed: old version restored", {.states = {"failed"}}, 3, "old", true,
       {"systemctl start kestrovasvr", "backup present", "systemctl is-active kestrovasvr",
        "systemctl restart kestrovasvr"},
       {"Error: failed to start service: service status: failed", "Rolling back to previous version...",
        "Rollback completed"}},
      {"activating for longer than 30 s", {.states = {"activating"}}, 3, "old", true, {},
       {"Error: failed to start service: service status: activating", "Rollback completed"}},
      // Restart=always brings a crashing binary back, so "active" alone proves
      // nothing: it must stay up with one main process while it settles.
      {"crash loop: a new main process while settling", {.shows = {"active 100 0", "active 100 0", "active 131 1"}},
       3, "old", true, {},
       {"Error: failed to start service: service restarted: main process 100 -> 131", "Rollback completed"}},
      {"restart counted while settling", {.shows = {"active 100 0", "active 100 1"}}, 3, "old", true, {},
       {"Error: failed to start service: service restarted: restarts 0 -> 1", "Rollback completed"}},
      {"leaves active while settling", {.shows = {"active 100 2", "activating 0 3"}}, 3, "old", true,
       {"systemctl start kestrovasvr", "backup present", "systemctl is-active kestrovasvr",
        "systemctl restart kestrovasvr"},
       {"Error: failed to start service: service status: activating", "Rollback completed"}},
      {"active without a main process", {.shows = {"active 0 0"}}, 3, "old", true, {},
       {"Error: failed to start service: service has no main process"}},
      {"no systemctl: service starts it", {.systemctl = false}, 0, "new", false, {"service kestrovasvr start"},
       {"Service started successfully"}},
      {"systemctl start fails: service starts it", {.startRc = 5}, 0, "new", false,
       {"systemctl start kestrovasvr", "backup present", "service kestrovasvr start"},
       {"Service started successfully"}},
      {"neither starts it: files restored, restart fails", {.systemctl = false, .serviceRc = 1}, 3, "old", true,
       {"service kestrovasvr start", "service kestrovasvr restart"},
       {"Error: failed to start service: failed to start service: exit status 1, output: unit not found",
        "Error: rollback failed: failed to restart service: exit status 1, output: unit not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder also resets the counters kept by next; otherwise a case would begin in
    // the middle of its answers or at the last one.
    fs::remove_all(root + "/fake");
    fs::remove(P("calls"));
    fs::remove(P("kestrovasvr.failed"));
    OldAndNew();
    InstallFakes(c.fakes);
    // Without this the messages of earlier cases would still be in the log and could satisfy the
    // checks of this one.
    fs::remove(P("data/logs/updater.log"));
    Outcome r = Exec({"--pid", std::to_string(GonePid())});
    EXPECT_EQ(r.rc, c.rc) << r.out;
    EXPECT_EQ(ReadFile(P("kestrovasvr")), c.target);
    EXPECT_EQ(Has("kestrovasvr.failed"), c.failedKept);
    if (c.failedKept) {
      EXPECT_EQ(ReadFile(P("kestrovasvr.failed")), "new");
    }
    // Holds for each outcome: the backup is deleted after success and moved back to the target by
    // a rollback.
    EXPECT_FALSE(Has("kestrovasvr.old"));
    if (!c.calls.empty()) {
      EXPECT_EQ(Calls(), c.calls);
    }
    for (auto& l : c.lines) EXPECT_TRUE(Logged(r, l)) << l << "\n" << r.out;
    // Checked in both directions, so a run that rolled back must not also claim completion.
    EXPECT_EQ(Logged(r, "Upgrade completed"), c.rc == 0);
  }
}

// Files in the root before the run, and what the swap makes of them.
TEST_F(Updater, FileLayouts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // before
    std::vector<std::string> args;
    int rc;
    std::vector<std::pair<std::string, std::string>> after;  // path -> content ("" = absent)
    std::vector<std::string> lines;
    std::vector<std::string> notLines;
    bool livePid = false;  // name this (running) test process as the old server
  };
  const std::string R = root;
  // A folder given as the new version makes the install fail. "Not a directory" can come only from
  // renaming a folder onto an existing file, so the old executable must still be under its own
  // name after the backup step; had it been moved away, the rename would have worked. With the
  // parent folder sub missing, both the install and the rollback fail instead. The last row names
  // a live process, so an updater that waited before looking for the new file would log the wait.
  const std::vector<Case> cases = {
      {"a leftover backup is replaced",
       {{"kestrovasvr", "old"}, {"kestrovasvr.new", "new"}, {"kestrovasvr.old", "older"}},
       {},
       0,
       {{"kestrovasvr", "new"}, {"kestrovasvr.old", ""}},
       {"Deleting old backup: " + R + "/kestrovasvr.old", "Cleaning up backup file: " + R + "/kestrovasvr.old"},
       {}},
      {"no current file: nothing to back up",
       {{"kestrovasvr.new", "new"}},
       {},
       0,
       {{"kestrovasvr", "new"}},
       {"Installing new version: " + R + "/kestrovasvr.new -> " + R + "/kestrovasvr"},
       {"Backing up current file: " + R + "/kestrovasvr -> " + R + "/kestrovasvr.old"}},
      {"own target, service and relative new path",
       {{"svr", "old"}, {"pkg/svr", "new"}},
       {"--target", "svr", "-service=kv2", "--new", "pkg/svr"},
       0,
       {{"svr", "new"}, {"pkg/svr", ""}, {"svr.old", ""}},
       {"New version file: pkg/svr", "Starting service: kv2"},
       {}},
      {"install fails: old file stays, backup name dropped",
       {{"kestrovasvr", "old"}, {"newdir/x", "new"}},
       {"--new", R + "/newdir"},
       1,
       {{"kestrovasvr", "old"}, {"kestrovasvr.old", ""}, {"newdir/x", "new"}},
       {"Error: failed to install new version: rename " + R + "/newdir " + R + "/kestrovasvr: not a directory",
        "Attempting rollback..."},
       {"Starting service: kestrovasvr"}},
      {"install fails without a backup: the rollback has nothing to restore",
       {{"newdir/x", "new"}},
       {"--new", R + "/newdir", "--target", "sub/kestrovasvr"},
       1,
       {{"newdir/x", "new"}},
       {"Error: rollback failed: rename " + R + "/sub/kestrovasvr.old " + R +
        "/sub/kestrovasvr: no such file or directory"},
       {}},
      {"missing new file ends the run before the wait",
       {{"kestrovasvr", "old"}},
       {},
       1,
       {{"kestrovasvr", "old"}},
       {"Error: new version file not found: " + R + "/kestrovasvr.new"},
       {"Waiting for main program (PID: " + std::to_string(::getpid()) + ") to exit..."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files, log and recorded calls of the previous case but keeps bin, which holds the
    // updater itself.
    for (auto& e : fs::directory_iterator(root)) {
      if (e.path().filename() != "bin") fs::remove_all(e.path());
    }
    InstallFakes({});
    for (auto& [path, data] : c.files) WriteFile(P(path), data);
    std::vector<std::string> args = c.args;
    // The pid comes last, which works only while no row has a plain argument, since parsing would
    // stop there.
    args.push_back("--pid=" + std::to_string(c.livePid ? ::getpid() : GonePid()));
    Outcome r = Exec(args);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    for (auto& [path, data] : c.after) {
      // Absence is asked of the file system, because ReadFile gives the same empty string for a
      // missing file and an empty one.
      if (data.empty()) {
        EXPECT_FALSE(Has(path)) << path;
      } else {
        EXPECT_EQ(ReadFile(P(path)), data) << path;
      }
    }
    for (auto& l : c.lines) EXPECT_TRUE(Logged(r, l)) << l << "\n" << r.out;
    for (auto& l : c.notLines) EXPECT_FALSE(Logged(r, l)) << l;
  }
}

TEST_F(Updater, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;      // exact stdout, unless checked by message below
    std::string errHas;   // substring of stderr
    std::string message;  // last log message ("" = no log folder made)
  };
  // The usage text names the program by the path it was started with, which differs for each
  // test's root.
  const std::string usageHead = "Usage of " + P("bin/kvupdater") + ":\n";
  // Three exit codes are told apart: 0 for version and help, 1 for a run without a usable pid, 2
  // for arguments that cannot be parsed. A pid of 0 counts as missing, while -3 is already refused
  // by the parser. Version flags set to false request nothing, so that row goes on to the pid
  // check. The version is spelled out here and has to change together with the updater's.
  const std::vector<Case> cases = {
      {{}, 1, "", "", "Error: missing --pid parameter"},
      {{"--pid=0", "--service", "x"}, 1, "", "", "Error: missing --pid parameter"},
      {{"version"}, 0, "13.0.2\n", "", ""},
      {{"-v"}, 0, "13.0.2\n", "", ""},
      {{"--version"}, 0, "13.0.2\n", "", ""},
      {{"--pid", "5", "v"}, 0, "13.0.2\n", "", ""},
      {{"-version=false", "-v=0", "--pid=0"}, 1, "", "", "Error: missing --pid parameter"},
      {{"-h"}, 0, "", usageHead, ""},
      {{"--help"}, 0, "", "  -pid int\n    \tMain program process ID\n", ""},
      {{"-help"}, 0, "", "  -service string\n    \tService name (default \"kestrovasvr\")\n  -target string\n", ""},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usageHead, ""},
      {{"--pid=-3"}, 2, "", "invalid value \"-3\" for flag -pid: parse error\n", ""},
      {{"--pid", "0x10"}, 2, "", "invalid value \"0x10\" for flag -pid: parse error\n", ""},
      {{"--pid", "99999999999"}, 2, "", "invalid value \"99999999999\" for flag -pid: value out of range\n", ""},
      {{"--pid"}, 2, "", "flag needs an argument: -pid\n", ""},
      {{"-v=maybe"}, 2, "", "invalid boolean value \"maybe\" for -v: parse error\n", ""},
      {{"---pid=1"}, 2, "", "bad flag syntax: ---pid=1\n", ""},
      // Parsing stops at the first plain argument: the rest is positional.
      {{"x", "--bogus"}, 1, "", "", "Error: missing --pid parameter"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Lets the check for the data folder speak for this row alone, since an earlier row may have
    // created it.
    fs::remove_all(P("data"));
    Outcome r = Exec(c.args);
    EXPECT_EQ(r.rc, c.rc);
    if (c.message.empty()) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_FALSE(Has("data")) << "no log without a run";
    } else {
      // Stops the test here when nothing was logged, because back() and front() need at least one
      // element.
      ASSERT_FALSE(r.messages.empty());
      EXPECT_EQ(r.messages.back(), c.message);
      EXPECT_EQ(r.messages.front(), "========================================");
    }
    if (!c.errHas.empty()) {
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
  }
}

TEST_F(Updater, UnopenableLogLeavesStandardOutput) {
  // A folder of that name makes opening the log for writing fail whatever the user's rights,
  // unlike a file mode, which root ignores.
  fs::create_directories(P("data/logs/updater.log"));  // a folder where the file should be
  Outcome r = Exec({});
  EXPECT_EQ(r.rc, 1);
  // Read from standard output because the log path yields no messages here. The lines keep the
  // same layout, so cutting off the 19 characters of time leaves the tag and the text.
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].substr(19), " [updater] Error: missing --pid parameter");
}

}  // namespace
