/*
 * Answers the JSON requests of the administration pages: posts, usage figures, process details,
 * site texts and the choice of theme, plus a shorter theme list for the public. A handler that
 * takes input decodes the body into local variables, hands them to the dao or to the running
 * dependencies, and wraps the outcome with ptl. The site settings are shared state, read through
 * Running() and changed through UpdateRunning(). Themes are not stored in a table: each list
 * request scans the themes folder again, and small readers turn the loosely typed theme.json into
 * fields of fixed type.
 */
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/comm/comm_json.h"
#include "tarnwick/src/config/config.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/dao/dao_tarnwick.h"
#include "tarnwick/src/ptl/ptl.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_auth.h"
#include "tarnwick/src/utils/utils_common.h"

namespace tarnwick::routes {
namespace {

using comm::Any;
namespace fs = std::filesystem;

// Taken when the program starts, so a restart of the module alone keeps it.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Reads one number from lines such as "VmRSS:   204800 kB". The colon must follow the field name
// at once, so a longer name with the same beginning does not match. atoll skips the blanks and
// stops before the unit. The result is 0 when the field or the file is missing; for "Threads" it
// is a plain count, not kB.
int64_t statusKB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

// Total bytes of the files below folder; what cannot be read is skipped.
int64_t calcDirSize(const fs::path& folder) {
  int64_t total = 0;
  // Two error codes with different reach: ec belongs to the walk and ends it, keeping the total so
  // far, while e2 belongs to one entry and costs only that entry.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, so a link to a folder is passed over here, and the iterator does
    // not descend into it by default. Nothing outside the folder is counted that way.
    if (it->is_directory(e2)) continue;
    auto n = it->file_size(e2);
    if (!e2) total += static_cast<int64_t>(n);
  }
  return total;
}

// One theme as found on disk; value is the folder name, which also serves as its id in requests
// and in the configuration.
struct Theme {
  std::string value;
  Any meta;  // theme.json, null when absent or unparsable
  fs::path folder;
};

// Folders of themes/ that hold theme.css, not hidden; the current theme
// first, the rest by name.
std::vector<Theme> scanThemes(const std::string& publicDir, const std::string& current, bool* readable) {
  std::vector<Theme> out;
  std::error_code ec;
  fs::directory_iterator it(publicDir + "/themes", ec);
  *readable = !ec;
  // An empty list alone would not tell an unreadable folder from one without themes; *readable
  // does.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !it->is_directory(e2)) continue;
    // theme.css is what makes a folder a theme, and AdminSiteTheme applies the same test before it
    // accepts a name. theme.json is optional.
    if (!fs::is_regular_file(it->path() / "theme.css", e2)) continue;
    Theme t{name, Any(), it->path()};
    std::ifstream in(it->path() / "theme.json", std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // Valid JSON that is not an object, such as a bare list, is dropped too, so meta is either
      // null or an object.
      if (auto v = comm::json::Decode(ss.str()); v && v->IsObject()) t.meta = std::move(*v);
    }
    out.push_back(std::move(t));
  }
  // The first test decides only when exactly one of the two is the current theme; otherwise the
  // names decide. With "night" current, ash, dawn, night becomes night, ash, dawn. Comparing an
  // element with itself yields false, as std::sort requires.
  std::sort(out.begin(), out.end(), [&](const Theme& a, const Theme& b) {
    bool ac = a.value == current, bc = b.value == current;
    if (ac != bc) return ac;
    return a.value < b.value;
  });
  return out;
}

// Null stands for both "no theme.json" and "no such key", so the readers below need just one
// check.
const Any* metaField(const Theme& t, std::string_view key) { return t.meta.IsObject() ? t.meta.Find(key) : nullptr; }

