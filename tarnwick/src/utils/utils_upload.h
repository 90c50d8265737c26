// Stored uploads and the media work around them: where uploads go and what
// they are called, the SVG size fix, video fast start and thumbnails by the
// media program, download names, and avatars re-encoded for the chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tarnwick::utils {

// publicDir/uploads.
std::string uploadBaseDir(const std::string& publicDir);

// The extension kept for an uploaded file name: from the last "." of its
// last path element, point included and case as sent, when 1 to 16 ASCII
// letters and digits follow; "" otherwise.
std::string UploadExt(std::string_view fileName);

// Where an upload of uid at time `at` is stored: "yyyy/mm/dd" (local date)
// and "<uid>_<unix nanoseconds><ext>".
struct UploadName {
  std::string dateDir;
  std::string fileName;
};
UploadName MakeUploadName(uint64_t uid, std::chrono::system_clock::time_point at, std::string_view ext);

// An SVG without a width on its svg tag gets the width and height of its
// "0 0 W H" view box; anything else comes back unchanged.
std::string normalizeSVG(const std::string& content);

// RFC 5987 value characters: ASCII letters, digits and "-._~" stay, every
// other byte becomes %XX.
std::string encodeRFC5987(std::string_view name);

// True for the video extensions (compared in lower case).
bool IsVideoExt(std::string_view ext);

// The media program: baseDir/bin/ffmpeg when it exists, else "ffmpeg" from
// the program search path.
std::string getFFmpegPath(const std::string& baseDir);

// How long one run of the media program may take before it is killed.
inline constexpr std::chrono::minutes kFaststartTimeout{10};
inline constexpr std::chrono::seconds kThumbnailTimeout{60};

// Moves the index of an .mp4, .m4v or .mov upload to the front: the media
// program writes path.faststart.tmp, which then replaces the upload
// atomically. Any failure leaves the upload as it was. Other extensions:
// nothing. Runs on the media queue and waits for it; a full queue skips it.
void videoFaststart(const std::string& baseDir, const std::string& path, const std::string& extLower);

// Writes path.thumb.jpg: a frame at one second, else the first frame, else a
// copy of the default video picture, each put in place whole (the program
// writes path.thumb.tmp.jpg, renamed over path.thumb.jpg). Queued on the
// media queue without waiting; a full queue copies the default picture at once.
void generateVideoThumbnail(const std::string& baseDir, const std::string& publicDir, const std::string& path);

// Copies publicDir/assets/img/def_video.png to thumbPath, replacing it whole
// (nothing when the picture is missing; errors ignored).
void copyDefaultVideoThumb(const std::string& publicDir, const std::string& thumbPath);

// Waits until no media job is queued or running (tests and shutdown).
void WaitMediaIdle();

// A decoded and re-encoded avatar: <uid>.png of the chat's user avatar
// folder replaced atomically, then <uid>.thumbnail refreshed for the chat
// clients. Errors carry kind Invalid when the picture cannot be decoded.
platform::base::Error StoreAvatar(const std::string& srcPath, uint64_t uid);

}  // namespace tarnwick::utils
