// The forum's Markdown: the HTML escape of the whole text, then thirteen
// passes in a fixed order, each a pattern replacement or a line rewrite
// over what the earlier passes produced. Pages, themes and API clients rely
// on this exact HTML.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::utils {

std::string RenderMarkdown(std::string_view text);

// Pieces of the passes.
std::string encodeFileURL(std::string_view address);
std::string extractFileExt(std::string_view address);
std::string escapeMarkdownChars(std::string_view text);
// Whether an address, as a browser reads it from the attribute, may become
// an href or src: after every control and white-space character is removed,
// a relative reference or an http(s) address (links also mailto).
bool AddressAllowed(std::string_view address, bool allowMailto);
bool isTableRow(std::string_view line);
bool isTableSeparator(std::string_view line);
std::vector<std::string> parseTableCells(std::string_view line);

}  // namespace tarnwick::utils
