// The page frame's shared pieces: the function map that templates call, the
// template set of a theme (parsed once, kept for the life of the process),
// relative times, the 19 line icons, search-hit marking and the script
// elements of structured data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sql/value.h"
#include "platform/tmpl/tmpl.h"
#include "tarnwick/src/context/ctx.h"

namespace tarnwick::utils {

using platform::tmpl::Time;

// The translation functions offered to templates: "t" (key and an optional
// record of parameters), "tf" (key and values) and "tp" (key and texts taken
// as name, value pairs; an odd last one is ignored).
platform::tmpl::FuncMap TemplateFuncMap();
// Builds the function map once (translation functions included); template
// sets can be loaded only afterwards.
void InitTemplateFuncs();

// Every .html file below publicDir/themes/<theme>/html parsed into one set,
// cached per theme. A failure is not cached: the next call tries again.
Result<std::shared_ptr<const platform::tmpl::Set>> LoadThemeTemplates(const std::string& publicDir,
                                                                      const std::string& theme);
void ResetTemplateCacheForTest();

// A stored date-time as a template time; none is the zero time (null).
platform::tmpl::Value TimeValue(const std::optional<platform::sql::DateTime>& t);

// "刚刚", "n 分钟前" ... through the translation table, the local date from
// 30 days on.
std::string RelativeTime(Time t);
std::string RelativeTime(Time t, Time now);
// Local date "2006-01-02" and "2006-01-02 15:04".
std::string FormatDate(Time t);
std::string FormatDateTime(Time t);

// The inline SVG of a named icon at the size; "" for an unknown name.
std::string Icon(std::string_view name, int64_t size);
// The text escaped for HTML with every case-blind occurrence of keyword
// wrapped in <mark class="search-mark">. Matches are found in the raw text,
// so a keyword never lands inside an entity.
std::string highlight(std::string_view text, std::string_view keyword);
// One ld+json script element per document of a "\n---\n"-joined text.
std::string schemaScripts(std::string_view text);

}  // namespace tarnwick::utils
