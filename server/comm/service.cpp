/*
 * Turns the command line into a service action or a running server. RunServiceWith describes the
 * service, wraps the runner in an adapter, has a facility made for it and looks at the first
 * argument: management verbs go to the facility, "run" serves directly, and otherwise the
 * process's cgroup decides between the facility's Run and interactive mode. Both ways of serving
 * block the stop signals first, start the runner, wait for one signal and then stop the runner.
 */
#include "server/comm/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/comm_util.h"

namespace comm {
namespace {

constexpr std::string_view kModule = "service";

// Works on the text alone: "/opt/app/server" gives "/opt/app", "/server" gives "/" and "server"
// gives ".".
std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string UnitDir() {
  const char* dir = std::getenv("KESTROVA_UNIT_DIR");
  // An empty variable counts as unset, the same rule SystemdPresent follows, so the two agree on
  // which folder is in use.
  return dir != nullptr && *dir != '\0' ? dir : "/etc/systemd/system";
}

std::string UnitPath(std::string_view name) { return fmt::format("{}/{}.service", UnitDir(), name); }

// stat follows links, so a link to a folder counts as one; any error reads as "no".
bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// systemd runs when /run/systemd/system exists; with a test unit folder the
// folder itself stands for it.
bool SystemdPresent() {
  const char* dir = std::getenv("KESTROVA_UNIT_DIR");
  if (dir != nullptr && *dir != '\0') return IsDir(dir);
  return IsDir("/run/systemd/system");
}

// A path as one systemd word: quoted only when it holds a blank, a quote or a
// backslash, so that ordinary paths stay as they are; "%" starts a specifier.
std::string UnitWord(std::string_view path) {
  // For example, /opt/50% becomes /opt/50%% without quotes, while /opt/my app becomes "/opt/my
  // app". A single quote forces the quoting but needs no backslash inside double quotes.
  std::string escaped;
  bool quote = false;
  for (char c : path) {
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') quote = true;
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

// The description is inserted as it stands and must be a single line. The limits work together:
// with a 3 second pause, a server that dies at once is started at about 0, 3, 6, 9 and 12 seconds,
// and systemd refuses the sixth start because five fell within 60 seconds.
std::string UnitText(std::string_view description, const std::string& exePath) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network.target\n"
      "StartLimitBurst=5\n"
      "StartLimitIntervalSec=60\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "WorkingDirectory={}\n"
      "\n"
      "# ==========================================\n"
      "# Auto-Restart Policy\n"
      "# ==========================================\n"
      "# Restart=always      Restart on any exit (normal or crash)\n"
      "# RestartSec=3        Wait 3 seconds before restart\n"
      "# ==========================================\n"
      "Restart=always\n"
      "RestartSec=3\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      description, UnitWord(exePath), UnitWord(DirOf(exePath)));
}

// Changes the mask of the calling thread only, and threads created later inherit it. It therefore
// has to run before the server starts its threads; one that left these signals unblocked could
// take the signal and end the process by its default action.
void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, set, nullptr);
}

// Waits for one SIGINT or SIGTERM. Both stay blocked afterwards, so a second
// one while the server stops does not interrupt it.
void WaitStopSignal() {
  sigset_t set;
  // Blocking again is harmless and fills the set for sigwait, which requires its signals to be
  // blocked. One that arrived earlier is still pending and is taken at once.
  BlockStopSignals(&set);
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
}

class SystemdFacility final : public ServiceFacility {
 public:
  // The handler is kept by reference and must outlive the facility.
  SystemdFacility(ServiceDescription desc, ServiceHandler& handler) : desc_(std::move(desc)), handler_(handler) {}

  Error Install() override {
    if (!SystemdPresent()) return Error("systemd not found");
    std::string path = UnitPath(desc_.Name);
    if (Exists(path)) return Error("service already installed");
    // Puts only the unit file in place; reloading systemd and enabling the unit are the work of
    // configureLinuxAutoRestart.
    return WriteFileAtomic(path, UnitText(desc_.Description, desc_.Executable), 0644);
  }

  Error Uninstall() override {
    if (!SystemdPresent()) return Error("systemd not found");
    std::string path = UnitPath(desc_.Name);
    if (!Exists(path)) return Error("service not installed");
    // Disabling comes first, while the unit file still exists, and a failure keeps the file so
    // that the uninstall can be repeated. The reload comes last, once the file is gone, so that
    // systemd drops the unit it had loaded.
    if (Error err = SpawnWait({"systemctl", "disable", desc_.Name})) return err;
    if (::unlink(path.c_str()) != 0) return Error(PathError("remove", path, errno));
    return SpawnWait({"systemctl", "daemon-reload"});
  }

