// The full login, and the pieces of a login reply that
// the app's login update shares: feature switches, name colours, the
// relation snapshot and the reply-file choice.
//
// A full login answers in one of three ways: a refusal (a map whose
// iLoginResult says why), the Brotli-compressed success reply, or, when that
// is longer than kLoginReplyFileThreshold, a map naming the reply file that
// holds it. Every attempt leaves one login-log record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/comm/comm_json.h"
#include "server/db/mem_relation.h"
#include "server/login/utils/utils_reply.h"

namespace platform::sql {
class Conn;
}

namespace login {

// Login results (iLoginResult).
inline constexpr int kLoginOK = 0;
inline constexpr int kLoginBadAccount = 1;  // empty or unknown account, wrong password
inline constexpr int kLoginTooOld = 4;
inline constexpr int kLoginDisabled = 5;
inline constexpr int kLoginNotInternal = 6;
inline constexpr int kLoginNoApp = 7;
inline constexpr int kLoginLinuxOnly = 17;
inline constexpr int kLoginPending = 200;

// Compressed login replies above this many bytes go to a reply file.
inline constexpr std::size_t kLoginReplyFileThreshold = 8192;

// The version gate: 4 when the client is older than the oldest version its
// device type may use (desktop 1-3 "12.4.7", app 4-7 "12.4.0"), else 0.
int checkClientVersion(int64_t deviceType, std::string_view clientVersion);
// The login rights in order, first refusal wins: pending registration 200,
// login_login 5, login_fromapp 7 (app types), login_fromnat 6 (an address
// outside the local networks), linux_pc_only 17 (desktop types 1 and 2); 0.
int checkLoginPermission(uint32_t uid, int64_t deviceType, std::string_view clientIP,
                         platform::sql::Conn* conn = nullptr);

// Body: action, account, password, DeviceType, ClientVersion, ptlver, PCInfo.
WorkerReply ProcessLoginFull(const comm::Any& body, std::string_view clientIP);

// Body: action, uid. Deletes the user's row, rights, friendships and device
// (errors ignored), records action 209 and ends the user's live connections
// with reason 5. {"action", "resulte": 1}; uid 0 changes nothing and
// answers "resulte" 0.
comm::Any ProcessLoginDelete(const comm::Any& body);

// ---- shared with the login update ----

// Queues one login-log record (client type 1, port 0): the result as the
// signed 8-bit ertype (200 is stored as -56), account, name, version and
// machine text cut to their columns without splitting a character.
struct LoginLogEntry {
  uint32_t uid = 0;
  std::string_view ip{};
  int result = 0;
  std::string_view account{}, name{};
  int64_t devType = 0;
  std::string_view appVer{}, pcInfo{}, remark{};
};
void QueueLoginLog(const LoginLogEntry& e);

// The twelve feature switches under their reply keys (bGroup ... bEditMsg).
void AddFeatureSwitches(comm::Any& reply);
// The reads below run on conn when given (one connection for all the reads
// of a login), else each on a connection of its own.
// [[uid, namecolor], ...] of every user with a name colour.
comm::Any NameColorsJSON(platform::sql::Conn* conn = nullptr);
// The user's relation snapshot in Base64; "" when it could not be built.
// current: the format of newer clients (with the cloud-drive rights).
std::string RelationSnapshotBase64(uint32_t uid, bool current, platform::sql::Conn* conn = nullptr);
// The same with where the kept directory lists sit in the bytes the text
// encodes, for CompressSnapshotReply.
struct ReplySnapshot {
  std::string base64;
  db::RelationCache::KeptPart kept;
};
ReplySnapshot RelationSnapshotForReply(uint32_t uid, bool current, platform::sql::Conn* conn = nullptr);
// CompressReply for a reply whose "base64Data" is snap.base64. The Base64
// text of the kept lists is most of a large reply and the same for every
// login of the directory version: it is compressed once per place it starts
// in the reply's text and joined between the text before and after it
// (platform/brotli CompressSegment), at the same level. The stream decodes
// to the reply's JSON text exactly; when the text is not laid out as
// expected, the whole text is compressed.
comm::Result<CompressedReply> CompressSnapshotReply(const comm::Any& reply, const ReplySnapshot& snap);
// The file-size limit clients receive, in bytes.
int64_t TransferFileMaxSize();

// Writes a compressed reply longer than threshold to a new reply file
// (prefix: login, appfast or sync) and returns the file's name; nullopt
// when the reply stays inline: not longer than threshold, or the write
// failed (logged), since the reply can still go out directly.
std::optional<std::string> SpillReplyFile(std::string_view prefix, std::string_view compressed,
                                          std::size_t threshold);

}  // namespace login
