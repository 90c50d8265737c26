#include "server/manager/utils/utils_log.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/comm_log.h"

namespace manager {
namespace {

// Opened once for the life of the process, close-on-exec so that an in-place
// restart does not carry it over.
int getLogFile() {
  static int fd = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string path = ManagerLogPath();
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) comm::LogLine("Failed to open log file: " + comm::PathError("open", path, errno));
  });
  return fd;
}

}  // namespace

std::string ManagerLogPath() { return comm::JoinClean(comm::GetLogsPath(), "manager.log"); }

void writeLog(std::string_view level, std::string_view module, std::string_view message) {
  std::string line =
      fmt::format("{} [{}] [{}] {}\n", comm::FormatPanicTime(std::chrono::system_clock::now()), level, module, message);
  comm::LogLine(line);
  if (int fd = getLogFile(); fd >= 0) comm::WriteAll(fd, line);
}

}  // namespace manager