  Error Start() override { return Control("start"); }
  Error Stop() override { return Control("stop"); }
  Error Restart() override { return Control("restart"); }

  Result<ServiceStatus> Status() override {
    if (!SystemdPresent()) return Fail("systemd not found");
    if (!Exists(UnitPath(desc_.Name))) return Fail("service not installed");
    SpawnResult r = Spawn({"systemctl", "is-active", desc_.Name}, {.captureStdout = true});
    Error err = r.err;
    std::string out = std::move(r.output);
    // is-active reports an inactive unit through its exit status; only a
    // program that did not run to an exit is a failure here.
    if (err && r.exitCode < 0) return std::unexpected(err);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    // The trailing line break has been trimmed, so whole words are compared. A crashed unit
    // ("failed") counts as stopped, and other states such as "activating" come out as Unknown.
    if (out == "active") return ServiceStatus::Running;
    if (out == "inactive" || out == "failed") return ServiceStatus::Stopped;
    return ServiceStatus::Unknown;
  }

  Error Run() override {
    sigset_t set;
    // Must precede handler_.Start, whose new thread inherits the mask.
    BlockStopSignals(&set);
    if (Error err = handler_.Start()) return err;
    WaitStopSignal();
    return handler_.Stop();
  }

  bool Interactive() override { return IsInteractive(desc_.Name); }

 private:
  Error Control(const char* verb) {
    if (!SystemdPresent()) return Error("systemd not found");
    return SpawnWait({"systemctl", verb, desc_.Name});
  }

  ServiceDescription desc_;
  ServiceHandler& handler_;
};

// The adapter between the facility and the runner.
class program final : public ServiceHandler {
 public:
  program(ServiceRunner& runner, const ServiceConfig& config) : runner_(runner), config_(config) {}

  // The facility needs this adapter when it is made, so the link back can only be set afterwards.
  // Until then the pointer is null, which Start allows for.
  void SetFacility(ServiceFacility* facility) { facility_ = facility; }

  Error Start() override {
    // Only a process run by the service manager changes its folder; one started from a shell keeps
    // the user's. Failing to find or enter the folder is not fatal, and the server then starts
    // where it is.
    if (facility_ != nullptr && !facility_->Interactive()) {
      if (auto exe = GetExecutablePath()) {
        std::string dir = DirOf(*exe);
        if (::chdir(dir.c_str()) == 0) LogInfo(kModule, fmt::format("Working directory: {}", dir));
      }
    }
    LogInfo(kModule, fmt::format("{} starting...", config_.Name));
    // The runner starts on its own thread so that the caller can go on to wait for the stop
    // signal. An error can no longer be returned from there, so run() ends the process itself. The
    // thread uses this object, which must outlive it.
    std::thread([this] { run(); }).detach();
    return {};
  }

  Error Stop() override {
    LogInfo(kModule, fmt::format("{} stopping...", config_.Name));
    return runner_.Stop();
  }

 private:
  void run() {
    if (Error err = runner_.Start()) {
      LogError(kModule, "Failed to start: " + err.Text());
      // A service that serves nothing must not look healthy: end, and let the
      // unit's restart policy try again.
      Exit(1);
    }
  }

  // The runner and the configuration are borrowed from the caller of RunServiceWith and must
  // outlive the adapter.
  ServiceRunner& runner_;
  const ServiceConfig& config_;
  ServiceFacility* facility_ = nullptr;
};

// The format needs one "{}" for the error text. Callers rely on this not returning: the "status"
// verb reads its result right after the check.
[[noreturn]] void VerbFailed(std::string_view format, const Error& err) {
  WriteStdout(fmt::format(fmt::runtime(format), err.Text()));
  Exit(1);
}

std::string_view StatusWord(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::Running:
      return "Running";
    case ServiceStatus::Stopped:
      return "Stopped";
    default:
      return "Unknown";
  }
}

}  // namespace

Result<std::unique_ptr<ServiceFacility>> NewSystemdFacility(const ServiceDescription& desc, ServiceHandler& handler) {
  // The name forms the unit path and the systemctl argument, so an empty one is refused early.
  // Whether systemd is present is left to the single verbs, so serving directly works without it.
  if (desc.Name.empty()) return Fail("name field is required");
  return std::make_unique<SystemdFacility>(desc, handler);
}

// For the name "kv", a line ending in "/system.slice/kv.service" means the service manager started
// the process, while "/user.slice/session-2.scope" does not. The slash in the suffix keeps
// "mykv.service" from matching. One matching line is enough, as the file may have several.
bool CgroupIsInteractive(std::string_view cgroupText, std::string_view name) {
  std::string suffix = fmt::format("/{}.service", name);
  std::istringstream in{std::string(cgroupText)};
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(suffix)) return false;
  }
  return true;
}

