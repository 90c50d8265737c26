/*
 * Signs links to stored files, verifies them when they come back, finds the file behind a hash and
 * serves it, and records who was viewed, searched or downloaded. Signing and verifying share one
 * helper each for the audit and cloud families and must list the signed items in the same order.
 * Serving does not look at the signature, so a link has to be verified and its hash resolved to a
 * path first. Link expiry and the view throttle both read the shiftable audit clock, and the
 * throttle's table is shared by the whole process under a lock.
 */
#include "server/manager/utils/utils_audit.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/crypto/crypto.h"
#include "platform/http/files.h"
#include "platform/http/mime.h"
#include "platform/http/parse.h"
#include "platform/text/text.h"
#include "server/comm/comm_dir.h"
#include "server/db/dao_audit.h"
#include "server/db/oplog_texts.h"
#include "server/manager/messages.h"
#include "server/manager/utils/utils_operlog.h"
#include "server/manager/utils/utils_values.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Added to the system clock on every reading, so a shift moves link expiry and throttle windows
// together; atomic because threads may read it while another shifts it.
std::atomic<int64_t> gClockShift{0};  // seconds

constexpr std::chrono::seconds kThrottleWindow{60};
constexpr std::size_t kThrottlePruneAbove = 4096;
// A link signed at second 1000 carries e=8200; it still verifies at 8200 and is refused from 8201.
constexpr int64_t kLinkLifetime = 7200;  // seconds


// Query escaping as browsers read it back: a blank as "+", the unreserved
// characters as they are, every other byte as %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Bytes from 0x80 up may be negative as plain char, and the shift below would then give a
    // negative index. As unsigned, the byte 0xC3 becomes "%C3".
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// One link: the signed items are the family's word (if any) then h, k, e,
// c, d, n; the query keys go out in alphabetical order.
std::string SignLink(std::string_view path, std::string_view word, std::string_view hash, std::string_view kind,
                     std::string_view name, std::string_view context, bool download) {
  const std::string e = std::to_string(AuditNowUnix() + kLinkLifetime);
  const std::string_view d = download ? "1" : "0";
  std::vector<std::string_view> items;
  // The family word keeps the links apart: a cloud signature starts with "cloud", so it does not
  // verify as an audit link to the same file. It is not sent in the query; the verifier supplies
  // it.
  if (!word.empty()) items.push_back(word);
  // The order must match the list in VerifyLink, or no link verifies. The items are views, so e
  // has to stay alive until auditSign has run.
  for (std::string_view v : {hash, kind, std::string_view(e), context, d, name}) items.push_back(v);
  std::string s = auditSign(items);
  std::string out(path);
  out += "c=" + QueryEscape(context) + "&d=" + std::string(d) + "&e=" + e + "&h=" + QueryEscape(hash) +
         "&k=" + QueryEscape(kind);
  // An empty name is left out of the query but is still signed as an empty last item, so
  // VerifyLink depends on a missing n reading as empty.
  if (!name.empty()) out += "&n=" + QueryEscape(name);
  out += "&s=" + s;
  return out;
}

bool VerifyLink(const Request& req, std::string_view word, std::string_view kinds) {
  std::string_view h = req.Query("h"), k = req.Query("k"), e = req.Query("e"), c = req.Query("c"),
                   d = req.Query("d"), n = req.Query("n"), s = req.Query("s");
  if (!comm::IsSafeFileHash(h)) return false;
  // The kind must be exactly one of the letters in kinds: "tov" admits "v" while "to" refuses it.
  // The length test comes first because k[0] needs a non-empty text.
  if (k.size() != 1 || kinds.find(k[0]) == std::string_view::npos) return false;
  comm::IntParse exp = comm::ParseInt(e, 10, 64);
  if (!exp.ok || exp.value < AuditNowUnix()) return false;
  std::vector<std::string_view> items;
  if (!word.empty()) items.push_back(word);
  for (std::string_view v : {h, k, e, c, d, n}) items.push_back(v);
  // The signature is computed over the received texts, so changing the expiry, the download flag
  // or the name in a link makes it fail.
  std::string want = auditSign(items);
  return want.size() == s.size() && platform::crypto::ConstantTimeEqual(want, s);
}

