// Thumbnail work: one bounded queue for every picture and video job of the
// file service, and the video converter.
//
// Uploads need no credentials, so the work they start is bounded: at most
// kMediaQueueLimit jobs wait (a further one is dropped with a warning; the
// upload itself has succeeded), at most kConverterRuns converters run at
// once, and each is killed after kConverterTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_util.h"

namespace storage {

inline constexpr std::size_t kMediaQueueLimit = 256;
inline constexpr std::size_t kMediaThreads = 4;
inline constexpr int kConverterRuns = 2;
inline constexpr std::chrono::seconds kConverterTimeout{60};
inline constexpr std::size_t kConverterStderrLimit = 64 * 1024;
inline constexpr int kImageThumbnailWidth = 208;

// Queues a job; false (logged "thumbnail queue full") when the queue is full.
bool SubmitMediaJob(std::function<void()> job);
// Waits until no media job is queued or running (tests).
void WaitMediaIdle();

// The converter program: <base>/bin/ffmpeg.
std::string ConverterPath();
// Runs argv (argv[0] the converter) without a shell, standard input closed,
// standard error kept; waits for one of the kConverterRuns slots first.
comm::SpawnResult RunConverter(const std::vector<std::string>& argv);

// The thumbnail task of a stored upload, by type code, queued.
void createThumbnail(int ftype, const std::string& hash, const std::string& flagid, int64_t objw, int64_t objh,
                     const std::string& storedPath);
// The three kinds of work, run where they are called.
void createImageThumbnail(const std::string& storedPath, int64_t objw, int64_t objh);
void createVideoThumbnail(const std::string& storedPath);
void createAvatarThumbnail(int ftype, const std::string& id, int64_t objw, int64_t objh);

}  // namespace storage
