// The console's own log file, manager.log in the logs folder of the data
// tree, written by the restart and upgrade operations.
#pragma once

#include <string>
#include <string_view>

namespace manager {

// Appends "2006-01-02 15:04:05 [LEVEL] [module] message\n" (local time) to
// manager.log in one write and prints the same text through the process
// logger. The file is opened on first use (created 0644, appended to) and
// kept open; when it cannot be opened, "Failed to open log file: <error>" is
// logged once and later lines go to the process logger only.
void writeLog(std::string_view level, std::string_view module, std::string_view message);

// The path of manager.log.
std::string ManagerLogPath();

}  // namespace manager
