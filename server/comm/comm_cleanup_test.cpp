/*
 * Exercises the file cleaner through its public functions against real files in a temporary
 * folder, checking what is left on disk and what was logged. Both injected clocks are the real
 * time plus a shared offset_, so Advance ages marks and files without sleeping. The sweep thread's
 * timer follows the real clock, so tests call SweepFileCleanupNow when they need a sweep at a
 * known point. Reply files are created after Init where its purge must not take them.
 */
#include "server/comm/comm_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/comm/safego_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::LogCapture;
using kvtest::TempDir;
using kvtest::WaitUntil;

// A cleaner on a private folder whose clocks the test moves by hand; sweeps
// run only when the test asks (the period is an hour).
class FileCleanupTest : public ::testing::Test {
 protected:
  // The cleaner is process-wide and its clocks capture this fixture, so it must be gone before the
  // fixture is destroyed; a leftover one would also turn the next Init into a no-op.
  void TearDown() override { comm::StopFileCleanup(); }

  void Init(std::chrono::nanoseconds period = 1h) {
    comm::FileCleanupOptions o;
    o.tempDir = dir_.Path();
    o.period = period;
    o.steadyNow = [this] { return std::chrono::steady_clock::now() + offset_.load(); };
    o.wallNow = [this] { return std::chrono::system_clock::now() + offset_.load(); };
    comm::InitFileCleanup(o);
  }
  void Advance(std::chrono::nanoseconds d) { offset_ = offset_.load() + d; }
  std::string Touch(const std::string& name) {
    kvtest::WriteFile(dir_ / name, "reply");
    return dir_ / name;
  }
  static bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

  TempDir dir_;
  LogCapture log_;
  std::atomic<std::chrono::nanoseconds> offset_{0ns};
};

TEST_F(FileCleanupTest, StartPurgesOnlyTopLevelReplyFiles) {
  struct Entry {
    const char* name;
    bool folder;
    bool kept;
  } entries[] = {
      {"a.dat", false, false}, {".dat", false, false},   {"b.txt", false, true},
      {"dat", false, true},    {"x.dat", true, true},    {"a.dat.bak", false, true},
  };
  // The void casts give both arms of the conditional one type. ".dat" has four characters and so
  // passes the length test, while the folder "x.dat" is skipped despite its name.
  for (const auto& e : entries) e.folder ? (void)fs::create_directory(dir_ / e.name) : (void)Touch(e.name);
  fs::create_directory(dir_ / "spool");
  Touch("spool/inner.dat");
  Init();
  for (const auto& e : entries) EXPECT_EQ(Exists(dir_ / e.name), e.kept) << e.name;
  EXPECT_TRUE(Exists(dir_ / "spool/inner.dat"));
}

TEST_F(FileCleanupTest, MarkedFileGoesThirtySecondsAfterItsLastMark) {
  Init();
  std::string f = Touch("r1.dat");
  comm::MarkFileForDeletion(f);
  Advance(20s);
  comm::MarkFileForDeletion(f);  // a second download restarts the wait
  // Now 35 s after the first mark but 15 s after the second, which is the one that counts.
  Advance(15s);
  comm::SweepFileCleanupNow();
  EXPECT_TRUE(Exists(f));
  // The last mark is now 29 s old plus the real time spent, so the file stays only while the test
  // itself has used under a second.
  Advance(14s);
  comm::SweepFileCleanupNow();
  EXPECT_TRUE(Exists(f));
  // Reaches 30 s; the sweep skips only younger marks, so an age of exactly markAge is enough.
  Advance(1s);
  comm::SweepFileCleanupNow();
  EXPECT_FALSE(Exists(f));
}

TEST_F(FileCleanupTest, SweepTimerRunsByItself) {
  Init(10ms);
  std::string f = Touch("timer.dat");
  comm::MarkFileForDeletion(f);
  Advance(30s);
  EXPECT_TRUE(WaitUntil([&] { return !Exists(f); }));
}

