#include "tarnwick/src/dao/dao_search.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/comm/comm.h"
#include "server/comm/comm_utf8.h"
#include "tarnwick/src/context/ctx.h"

namespace tarnwick::dao {

using platform::sql::Args;
using platform::sql::Row;
using platform::sql::Value;

namespace {

std::string userTable() { return Running()->IsEmbedded ? "vorn_user" : "tw_user"; }

std::vector<Value> distinct(const std::vector<uint64_t>& uids) {
  std::set<uint64_t> seen;
  std::vector<Value> out;
  for (uint64_t u : uids)
    if (seen.insert(u).second) out.emplace_back(u);
  return out;
}

template <class F>
void lookup(const std::vector<uint64_t>& uids, const std::string& column, F put) {
  if (uids.empty()) return;
  auto h = DB();
  if (!h) return;
  auto rows = h->Query(fmt::format("SELECT uid, {} FROM {} WHERE uid IN ?", column, userTable()),
                       {Value::List(distinct(uids))});
  if (!rows) return;
  for (const Row& r : *rows) put(r);
}

std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto [cp, n] = comm::DecodeRune(s);
    out += cp;
    s.remove_prefix(n);
  }
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) comm::AppendRune(out, c);
  return out;
}

}  // namespace

std::map<uint64_t, std::string> GetNamesByUIDs(const std::vector<uint64_t>& uids) {
  std::map<uint64_t, std::string> out;
  lookup(uids, "name", [&](const Row& r) { out[r.U64("uid")] = r.Text("name"); });
  return out;
}

std::map<uint64_t, int64_t> GetAverByUIDs(const std::vector<uint64_t>& uids) {
  std::map<uint64_t, int64_t> out;
  lookup(uids, "aver", [&](const Row& r) { out[r.U64("uid")] = r.I64("aver"); });
  return out;
}

std::string extractSnippet(const std::string& content, const std::string& keyword, int maxChars) {
  static const RE2 image(R"(!\[[^\]]*\]\([^)]*\))");
  static const RE2 link(R"(\[([^\]]*)\]\([^)]*\))");
  static const RE2 fence("(?s)```[^`]*```");
  static const RE2 code("`([^`]*)`");
  static const RE2 emphasis("[*_]");
  static const RE2 heading(R"((?m)^#{1,6}\s+)");
  static const RE2 quote(R"((?m)^>\s+)");
  static const RE2 blank("\n{2,}");
  std::string t = content;
  RE2::GlobalReplace(&t, image, "");
  RE2::GlobalReplace(&t, link, "\\1");
  RE2::GlobalReplace(&t, fence, "");
  RE2::GlobalReplace(&t, code, "\\1");
  RE2::GlobalReplace(&t, emphasis, "");
  RE2::GlobalReplace(&t, heading, "");
  RE2::GlobalReplace(&t, quote, "");
  RE2::GlobalReplace(&t, blank, " ");
  std::u32string text = runes(comm::TrimSpace(t));
  const auto n = static_cast<int64_t>(text.size());
  // Lower case maps one character to one, so positions line up.
  std::u32string lower = runes(comm::ToLower(utf8(text)));
  std::u32string key = runes(comm::ToLower(keyword));
  size_t at = key.empty() ? 0 : lower.find(key);
  if (at == std::u32string::npos) {
    if (n <= maxChars) return utf8(text);
    return utf8(std::u32string_view(text).substr(0, static_cast<size_t>(maxChars))) + "...";
  }
  int64_t start = std::max<int64_t>(0, static_cast<int64_t>(at) - maxChars / 3);
  int64_t end = std::min<int64_t>(n, start + maxChars);
  std::string out;
  if (start > 0) out += "...";
  out += utf8(std::u32string_view(text).substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  if (end < n) out += "...";
  return out;
}

Result<SearchPage> SearchPosts(const std::string& keyword, uint64_t hid, int page, int size) {
  const std::string kw(comm::TrimSpace(keyword));
  if (kw.empty()) return SearchPage{};
  auto h = DB();
  if (!h) return std::unexpected(Error::Unavailable("forum database not set"));
  const std::string pattern = "%" + kw + "%";
  std::string where = "p.is_deleted = 0 AND (p.title LIKE ? OR p.content LIKE ?)";
  Args args{pattern, pattern};
  if (hid != 0) {
    where += " AND p.hid = ?";
    args.emplace_back(hid);
  }
  const std::string from = " FROM tw_post p LEFT JOIN tw_help h ON h.hid = p.hid WHERE " + where;
  auto total = h->QueryI64("SELECT COUNT(*)" + from, args);
  if (!total) return std::unexpected(total.error());
  if (*total == 0) return SearchPage{};
  if (page < 1) page = 1;
  // pid breaks ties of equal activity times, so pages neither repeat nor
  // skip a hit.
  auto rows = h->Query(
      fmt::format("SELECT p.pid, p.hid, p.uid, p.title, p.content AS snippet, p.reply_count, p.view_count, "
                  "p.created_at, h.name AS help_name{} ORDER BY p.last_reply_at DESC, p.pid DESC {}",
                  from,
                  platform::sql::LimitOffset(h->engine(), static_cast<uint64_t>(size),
                                             static_cast<uint64_t>(size) * static_cast<uint64_t>(page - 1))),
      args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<uint64_t> uids;
  for (const Row& r : *rows) uids.push_back(r.U64("uid"));
  auto names = GetNamesByUIDs(uids);
  auto avers = GetAverByUIDs(uids);
  SearchPage out;
  out.Total = *total;
  for (const Row& r : *rows) {
    SearchResult s;
    s.PID = r.U64("pid");
    s.HID = r.U64("hid");
    s.HelpName = r.Text("help_name");
    s.Title = r.Text("title");
    s.Snippet = extractSnippet(r.Text("snippet"), kw, 160);
    s.AuthorUID = r.U64("uid");
    if (auto it = names.find(s.AuthorUID); it != names.end()) s.AuthorName = it->second;
    if (auto it = avers.find(s.AuthorUID); it != avers.end()) s.AuthorAver = it->second;
    s.ReplyCount = r.U64("reply_count");
    s.ViewCount = r.U64("view_count");
    s.CreatedAt = r.Time("created_at");
    out.Results.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarnwick::dao