// A value of another type, such as a number for the version, reads as empty text instead of
// failing the list.
std::string metaText(const Theme& t, std::string_view key) {
  const Any* v = metaField(t, key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// The three keys are present whatever theme.json holds: a palette with bg "#111" and accent 5
// gives "#111" for bg and empty text for card and accent.
Any palette(const Theme& t) {
  const Any* p = metaField(t, "palette");
  auto part = [&](std::string_view k) {
    const Any* v = p && p->IsObject() ? p->Find(k) : nullptr;
    return v && v->IsString() ? v->AsString() : std::string();
  };
  return Any::Record({{"bg", part("bg")}, {"card", part("card")}, {"accent", part("accent")}});
}

// A missing or mistyped list gives a nil array, an existing empty one a real empty array. Items
// that are not text become empty text and keep their place: "a", 3, "b" turns into "a", "", "b".
Any textList(const Any* v) {
  if (!v || !v->IsArray()) return Any::NilArray();
  Any out = Any::Array();
  for (const Any& i : v->Items()) out.push_back(i.IsString() ? i.AsString() : std::string());
  return out;
}

// Tolerant entry by entry: one that is not an object still yields a record, with empty version and
// date and nil notes, so the number of entries matches theme.json.
Any changelog(const Theme& t) {
  const Any* v = metaField(t, "changelog");
  if (!v || !v->IsArray()) return Any::NilArray();
  Any out = Any::Array();
  for (const Any& e : v->Items()) {
    auto text = [&](std::string_view k) {
      const Any* f = e.IsObject() ? e.Find(k) : nullptr;
      return f && f->IsString() ? f->AsString() : std::string();
    };
    out.push_back(Any::Record({{"version", text("version")},
                               {"date", text("date")},
                               {"notes", textList(e.IsObject() ? e.Find("notes") : nullptr)}}));
  }
  return out;
}

// The folder name stands in when theme.json gives no usable name, so a theme is never listed
// without one.
std::string themeName(const Theme& t) {
  std::string n = metaText(t, "name");
  return n.empty() ? t.value : n;
}

// Without separators and dots a name stays a single folder below themes/. An empty name passes, so
// the caller has to refuse it first.
bool badThemeName(std::string_view name) { return name.find_first_of("/\\.") != std::string_view::npos; }

struct AdminListArgs {
  int page = 1, size = 20;
};

// An out-of-range size falls back to 20 rather than to the nearest limit: page 0 with size 500
// gives page 1 with size 20. The page is capped at 1073741824 while still 64 bits wide, since a
// value such as 5000000000 would not fit the int.
AdminListArgs clampList(int64_t page, int64_t size) {
  AdminListArgs a;
  a.page = page < 1 ? 1 : static_cast<int>(std::min<int64_t>(page, 1 << 30));
  a.size = size < 1 || size > 100 ? 20 : static_cast<int>(size);
  return a;
}

// Shared by delete and restore, which differ only in the dao call passed as op. The returned Error
// tests true on failure, so a true result leads to the 500.
Response setPost(Request& req, platform::base::Error (*op)(uint64_t)) {
  uint64_t pid = 0;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("pid", &pid))) return ptl::Fail(ptl::kErrInvalidJSON);
  if (op(pid)) return ptl::Fail(ptl::kErrDatabase, 500);
  return ptl::Reply(ptl::OK());
}

}  // namespace

Response AdminPostList(Request& req) {
  uint64_t hid = 0;
  std::string keyword;
  int64_t page = 0, size = 0;
  bool includeDeleted = false;
  if (!ptl::DecodeJSON(req, comm::JsonRecord()
                                .Uint("hid", &hid)
                                .Text("keyword", &keyword)
                                .Int("page", &page)
                                .Int("page_size", &size)
                                .Bool("include_deleted", &includeDeleted))) {
    // An unreadable body is not refused here but means "no filter". All fields are reset, since
    // decoding may have filled some before it failed; clampList then turns the zeros into page 1
    // with 20 posts.
    hid = 0;
    keyword.clear();
    page = size = 0;
    includeDeleted = false;
  }
  AdminListArgs a = clampList(page, size);
  auto posts = dao::AdminListPosts(hid, keyword, a.page, a.size, includeDeleted);
  if (!posts) return ptl::Fail(ptl::kErrDatabase, 500);
  Any items = Any::Array();
  // The author's name is looked up once per post, which the limit of 100 in clampList keeps
  // bounded. The pinned and deleted flags are numbers in the row and become booleans by comparison
  // with 1.
  for (const auto& p : posts->Posts) {
    items.push_back(Any::Record({{"pid", Any::Uint(p.PID)},
                                 {"hid", Any::Uint(p.HID)},
                                 {"title", p.Title},
                                 {"author_uid", Any::Uint(p.UID)},
                                 {"author_name", utils::GetUserName(p.UID)},
                                 {"created_at", ptl::Time(p.CreatedAt)},
                                 {"last_reply_at", ptl::Time(p.LastReplyAt)},
                                 {"reply_count", Any::Uint(p.ReplyCount)},
                                 {"view_count", Any::Uint(p.ViewCount)},
                                 {"is_pinned", p.IsPinned == 1},
                                 {"is_deleted", p.IsDeleted == 1}}));
  }
  Any body = ptl::OK();
  body.Add("items", std::move(items));
  body.Add("total", Any::I64(posts->Total));
  return ptl::Reply(body);
}

