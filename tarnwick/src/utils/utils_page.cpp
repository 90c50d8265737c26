/*
 * Supplies what page templates need to render: a table of callable functions and, for each theme,
 * a parsed set of templates bound to that table. InitTemplateFuncs builds the table and publishes
 * it through an atomic pointer; LoadThemeTemplates hands it to each new set, so the init call has
 * to come first. Finished sets are kept in a map under a mutex and go out as shared pointers to
 * const. Most template functions are thin wrappers that convert their arguments, throw tmpl::Error
 * on a bad one and pass the rest to the time, icon, highlighting and schema functions, which C++
 * code can also call directly.
 */
#include "tarnwick/src/utils/utils_page.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/comm/comm_clock.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "tarnwick/src/utils/utils_i18n.h"

namespace tarnwick::utils {
namespace {

namespace fs = std::filesystem;
namespace tmpl = platform::tmpl;
using tmpl::Value;

// Null until InitTemplateFuncs has run. The map behind the pointer is const, so threads can share
// it without a lock.
std::atomic<std::shared_ptr<const tmpl::FuncMap>> gFuncs;

// Held for lookups and insertions but not while files are read and parsed, so a slow load does not
// block requests for themes that are already cached.
std::mutex gSetsMu;
// The key is the theme name without publicDir, so one name stands for one directory as long as the
// entry lives.
std::map<std::string, std::shared_ptr<const tmpl::Set>, std::less<>> gSets;

// The drawings of the icon table, on a 24-unit grid.
const std::map<std::string_view, std::string_view>& icons() {
  // Built on first use; the language makes that initialization thread-safe. The values hold only
  // the inner shapes, and Icon puts the svg element around them.
  static const std::map<std::string_view, std::string_view> table = {
      {"search", R"(<circle cx="10.5" cy="10.5" r="6.5"/><line x1="15.5" y1="15.5" x2="20.5" y2="20.5"/>)"},
      {"chevron-right", R"(<polyline points="9.5 5.5 16 12 9.5 18.5"/>)"},
      {"message-square", R"(<path d="M4 4.5h16v11.5H9.5L4 20.5z"/>)"},
      {"eye", R"(<path d="M2.5 12c2.6-4.2 5.8-6.3 9.5-6.3s6.9 2.1 9.5 6.3c-2.6 4.2-5.8 6.3-9.5 6.3S5.1 16.2 2.5 12z"/>)"
              R"(<circle cx="12" cy="12" r="2.8"/>)"},
      {"bar-chart-2", R"(<line x1="6" y1="20" x2="6" y2="13"/><line x1="12" y1="20" x2="12" y2="4.5"/>)"
                      R"(<line x1="18" y1="20" x2="18" y2="9.5"/>)"},
      {"log-in", R"(<path d="M13.5 3.5h5a1.5 1.5 0 0 1 1.5 1.5v14a1.5 1.5 0 0 1-1.5 1.5h-5"/>)"
                 R"(<line x1="3.5" y1="12" x2="14.5" y2="12"/><polyline points="10.5 8 14.5 12 10.5 16"/>)"},
      {"pen-square", R"(<line x1="3.5" y1="20.5" x2="20.5" y2="20.5"/><path d="M14.5 4l3.5 3.5-9 9H5.5V13z"/>)"},
      {"send", R"(<path d="M20.5 3.5L3.5 10l7 3.5 3.5 7z"/><line x1="20.5" y1="3.5" x2="10.5" y2="13.5"/>)"},
      {"arrow-left", R"(<line x1="19.5" y1="12" x2="4.5" y2="12"/><polyline points="10.5 6 4.5 12 10.5 18"/>)"},
      {"plus-circle", R"(<circle cx="12" cy="12" r="8.5"/><line x1="12" y1="8" x2="12" y2="16"/>)"
                      R"(<line x1="8" y1="12" x2="16" y2="12"/>)"},
      {"user", R"(<circle cx="12" cy="8" r="3.8"/><path d="M4.5 20.5c0-4.1 3.4-6.8 7.5-6.8s7.5 2.7 7.5 6.8"/>)"},
      {"settings", R"(<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="6.5"/>)"
                   R"(<line x1="12" y1="2.5" x2="12" y2="5.5"/><line x1="12" y1="18.5" x2="12" y2="21.5"/>)"
                   R"(<line x1="2.5" y1="12" x2="5.5" y2="12"/><line x1="18.5" y1="12" x2="21.5" y2="12"/>)"
                   R"(<line x1="5.3" y1="5.3" x2="7.4" y2="7.4"/><line x1="16.6" y1="16.6" x2="18.7" y2="18.7"/>)"
                   R"(<line x1="5.3" y1="18.7" x2="7.4" y2="16.6"/><line x1="16.6" y1="7.4" x2="18.7" y2="5.3"/>)"},
      {"log-out", R"(<path d="M10.5 3.5h-5A1.5 1.5 0 0 0 4 5v14a1.5 1.5 0 0 0 1.5 1.5h5"/>)"
                  R"(<line x1="9.5" y1="12" x2="20.5" y2="12"/><polyline points="16.5 8 20.5 12 16.5 16"/>)"},
      {"trash-2", R"(<line x1="3.5" y1="6.5" x2="20.5" y2="6.5"/><path d="M9 6.5V4h6v2.5"/>)"
                  R"(<path d="M6 6.5l1 14h10l1-14"/><line x1="10" y1="10.5" x2="10" y2="16.5"/>)"
                  R"(<line x1="14" y1="10.5" x2="14" y2="16.5"/>)"},
      {"pencil", R"(<path d="M16.5 3.5l4 4L8 20H4v-4z"/><line x1="13.5" y1="6.5" x2="17.5" y2="10.5"/>)"},
      {"file-text", R"(<path d="M6 3h8.5L19 7.5V21H6z"/><polyline points="14 3 14 8 19 8"/>)"
                    R"(<line x1="9" y1="12.5" x2="16" y2="12.5"/><line x1="9" y1="16.5" x2="16" y2="16.5"/>)"},
      {"calendar", R"(<rect x="3.5" y="5" width="17" height="15.5" rx="2"/><line x1="3.5" y1="10" x2="20.5" y2="10"/>)"
                   R"(<line x1="8" y1="3" x2="8" y2="7"/><line x1="16" y1="3" x2="16" y2="7"/>)"},
      {"pin", R"(<line x1="12" y1="15" x2="12" y2="21"/><path d="M8 3.5h8l-1 5.5 3 3v3H6v-3l3-3z"/>)"},
      {"folder-open", R"(<path d="M3 19V5.5A1 1 0 0 1 4 4.5h5l2 2.5h7a1 1 0 0 1 1 1V10.5"/>)"
                      R"(<path d="M3 19l3-8.5h15.5l-3 8.5z"/>)"},
  };
  return table;
}

// Flattens a template value to text for use as a translation parameter. Null, lists and records
// become an empty string. An Html value loses its marking here, so its text is escaped on output
// like any other.
std::string valueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const tmpl::Html& h) const { return h.text; }
    std::string operator()(const Time& t) const { return FormatDateTime(t); }
    std::string operator()(const std::shared_ptr<const tmpl::List>&) const { return ""; }
    std::string operator()(const std::shared_ptr<const tmpl::Record>&) const { return ""; }
  };
  return std::visit(Visitor{}, v.data());
}

