// The program's command line, service verbs and foreground run, driven as
// child processes of the built kestrovasvr. Service verbs talk to a stand-in
// `systemctl` placed first on PATH and write their unit into a temporary
// folder named by KESTROVA_UNIT_DIR; nothing touches the real system.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/child_process.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildOptions;
using e2e::ReadFile;
using e2e::RunChild;
using e2e::TempDir;

// KV_BIN_DIR has to be a string literal supplied by the build. Sandbox copies this binary before
// running it, so tests may rename or relocate the program without touching the built one.
const std::string kProgram = std::string(KV_BIN_DIR) + "/kestrovasvr";

// Compared with the whole of stdout, so the blank line at the end counts too.
const std::string kHelp =
    "kestrovasvr - Kestrova Server\n\nUsage:\n  kestrovasvr [command]\n\nCommands:\n"
    "  install     Install as system service\n"
    "  uninstall   Uninstall system service\n"
    "  start       Start service\n"
    "  stop        Stop service\n"
    "  restart     Restart service\n"
    "  status      Show service status\n"
    "  run         Run in console mode\n"
    "  version     Show version\n"
    "  help        Show help information\n\n"
    "Run directly (no arguments):\n"
    "  - If installed as service, controlled by service manager\n"
    "  - Otherwise run in console mode\n\n";

// Records every call in $FAKE_LOG; `is-active` answers $FAKE_STATE with the
// real program's exit statuses; the sub-command named by $FAKE_FAIL fails.
const char* kFakeSystemctl = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
if [ -n "$FAKE_FAIL" ] && [ "$1" = "$FAKE_FAIL" ]; then exit 4; fi
if [ "$1" = is-active ]; then
  echo "${FAKE_STATE:-active}"
  [ "${FAKE_STATE:-active}" = active ] || exit 3
fi
exit 0
)";

// A sandbox: a copy of the program, a stand-in systemctl and a unit folder.
class Sandbox {
 public:
  // programDir is relative to the temporary folder and may be nested or hold odd characters, as in
  // "my apps/50%". Each folder is created before anything is put into it, because copy_file does
  // not create missing parents.
  explicit Sandbox(const std::string& programDir = "bin") {
    std::filesystem::create_directories(dir_ / programDir);
    program_ = dir_ / (programDir + "/kestrovasvr");
    std::filesystem::copy_file(kProgram, program_);
    std::filesystem::create_directories(dir_ / "fakebin");
    e2e::WriteFile(dir_ / "fakebin/systemctl", kFakeSystemctl, 0755);
    // The unit folder must exist before any verb runs: the program answers "systemd not found"
    // when KESTROVA_UNIT_DIR names an absent folder.
    std::filesystem::create_directories(UnitDir());
    e2e::WriteServerConfig(dir_.Path(), ports_);
  }

  // Builds the launch settings without starting anything, so a test can still change them (the
  // renamed program replaces argv[0]) or hand them to a ChildProcess that it signals later.
  ChildOptions Options(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    ChildOptions o;
    o.argv = {program_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"PATH", (dir_ / "fakebin") + ":" + std::getenv("PATH")},
             {"KESTROVA_UNIT_DIR", UnitDir()},
             {"FAKE_LOG", CallLog()}};
    // Applied last and by assignment, so a case can replace a default: {"PATH", "/nonexistent"}
    // drops the fakebin entry as well and leaves no systemctl to find.
    for (auto& [k, v] : env) o.env[k] = v;
    o.cwd = dir_.Path();
    return o;
  }

  // Every call is a new process. What carries over from one call to the next lives in the sandbox
  // folder: the unit file and the call log.
  e2e::ChildResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    return RunChild(Options(std::move(args), std::move(env)));
  }

  const std::string& Program() const { return program_; }
  std::string UnitDir() const { return dir_ / "units"; }
  std::string UnitFile() const { return UnitDir() + "/kestrovasvr.service"; }
  std::string CallLog() const { return dir_ / "systemctl.log"; }
  std::string Calls() const { return ReadFile(CallLog()); }
  void ClearCalls() const { ::unlink(CallLog().c_str()); }

  const e2e::ServerPorts& Ports() const { return ports_; }

 private:
  TempDir dir_;
  std::string program_;
  // The default initializer runs before the constructor body, which is why the body can already
  // write these ports into the configuration.
  e2e::ServerPorts ports_ = e2e::FreeServerPorts();
};

