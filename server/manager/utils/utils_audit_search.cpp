/*
 * Finds messages by a lower-case substring. AuditSearchChat resolves the conversation and takes a
 * search slot, then auditScan walks the rows from newest to oldest, decoding and matching each in
 * memory; the fetch only bounds ids and times. The hits go through the same item builder as the
 * chat pages. The returned cursor is the last row examined, so passing it back as before resumes
 * right after it.
 */
#include "server/manager/utils/utils_audit_search.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/text/text.h"
#include "server/comm/msgcrypt.h"
#include "server/manager/utils/utils_audit_chat.h"
#include "server/manager/utils/utils_values.h"

namespace manager {
namespace {

// Both the refusal and IsAuditSearchBusy use this text; it tells a full house from other
// Unavailable errors.
constexpr std::string_view kSearchBusy = "search busy";

// A taken search slot, given back on every path.
class SearchSlot {
 public:
  // try_acquire does not wait, so a search beyond the free slots is refused at once.
  SearchSlot() : held_(Values().searchSlots.try_acquire()) {}
  ~SearchSlot() {
    // Releasing without holding would add a permit and raise the number of parallel searches.
    if (held_) Values().searchSlots.release();
  }
  SearchSlot(const SearchSlot&) = delete;
  SearchSlot& operator=(const SearchSlot&) = delete;
  bool Held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

bool IsAuditSearchBusy(const comm::Error& err) {
  return err.Is(platform::base::ErrorKind::Unavailable) && err.Text() == kSearchBusy;
}

std::string auditSearchableText(std::string_view content) {
  comm::StoredMessage m = comm::DecodeStoredMessage(content);
  if (!m.ok) return {};
  if (m.type == 1 || m.type == 7) {
    std::string text = m.content;
    const ConsoleValues& v = Values();
    if (RE2::PartialMatch(text, *v.htmlDocument)) {
      // Tags go before entities are unescaped, so an escaped "&lt;b&gt;" survives as searchable
      // text. The space keeps words on either side from joining.
      RE2::GlobalReplace(&text, *v.htmlTag, " ");
      text = platform::text::UnescapeHTML(text);
    }
    RE2::GlobalReplace(&text, *v.emojiCode, " ");
    return text;
  }
  if (m.type == 2 || m.type == 3 || m.type == 5 || m.type == 6 || m.type == 8) {
    return comm::ParseAttachment(m.type, m.content).name;
  }
  return {};
}

bool auditMessageMatches(std::string_view content, std::string_view keyword) {
  std::string text = auditSearchableText(content);
  return !text.empty() && platform::text::ToLower(text).find(keyword) != std::string::npos;
}

comm::Result<AuditScan> auditScan(const AuditFetch& fetch, uint64_t cursor, std::string_view keyword,
                                  const AuditScanLimits& limits, const db::OptTime& since, const db::OptTime& until) {
  AuditScan s;
  s.cursor = cursor;
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  // The examined and time limits are tested between batches only; by default 20000 / 500 allows 40
  // full batches.
  while (s.examined < limits.examined && static_cast<int>(s.hits.size()) < limits.hits &&
         std::chrono::steady_clock::now() < deadline) {
    db::AuditRange r;
    r.BeforeMID = s.cursor;
    r.Since = since;
    r.Until = until;
    // The surplus row is never examined here; it only shows that older rows remain.
    r.RowLimit = limits.batch + 1;
    auto rows = fetch(r);
    if (!rows) return std::unexpected(rows.error());
    std::size_t examinedHere = 0;
    for (const auto& row : *rows) {
      if (examinedHere >= static_cast<std::size_t>(limits.batch) || static_cast<int>(s.hits.size()) >= limits.hits) {
        break;
      }
      ++examinedHere;
      ++s.examined;
      // Moves on for every examined row, hit or not, so a stop in mid-batch loses nothing.
      s.cursor = row.MID;
      s.lastTime = row.SendTime ? row.SendTime->sec : 0;
      if (auditMessageMatches(row.Content, keyword)) s.hits.push_back(row);
    }
    // The end is reached only if the batch came back short and was read through. With 300 rows and
    // the 50th hit at row 120, done stays false.
    if (rows->size() <= static_cast<std::size_t>(limits.batch) && examinedHere == rows->size()) {
      s.done = true;
      break;
    }
  }
  return s;
}

comm::Result<comm::Any> AuditSearchChat(const AuditChatQuery& q, std::string_view keyword, int64_t from, int64_t to) {
  auto conv = auditConversation(q);
  const std::string kw = NormalizeAuditKeyword(keyword);
  if (!conv || kw.empty()) return std::unexpected(AuditInvalidRequest());
  // Lives until the function returns, so the slot also covers building the items.
  SearchSlot slot;
  if (!slot.Held()) return std::unexpected(comm::Error(platform::base::ErrorKind::Unavailable, std::string(kSearchBusy)));
  db::OptTime since, until;
  // A bound of 0 or less leaves that side of the window open.
  if (from > 0) since = platform::sql::DateTime::FromUnixClamped(from);
  if (to > 0) until = platform::sql::DateTime::FromUnixClamped(to);
  const std::string lower = platform::text::ToLower(kw);
  auto scan = auditScan(conv->fetch, std::min<uint64_t>(q.before, INT64_MAX), lower, AuditScanLimits{}, since, until);
  if (!scan) return std::unexpected(scan.error());
  // The builder takes rows oldest first, so the hits are turned round for it and the items turned
  // back to newest first.
  std::vector<db::AuditRawMessage> hits(scan->hits.rbegin(), scan->hits.rend());
  comm::Any items = buildAuditItems(conv->tableID, conv->key, hits);
  std::reverse(items.Items().begin(), items.Items().end());
  return comm::Any::Map({{"items", std::move(items)},
                         {"next_before", comm::Any::Uint(scan->cursor)},
                         {"done", scan->done},
                         {"scanned", comm::Any::I64(scan->examined)},
                         {"scanned_to", comm::Any::I64(scan->examined > 0 ? scan->lastTime : 0)}});
}

}  // namespace manager
