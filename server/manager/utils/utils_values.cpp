/*
 * Compiles the patterns, fills the lookup tables and draws the link key in one constructor, behind
 * a single shared constant instance.
 */
#include "server/manager/utils/utils_values.h"

#include <re2/re2.h>

#include <chrono>

#include "platform/crypto/crypto.h"
#include "server/comm/comm_log.h"

namespace manager {

ConsoleValues::ConsoleValues()
    : startTime(std::chrono::system_clock::now()),
      emojiCode(std::make_unique<re2::RE2>(R"(\{,[a-z]{2}\d{1,4}\.\})")),
      htmlTag(std::make_unique<re2::RE2>(R"((?s)<[^>]*>)")),
      htmlDocument(std::make_unique<re2::RE2>(R"((?i)<body|<!DOCTYPE|<html)")),
      iconNameUnsafe(std::make_unique<re2::RE2>(R"([^A-Za-z0-9_-]+)")),
      pictureExtensions{".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp"},
      videoExtensions{".mp4", ".m4v", ".mov", ".webm"},
      activityRanges{{"in7", 7}, {"in30", 30}, {"over30", 30}, {"over90", 90}, {"over180", 180}},
      userSortColumns{"createtime", "lastonline", "lastmsg", "namecolor"} {
  linkKey.resize(32);
  // No other key source: a link signed with a guessable key would open any file.
  if (!platform::crypto::RandomBytes(linkKey.data(), linkKey.size())) {
    comm::LogFatal("[Manager] the random source cannot supply the link-signing key");
  }
}

// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// destroy it.
ConsoleValues::~ConsoleValues() = default;

const ConsoleValues& Values() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const ConsoleValues values;
  return values;
}

}  // namespace manager