// Both arguments are inserted as they are, so a caller whose paths need quoting must pass them
// already quoted. The text is a format string: a literal brace added to it would have to be
// doubled.
std::string ExpectedUnit(const std::string& execStart, const std::string& workDir) {
  return fmt::format(
      "[Unit]\nDescription=Kestrova Enterprise Messaging Server\nAfter=network.target\nStartLimitBurst=5\n"
      "StartLimitIntervalSec=60\n\n[Service]\nType=simple\nExecStart={}\nWorkingDirectory={}\n\n"
      "# ==========================================\n# Auto-Restart Policy\n"
      "# ==========================================\n"
      "# Restart=always      Restart on any exit (normal or crash)\n"
      "# RestartSec=3        Wait 3 seconds before restart\n"
      "# ==========================================\nRestart=always\nRestartSec=3\n\n[Install]\n"
      "WantedBy=multi-user.target\n",
      execStart, workDir);
}

// The usage part names the program file as it was run, unlike the help text with its fixed name,
// so callers pass the full path.
std::string OptionErrorText(const std::string& first, const std::string& program) {
  return first + "\nUsage of " + program +
         ":\n  -h\tShow help information (short)\n  -help\n    \tShow help information\n"
         "  -v\tShow version information (short)\n  -version\n    \tShow version information\n";
}