// The index counts from 0 but the messages count from 1, so a missing a[0] is reported as argument
// 1. An unsigned value above the signed range wraps: 18446744073709551615 becomes -1.
int64_t intArg(std::span<const Value> a, size_t i, std::string_view fn) {
  if (i >= a.size()) throw tmpl::Error(fmt::format("{}: missing argument {}", fn, i + 1));
  if (auto n = a[i].Get<std::int64_t>()) return *n;
  if (auto u = a[i].Get<std::uint64_t>()) return static_cast<int64_t>(*u);
  throw tmpl::Error(fmt::format("{}: argument {} is not a number", fn, i + 1));
}

// Tries the unsigned kind first so that large ids keep their value. A negative signed number wraps
// the other way, -1 becoming 18446744073709551615.
uint64_t uintArg(std::span<const Value> a, size_t i, std::string_view fn) {
  if (i >= a.size()) throw tmpl::Error(fmt::format("{}: missing argument {}", fn, i + 1));
  if (auto u = a[i].Get<std::uint64_t>()) return *u;
  if (auto n = a[i].Get<std::int64_t>()) return static_cast<uint64_t>(*n);
  throw tmpl::Error(fmt::format("{}: argument {} is not a number", fn, i + 1));
}

// Unlike valueText, this does not turn other kinds into text: whatever Get does not yield as a
// string ends in a tmpl::Error.
std::string textArg(std::span<const Value> a, size_t i, std::string_view fn) {
  if (i >= a.size()) throw tmpl::Error(fmt::format("{}: missing argument {}", fn, i + 1));
  if (auto s = a[i].Get<std::string>()) return *s;
  throw tmpl::Error(fmt::format("{}: argument {} is not a text", fn, i + 1));
}

