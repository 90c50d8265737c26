#include "server/manager/utils/utils_maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/comm_util.h"
#include "server/comm/safego.h"
#include "server/comm/service.h"
#include "server/manager/utils/utils_account.h"
#include "server/manager/utils/utils_log.h"

extern char** environ;

namespace manager {
namespace {

constexpr std::string_view kServiceName = "kestrovasvr";

std::mutex gHooksMu;
RestartHooks gHooks;

RestartHooks Hooks() {
  std::lock_guard lock(gHooksMu);
  return gHooks;
}

void LogRestart(std::string_view level, std::string_view message) { writeLog(level, "restart", message); }

// Every descriptor above 2 closes across exec, so the new image finds its
// ports free and inherits nothing but standard input, output and error.
void MarkDescriptorsCloseOnExec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != self) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(d);
}

// The arguments this process was started with.
std::vector<std::string> OwnArguments() {
  std::vector<std::string> args;
  auto text = comm::ReadFile("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

[[noreturn]] void RestartInPlace(const std::string& exe) {
  std::vector<std::string> args = OwnArguments();
  if (auto stop = Hooks().stopServer) stop();
  MarkDescriptorsCloseOnExec();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(const_cast<char*>(exe.c_str()));
  argv.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), environ);
  int err = errno;
  // The program file may be gone (replaced without a new name); the running
  // image is still reachable.
  ::execve("/proc/self/exe", argv.data(), environ);
  // Everything has stopped already: all that is left is to end.
  comm::LogFatalf("[restart] exec {} failed: {}", exe, comm::ErrnoText(err));
}

bool ManagedRun() {
  if (auto managed = Hooks().managedRun) return managed();
  return !comm::IsInteractive(kServiceName);
}

}  // namespace

MaintenanceStatus GetMaintenanceStatus() { return {comm::IsMaintenanceMode(), comm::GetMaintenanceSince()}; }

MaintenanceStatus EnableMaintenance() {
  comm::SetMaintenanceMode(true);
  return GetMaintenanceStatus();
}

MaintenanceStatus DisableMaintenance() {
  comm::SetMaintenanceMode(false);
  return GetMaintenanceStatus();
}

bool VerifyAdminPassword(std::string_view password) { return AdminPasswordMatches(password); }

bool IsRestartableModule(std::string_view name) {
  return name == "Login" || name == "Kernel" || name == "Storage" || name == "Tarnwick" || name == "Repeater";
}

void SetRestartHooks(RestartHooks hooks) {
  std::lock_guard lock(gHooksMu);
  gHooks = std::move(hooks);
}

std::string RestartScriptText(std::string_view service) {
  return fmt::format("#!/bin/bash\nsleep 1\nsystemctl restart {}\nrm -f $0\n", service);
}

void restartUnixService() {
  // A private file in the data tree's temporary folder, never a fixed name
  // in a folder that everyone can write: the script runs as the service's
  // user, often root.
  std::string path = comm::JoinClean(comm::GetTempPath(), "restart-XXXXXX.sh");
  int fd = ::mkstemps(path.data(), 3);
  comm::Error err;
  if (fd < 0) {
    err = comm::PathError("open", path, errno);
  } else {
    std::string text = RestartScriptText(kServiceName);
    if (::fchmod(fd, 0700) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      err = comm::PathError("write", path, errno);
    }
    ::close(fd);
    if (err) ::unlink(path.c_str());
  }
  if (err) {
    LogRestart("ERROR", "Failed to create restart script: " + err.Text());
    return;
  }
  LogRestart("INFO", "Restart script created: " + path);
  if (comm::Error e = comm::Spawn({"bash", path}, {.detach = true}).err) {
    LogRestart("ERROR", "Failed to start restart script: " + e.Text());
    return;
  }
  LogRestart("INFO", "Restart script started, service will restart...");
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

comm::Error RestartServer() {
  LogRestart("INFO", "Preparing to restart server...");
  auto exe = comm::GetExecutablePath();
  if (!exe) return exe.error();
  // Uncounted: the in-place restart stops the server and waits for every
  // counted task.
  comm::SafeGoUncountedTask("ServerRestart", [exe = *exe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (ManagedRun()) {
      restartUnixService();
    } else {
      RestartInPlace(exe);
    }
  });
  return {};
}

}  // namespace manager
