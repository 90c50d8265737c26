// The temporary-file cleaner of the Login service's reply files.
//
// Large replies are written as "*.dat" files into the temporary folder and
// fetched by the client in a second request; the Login service marks a file
// once its download starts. Marked files are deleted 30 s or more after their
// last mark; reply files that were never fetched are deleted once they are an
// hour old; and a start purges the ".dat" files an earlier run left behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace comm {

struct FileCleanupOptions {
  std::string tempDir;  // empty: GetTempPath()
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  std::chrono::nanoseconds markAge = std::chrono::seconds(30);
  // Unmarked reply files older than this (by modification time) go too,
  // looked for at most once per staleScanEvery.
  std::chrono::nanoseconds staleAge = std::chrono::hours(1);
  std::chrono::nanoseconds staleScanEvery = std::chrono::minutes(10);
  // Clocks (tests move them forward); empty: the real ones.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  std::function<std::chrono::system_clock::time_point()> wallNow;
};

// Starts the process-wide cleaner (nothing when one runs): purges the ".dat"
// files of the temporary folder and starts the sweep task.
void InitFileCleanup(FileCleanupOptions options = {});
// Marks a file for deletion (again restarting its wait). Without a cleaner
// it logs a warning and forgets the path.
void MarkFileForDeletion(const std::string& path);
// Stops the sweep task and deletes every file still marked.
void StopFileCleanup();

// Tests: one sweep now, on the calling thread (nothing without a cleaner).
void SweepFileCleanupNow();

}  // namespace comm