// A time argument; null stands for the zero time.
std::optional<Time> timeArg(std::span<const Value> a, std::string_view fn) {
  if (a.size() != 1) throw tmpl::Error(fmt::format("{}: wants one time", fn));
  // Null is tested before the type, so an absent date renders as empty text instead of failing the
  // whole page.
  if (a[0].IsNull()) return std::nullopt;
  if (auto t = a[0].Get<Time>()) return *t;
  throw tmpl::Error(fmt::format("{}: argument is not a time", fn));
}

// Each entry passes its own name to the argument helpers, so that an error message names the
// function the template called.
tmpl::FuncMap buildFuncs() {
  tmpl::FuncMap m;
  m["reltime"] = [](std::span<const Value> a) -> Value {
    auto t = timeArg(a, "reltime");
    return t ? RelativeTime(*t) : std::string();
  };
  m["fmtdate"] = [](std::span<const Value> a) -> Value {
    auto t = timeArg(a, "fmtdate");
    return t ? FormatDate(*t) : std::string();
  };
  m["fmtdatetime"] = [](std::span<const Value> a) -> Value {
    auto t = timeArg(a, "fmtdatetime");
    return t ? FormatDateTime(*t) : std::string();
  };
  m["avatarURL"] = [](std::span<const Value> a) -> Value {
    // The & stays raw because the result is a plain string that the template escapes: {{avatarURL
    // 7 3}} in a src attribute comes out as uid=7&amp;v=3.
    return fmt::format("/api/avatar/user?uid={}&v={}", uintArg(a, 0, "avatarURL"), intArg(a, 1, "avatarURL"));
  };
  m["icon"] = [](std::span<const Value> a) -> Value {
    // Html keeps the markup from being escaped. The name serves only for the lookup; what enters
    // the markup is the integer size and a drawing from the table.
    return tmpl::Html{Icon(textArg(a, 0, "icon"), intArg(a, 1, "icon"))};
  };
  m["add"] = [](std::span<const Value> a) -> Value { return intArg(a, 0, "add") + intArg(a, 1, "add"); };
  m["safeHTML"] = [](std::span<const Value> a) -> Value { return tmpl::Html{textArg(a, 0, "safeHTML")}; };
  m["schemaScripts"] = [](std::span<const Value> a) -> Value {
    return tmpl::Html{schemaScripts(textArg(a, 0, "schemaScripts"))};
  };
  // Both sides are read as unsigned, so a signed literal 7 in a template equals an unsigned id 7.
  m["eq64"] = [](std::span<const Value> a) -> Value { return uintArg(a, 0, "eq64") == uintArg(a, 1, "eq64"); };
  m["int64str"] = [](std::span<const Value> a) -> Value { return std::to_string(intArg(a, 0, "int64str")); };
  m["uint64str"] = [](std::span<const Value> a) -> Value { return std::to_string(uintArg(a, 0, "uint64str")); };
  m["highlight"] = [](std::span<const Value> a) -> Value {
    // highlight has already escaped the text, so Html prevents a second round that would also
    // break the mark elements.
    return tmpl::Html{highlight(textArg(a, 0, "highlight"), textArg(a, 1, "highlight"))};
  };
  // Runs last, so a translation function would replace an entry of the same name above.
  for (auto& [name, fn] : TemplateFuncMap()) m[name] = fn;
  return m;
}

// Uses the time zone of the process. localtime_r writes into the local tm rather than a shared
// buffer, so threads can format dates at the same time. tm_year counts from 1900 and tm_mon from
// 0, hence the offsets.
std::string localDate(Time t, bool withClock) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  if (!withClock) return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace

