#include "tarnwick/src/utils/utils_upload.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "server/comm/background_pool.h"
#include "server/comm/comm_avatar.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_util.h"

namespace tarnwick::utils {
namespace {

namespace fs = std::filesystem;
using platform::base::Error;

// Every run of the media program goes through this queue: two at a time, a
// few waiting, so a burst of video uploads cannot start unbounded programs.
comm::BackgroundPool& mediaQueue() {
  static auto* pool = new comm::BackgroundPool("tarnwick-media", 2, 32);  // used until the process ends
  return *pool;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The demuxer a video extension stands for. The program is told which one
// to use, so an upload that is really something else (a playlist naming
// local files, say) fails instead of being probed by its content.
std::string_view demuxerFor(std::string_view extLower) {
  if (extLower == ".mp4" || extLower == ".m4v" || extLower == ".mov") return "mov";
  if (extLower == ".mkv" || extLower == ".webm") return "matroska";
  if (extLower == ".avi") return "avi";
  if (extLower == ".ogg") return "ogg";
  if (extLower == ".flv") return "flv";
  if (extLower == ".wmv") return "asf";
  return {};
}

std::string extOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// The program's argument list: no shell, standard input closed and never
// read, the input's demuxer named by its extension.
std::vector<std::string> mediaArgs(const std::string& baseDir, const std::string& input) {
  std::vector<std::string> argv{getFFmpegPath(baseDir), "-nostdin"};
  std::string_view demux = demuxerFor(lower(extOf(input)));
  if (!demux.empty()) {
    argv.emplace_back("-f");
    argv.emplace_back(demux);
  }
  argv.emplace_back("-i");
  argv.push_back(input);
  return argv;
}

bool runMedia(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  comm::SpawnOptions opt;
  opt.timeout = timeout;
  return !comm::Spawn(argv, opt).err;
}

// The program writes beside the thumbnail and the finished picture is renamed
// into place, so a download sees the whole picture or none, never one the
// program is still writing or a failed run left behind. The temporary name
// still ends in ".jpg": the program takes its output format from it.
bool thumbnailAt(const std::string& baseDir, const std::string& path, const std::string& thumb, const char* at) {
  const std::string tmp = path + ".thumb.tmp.jpg";
  auto argv = mediaArgs(baseDir, path);
  for (const char* a : {"-ss", at, "-vframes", "1", "-vf", "scale='min(640,iw)':-1", "-y"}) argv.emplace_back(a);
  argv.push_back(tmp);
  // A run that ends well but writes no picture (a clip shorter than the
  // seek point) fails the rename and so counts as failed.
  if (runMedia(argv, kThumbnailTimeout) && ::rename(tmp.c_str(), thumb.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  auto p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

std::string uploadBaseDir(const std::string& publicDir) { return publicDir + "/uploads"; }

std::string UploadExt(std::string_view fileName) {
  size_t slash = fileName.rfind('/');
  std::string_view last = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = last.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return {};
  for (char c : ext) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return {};
  }
  return "." + std::string(ext);
}

UploadName MakeUploadName(uint64_t uid, std::chrono::system_clock::time_point at, std::string_view ext) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  UploadName n;
  n.dateDir = fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  n.fileName = fmt::format("{}_{}{}", uid, ns, ext);
  return n;
}

std::string normalizeSVG(const std::string& content) {
  static const RE2 hasWidth("<svg[^>]+width=");
  static const RE2 viewBox(R"re(viewBox="0 0 ([\d.]+) ([\d.]+)")re");
  static const RE2 svgTag(R"((<svg\b))");
  if (RE2::PartialMatch(content, hasWidth)) return content;
  std::string w, h;
  if (!RE2::PartialMatch(content, viewBox, &w, &h)) return content;
  std::string out = content;
  RE2::GlobalReplace(&out, svgTag, fmt::format(R"re(\1 width="{}" height="{}")re", w, h));
  return out;
}

std::string encodeRFC5987(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool IsVideoExt(std::string_view ext) {
  const std::string e = lower(ext);
  for (const char* v : {".mp4", ".webm", ".mov", ".avi", ".mkv", ".ogg", ".wmv", ".flv", ".m4v"}) {
    if (e == v) return true;
  }
  return false;
}

std::string getFFmpegPath(const std::string& baseDir) {
  const std::string local = absolute(baseDir + "/bin/ffmpeg");
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0) return local;
  return "ffmpeg";
}

void videoFaststart(const std::string& baseDir, const std::string& path, const std::string& extLower) {
  std::string_view format;
  if (extLower == ".mp4" || extLower == ".m4v") format = "mp4";
  if (extLower == ".mov") format = "mov";
  if (format.empty()) return;
  const std::string input = absolute(path);
  const std::string tmp = input + ".faststart.tmp";
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  bool queued = mediaQueue().Submit(
      [=] {
        auto argv = mediaArgs(baseDir, input);
        // The output is named by its format: its ".tmp" name tells the
        // program nothing.
        for (const char* a : {"-c", "copy", "-movflags", "+faststart", "-y", "-f"}) argv.emplace_back(a);
        argv.emplace_back(format);
        argv.push_back(tmp);
        // The new file replaces the upload in one step, so a failure at any
        // point leaves the upload whole.
        if (!runMedia(argv, kFaststartTimeout) || ::rename(tmp.c_str(), input.c_str()) != 0) ::unlink(tmp.c_str());
        done->set_value();
      },
      comm::WhenFull::kDrop);
  if (queued) finished.wait();
}

void copyDefaultVideoThumb(const std::string& publicDir, const std::string& thumbPath) {
  (void)comm::CopyFile(publicDir + "/assets/img/def_video.png", thumbPath);
}

void generateVideoThumbnail(const std::string& baseDir, const std::string& publicDir, const std::string& path) {
  const std::string input = absolute(path);
  const std::string thumb = input + ".thumb.jpg";
  bool queued = mediaQueue().Submit(
      [=] {
        if (thumbnailAt(baseDir, input, thumb, "00:00:01")) return;
        if (thumbnailAt(baseDir, input, thumb, "00:00:00")) return;
        copyDefaultVideoThumb(publicDir, thumb);
      },
      comm::WhenFull::kDrop);
  if (!queued) copyDefaultVideoThumb(publicDir, thumb);
}

void WaitMediaIdle() { mediaQueue().WaitIdle(); }

Error StoreAvatar(const std::string& srcPath, uint64_t uid) {
  auto img = comm::LoadImage(srcPath);
  if (!img) return Error::Invalid(img.error().Text());
  const std::string dir = comm::GetUserAvatarDir();
  const std::string id = std::to_string(uid);
  const std::string png = dir + "/" + id + ".png";
  if (Error err = comm::SavePNG(*img, png)) return err;
  // The chat clients show the thumbnail: it must follow the new picture
  // before the version they compare is raised.
  if (img->width > comm::kAvatarThumbnailWidth || img->height > comm::kAvatarThumbnailWidth) {
    return comm::CreateSmallAvatarCore(comm::kFileTypeUserAvatar, id, img->width, img->height);
  }
  return comm::CopyFile(png, dir + "/" + id + ".thumbnail");
}

}  // namespace tarnwick::utils
