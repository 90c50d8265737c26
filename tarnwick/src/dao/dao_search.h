// Keyword search over posts, with a plain-text snippet of each hit, and the
// batch name and avatar-version lookups of the user table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/src/dao/dao_tarnwick.h"

namespace tarnwick::dao {

struct SearchResult {
  uint64_t PID = 0, HID = 0;
  std::string HelpName, Title, Snippet;
  uint64_t AuthorUID = 0;
  std::string AuthorName;
  int64_t AuthorAver = 0;
  uint64_t ReplyCount = 0, ViewCount = 0;
  OptTime CreatedAt;
};

struct SearchPage {
  std::vector<SearchResult> Results;
  int64_t Total = 0;
};

// Posts not deleted whose title or content holds the trimmed keyword (LIKE,
// whose % and _ stay wildcards), newest activity first; hid 0 is every board.
Result<SearchPage> SearchPosts(const std::string& keyword, uint64_t hid, int page, int size);
// Markdown turned into plain text and cut to at most maxChars characters
// around the first occurrence of keyword.
std::string extractSnippet(const std::string& content, const std::string& keyword, int maxChars);

// uid to name, and uid to avatar version, of the rows found; failures give
// what was read.
std::map<uint64_t, std::string> GetNamesByUIDs(const std::vector<uint64_t>& uids);
std::map<uint64_t, int64_t> GetAverByUIDs(const std::vector<uint64_t>& uids);

}  // namespace tarnwick::dao
