// Reply and log texts of the file service, once. Clients read the reply
// texts; the log texts are what operators search for.
#pragma once

#include <string_view>

namespace storage::msg {

// Replies.
inline constexpr std::string_view kParseFailed = "参数解析失败";
inline constexpr std::string_view kFileNotFound = "File not found";
inline constexpr std::string_view kAvatarNotFound = "avatar not found";
inline constexpr std::string_view kInvalidHash = "invalid hash";
inline constexpr std::string_view kMissingUID = "missing uid";
inline constexpr std::string_view kInvalidUID = "invalid uid";
inline constexpr std::string_view kMaintenance = "Kestrova Server under maintenance. Please try again later.";
inline constexpr std::string_view kUploadOK = "OK_KESTROVA";
inline constexpr std::string_view kUploadError = "error";
inline constexpr std::string_view kDuplicate = "duplicate";
inline constexpr std::string_view kTestSuccess = "Success";

// Log lines: module "file" for uploads and thumbnails, "group" for group
// avatars. Texts ending in ": " are followed by an error.
inline constexpr std::string_view kLogFile = "file";
inline constexpr std::string_view kLogGroup = "group";
inline constexpr std::string_view kImageThumbFailed = "Create image thumbnail failed: ";
inline constexpr std::string_view kAvatarThumbFailed = "Create avatar thumbnail failed: ";
inline constexpr std::string_view kFfmpegNotFound = "ffmpeg not found: ";
inline constexpr std::string_view kFfmpegFailed = "ffmpeg failed: ";
inline constexpr std::string_view kFfmpegRetryFailed = "ffmpeg retry failed: ";
inline constexpr std::string_view kStderr = ", stderr: ";
inline constexpr std::string_view kNoThumbnailWritten = "no thumbnail written";
inline constexpr std::string_view kQueueFull = "thumbnail queue full";
inline constexpr std::string_view kBadGroupBody = "Failed to parse request body: ";
inline constexpr std::string_view kGroupAvatarFailed = "Create group avatar failed: ";
inline constexpr std::string_view kBrotliFailed = "Brotli compress failed, return uncompressed data";

}  // namespace storage::msg