// Options and the informational words are handled before any verb, and the
// help text names "kestrovasvr" whatever the program file is called.
TEST(CommandLine, InformationalRequestsAndOptionErrors) {
  Sandbox box("renamed");
  // After the rename box.Program() points at a file that is gone, so this test cannot use box.Run
  // and puts the new path into argv[0] itself.
  std::string renamed = std::filesystem::path(box.Program()).parent_path() / "kvsvr-other";
  std::filesystem::rename(box.Program(), renamed);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // exact when set
  };
  // The rows fix the precedence. Options are read up to the first plain word, and a true "-v" wins
  // over later options and verbs, so "-v install" installs nothing. With "-v=false" the words
  // decide, and "help" or "version" wins even after a verb such as "stop". A bad option ends
  // parsing at once: "--x=1 -v" reports "-x", with one dash and without its value, and never gets
  // to "-v".
  const Case cases[] = {
      {{"-v"}, 0, "13.3.4\n", ""},
      {{"--version"}, 0, "13.3.4\n", ""},
      {{"version"}, 0, "13.3.4\n", ""},
      {{"status", "version"}, 0, "13.3.4\n", ""},
      {{"-v", "install"}, 0, "13.3.4\n", ""},
      {{"--v=TRUE", "--help"}, 0, "13.3.4\n", ""},
      {{"h"}, 0, kHelp, ""},
      {{"--help"}, 0, kHelp, ""},
      {{"-v=false", "stop", "help"}, 0, kHelp, ""},
      {{"-x"}, 2, "", OptionErrorText("flag provided but not defined: -x", renamed)},
      {{"--x=1", "-v"}, 2, "", OptionErrorText("flag provided but not defined: -x", renamed)},
      {{"-v=maybe"}, 2, "", OptionErrorText("invalid boolean value \"maybe\" for -v: parse error", renamed)},
      {{"---v"}, 2, "", OptionErrorText("bad flag syntax: ---v", renamed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    ChildOptions o = box.Options(c.args);
    o.argv[0] = renamed;
    auto r = RunChild(o);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    // Stderr is compared only for failing cases; the empty err of the successful rows is not
    // checked.
    if (c.code != 0) EXPECT_EQ(r.err, c.err);
  }
  // None of them reached the service manager.
  EXPECT_EQ(box.Calls(), "");
  EXPECT_FALSE(std::filesystem::exists(box.UnitFile()));
}

// The second install is refused because of the unit file left by the first, and the empty call log
// shows that this is decided without asking systemctl.
TEST(ServiceVerbs, InstallWritesUnitReloadsAndEnables) {
  Sandbox box;
  auto r = box.Run({"install", "-v"});  // "-v" after the verb is only a word
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Service kestrovasvr installed successfully\nAuto-restart on crash configured successfully\n");
  std::string dir = std::filesystem::path(box.Program()).parent_path();
  EXPECT_EQ(ReadFile(box.UnitFile()), ExpectedUnit(box.Program(), dir));
  struct stat st{};
  ASSERT_EQ(::stat(box.UnitFile().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The order matters: systemd has to reload before it knows the new unit that enable then refers
  // to.
  EXPECT_EQ(box.Calls(), "daemon-reload\nenable kestrovasvr\n");

  box.ClearCalls();
  r = box.Run({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Failed to install service: service already installed\n");
  EXPECT_EQ(box.Calls(), "");
}

TEST(ServiceVerbs, InstallKeepsSuccessWhenAutoRestartStepFails) {
  const std::pair<std::string, std::string> cases[] = {
      {"daemon-reload", "failed to reload systemd: exit status 4"},
      {"enable", "failed to enable service: exit status 4"},
  };
  for (const auto& [failing, why] : cases) {
    SCOPED_TRACE(failing);
    // A fresh sandbox for each case, since a second install in the same one would be refused as
    // already installed.
    Sandbox box;
    auto r = box.Run({"install"}, {{"FAKE_FAIL", failing}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Service kestrovasvr installed successfully\nWarning: Failed to configure auto-restart: " + why +
                         "\nService installed but auto-restart on crash is not configured.\n");
    EXPECT_TRUE(std::filesystem::exists(box.UnitFile()));
  }
}

// A folder with a blank must still give a unit systemd can start; "%" would
// otherwise be read as a specifier.
TEST(ServiceVerbs, UnitQuotesPathsThatNeedIt) {
  Sandbox box("my apps/50%");
  auto r = box.Run({"install"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string dir = std::filesystem::path(box.Program()).parent_path();
  // Doubles each "%" and wraps the result in quotes, so a path ending in /my apps/50% is expected
  // as "/my apps/50%%" at its end. It does not escape quotes or backslashes, so the folder name
  // above must not contain them.
  auto quoted = [](std::string p) {
    std::string out;
    for (char c : p) out += c == '%' ? std::string("%%") : std::string(1, c);
    return "\"" + out + "\"";
  };
  EXPECT_EQ(ReadFile(box.UnitFile()), ExpectedUnit(quoted(box.Program()), quoted(dir)));
}

TEST(ServiceVerbs, ControlVerbsAndStatus) {
  Sandbox box;
  // Without an installed unit, status would answer "service not installed" and never reach
  // is-active. The log is then cleared so that the calls made by install do not show up in the
  // first case.
  ASSERT_EQ(box.Run({"install"}).code, 0);
  box.ClearCalls();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string out;
    std::string calls;
  };
  // For status the word printed by is-active decides, not its exit status: "inactive" comes with
  // exit 3, yet the verb reports Stopped and returns 0. A word outside the known ones, such as
  // "activating", gives Unknown. The last row replaces PATH, so no systemctl is found and the log
  // stays empty.
  const Case cases[] = {
      {{"start"}, {}, 0, "Service kestrovasvr started\n", "start kestrovasvr\n"},
      {{"stop"}, {}, 0, "Service kestrovasvr stopped\n", "stop kestrovasvr\n"},
      {{"restart"}, {}, 0, "Service kestrovasvr restarted\n", "restart kestrovasvr\n"},
      {{"start"}, {{"FAKE_FAIL", "start"}}, 1, "Failed to start service: exit status 4\n", "start kestrovasvr\n"},
      {{"stop"}, {{"FAKE_FAIL", "stop"}}, 1, "Failed to stop service: exit status 4\n", "stop kestrovasvr\n"},
      {{"restart"}, {{"FAKE_FAIL", "restart"}}, 1, "Failed to restart service: exit status 4\n",
       "restart kestrovasvr\n"},
      {{"status"}, {{"FAKE_STATE", "active"}}, 0, "Service kestrovasvr status: Running\n", "is-active kestrovasvr\n"},
      {{"status"}, {{"FAKE_STATE", "inactive"}}, 0, "Service kestrovasvr status: Stopped\n",
       "is-active kestrovasvr\n"},
      {{"status"}, {{"FAKE_STATE", "failed"}}, 0, "Service kestrovasvr status: Stopped\n", "is-active kestrovasvr\n"},
      {{"status"}, {{"FAKE_STATE", "activating"}}, 0, "Service kestrovasvr status: Unknown\n",
       "is-active kestrovasvr\n"},
      {{"status"}, {{"PATH", "/nonexistent"}}, 1,
       "Failed to get status: exec: \"systemctl\": executable file not found in $PATH\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), c.env.empty() ? "" : c.env.begin()->second));
    auto r = box.Run(c.args, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(box.Calls(), c.calls);
    box.ClearCalls();
  }
}

TEST(ServiceVerbs, UninstallAndMissingServiceManager) {
  Sandbox box;
  ASSERT_EQ(box.Run({"install"}).code, 0);
  box.ClearCalls();
  auto r = box.Run({"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Service kestrovasvr uninstalled successfully\n");
  // Disable comes first and the reload last, so systemd finally rereads a folder that no longer
  // offers the unit.
  EXPECT_EQ(box.Calls(), "disable kestrovasvr\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(box.UnitFile()));

  // These run in the same sandbox after the uninstall, so they also show that no trace is left
  // that would count as installed.
  const std::pair<std::string, std::string> notInstalled[] = {
      {"uninstall", "Failed to uninstall service: service not installed\n"},
      {"status", "Failed to get status: service not installed\n"},
  };
  for (const auto& [verb, out] : notInstalled) {
    r = box.Run({verb});
    EXPECT_EQ(r.code, 1) << verb;
    EXPECT_EQ(r.out, out);
  }

  // Without systemd every verb fails before calling anything.
  box.ClearCalls();
  for (const std::string verb : {"install", "start", "status"}) {
    r = box.Run({verb}, {{"KESTROVA_UNIT_DIR", box.UnitDir() + "/absent"}});
    EXPECT_EQ(r.code, 1) << verb;
    // Only the tail is matched, because the start of the message differs from verb to verb.
    EXPECT_NE(r.out.find(": systemd not found\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(box.Calls(), "");
}

// With no verb (or a word that only looks like one) the server runs in the
// foreground, prints its banner and stops cleanly on SIGINT or SIGTERM.
TEST(ForegroundRun, StopsOnSignalWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    int sig;
  };
  // "Install" with a capital is not taken for the verb, so it starts the server like an empty
  // command line; the checks on the log and the unit file below confirm that nothing was
  // installed.
  const Case cases[] = {{{"run"}, SIGINT}, {{}, SIGTERM}, {{"Install"}, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / signal {}", fmt::join(c.args, " "), c.sig));
    Sandbox box;
    // Run would wait for a process that does not end by itself, so the child is held as an object
    // that can be signalled.
    e2e::ChildProcess child(box.Options(c.args));
    // The signal must wait for the banner, otherwise the child could stop before printing the text
    // checked below.
    ASSERT_TRUE(child.WaitForStdout("┘\n", 10s)) << child.Stdout() << child.Stderr();
    ASSERT_TRUE(child.WaitForStdout(" / ", 5s)) << child.Stdout();
    child.Signal(c.sig);
    EXPECT_EQ(child.Wait(10s), 0) << child.Stderr();
    EXPECT_NE(child.Stdout().find("Kestrova Server 13.3.4"), std::string::npos);
    // Redirected output gets plain console addresses, no hyperlinks.
    EXPECT_NE(child.Stdout().find(fmt::format(" http://127.0.0.1:{}\n", box.Ports().manager)), std::string::npos)
        << child.Stdout();
    // This sequence opens a terminal hyperlink (OSC 8), which must not end up in a pipe or file.
    EXPECT_EQ(child.Stdout().find("\033]8;;"), std::string::npos);
    EXPECT_NE(child.Stderr().find("[Kestrova Server] INFO: All services stopped gracefully\n"), std::string::npos)
        << child.Stderr();
    EXPECT_EQ(box.Calls(), "");
    EXPECT_FALSE(std::filesystem::exists(box.UnitFile()));
  }
}

}  // namespace
