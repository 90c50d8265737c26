// The module's own settings file, used when the forum runs on its own.
// Inside a host no such file is loaded, so every write fails with
// "配置未加载" and a site theme chosen on the admin page lasts until the
// module starts again.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/src/context/ctx.h"

namespace tarnwick::config {

// Sets key of section to value and saves the file it was loaded from.
Error Set(std::string_view section, std::string_view key, std::string_view value);

}  // namespace tarnwick::config