// Has its own body instead of using setPost because the dao call takes the wanted state as well;
// one route both pins and unpins.
Response AdminPostPin(Request& req) {
  uint64_t pid = 0;
  bool pinned = false;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("pid", &pid).Bool("is_pinned", &pinned))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  if (dao::UpdatePostPinStatus(pid, pinned)) return ptl::Fail(ptl::kErrDatabase, 500);
  return ptl::Reply(ptl::OK());
}

Response AdminPostDelete(Request& req) { return setPost(req, dao::AdminDeletePost); }
Response AdminPostRestore(Request& req) { return setPost(req, dao::AdminRestorePost); }

Response AdminStats(Request&) {
  // The user count is fetched from Users and passed in, while the other figures come from the dao.
  dao::TarnwickStats s = dao::GetTarnwickStats(Running()->Users->CountUsers());
  return ptl::Reply(Any::Record({{"success", true},
                                 {"total_users", Any::I64(s.TotalUsers)},
                                 {"total_posts", Any::I64(s.TotalPosts)},
                                 {"total_replies", Any::I64(s.TotalReplies)},
                                 {"total_helps", Any::I64(s.TotalHelps)},
                                 {"today_posts", Any::I64(s.TodayPosts)},
                                 {"today_replies", Any::I64(s.TodayReplies)}}));
}

Response AdminUserList(Request&) {
  // The users belong to the host and are managed in its console.
  return ptl::Fail(ptl::kErrNotSupported);
}

Response AdminSystemInfo(Request&) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the machine has. The call
  // fails if the kernel's mask is larger than cpu_set_t, and 1 is reported then.
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  struct mallinfo2 mi = mallinfo2();
  const int64_t mib = 1024 * 1024;
  auto db = dao::DB();
  // A steady clock is used at both ends, so setting the system time does not disturb the uptime.
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart).count();
  // The units differ: mallinfo2 counts bytes, hence the division by mib, while the Vm fields are
  // in kB and need only 1024, so 204800 becomes 200. uordblks covers blocks in use in the arenas
  // and hblkhd those mapped directly, so both are added. VmHWM is the peak resident size, VmRSS
  // the present one. Without a database db_type is empty.
  return ptl::Reply(Any::Record({{"success", true},
                                 {"version", Version()},
                                 {"runtime_version", std::string("g++ ") + __VERSION__},
                                 {"os", "linux"},
                                 {"arch", "amd64"},
                                 {"num_cpu", cpus},
                                 {"num_threads", Any::Int(statusKB("Threads"))},
                                 {"alloc_mb", Any::Uint(static_cast<uint64_t>(mi.uordblks + mi.hblkhd) / mib)},
                                 {"total_alloc_mb", Any::Uint(static_cast<uint64_t>(statusKB("VmHWM")) / 1024)},
                                 {"sys_mb", Any::Uint(static_cast<uint64_t>(statusKB("VmRSS")) / 1024)},
                                 {"gc_count", static_cast<unsigned int>(0)},
                                 {"uptime_seconds", Any::I64(uptime)},
                                 {"db_type", db ? std::string(db->EngineName()) : std::string()}}));
}

