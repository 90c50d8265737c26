// The translation table: one language file (langs/<lang>.json below the
// public folder), swapped whole, read by T and TF.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::utils {

// Loads publicDir/langs/<lang>.json: an object whose members are all texts;
// members whose name begins with "_" are left out. A file that cannot be
// read or parsed is logged and the current table stays.
void LoadLang(const std::string& publicDir, const std::string& lang);

// The text of key with each {name} of params filled; the key itself when
// the table lacks it. Placeholders without a value stay as they are.
std::string T(std::string_view key, const std::map<std::string, std::string>& params = {});
// The text of key (or the key) used as a format: %s, %d and %v take the
// next value, %% is a percent sign; a missing value prints %!v(MISSING).
std::string TF(std::string_view key, const std::vector<std::string>& values);

}  // namespace tarnwick::utils