// Anything that stat finds counts, a folder included; serveAuditFile and readLimited turn folders
// away themselves.
bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Falls back to the number when the user is unknown or has an empty name, so a record for user 42
// then shows "42".
std::string UserName(const std::map<uint32_t, std::string>& names, uint32_t uid) {
  auto it = names.find(uid);
  return it == names.end() || it->second.empty() ? std::to_string(uid) : it->second;
}

std::string NameOfUser(uint32_t uid) { return UserName(db::AuditUserNames({uid}), uid); }

}  // namespace

comm::TimePoint AuditNow() {
  return std::chrono::time_point_cast<comm::TimePoint::duration>(std::chrono::system_clock::now()) +
         std::chrono::seconds(gClockShift.load());
}

int64_t AuditNowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(AuditNow().time_since_epoch()).count();
}

void ShiftAuditClockForTest(std::chrono::seconds by) { gClockShift += by.count(); }

bool ViewLogThrottle::Throttled(std::string_view key) {
  // The lock covers both the lookup and the recording, so two simultaneous requests with the same
  // key cannot both be logged.
  std::lock_guard lock(mu_);
  const comm::TimePoint now = now_();
  auto it = last_.find(key);
  // With a record at second 0, calls at 30 and 59 are throttled and a call at 60 is logged again.
  if (it != last_.end() && now - it->second < kThrottleWindow) return true;
  if (it != last_.end()) {
    it->second = now;
  } else {
    last_.emplace(std::string(key), now);
  }
  if (last_.size() > kThrottlePruneAbove) {
    // This is the exact opposite of the throttling test above, so a dropped key could not have
    // held back a record any more. The key just recorded has age zero and stays. The table can
    // remain above the threshold while its keys are all younger than the window.
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kThrottleWindow; });
  }
  return false;
}

std::size_t ViewLogThrottle::Size() {
  std::lock_guard lock(mu_);
  return last_.size();
}

bool auditLogThrottled(std::string_view key) {
  // Created on the first call and kept for the life of the process.
  static ViewLogThrottle throttle(AuditNow);
  return throttle.Throttled(key);
}

std::string auditSign(const std::vector<std::string_view>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator keeps neighbouring items distinct: "ab", "c" and "a", "bc" give different
    // texts. Empty items keep their line feed, and so their position.
    if (i) joined.push_back('\n');
    joined.append(items[i]);
  }
  auto mac = platform::crypto::HmacSha256(Values().linkKey, joined);
  std::string hex = platform::crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  // 32 digits are the first 16 of the 32 bytes of the code; both signing and verifying go through
  // this cut.
  return hex.substr(0, 32);
}

std::string SignAuditFile(std::string_view hash, std::string_view kind, std::string_view name, std::string_view conv,
                          bool download) {
  return SignLink("/api/audit/chat/file?", "", hash, kind, name, conv, download);
}

bool VerifyAuditFile(const Request& req) { return VerifyLink(req, "", "tov"); }

std::string SignCloudFile(std::string_view hash, std::string_view kind, std::string_view name,
                          std::string_view scopeTag, bool download) {
  return SignLink("/api/cloud/file?", "cloud", hash, kind, name, scopeTag, download);
}

bool VerifyCloudFile(const Request& req) { return VerifyLink(req, "cloud", "to"); }

std::string AuditResolveFilePath(std::string_view hash) {
  // The hash is checked before a path is built from it, also for callers that did not come through
  // a verified link.
  if (!comm::IsSafeFileHash(hash)) return {};
  std::string chat = comm::GetHashFilePath(hash);
  if (Exists(chat)) return chat;
  std::string cloud = comm::GetCloudHashFilePath(hash);
  if (Exists(cloud)) return cloud;
  return {};
}

