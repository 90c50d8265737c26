/*
 * Serves theme style sheets from a process-wide cache, filled on first request. A miss reads the
 * sheet line by line, puts imported files in place of their import lines and stores the merged
 * text under the theme name. Later edits on disk are not seen until the cache is cleared.
 */
#include "tarnwick/src/utils/utils_theme.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <re2/re2.h>

#include "server/comm/comm.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"

namespace tarnwick::utils {
namespace {

struct themeCacheEntry {
  std::string text;
};

// Guards gCache; hold it for any access to the map.
std::mutex gMu;
std::map<std::string, themeCacheEntry, std::less<>> gCache;

std::optional<std::string> readFile(const std::string& path, int* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = errno ? errno : ENOENT;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives "." for a bare name and "/" for a file directly under the root.
std::string dirOf(const std::string& path) {
  auto at = path.rfind('/');
  if (at == std::string::npos) return ".";
  return at == 0 ? "/" : path.substr(0, at);
}

}  // namespace

Result<std::string> mergeCSS(const std::string& file, const std::string& themeFolder) {
  int err = 0;
  auto text = readFile(file, &err);
  if (!text) return std::unexpected(Error(comm::PathError("open", file, err)));
  // Accepts only the url(...) form with a closing semicolon, in any letter case and with optional
  // quotes; other imports stay in the sheet as ordinary lines.
  static const RE2 import(R"re((?i)@import\s+url\(['"]?([^'")]+)['"]?\)\s*;)re");
  const std::string root = comm::JoinClean(themeFolder);
  const std::string base = dirOf(file);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t nl = text->find('\n', pos);
    std::string_view piece = std::string_view(*text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string target;
    if (!RE2::PartialMatch(comm::TrimSpace(piece), import, &target)) {
      // A final newline leaves one more empty piece, so "v1\n" comes out as "v1\n\n".
      out.append(piece);
      out += '\n';
    } else {
      const std::string path = comm::JoinClean(base, target);
      if (path.starts_with(root)) {
        int e = 0;
        if (auto body = readFile(path, &e)) {
          out += "\n/* === " + target + " === */\n" + *body + "\n";
        } else {
          comm::Logf("[theme] warning: import not found: {}", path);
          // A missing import is not an error: the rest of the sheet is still merged.
          out += "/* import not found: " + target + " */\n";
        }
      } else {
        comm::Logf("[theme] skipping unsafe import: \"{}\"", target);
      }
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

Result<std::string> LoadThemeCSS(const std::string& publicDir, const std::string& theme) {
  {
    std::lock_guard lock(gMu);
    // The text is copied out while the lock is still held.
    if (auto it = gCache.find(theme); it != gCache.end()) return it->second.text;
  }
  // Files are read without the lock, so two first requests may both merge the theme; the later one
  // simply overwrites the entry.
  const std::string folder = publicDir + "/themes/" + theme;
  auto text = mergeCSS(folder + "/theme.css", folder);
  if (!text) return std::unexpected(Error(fmt::format("load theme \"{}\": {}", theme, text.error().Text())));
  {
    std::lock_guard lock(gMu);
    gCache[theme] = themeCacheEntry{*text};
  }
  comm::Logf("[theme] loaded and merged \"{}\" ({} bytes)", theme, text->size());
  return *text;
}

void ResetThemeCacheForTest() {
  std::lock_guard lock(gMu);
  gCache.clear();
}

}  // namespace tarnwick::utils
