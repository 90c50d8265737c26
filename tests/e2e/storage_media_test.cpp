// Thumbnails made by the file service: video stills through the converter
// at <base>/bin/ffmpeg (Debian's, or a stand-in that records its
// arguments), picture and avatar thumbnails.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/e2e/storage_test_util.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kFfmpeg = "/usr/bin/ffmpeg";

// Runs a tool to its end; its standard output.
std::string Tool(std::vector<std::string> argv) {
  ChildOptions o;
  o.argv = std::move(argv);
  ChildResult r = RunChild(o, 120s);
  EXPECT_EQ(r.code, 0) << o.argv[0] << ": " << r.err;
  return r.out;
}

// A clip of ffmpeg's test pattern.
std::string MakeClip(const std::string& path, const std::string& seconds) {
  Tool({kFfmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=" + seconds + ":size=320x240:rate=10", "-pix_fmt",
        "yuv420p", "-y", path});
  return path;
}

// A still of the test pattern, width x height, as JPEG.
std::string MakeJpeg(const std::string& path, int width, int height) {
  Tool({kFfmpeg, "-v", "error", "-f", "lavfi", "-i", fmt::format("testsrc=size={}x{}", width, height), "-frames:v",
        "1", "-y", path});
  return path;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Width of a PNG from its header.
uint32_t PngWidth(const std::string& bytes) {
  if (bytes.size() < 24) return 0;
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19);
}

TEST(StorageThumbnails, VideoStillsThroughTheConverter) {
  if (!fs::exists(kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh)";
  StorageServer srv;
  fs::create_directories(srv.base + "/bin");
  fs::create_symlink(kFfmpeg, srv.base + "/bin/ffmpeg");
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string longClip = MakeClip(srv.dir / "two.mp4", "2"), shortClip = MakeClip(srv.dir / "half.mp4", "0.5");

  // A 2 s clip: one run, a still 256 pixels wide.
  const std::string h2 = Hash("two seconds");
  EXPECT_EQ(srv.Upload("?ftype=5&fname=" + h2, longClip), kUploadOK);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(srv.Chat(h2) + ".thumbnail"); })) << srv.Stderr();
  EXPECT_EQ(Tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0",
                  srv.Chat(h2) + ".thumbnail"}),
            "256\n");
  EXPECT_EQ(srv.LogCount("ffmpeg failed"), 0u);
  // Downloads serve it as the video's thumbnail.
  Reply thumb = srv.Get("/api/v12/file/load?ftype=5&fnail=1&fname=" + h2);
  EXPECT_EQ(thumb.Header("X-Is-Thumbnail"), "true");
  EXPECT_EQ(thumb.Header("Content-Disposition"), "attachment; filename=" + h2 + ".thumbnail.png");
  EXPECT_TRUE(thumb.body == ReadFile(srv.Chat(h2) + ".thumbnail"));

  // Half a second: the first run writes nothing, the retry at 0 s does.
  const std::string h1 = Hash("half a second");
  EXPECT_EQ(srv.Upload("?ftype=5&fname=" + h1, shortClip), kUploadOK);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(srv.Chat(h1) + ".thumbnail"); })) << srv.Stderr();
  EXPECT_EQ(srv.LogCount("[file] WARN: ffmpeg failed: no thumbnail written, stderr: "), 1u);
  EXPECT_EQ(srv.LogCount("ffmpeg retry failed"), 0u);

  // Without the converter every video upload says so once.
  fs::remove(srv.base + "/bin/ffmpeg");
  const std::string missing = "[file] WARN: ffmpeg not found: " + srv.base + "/bin/ffmpeg";
  EXPECT_EQ(srv.Upload("?ftype=5&fname=" + Hash("no converter 1"), longClip), kUploadOK);
  EXPECT_EQ(srv.Upload("?ftype=5&fname=" + Hash("no converter 2"), longClip), kUploadOK);
  EXPECT_TRUE(WaitFor([&] { return srv.LogCount(missing) == 2; })) << srv.Stderr();
  EXPECT_FALSE(fs::exists(srv.Chat(Hash("no converter 1")) + ".thumbnail"));
}