void SetAuditFileHeaders(Response& r) {
  r.SetHeader("Cache-Control", "private, max-age=3600");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // The sandbox keeps a stored document from running scripts or acting as a console page when it
  // is opened directly.
  r.SetHeader("Content-Security-Policy", "sandbox; default-src 'none'; img-src 'self'; media-src 'self'");
}

Response serveAuditFile(const Request& req, const std::string& path, std::string_view name, bool download) {
  auto file = platform::http::OpenFile::Open(path);
  if (!file || file->IsDir()) return Response::Error(404, msg::kAuditFileNotFound);
  // The extension runs from the last "." after the last "/".
  std::string ctype;
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension, while "x.tar.GZ"
  // gives ".gz". Without a known extension, the first 512 bytes decide the type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ctype = std::string(platform::http::TypeByExtension(platform::text::ToLower(name.substr(dot))));
  }
  if (ctype.empty()) ctype = std::string(platform::http::DetectContentType(file->ReadAt(0, 512)));
  std::string_view disposition = "attachment";
  if (!download && (ctype.starts_with("image/") || ctype.starts_with("video/") || ctype.starts_with("audio/"))) {
    disposition = "inline";
  }
  // Must follow the test above, which would show SVG inline as an image; SVG can carry scripts.
  if (ctype.starts_with("image/svg")) disposition = "attachment";
  platform::http::FileReplyOptions opts;
  opts.contentType = ctype;
  opts.multiRange = true;
  opts.entityChecks = true;
  Response r = platform::http::ServeOpenFile(req, std::move(file), "", opts);
  if (!name.empty()) {
    std::string cd = platform::http::FormatMediaType(disposition, {{"filename", std::string(name)}});
    if (!cd.empty()) r.SetHeader("Content-Disposition", cd);
  } else if (disposition == "attachment") {
    r.SetHeader("Content-Disposition", "attachment");
  }
  return r;
}

comm::Result<std::string> readLimited(const std::string& path, uint64_t limit) {
  auto file = platform::http::OpenFile::Open(path);
  if (!file) return std::unexpected(comm::Error("cannot open the file"));
  if (file->IsDir()) return std::unexpected(comm::Error("a folder"));
  // Checked before reading, so an oversized file is never loaded; a file of exactly limit bytes is
  // accepted.
  if (file->Size() > limit) return std::unexpected(comm::Error("the file is too large"));
  std::string bytes = file->ReadAt(0, static_cast<std::size_t>(file->Size()));
  // Fewer bytes than the reported size, for instance after the file was cut short, is an error
  // rather than a partial result.
  if (bytes.size() != file->Size()) return std::unexpected(comm::Error("short read"));
  return bytes;
}

std::string NormalizeAuditKeyword(std::string_view text) {
  // Trimming comes first, so leading blanks do not use up the 100 characters.
  return std::string(platform::text::CutRunes(platform::text::TrimSpace(text), 100));
}

void LogAuditViewUser(uint32_t uid, uint32_t peer) {
  // Asked before the names are fetched, so a repeated view costs no database lookup. The pair is
  // ordered: "vu:1:2" and "vu:2:1" are logged separately.
  if (auditLogThrottled("vu:" + std::to_string(uid) + ":" + std::to_string(peer))) return;
  auto names = db::AuditUserNames({uid, peer});
  LogManagerOperRemark(2, 220, uid, UserName(names, uid), "", "",
                       fmt::format(db::oplog::kOplogViewChat, UserName(names, peer), peer));
}

