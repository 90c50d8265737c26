// A theme's style sheet with its imports inlined, merged once per theme and
// kept for the life of the process.
#pragma once

#include <string>

#include "tarnwick/src/context/ctx.h"

namespace tarnwick::utils {

// publicDir/themes/<theme>/theme.css merged; an error when it cannot be
// read ("load theme ...: ..."), which is not cached.
Result<std::string> LoadThemeCSS(const std::string& publicDir, const std::string& theme);
// The file with each "@import url(x);" line replaced by the imported file
// of the theme folder (one level; imports inside are not followed).
Result<std::string> mergeCSS(const std::string& file, const std::string& themeFolder);
// Empties the cache (tests).
void ResetThemeCacheForTest();

}  // namespace tarnwick::utils