tmpl::FuncMap TemplateFuncMap() {
  tmpl::FuncMap m;
  m["t"] = [](std::span<const Value> a) -> Value {
    std::string key = textArg(a, 0, "t");
    std::map<std::string, std::string> params;
    // Parameters are taken only from a record; another kind of second argument is passed over.
    // Placeholders without a matching field stay in the text: with a = 1, "{a}+{b}" becomes
    // "1+{b}".
    if (a.size() > 1) {
      if (const tmpl::Record* r = a[1].AsRecord()) {
        for (const auto& [name, v] : r->fields) params[name] = valueText(v);
      }
    }
    return T(key, params);
  };
  m["tf"] = [](std::span<const Value> a) -> Value {
    std::string key = textArg(a, 0, "tf");
    std::vector<std::string> values;
    // Values are positional, so their order has to follow the verbs of the translated text: "n"
    // and 3 turn "%s=%d" into "n=3".
    for (size_t i = 1; i < a.size(); ++i) values.push_back(valueText(a[i]));
    return TF(key, values);
  };
  m["tp"] = [](std::span<const Value> a) -> Value {
    std::string key = textArg(a, 0, "tp");
    std::map<std::string, std::string> params;
    // Index 0 is the key, so pairs start at 1, and the bound drops a name that has no value: of
    // "a" "5" "x" only a = 5 is taken. A repeated name keeps its last value.
    for (size_t i = 1; i + 1 < a.size(); i += 2) params[valueText(a[i])] = valueText(a[i + 1]);
    return T(key, params);
  };
  return m;
}

void InitTemplateFuncs() {
  // The map is complete before the store makes it visible, so a reader sees either null or the
  // finished table. Once one is stored, further calls do nothing.
  if (!gFuncs.load()) gFuncs.store(std::make_shared<const tmpl::FuncMap>(buildFuncs()));
}

// Goes through cache lookup, directory walk, sorting, parsing and publishing. Each failure returns
// before the insertion near the end, which is why a broken theme leaves no cache entry.
Result<std::shared_ptr<const tmpl::Set>> LoadThemeTemplates(const std::string& publicDir, const std::string& theme) {
  {
    std::lock_guard lock(gSetsMu);
    if (auto it = gSets.find(theme); it != gSets.end()) return it->second;
  }
  const std::string dir = publicDir + "/themes/" + theme + "/html";
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // The second probe only picks the message: ENOTDIR when something other than a folder has this
    // path, ENOENT otherwise.
    int err = fs::exists(dir, ec) ? ENOTDIR : ENOENT;
    return std::unexpected(
        Error::Internal(fmt::format("walk theme html dir \"{}\": {}", dir, comm::PathError("lstat", dir, err))));
  }
  // The error_code overloads report walk errors without throwing. A failed step ends the loop, and
  // the check after it returns an error, so a partial file list is not parsed.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // The comparison is exact and looks at the last dot: "page.v2.html" is taken, "a.HTML" and
    // "a.html.bak" are not.
    if (dot != std::string::npos && name.substr(dot) == ".html") files.push_back(it->path());
  }
  if (ec) {
    return std::unexpected(Error::Internal(fmt::format("walk theme html dir \"{}\": {}", dir, ec.message())));
  }
  if (files.empty()) {
    return std::unexpected(Error::Internal(fmt::format("no .html templates in theme \"{}\" (dir: {})", theme, dir)));
  }
  auto funcs = gFuncs.load();
  if (!funcs) return std::unexpected(Error::Internal("call utils.InitTemplateFuncs() before loading templates"));
  // Paths compare name by name, so a folder's files come in the order of a
  // walk that visits each folder's entries by name ("a/z.html" before "a.html").
  std::sort(files.begin(), files.end());
  auto set = std::make_shared<tmpl::Set>(*funcs);
  // All files share one set in which a later definition of a name replaces an earlier one, so the
  // sort above decides which file wins.
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A failed open shows in the state of in. An empty file sets the fail bit on ss and not on in,
    // so it passes as an empty template.
    if (!in) {
      return std::unexpected(
          Error::Internal(fmt::format("parse templates \"{}\": {}", theme, comm::PathError("read", path.string(), EIO))));
    }
    try {
      // Registered under the file name without its folder, so pages execute "t.html" wherever the
      // file lies below html.
      set->Parse(path.filename().string(), ss.str());
    } catch (const tmpl::Error& e) {
      return std::unexpected(Error::Internal(fmt::format("parse templates \"{}\": {}", theme, e.what())));
    }
  }
  {
    std::lock_guard lock(gSetsMu);
    // If two threads loaded the same theme at once, the later one replaces the entry; the earlier
    // set lives on with its holder.
    gSets[theme] = set;
  }
  comm::Logf("[template] loaded theme \"{}\": {} files", theme, files.size());
  return std::shared_ptr<const tmpl::Set>(set);
}