void LogAuditViewGroup(uint32_t gid, uint32_t member) {
  if (auditLogThrottled("vg:" + std::to_string(gid) + ":" + std::to_string(member))) return;
  // Member 0 stands for the whole group; any other value names the member whose messages were
  // viewed.
  const std::string remark = member == 0 ? std::string(db::oplog::kOplogViewGroupChat)
                                          : fmt::format(db::oplog::kOplogViewGroupMember, NameOfUser(member));
  LogManagerOperRemark(1, 120, gid, db::AuditGroupName(gid), "", "", remark);
}

void LogAuditSearch(const AuditChatQuery& q, std::string_view keyword) {
  // The shortened keyword also goes into the throttle key, so long keywords that shorten to the
  // same text count as one search. The page position is not in the key, so paging through results
  // adds no record within the window.
  std::string shortKw = platform::text::Ellipsize(NormalizeAuditKeyword(keyword), 50);
  if (q.flag_type == 0) {
    if (auditLogThrottled("su:" + std::to_string(q.uid) + ":" + std::to_string(q.peer) + ":" + shortKw)) return;
    auto names = db::AuditUserNames({q.uid, q.peer});
    LogManagerOperRemark(2, 220, q.uid, UserName(names, q.uid), "", "",
                         fmt::format(db::oplog::kOplogSearchChat, UserName(names, q.peer), q.peer, shortKw));
    return;
  }
  if (auditLogThrottled("sg:" + std::to_string(q.gid) + ":" + std::to_string(q.member) + ":" + shortKw)) return;
  LogManagerOperRemark(1, 120, q.gid, db::AuditGroupName(q.gid), "", "",
                       fmt::format(db::oplog::kOplogSearchGroupChat, shortKw));
}

void LogAuditDownload(std::string_view conv, std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t colon = conv.find(':', start);
    parts.push_back(conv.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const std::string remark = fmt::format(db::oplog::kOplogChatDownload, name);
  // "u:12:34" is recorded under user 12 and "g:7" under group 7. Other shapes, and a first number
  // that does not fit 32 bits, write no record.
  if (parts.size() == 3 && parts[0] == "u") {
    comm::UintParse uid = comm::ParseUint(parts[1], 10, 32);
    if (!uid.ok) return;
    auto id = static_cast<uint32_t>(uid.value);
    LogManagerOperRemark(2, 221, id, NameOfUser(id), "", "", remark);
  } else if (parts.size() == 2 && parts[0] == "g") {
    comm::UintParse gid = comm::ParseUint(parts[1], 10, 32);
    if (!gid.ok) return;
    auto id = static_cast<uint32_t>(gid.value);
    LogManagerOperRemark(1, 121, id, db::AuditGroupName(id), "", "", remark);
  }
}

comm::Result<comm::Any> AuditUserConversations(uint32_t uid) {
  // Asks for up to 500 partners. If either this or the group query fails, its error is returned
  // instead of half a list.
  auto peers = db::AuditListUserPeers(uid, 500);
  if (!peers) return std::unexpected(peers.error());
  auto groups = db::AuditListUserGroups(uid);
  if (!groups) return std::unexpected(groups.error());
  comm::Any users = comm::Any::Array();
  for (const auto& p : *peers) {
    users.push_back(comm::Any::Record({{"uid", p.UID},
                                       {"name", p.Name},
                                       {"last_time", comm::Any::I64(p.LastTime ? p.LastTime->sec : 0)},
                                       {"count", comm::Any::I64(p.Count)}}));
  }
  comm::Any gs = comm::Any::Array();
  for (const auto& g : *groups) {
    comm::Any rec = comm::Any::Record({{"gid", g.GID}, {"name", g.Name}});
    // A group without a time has no last_time key at all, whereas a user without one gets 0, so
    // readers must handle both forms.
    if (g.LastTime) rec.Add("last_time", comm::Any::I64(g.LastTime->sec));
    gs.push_back(std::move(rec));
  }
  return comm::Any::Map({{"users", std::move(users)}, {"groups", std::move(gs)}});
}

}  // namespace manager