TEST_F(FileCleanupTest, VanishedFileDropsQuietlyAndFailedDeleteIsRetried) {
  Init();
  std::string gone = Touch("gone.dat");
  comm::MarkFileForDeletion(gone);
  fs::remove(gone);
  // A folder cannot be unlinked: the failure is logged and kept for later.
  std::string stubborn = dir_ / "stubborn.dat";
  fs::create_directory(stubborn);
  comm::MarkFileForDeletion(stubborn);
  Advance(30s);
  comm::SweepFileCleanupNow();
  std::string text = log_.Text();
  EXPECT_EQ(log_.Count("Failed to delete file"), 1u) << text;
  EXPECT_TRUE(log_.Has("Failed to delete file " + stubborn + ": remove " + stubborn + ": is a directory\n")) << text;

  fs::remove(stubborn);
  // The mark survived the failed attempt with its old time, so the next sweep deletes this file
  // without a new mark or more waiting.
  Touch("stubborn.dat");
  comm::SweepFileCleanupNow();
  EXPECT_FALSE(Exists(stubborn));
  EXPECT_EQ(log_.Count("Failed to delete file"), 1u);
}

TEST_F(FileCleanupTest, StopDeletesWhatIsStillMarked) {
  Init();
  std::string f = Touch("fresh.dat");
  comm::MarkFileForDeletion(f);
  // Far below markAge, so the deletion has to come from the stop.
  Advance(1s);
  comm::StopFileCleanup();
  EXPECT_FALSE(Exists(f));
}

TEST_F(FileCleanupTest, MarkWithoutACleanerWarnsAndForgets) {
  // Not a ".dat" name, so Init's purge leaves it alone and a deletion could come only from a
  // remembered mark.
  std::string f = Touch("early.bin");
  comm::MarkFileForDeletion(f);
  EXPECT_EQ(log_.Count("Warning: file cleanup manager not initialized\n"), 1u);
  Init();
  Advance(1min);
  comm::SweepFileCleanupNow();
  comm::StopFileCleanup();
  EXPECT_TRUE(Exists(f));
}

TEST_F(FileCleanupTest, MarkRacingWithStopIsNeverLost) {
  Init();
  constexpr int kFiles = 200;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(Touch("race" + std::to_string(i) + ".bin"));
  std::atomic<bool> go{false};
  std::thread marker([&] {
    while (!go) std::this_thread::yield();
    for (const auto& f : files) comm::MarkFileForDeletion(f);
  });
  go = true;
  // Gives the marker a chance to land some marks before the stop; the final check holds however
  // the marks split.
  std::this_thread::sleep_for(100us);
  comm::StopFileCleanup();
  marker.join();
  // Every mark either reached the cleaner before the stop (deleted) or
  // was warned about; none is silently dropped.
  size_t left = 0;
  for (const auto& f : files) left += Exists(f) ? 1 : 0;
  EXPECT_EQ(log_.Count("Warning: file cleanup manager not initialized\n"), left);
}

TEST_F(FileCleanupTest, UnfetchedReplyFilesGoAfterAnHour) {
  Init();
  std::string old = Touch("old.dat"), fresh = Touch("fresh.dat"), other = Touch("old.txt");
  std::string marked = Touch("marked.dat");
  auto twoHoursAgo = std::chrono::system_clock::now() - 2h;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(twoHoursAgo.time_since_epoch()).count();
  timespec times[2] = {{secs, 0}, {secs, 0}};
  for (const auto& p : {old, other, marked}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);

  Advance(5min);  // the scan for unfetched files runs at most every 10 minutes
  comm::SweepFileCleanupNow();
  EXPECT_TRUE(Exists(old));
  Advance(5min);
  // Its modification time is past the hour, but the fresh mark keeps it out of the stale scan and
  // is too young to delete it.
  comm::MarkFileForDeletion(marked);  // being downloaded now: its mark decides
  comm::SweepFileCleanupNow();
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(marked));
}

}  // namespace
