// Values of the console's operations made once at process start, before
// the console serves, and only read afterwards (the search slots are taken
// and given back atomically).
#pragma once

#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_textfmt.h"

namespace re2 {
class RE2;
}

namespace manager {

struct ConsoleValues {
  // 32 bytes from the cryptographic random source that sign the audit and
  // cloud-drive file links; kept in memory only, so links end with the process.
  std::string linkKey;
  // When the process started (the dashboard's uptime).
  comm::TimePoint startTime;
  // At most two audit keyword searches run at a time.
  mutable std::counting_semaphore<2> searchSlots{2};
  // An emoji code inside message text ("{,ac12.}"), an HTML tag, the start
  // of an HTML document (searchable text of audited messages), and the
  // characters a channel icon's file name may not keep.
  std::unique_ptr<re2::RE2> emojiCode, htmlTag, htmlDocument, iconNameUnsafe;
  // Kinds of cloud files by extension (lower case, with the dot).
  std::set<std::string, std::less<>> pictureExtensions, videoExtensions;
  // The user list's activity filters (days) and its sort columns.
  std::map<std::string, int, std::less<>> activityRanges;
  std::vector<std::string> userSortColumns;

  ConsoleValues();
  ~ConsoleValues();
};

// Made on first use; start-up calls it before the console's task starts. A
// random source that cannot supply the link key ends the process.
const ConsoleValues& Values();

}  // namespace manager