// Reads the same running fields that AdminSiteSave writes, so a saved change shows on the next
// load without a restart.
Response AdminSiteLoad(Request&) {
  auto deps = Running();
  return ptl::Reply(Any::Map({{"success", true},
                              {"site_title", deps->Cfg.SiteTitle},
                              {"site_desc", deps->Cfg.SiteDesc},
                              {"site_url", deps->Cfg.SiteURL}}));
}

Response AdminSiteSave(Request& req) {
  std::string title, desc, url, theme;
  if (!ptl::DecodeJSON(req, comm::JsonRecord()
                                .Text("site_title", &title)
                                .Text("site_desc", &desc)
                                .Text("site_url", &url)
                                .Text("theme", &theme))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  UpdateRunning([&](TarnwickDeps& d) {
    d.Cfg.SiteTitle = title;
    d.Cfg.SiteDesc = desc;
    d.Cfg.SiteURL = url;
  });
  // The callback is copied into `save`, so it can be called after the value returned by Running()
  // is gone. It may be unset; the request then ends with the running configuration changed.
  if (auto save = Running()->OnSiteSave) {
    if (save(title, desc, url)) return ptl::Fail(ptl::kErrSaveConfig, 500);
  }
  return ptl::Reply(ptl::OK());
}

Response AdminSiteTheme(Request& req) {
  std::string theme;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Text("theme", &theme))) return ptl::Fail(ptl::kErrInvalidJSON);
  if (theme.empty()) return ptl::Fail(ptl::kErrEmptyTheme);
  // Has to come before the file test below, which joins the name into a path.
  if (badThemeName(theme)) return ptl::Fail(ptl::kErrInvalidTheme);
  std::error_code ec;
  // A well-formed name is not enough: the theme must exist on disk, or the site would be switched
  // to a stylesheet that is not there.
  if (!fs::is_regular_file(Running()->PublicDir() + "/themes/" + theme + "/theme.css", ec)) {
    return ptl::Fail(ptl::kErrUnknownTheme);
  }
  UpdateRunning([&](TarnwickDeps& d) { d.Cfg.Theme = theme; });
  (void)config::Set("site", "theme", theme);
  return ptl::Reply(ptl::OK());
}

Response AdminThemeList(Request&) {
  auto deps = Running();
  // Taken once, so that the sort order, the flag on each theme and the "current" field of the
  // answer agree even if the theme is changed meanwhile.
  const std::string current = deps->Cfg.Theme;
  bool readable = false;
  auto themes = scanThemes(deps->PublicDir(), current, &readable);
  Any list = Any::Array();
  // Each theme costs a walk through its whole folder for size_kb. The division drops the
  // remainder, so a folder under 1024 bytes shows as 0.
  for (const auto& t : themes) {
    list.push_back(Any::Record({{"value", t.value},
                                {"name", themeName(t)},
                                {"desc", metaText(t, "desc")},
                                {"version", metaText(t, "version")},
                                {"author", metaText(t, "author")},
                                {"homepage", metaText(t, "homepage")},
                                {"license", metaText(t, "license")},
                                {"tags", textList(metaField(t, "tags"))},
                                {"palette", palette(t)},
                                {"changelog", changelog(t)},
                                {"size_kb", Any::I64(calcDirSize(t.folder) / 1024)},
                                {"current", t.value == current}}));
  }
  Any body = Any::Map({{"success", true}, {"themes", std::move(list)}});
  // Left out when the themes folder could not be read, which lets the page tell that case from an
  // empty folder.
  if (readable) body.Set("current", current);
  return ptl::Reply(body);
}

// Gives only what a theme picker needs and skips the folder sizes, so it is cheaper than the admin
// list. The current theme is recognisable only by coming first, provided its folder was found.
Response ThemeListPublic(Request&) {
  auto deps = Running();
  bool readable = false;
  auto themes = scanThemes(deps->PublicDir(), deps->Cfg.Theme, &readable);
  Any list = Any::Array();
  for (const auto& t : themes) {
    list.push_back(Any::Record({{"value", t.value}, {"name", themeName(t)}, {"palette", palette(t)}}));
  }
  return ptl::Reply(Any::Map({{"success", true}, {"themes", std::move(list)}}));
}

}  // namespace tarnwick::routes