bool IsInteractive(std::string_view name) {
  std::ifstream f("/proc/self/cgroup");
  // Without a readable cgroup file the process counts as started by hand.
  if (!f) return true;
  std::stringstream ss;
  ss << f.rdbuf();
  return CgroupIsInteractive(ss.str(), name);
}

// Replaces an existing unit file, then reloads so that systemd knows the new text before the unit
// is enabled. The first failure ends the sequence, and steps already done are not undone.
Error configureLinuxAutoRestart(const ServiceConfig& config, const std::string& exePath) {
  if (Error err = WriteFileAtomic(UnitPath(config.Name), UnitText(config.Description, exePath), 0644))
    return Errorf("failed to write systemd unit file: {}", err);
  if (Error err = SpawnWait({"systemctl", "daemon-reload"})) return Errorf("failed to reload systemd: {}", err);
  if (Error err = SpawnWait({"systemctl", "enable", config.Name})) return Errorf("failed to enable service: {}", err);
  return {};
}

void runInteractive(const ServiceConfig& config, ServiceRunner& runner) {
  sigset_t set;
  BlockStopSignals(&set);
  // Unlike the adapter, this starts the runner on the calling thread. Start has to return once the
  // server is up, because a stop signal stays pending until the wait below.
  if (Error err = runner.Start()) {
    LogError(kModule, "Failed to start: " + err.Text());
    Exit(1);
  }
  WaitStopSignal();
  runner.Stop();
}

void RunService(const ServiceConfig& config, ServiceRunner& runner, const std::vector<std::string>& args) {
  RunServiceWith(config, runner, args, NewSystemdFacility);
}

void RunServiceWith(const ServiceConfig& config, ServiceRunner& runner, const std::vector<std::string>& args,
                    const FacilityMaker& makeFacility) {
  auto exe = GetExecutablePath();
  if (!exe) {
    LogError(kModule, "Failed to get executable path: " + exe.error().Text());
    Exit(1);
  }
  ServiceDescription desc{config.Name, config.DisplayName, config.Description, *exe, DirOf(*exe)};
  // Declared before the facility, so that it is destroyed after it and the facility's reference to
  // it stays valid.
  program prg(runner, config);
  auto made = makeFacility(desc, prg);
  if (!made) {
    LogError(kModule, "Failed to create service: " + made.error().Text());
    Exit(1);
  }
  ServiceFacility& facility = **made;
  prg.SetFacility(&facility);

  if (!args.empty()) {
    const std::string& verb = args[0];
    if (verb == "run") {
      // Bypasses the facility, so neither the cgroup check nor the change of working directory
      // takes place.
      runInteractive(config, runner);
      return;
    }
    if (verb == "install") {
      if (Error err = facility.Install()) VerbFailed("Failed to install service: {}\n", err);
      WriteStdout(fmt::format("Service {} installed successfully\n", config.Name));
      // The unit is already installed here, so a failure is reported as a warning and the verb
      // still counts as successful.
      if (Error err = configureAutoRestart(config, *exe)) {
        WriteStdout(fmt::format(
            "Warning: Failed to configure auto-restart: {}\nService installed but auto-restart on crash is not "
            "configured.\n",
            err));
      } else {
        WriteStdout("Auto-restart on crash configured successfully\n");
      }
      return;
    }
    if (verb == "uninstall") {
      if (Error err = facility.Uninstall()) VerbFailed("Failed to uninstall service: {}\n", err);
      WriteStdout(fmt::format("Service {} uninstalled successfully\n", config.Name));
      return;
    }
    if (verb == "start") {
      if (Error err = facility.Start()) VerbFailed("Failed to start service: {}\n", err);
      WriteStdout(fmt::format("Service {} started\n", config.Name));
      return;
    }
    if (verb == "stop") {
      if (Error err = facility.Stop()) VerbFailed("Failed to stop service: {}\n", err);
      WriteStdout(fmt::format("Service {} stopped\n", config.Name));
      return;
    }
    if (verb == "restart") {
      if (Error err = facility.Restart()) VerbFailed("Failed to restart service: {}\n", err);
      WriteStdout(fmt::format("Service {} restarted\n", config.Name));
      return;
    }
    if (verb == "status") {
      auto st = facility.Status();
      if (!st) VerbFailed("Failed to get status: {}\n", st.error());
      WriteStdout(fmt::format("Service {} status: {}\n", config.Name, StatusWord(*st)));
      return;
    }
  }

  // Reached without arguments, and also with a first argument that matches none of the verbs
  // above.
  if (!facility.Interactive()) {
    if (Error err = facility.Run()) LogError(kModule, "Service run error: " + err.Text());
    return;
  }
  runInteractive(config, runner);
}

}  // namespace comm
