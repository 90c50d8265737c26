/*
 * Turns a query for one conversation into a page of display records. The query is resolved to a
 * conversation whose fetch closure hides whether user or group messages are read. The page loaders
 * then ask for one row more than they need, so that the surplus row tells whether another page
 * exists. They bring the rows into oldest-first order and hand them to the item builder, which
 * collects ids first and makes its look-ups once per page, not per row. Cursors come from the
 * rows, not the items, so rows left out of the display still move the reader on.
 */
#include "server/manager/utils/utils_audit_chat.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "platform/text/text.h"
#include "server/comm/comm_dir.h"
#include "server/comm/msgcrypt.h"

namespace manager {
namespace {

using comm::Any;

constexpr uint64_t kMaxMID = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The union of the bits buildAuditItems tests: 0x40 | 0x80 | 0x100 | 0x200 is 0x3C0, plus
// 0x10000000 and 0x20000000. A flag tested there has to be in this mask as well, since the status
// look-up is given it.
constexpr uint64_t kStatusMask = 0x300003C0;

// Ids beyond the largest signed 64-bit value cannot be stored: read them as it.
uint64_t ClampMID(uint64_t v) { return std::min(v, kMaxMID); }

// Absent, 0 and kMaxMID all count as quoting nothing. Collecting the references and rendering them
// both ask here, so each rendered quote was also looked up.
bool HasRef(const db::AuditRawMessage& m) { return m.RefMID && *m.RefMID != 0 && *m.RefMID != kMaxMID; }

int64_t Unix(const db::OptTime& t) { return t ? t->sec : 0; }

// An absent or empty name falls back to the decimal uid, so uid 42 shows as "42".
std::string NameOr(const std::map<uint32_t, std::string>& names, uint32_t uid) {
  auto it = names.find(uid);
  return it == names.end() || it->second.empty() ? std::to_string(uid) : it->second;
}

// Links depend on the type, and all four stay empty for type 8 or a hash that fails the check. In
// those cases missing stays false too: it is set only when an accepted hash resolves to no file.
Any BuildFile(const std::string& conv, int64_t type, const comm::Attachment& a) {
  Any f = Any::Record();
  f.Add("name", a.name, true);
  f.Add("size", Any::I64(a.size), true);
  f.Add("width", static_cast<int>(a.width), true);
  f.Add("height", static_cast<int>(a.height), true);
  f.Add("seconds", static_cast<int>(a.seconds), true);
  f.Add("file_count", static_cast<int>(a.fileCount), true);
  std::string thumb, url, voice, download;
  bool missing = false;
  if (type != 8 && comm::IsSafeFileHash(a.hash)) {
    if (AuditResolveFilePath(a.hash).empty()) {
      missing = true;
    } else if (type == 2 || type == 3 || type == 5) {
      // Variant "o" is signed twice, for url and download_url; the two calls differ only in the
      // last argument.
      thumb = SignAuditFile(a.hash, "t", "", conv, false);
      url = SignAuditFile(a.hash, "o", a.name, conv, false);
      download = SignAuditFile(a.hash, "o", a.name, conv, true);
    } else if (type == 6) {
      download = SignAuditFile(a.hash, "o", a.name, conv, true);
    } else if (type == 4) {
      voice = SignAuditFile(a.hash, "v", "", conv, false);
    }
  }
  f.Add("thumb_url", thumb, true);
  f.Add("url", url, true);
  f.Add("voice_url", voice, true);
  f.Add("download_url", download, true);
  f.Add("missing", missing, true);
  return f;
}

Any BuildRef(uint64_t mid, const std::map<uint64_t, db::AuditRawMessage>& quoted,
             const std::map<uint32_t, std::string>& names) {
  Any r = Any::Record();
  r.Add("mid", Any::Uint(mid));
  auto it = quoted.find(mid);
  // The quoted message was not found: the record keeps its mid so the quote can still be shown,
  // with sender 0 and type 0.
  if (it == quoted.end()) {
    r.Add("send_uid", 0u);
    r.Add("send_name", "");
    r.Add("type", 0);
    r.Add("missing", true, true);
    return r;
  }
  const db::AuditRawMessage& q = it->second;
  r.Add("send_uid", q.SendUID);
  r.Add("send_name", NameOr(names, q.SendUID));
  comm::StoredMessage m = comm::DecodeStoredMessage(q.Content);
  std::string text, fileName;
  int type = 0;
  // If decoding fails, type stays 0 and missing is set, but the sender is still named, unlike for
  // a quote that was not found.
  if (m.ok) {
    type = static_cast<int>(m.type);
    if (m.type == 1 || m.type == 7) {
      text = platform::text::Ellipsize(m.content, 200);
    } else {
      fileName = comm::ParseAttachment(m.type, m.content).name;
    }
  }
  r.Add("type", type);
  r.Add("text", text, true);
  r.Add("file_name", fileName, true);
  r.Add("missing", !m.ok, true);
  return r;
}

// A page from rows read newest first: the first limit of them, oldest first.
comm::Result<Any> PageFromDesc(const AuditConversation& conv, std::vector<db::AuditRawMessage> rows, int64_t limit) {
  // Callers fetch limit + 1 rows. With limit 50, a 51st row sets the flag and is then dropped;
  // being last, it is the oldest.
  const bool more = static_cast<int64_t>(rows.size()) > limit;
  if (more) rows.resize(static_cast<std::size_t>(limit));
  // Read before the reversal, while back() is still the oldest kept row. Afterwards it would be
  // the newest, and the next page would repeat most of this one.
  uint64_t nextBefore = rows.empty() ? 0 : rows.back().MID;
  std::reverse(rows.begin(), rows.end());
  return Any::Map({{"items", buildAuditItems(conv.tableID, conv.key, rows)},
                   {"has_more", more},
                   {"next_before", Any::Uint(nextBefore)},
                   {"has_newer", false},
                   {"next_after", Any::Uint(0)},
                   {"focus_mid", Any::Uint(0)}});
}

comm::Result<Any> LoadLatest(const AuditConversation& conv, int64_t limit) {
  db::AuditRange r;
  r.RowLimit = static_cast<int>(limit + 1);
  auto rows = conv.fetch(r);
  if (!rows) return std::unexpected(rows.error());
  return PageFromDesc(conv, std::move(*rows), limit);
}

comm::Result<Any> LoadAround(const AuditConversation& conv, uint64_t m, int64_t limit) {
  // The older part includes the focus message, so it gets at least one row. Limit 50 gives 25 and
  // 25; limit 1 gives 1 and 0, and the newer read still asks for one row to set has_newer.
  const int64_t older = std::max<int64_t>(limit / 2, 1);
  const int64_t newer = limit - older;
  m = ClampMID(m);
  db::AuditRange r1;
  // BeforeMID is exclusive, so m + 1 lets m itself in. At kMaxMID the increment is skipped because
  // it would leave the signed range.
  r1.BeforeMID = m == kMaxMID ? kMaxMID : m + 1;
  r1.RowLimit = static_cast<int>(older + 1);
  auto before = conv.fetch(r1);
  if (!before) return std::unexpected(before.error());
  db::AuditRange r2;
  r2.AfterMID = m;
  r2.Ascending = true;
  r2.RowLimit = static_cast<int>(newer + 1);
  auto after = conv.fetch(r2);
  if (!after) return std::unexpected(after.error());
  const bool hasMore = static_cast<int64_t>(before->size()) > older;
  if (hasMore) before->resize(static_cast<std::size_t>(older));
  const bool hasNewer = static_cast<int64_t>(after->size()) > newer;
  if (hasNewer) after->resize(static_cast<std::size_t>(newer));
  // The older rows arrive newest first and are copied backwards; the newer ones are already
  // ascending, so the joined run is oldest first.
  std::vector<db::AuditRawMessage> rows(before->rbegin(), before->rend());
  rows.insert(rows.end(), after->begin(), after->end());
  uint64_t nextBefore = rows.empty() ? 0 : rows.front().MID;
  uint64_t nextAfter = rows.empty() ? 0 : rows.back().MID;
  return Any::Map({{"items", buildAuditItems(conv.tableID, conv.key, rows)},
                   {"has_more", hasMore},
                   {"next_before", Any::Uint(nextBefore)},
                   {"has_newer", hasNewer},
                   {"next_after", Any::Uint(nextAfter)},
                   {"focus_mid", Any::Uint(m)}});
}

}  // namespace

comm::Error AuditInvalidRequest() { return comm::Error::Invalid("invalid request"); }

// The result lies in 1..200, which the loaders rely on when they cast limit + 1 to int.
int64_t clampAuditLimit(int64_t limit) {
  if (limit < 1) return 50;
  return std::min<int64_t>(limit, 200);
}

std::optional<AuditConversation> auditConversation(const AuditChatQuery& q) {
  AuditConversation c;
  if (q.flag_type == 0 && q.uid != 0 && q.peer != 0) {
    c.tableID = 0;
    c.key = "u:" + std::to_string(q.uid) + ":" + std::to_string(q.peer);
    // The ids are captured by value, so the conversation may outlive the query it was made from.
    c.fetch = [uid = q.uid, peer = q.peer](const db::AuditRange& r) { return db::AuditFetchUserMessages(uid, peer, r); };
    return c;
  }
  if (q.flag_type == 1 && q.gid != 0) {
    c.tableID = q.gid;
    // The member filter goes into the fetch but not into the key, so filtered and unfiltered views
    // of a group share one key.
    c.key = "g:" + std::to_string(q.gid);
    c.fetch = [gid = q.gid, member = q.member](const db::AuditRange& r) {
      return db::AuditFetchGroupMessages(gid, member, r);
    };
    return c;
  }
  return std::nullopt;
}

Any buildAuditItems(uint32_t tableID, const std::string& conv, const std::vector<db::AuditRawMessage>& rows) {
  std::vector<uint64_t> ids, refs;
  std::vector<uint32_t> senders;
  std::set<uint32_t> seen;
  for (const auto& m : rows) {
    ids.push_back(m.MID);
    // The same set serves the quoted authors below, so each uid is asked for once even if it both
    // wrote and was quoted.
    if (seen.insert(m.SendUID).second) senders.push_back(m.SendUID);
    if (HasRef(m)) refs.push_back(*m.RefMID);
  }
  auto status = db::AuditFetchStatus(tableID, ids, kStatusMask);
  auto quoted = db::AuditFetchByMIDs(tableID, refs);
  // Quoted authors must join the list before the name look-up, or BuildRef would show their bare
  // uids.
  for (const auto& [id, q] : quoted) {
    if (seen.insert(q.SendUID).second) senders.push_back(q.SendUID);
  }
  auto names = db::AuditUserNames(senders);
  std::map<uint32_t, std::string> nicks;
  if (tableID != 0) nicks = db::AuditGroupNicknames(tableID, senders);

  Any items = Any::Array();
  for (const auto& row : rows) {
    comm::StoredMessage m = comm::DecodeStoredMessage(row.Content);
    // An undecodable row passes as type 1, so it stays on the page with empty text and the
    // undecodable flag.
    int64_t type = m.ok ? m.type : 1;
    // A page can therefore hold fewer items than its limit, or none, while has_more is true.
    if (type == 0 || type == 9) continue;
    Any it = Any::Record();
    it.Add("mid", Any::Uint(row.MID));
    it.Add("send_uid", row.SendUID);
    it.Add("send_name", NameOr(names, row.SendUID));
    std::string nick;
    if (tableID != 0) {
      auto n = nicks.find(row.SendUID);
      if (n != nicks.end()) nick = n->second;
    }
    it.Add("send_nick", nick, true);
    it.Add("send_time", Any::I64(Unix(row.SendTime)));
    it.Add("type", static_cast<int>(type));
    it.Add("action", static_cast<int>(m.ok ? m.action : 0));
    it.Add("text", m.ok && (type == 1 || type == 7) ? m.content : std::string(), true);
    it.Add("mention", row.Mention, true);
    if (m.ok && ((type >= 2 && type <= 6) || type == 8)) {
      it.Add("file", BuildFile(conv, type, comm::ParseAttachment(type, m.content)));
    }
    if (HasRef(row)) it.Add("ref", BuildRef(*row.RefMID, quoted, names));
    uint64_t bits = 0;
    // A row without a status entry keeps 0, so its flags are all false. Bits 0x140 would give
    // revoked (0x40) and deleted (0x100).
    if (auto s = status.find(row.MID); s != status.end()) bits = s->second;
    it.Add("revoked", (bits & 0x40) != 0, true);
    it.Add("edited", (bits & 0x80) != 0, true);
    it.Add("deleted", (bits & (0x100 | 0x10000000 | 0x20000000)) != 0, true);
    it.Add("destroyed", (bits & 0x200) != 0, true);
    it.Add("plain", m.ok && m.plain, true);
    it.Add("undecodable", !m.ok, true);
    items.push_back(std::move(it));
  }
  return items;
}

// Only one position applies, in this order: around_mid, at_time, after, before, else the latest
// page.
comm::Result<Any> AuditLoadChat(const AuditChatQuery& q) {
  auto conv = auditConversation(q);
  if (!conv) return std::unexpected(AuditInvalidRequest());
  const int64_t limit = clampAuditLimit(q.limit);
  if (q.around_mid == 0 && q.at_time > 0) {
    db::AuditRange r;
    r.Since = platform::sql::DateTime::FromUnixClamped(q.at_time);
    r.Ascending = true;
    r.RowLimit = 1;
    auto rows = conv->fetch(r);
    if (!rows) return std::unexpected(rows.error());
    // No message from that time on: the latest page is shown, with focus_mid 0.
    if (rows->empty()) return LoadLatest(*conv, limit);
    return LoadAround(*conv, rows->front().MID, limit);
  }
  if (q.around_mid != 0) return LoadAround(*conv, q.around_mid, limit);
  if (q.after != 0) {
    db::AuditRange r;
    r.AfterMID = ClampMID(q.after);
    r.Ascending = true;
    r.RowLimit = static_cast<int>(limit + 1);
    auto rows = conv->fetch(r);
    if (!rows) return std::unexpected(rows.error());
    const bool newer = static_cast<int64_t>(rows->size()) > limit;
    if (newer) rows->resize(static_cast<std::size_t>(limit));
    // Taken after trimming, so the dropped row opens the next page. An empty page yields 0, which
    // as after means no position at all.
    uint64_t nextAfter = rows->empty() ? 0 : rows->back().MID;
    return Any::Map({{"items", buildAuditItems(conv->tableID, conv->key, *rows)},
                     {"has_more", false},
                     {"next_before", Any::Uint(0)},
                     {"has_newer", newer},
                     {"next_after", Any::Uint(nextAfter)},
                     {"focus_mid", Any::Uint(0)}});
  }
  if (q.before != 0) {
    db::AuditRange r;
    r.BeforeMID = ClampMID(q.before);
    r.RowLimit = static_cast<int>(limit + 1);
    auto rows = conv->fetch(r);
    if (!rows) return std::unexpected(rows.error());
    return PageFromDesc(*conv, std::move(*rows), limit);
  }
  return LoadLatest(*conv, limit);
}

}  // namespace manager
