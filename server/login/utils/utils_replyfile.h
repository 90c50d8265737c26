// Reply files: answers too large to send inline are written Brotli-compressed
// into the temporary folder as "<prefix>_<random UUID>.dat", fetched once by
// the client through the Login service and then removed.
//
// The files hold private messages: they are written 0600 under a name that
// cannot be guessed, and the download routes serve only names of exactly
// this form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace login {

inline constexpr std::string_view kReplyFileLogin = "login";
inline constexpr std::string_view kReplyFileAppFast = "appfast";
inline constexpr std::string_view kReplyFileSync = "sync";

// Writes bytes as a new reply file (prefix: one of the three above) and
// returns its name (no folder). The file appears whole or not at all.
comm::Result<std::string> WriteReplyFile(std::string_view prefix, std::string_view bytes);

// True for "login_", "appfast_" or "sync_" + a lower-case version-4 UUID +
// ".dat", and nothing else.
bool IsReplyFileName(std::string_view name);

// The path of a reply file that may be served: a well-formed name naming a
// regular file (not a link) directly in the temporary folder; nullopt
// otherwise. A malformed name is refused before the disk is looked at.
std::optional<std::string> ReplyFilePath(std::string_view name);

// Removes the file once the delay (5 s; tests shorten it) has passed, on the
// chat-jobs pool; a removal that finds the pool full is dropped (the
// temporary-file sweep removes stale reply files), and a failed removal is
// ignored.
void RemoveReplyFileLater(std::string path);
void SetReplyFileRemoveDelayForTest(std::chrono::milliseconds delay);

}  // namespace login