// Sets already handed out stay valid through their shared pointers. The function map is untouched,
// so loading works again without another init.
void ResetTemplateCacheForTest() {
  std::lock_guard lock(gSetsMu);
  gSets.clear();
}

platform::tmpl::Value TimeValue(const std::optional<platform::sql::DateTime>& t) {
  // This null is what timeArg turns into no time, so the date functions print nothing for it.
  if (!t) return {};
  return Time{std::chrono::seconds(t->sec) + std::chrono::nanoseconds(t->nsec)};
}

std::string RelativeTime(Time t) { return RelativeTime(t, comm::WallNow()); }

std::string RelativeTime(Time t, Time now) {
  // A time in the future gives a negative difference and falls into the first branch, reading as
  // just now.
  const int64_t d = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  if (d < 60) return T("time.just_now");
  // Bounds are exclusive and the division drops the remainder: 3599 seconds give 59 minutes, 3600
  // give 1 hour, 86399 give 23 hours. The last bound, 2592000, is 30 days.
  if (d < 3600) return T("time.minutes_ago", {{"n", std::to_string(d / 60)}});
  if (d < 86400) return T("time.hours_ago", {{"n", std::to_string(d / 3600)}});
  if (d < 2592000) return T("time.days_ago", {{"n", std::to_string(d / 3600 / 24)}});
  return FormatDate(t);
}

std::string FormatDate(Time t) { return localDate(t, false); }
std::string FormatDateTime(Time t) { return localDate(t, true); }

std::string Icon(std::string_view name, int64_t size) {
  auto it = icons().find(name);
  if (it == icons().end()) return "";
  // The viewBox stays at 24 units whatever the size, so the drawing scales to fit. currentColor
  // makes the lines take the text colour of the surrounding element.
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 24 24" fill="none" )"
      R"(stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">{1}</svg>)",
      size, it->second);
}

std::string highlight(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return tmpl::EscapeHTML(text);
  RE2::Options opts;
  // Literal mode takes characters such as . and ( as themselves, so the keyword "." marks only
  // dots.
  opts.set_literal(true);
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  RE2 re(keyword, opts);
  // A keyword RE2 cannot compile, such as one with broken UTF-8, leaves the text escaped but
  // unmarked.
  if (!re.ok()) return tmpl::EscapeHTML(text);
  std::string out;
  size_t pos = 0;
  re2::StringPiece match;
  const re2::StringPiece whole(text.data(), text.size());
  // Each search resumes behind the previous hit, so hits do not overlap: "aa" in "aaa" marks the
  // first two letters and leaves the third.
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    // match points into the buffer of text, so the pointer difference is a byte offset.
    const size_t at = static_cast<size_t>(match.data() - text.data());
    // An empty match would leave pos where it is and the loop would not end.
    if (match.empty()) break;
    // Pieces are cut from the raw text first and escaped afterwards, which keeps the offsets valid
    // and the mark tags unescaped.
    out += tmpl::EscapeHTML(text.substr(pos, at - pos));
    out += R"(<mark class="search-mark">)";
    out += tmpl::EscapeHTML(text.substr(at, match.size()));
    out += "</mark>";
    pos = at + match.size();
  }
  out += tmpl::EscapeHTML(text.substr(pos));
  return out;
}

std::string schemaScripts(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  constexpr std::string_view kSep = "\n---\n";
  auto emit = [&](std::string_view piece) {
    const std::string_view blanks = " \t\r\n\v\f";
    auto b = piece.find_first_not_of(blanks);
    // Blank pieces get no element. Returning here also guarantees that the search for the last
    // non-blank below finds one: " {1} " has b = 1 and last = 3, giving length 3.
    if (b == std::string_view::npos) return;
    piece = piece.substr(b, piece.find_last_not_of(blanks) - b + 1);
    out += R"(<script type="application/ld+json">)";
    out += piece;
    out += "</script>\n";
  };
  size_t start = 0;
  // Each separator is consumed whole, five bytes, so two in a row enclose an empty piece, which
  // emit drops.
  for (size_t at; (at = text.find(kSep, start)) != std::string_view::npos; start = at + kSep.size()) {
    emit(text.substr(start, at - start));
  }
  // The piece after the last separator, or the whole text when there is none.
  emit(text.substr(start));
  return out;
}

}  // namespace tarnwick::utils