// A stand-in converter records its arguments: exactly these, with the
// retry at 0 s after a run that left no picture.
TEST(StorageThumbnails, ConverterArguments) {
  StorageServer srv;
  fs::create_directories(srv.base + "/bin");
  const std::string record = srv.dir / "argv.txt";
  WriteFile(srv.base + "/bin/ffmpeg",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record + "'\necho ---- >> '" + record +
                "'\necho 'stand-in says no' >&2\nexit 0\n",
            0755);
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string src = srv.dir / "clip.mp4";
  WriteFile(src, "not really a video");
  const std::string h = Hash("arguments");
  // The header form of the type and hash.
  EXPECT_EQ(srv.Upload("", src, {"-H", "ftype: 5", "-H", "fhash: " + h}), kUploadOK);
  ASSERT_TRUE(WaitFor([&] { return srv.LogCount("ffmpeg retry failed") == 1; })) << srv.Stderr();
  const std::string stored = srv.Chat(h), thumb = stored + ".thumbnail";
  auto run = [&](const char* at) {
    return "-i\n" + stored + "\n-ss\n" + at + "\n-vframes\n1\n-vf\nscale=256:-1\n-f\nimage2\n-y\n" + thumb + "\n----\n";
  };
  EXPECT_EQ(ReadFile(record), run("00:00:01") + run("00:00:00"));
  EXPECT_EQ(srv.LogCount("[file] WARN: ffmpeg retry failed: no thumbnail written, stderr: stand-in says no\n"), 1u);
}

TEST(StorageThumbnails, PicturesAndAvatars) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  if (!fs::exists(kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh)";
  const std::string big = MakeJpeg(srv.dir / "big.jpg", 1000, 750);
  const std::string avatar = MakeJpeg(srv.dir / "avatar.jpg", 300, 300);

  // A 1000-pixel picture reported as such gets a 208-pixel PNG; one
  // reported small gets none.
  const std::string h = Hash("big picture"), small = Hash("reported small");
  EXPECT_EQ(srv.Upload("?ftype=2&objw=1000&objh=750&fname=" + h, big), kUploadOK);
  EXPECT_EQ(srv.Upload("?ftype=3&objw=100&objh=100&fname=" + small, big), kUploadOK);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(srv.Chat(h) + ".thumbnail"); })) << srv.Stderr();
  const std::string thumb = ReadFile(srv.Chat(h) + ".thumbnail");
  EXPECT_EQ(PngWidth(thumb), 208u);
  ChildOptions check;
  check.argv = {"/usr/bin/pngcheck", srv.Chat(h) + ".thumbnail"};
  EXPECT_EQ(RunChild(check).code, 0);
  EXPECT_EQ(srv.Get("/api/v12/file/load?ftype=2&fnail=1&fname=" + h).Header("X-Is-Thumbnail"), "true");

  // An avatar re-uploaded small loses the thumbnail of the earlier one.
  const std::string avatarThumb = srv.base + "/public/users/1001.thumbnail";
  EXPECT_EQ(srv.Upload("?ftype=101&flagid=1001&objw=300&objh=300", avatar), kUploadOK);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(avatarThumb); })) << srv.Stderr();
  EXPECT_EQ(PngWidth(ReadFile(avatarThumb)), 128u);
  EXPECT_EQ(srv.Upload("?ftype=101&flagid=1001&objw=100&objh=100", avatar), kUploadOK);
  EXPECT_FALSE(fs::exists(avatarThumb));
  EXPECT_TRUE(srv.Get("/api/v12/file/load?ftype=101&flagid=1001&fshow=1").body == ReadFile(avatar));
  EXPECT_FALSE(fs::exists(srv.Chat(small) + ".thumbnail"));
}

}  // namespace
}  // namespace e2e
