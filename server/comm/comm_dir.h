// The data-folder tree: the base folder and every folder and file path the
// server asks for.
//
// The base folder is the working directory when it holds
// config/kestrovasvr.ini, else the executable's folder when that holds it,
// else the working directory. It is worked out again on every call, so paths
// follow a change of the working directory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace comm {

// The configuration file, relative to the base folder.
inline constexpr std::string_view kConfigRelPath = "config/kestrovasvr.ini";

// Joins the non-empty parts with "/" and cleans the result lexically: no
// "//", no "." parts, ".." resolved ("/.." is "/"), no trailing slash. All
// parts empty gives "".
std::string JoinCleanList(std::initializer_list<std::string_view> parts);
template <class... P>
std::string JoinClean(const P&... parts) {
  return JoinCleanList({std::string_view(parts)...});
}

// The running program's path (from /proc/self/exe, without a " (deleted)"
// suffix left by an upgrade that replaced the file).
Result<std::string> GetExecutablePath();

// The folders moved by [storage] chat_data_dir and cloud_data_dir; start-up
// sets them once, before the tree is created. Empty keeps the default under
// imdata; any other text is used as written (relative to the working folder).
void SetChatDataDir(std::string dir);
void SetCloudDataDir(std::string dir);

std::string GetBaseDir();
std::string GetConfigPath();  // <base>/config/kestrovasvr.ini
std::string GetImDataPath();
std::string GetDataPath();  // the chat data folder
std::string GetTempPath();
std::string GetLogsPath();
std::string GetCrashPath();
std::string GetDatabasePath(std::string_view name);
std::string GetCloudDataPath();
std::string GetPublicPath();
std::string GetAssetsPath();
std::string GetUserAvatarDir();
std::string GetGroupAvatarDir();
std::string GetUserAvatarPath(uint32_t uid);
std::string GetGroupAvatarPath(uint32_t gid);
std::string GetDefaultUserAvatarPath();
std::string GetDefaultGroupAvatarPath();
std::string GetDefaultImagePath();
std::string GetDefaultVideoPath();
std::string GetFramePath();
std::string GetPhotoPath();
std::string GetSignaturePath();

// <folder>/ab/cd/ef/<hash> for a hash of 6 or more characters, <folder>/<hash>
// for a shorter one. "" (which every file operation refuses) for a name that
// could leave the folder: empty, "." or "..", or holding "/", "\" or NUL, or
// whose two-character parts would be "..".
std::string GetHashFilePath(std::string_view hash);
std::string GetCloudHashFilePath(std::string_view hash);

// 6 to 128 hexadecimal digits, either case.
bool IsSafeFileHash(std::string_view hash);

// <base>/public/assets/ext/<ext>.svg when that file exists and ext is 1 to 16
// ASCII letters and digits; else <base>/public/assets/ext/default.svg.
std::string GetFileTypeIconPath(std::string_view ext);

// Creates the data tree (0755, with parents), stopping at the first failure.
Error EnsureAllDirs();
// Creates one folder with its parents (0755).
Error EnsureDir(std::string_view path);

}  // namespace comm
