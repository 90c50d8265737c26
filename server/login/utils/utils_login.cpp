/*
 * Answers a client's full login and an account deletion, and builds reply pieces that the app's
 * login update also uses. A full login passes the version gate, the password check and the login
 * rights in that order, then registers the user with the Kernel, builds one large map and
 * compresses it or spills it to a reply file. The relation snapshot travels this path twice: as
 * Base64 text inside the map, and as the position of its kept part, which lets compression reuse
 * work between logins. The reads of one login share a database connection, which is given back
 * before compression starts.
 */
#include "server/login/utils/utils_login.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/brotli/brotli.h"
#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "server/comm/comm_convert.h"
#include "server/comm/comm_ipregion.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_version.h"
#include "server/comm/netaddr.h"
#include "server/comm/safego.h"
#include "server/config/config.h"
#include "server/db/dao_cloud.h"
#include "server/db/dao_group.h"
#include "server/db/dao_login.h"
#include "server/db/dao_message_stat.h"
#include "server/db/dao_message_user.h"
#include "server/db/dao_operlog.h"
#include "server/db/dao_reg_pending.h"
#include "server/db/dao_user.h"
#include "server/db/db_helper.h"
#include "server/db/mem_relation.h"
#include "server/kernel/kernel_push.h"
#include "server/kernel/ptl/ptl_imp_login.h"
#include "server/kernel/online_stats.h"
#include "server/kernel/user_list.h"
#include "server/login/utils/utils_jobs.h"
#include "server/login/utils/utils_operlog.h"
#include "server/login/utils/utils_replyfile.h"
#include "server/login/utils/utils_updater.h"

namespace login {
namespace {

// The oldest client versions each device kind may log in with.
constexpr std::string_view kMinDesktopVersion = "12.4.7";
constexpr std::string_view kMinAppVersion = "12.4.0";
// Equal to the app minimum at present but applied on its own, to device types 6 and 7.
constexpr std::string_view kMinPadVersion = "12.4.0";
// Clients older than these keep no one-to-one sync mark of their own.
constexpr std::string_view kDesktopSyncMarkVersion = "13.0.8";
constexpr std::string_view kAppSyncMarkVersion = "13.0.3";
// Apps below this protocol version read the older snapshot format.
constexpr std::string_view kSnapshotProtocolVersion = "13.1.3";

constexpr std::string_view kServerVersion = "13.0.0";
// 100 MiB in bytes (100 * 1048576), used when the configured limit is zero or negative.
constexpr int64_t kDefaultTransferFileMaxSize = 104857600;

bool IsDesktop(int64_t t) { return t >= 1 && t <= 3; }
// Types 6 and 7 have their own version minimum but count as apps for the login rights, the sync
// mark and the snapshot format.
bool IsApp(int64_t t) { return t >= 4 && t <= 7; }
// Strict: a version equal to the bound is not older, so a client exactly at a minimum passes.
bool Older(std::string_view version, std::string_view than) { return comm::CompareVersions(version, than) < 0; }

// Owns its strings, because the login-log entry of a full login keeps views into them until the
// record is queued.
struct LoginRequest {
  int64_t action = 0;
  std::string account, password;
  int64_t devType = 0;
  std::string clientVersion, ptlver, pcInfo;
};

LoginRequest ReadLoginRequest(const comm::Any& body) {
  LoginRequest r;
  r.action = comm::GetIntValue(body, "action");
  r.account = comm::GetStringValue(body, "account");
  r.password = comm::GetStringValue(body, "password");
  r.devType = comm::GetIntValue(body, "DeviceType");
  r.clientVersion = comm::GetStringValue(body, "ClientVersion");
  r.ptlver = comm::GetStringValue(body, "ptlver");
  r.pcInfo = comm::GetStringValue(body, "PCInfo");
  return r;
}

// The 44 keys of a successful login.
// snapshot: set to the snapshot the reply carries.
comm::Any BuildLoginReply(const LoginRequest& req, const db::UserLoginInfo& user, std::string_view clientIP,
                          uint64_t postMID, ReplySnapshot& snapshot, db::Conn* conn) {
  // The optional reads below do not fail the login: a missing limit, disk size or history id goes
  // out as 0, and missing mute rules as a nil array.
  const uint32_t uid = user.UID;
  auto limit = db::GetUserLimit(uid, conn);
  auto disk = db::GetUserDiskSize(uid, conn);
  auto historyID = db::GetMaxActionHistoryID(db::kFlagTypeUser, uid, uid, conn);
  auto muteRules = db::GetMuteRulesByUID(uid, conn);
  auto [updateURL, updateForce] = GetLegacyUpdateURL(req.devType);
  // Only apps can get the older format. An app with ptlver "13.1.2" gets it, one with "13.1.3"
  // does not, and a desktop gets the newer one whatever its ptlver.
  const bool currentSnapshot = !(IsApp(req.devType) && Older(req.ptlver, kSnapshotProtocolVersion));
  // Must be set before the map is built, since "base64Data" copies its text. CompressSnapshotReply
  // later compares the two and loses its shortcut if they differ.
  snapshot = RelationSnapshotForReply(uid, currentSnapshot, conn);

  comm::Any reply = comm::Any::Map({
      {"code", 200},
      {"action", req.action},
      {"iVersion", 101},
      {"iLoginResult", kLoginOK},
      {"iUserUID", uid},
      {"iAvatarVersion", user.Aver},
      {"szServerVersion", kServerVersion},
      {"szServerIdentity", config::ServerID()},
      {"iRunMode", config::GetRunMode()},
      {"szUpdateURL", updateURL},
      {"bUpdateForce", updateForce},
      {"szKernelServerAddr", config::KernelAddr()},
      {"iKernelServerPort", config::KernelPort()},
      {"szDataServerAddr", config::DataAddr()},
      {"iDataServerPort", config::StoragePort()},
      {"szAIAPI", config::AIAPI()},
      {"iTransferFileMaxSize", TransferFileMaxSize()},
      {"iUploadSpeed", limit ? limit->UploadSpeedLimit : 0},
      {"iDownloadSpeed", limit ? limit->DownloadSpeedLimit : 0},
      {"iRevokeSeconds", config::RevokeSeconds()},
      {"nameColors", NameColorsJSON(conn)},
      {"szExternalIP", clientIP},
      {"bUseSSL", config::GetActualSSLEnabled()},
      {"iUserDisk", disk.value_or(0)},
      {"iPostmid", postMID},
      {"iHistoryID", historyID.value_or(0)},
      {"iRprServerPort", config::RepeaterPort()},
      {"iAttrVer", config::AttrVer()},
      {"iUserVer", db::GetUserDataVersion(uid, conn)},
      {"base64Data", snapshot.base64},
      {"muteList", muteRules ? db::MuteRuleListJSON(*muteRules) : comm::Any::NilArray()},
      {"ptlver", req.ptlver},
  });
  // The switches have to be in the map before the caller compresses it, because compression
  // encodes the map as it stands at that moment.
  AddFeatureSwitches(reply);
  return reply;
}

// Old clients keep no sync mark of their own: start theirs at what they
// already hold, so that their history does not count as unread.
void SeedSyncMarkForOldClient(const LoginRequest& req, uint32_t uid, uint64_t postMID, db::Conn* conn) {
  // Desktop and app have separate bounds: a desktop at "13.0.7" is old, an app at "13.0.7" is not.
  // Other device types never count as old.
  const bool old = (IsDesktop(req.devType) && Older(req.clientVersion, kDesktopSyncMarkVersion)) ||
                   (IsApp(req.devType) && Older(req.clientVersion, kAppSyncMarkVersion));
  // Only a mark that reads as 0 is seeded, so a mark already stored is not moved. The mark is read
  // last, which spares current clients and users without messages that query.
  if (!old || postMID == 0 || db::GetUserSyncMID(uid, conn) != 0) return;
  (void)db::UpdateUserSyncMID(uid, postMID, conn);
}

}  // namespace

void QueueLoginLog(const LoginLogEntry& e) {
  // The entry holds only views, while the record is written later by the asynchronous log.
  // Everything is therefore copied into the record here, and the caller's strings need to live
  // only until this call returns.
  auto rec = std::make_unique<db::LoginLog>();
  rec->UID = e.uid;
  rec->IP = std::string(e.ip);
  rec->Port = 0;
  rec->ErType = static_cast<int8_t>(e.result);
  rec->Account = comm::TruncateString(e.account, 64);
  rec->Name = comm::TruncateString(e.name, 128);
  rec->Location = comm::LookupIPRegion(e.ip);
  rec->CliType = 1;
  rec->DevType = static_cast<int8_t>(e.devType);
  rec->AppVer = comm::TruncateString(e.appVer, 32);
  rec->PcInfo = comm::TruncateString(e.pcInfo, 255);
  rec->Action = 0;
  rec->Remark = std::string(e.remark);
  // Ownership of the record passes to the log writer; it must not be touched after this line.
  db::AsyncLoginLog(std::move(rec));
}

int checkClientVersion(int64_t deviceType, std::string_view clientVersion) {
  std::string_view minimum;
  if (IsDesktop(deviceType)) {
    minimum = kMinDesktopVersion;
  } else if (deviceType == 4 || deviceType == 5) {
    minimum = kMinAppVersion;
  } else if (deviceType == 6 || deviceType == 7) {
    minimum = kMinPadVersion;
  } else {
    // Device types outside 1 to 7, such as 0 or 8, have no minimum and pass.
    return kLoginOK;
  }
  return Older(clientVersion, minimum) ? kLoginTooOld : kLoginOK;
}

int checkLoginPermission(uint32_t uid, int64_t deviceType, std::string_view clientIP, db::Conn* conn) {
  // The order decides which reason the client sees. A pending account whose login right is also
  // off answers 200, not 5, and an app user outside the local networks who lacks both rights
  // answers 7, not 6.
  if (db::IsRegPending(uid, conn)) return kLoginPending;
  const db::LoginPermission p = db::GetUserLoginPermission(uid, conn);
  if (!p.LoginLogin) return kLoginDisabled;
  if (!p.LoginFromApp && IsApp(deviceType)) return kLoginNoApp;
  // Internal means the private, loopback and link-local ranges, tested as
  // address ranges (172.217.1.1 is a public address).
  if (!p.LoginFromNat && !comm::IsLanIP(clientIP)) return kLoginNotInternal;
  // Desktop type 3 passes this test, as do the app types.
  if (p.LinuxPCOnly && (deviceType == 1 || deviceType == 2)) return kLoginLinuxOnly;
  return kLoginOK;
}

WorkerReply ProcessLoginFull(const comm::Any& body, std::string_view clientIP) {
  const LoginRequest req = ReadLoginRequest(body);
  // Starts with uid 0 and no name, which is how a refusal before the account is loaded gets
  // logged. Both are filled in as soon as the user row is known.
  LoginLogEntry logEntry{.ip = clientIP, .account = req.account, .devType = req.devType,
                         .appVer = req.clientVersion, .pcInfo = req.pcInfo};
  // Each refusal goes through here so that its log record and its reply cannot drift apart. The
  // entry is captured by reference and thus carries whatever is known at that point.
  auto refuse = [&](int result, comm::Any reply) {
    logEntry.result = result;
    QueueLoginLog(logEntry);
    return reply;
  };

  // Needs nothing from the database, so an outdated client is turned away before a connection is
  // leased.
  if (checkClientVersion(req.devType, req.clientVersion) == kLoginTooOld) {
    return refuse(kLoginTooOld, comm::Any::Map({{"action", req.action}, {"iLoginResult", kLoginTooOld}}));
  }
  // The reads run on one connection (a lease per read would take and give
  // back a dozen); it is given back before the login-info task is handed
  // over, since that task may run here and lease one itself.
  std::optional<db::OpConn> c(std::in_place, nullptr);
  // An empty account becomes a not-found error without a query and then takes the same path as an
  // unknown one.
  comm::Result<db::UserLoginInfo> user = req.account.empty()
                                             ? std::unexpected(comm::Error::NotFound("empty account"))
                                             : db::LoadUserLoginInfo(req.account, c->get());
  if (!user) {
    return refuse(kLoginBadAccount, comm::Any::Map({{"action", req.action}, {"iLoginResult", kLoginBadAccount}}));
  }
  const uint32_t uid = user->UID;
  logEntry.uid = uid;
  logEntry.name = user->Name;
  if (!db::VerifyPassword(req.password, user->Password, user->Salt)) {
    return refuse(kLoginBadAccount, comm::Any::Map({{"iLoginResult", kLoginBadAccount}}));
  }
  // Runs only after the password matched, so the specific reasons (pending, disabled, wrong
  // network) go only to someone who knows the password.
  if (int result = checkLoginPermission(uid, req.devType, clientIP, c->get()); result != kLoginOK) {
    return refuse(result, comm::Any::Map({{"code", 200}, {"action", req.action}, {"iLoginResult", result}}));
  }

  // The client's Kernel connection logs in next; its online entry takes
  // these display data.
  db::UserDeptInfo dept;
  // In market mode the department stays empty and only the user's name is registered for display.
  if (!config::IsMarketMode()) dept = db::GetUserDeptInfo(uid, c->get());
  kernel::PreRegisterUser(uid, user->Name, dept.name, dept.did);
  logEntry.result = kLoginOK;
  // The success is recorded before the reply is built; a later failure to compress or to write the
  // reply file does not change the record.
  QueueLoginLog(logEntry);

  // Read once and used twice: the sync mark seeded for an old client equals the "iPostmid" its
  // reply carries.
  const uint64_t postMID = db::GetUserMaxPostMID(uid, c->get()).value_or(0);
  SeedSyncMarkForOldClient(req, uid, postMID, c->get());
  ReplySnapshot snapshot;
  comm::Any reply = BuildLoginReply(req, *user, clientIP, postMID, snapshot, c->get());
  // The Kernel answers market-mode state queries from the friend set.
  if (config::IsMarketMode()) {
    // If the friends cannot be read, the Kernel's set is left as it was and the login goes on.
    if (auto friends = db::GetFriendPureList(uid, c->get())) kernel::InitUserFriends(uid, *friends);
  }
  c.reset();
  // The job may run after this function has returned, so it captures uid and pcInfo by value. With
  // a full queue it runs on this thread instead of being dropped.
  SubmitChatJob(
      [uid, pcInfo = req.pcInfo] {
        (void)comm::SafeRun("UpdateLoginInfo", [&] { (void)db::UpdateUserLoginInfo(uid, pcInfo); });
      },
      comm::WhenFull::kRunOnCaller);
  auto compressed = CompressSnapshotReply(reply, snapshot);

  // Compression is an optimisation here: when it fails, the plain map is the answer.
  if (!compressed) return reply;
  // The file receives the complete compressed reply, while the client is sent only this small map,
  // told apart by "iVersion" 102 instead of 101 and by "fileMode".
  if (auto name = SpillReplyFile(kReplyFileLogin, compressed->bytes, kLoginReplyFileThreshold)) {
    return comm::Any::Map({{"code", 200},
                           {"action", req.action},
                           {"iVersion", 102},
                           {"iLoginResult", kLoginOK},
                           {"fileMode", true},
                           {"fileName", *name},
                           {"fileSize", compressed->bytes.size()},
                           {"bUseSSL", config::GetActualSSLEnabled()}});
  }
  return std::move(*compressed);
}

comm::Any ProcessLoginDelete(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  // Stops before the deletes, the operation record and the kick.
  if (uid == 0) return comm::Any::Map({{"action", action}, {"resulte", 0}});
  // Read for the record before the rows go.
  const std::string account = db::GetUserAccountForLog(uid);
  const std::string name = db::GetUserNameForLog(uid);
  (void)db::DeleteAccount(uid);
  (void)db::DeleteAccountLimit(uid);
  (void)db::DeleteAccountFriendship(uid);
  (void)db::DeleteAccountDevice(uid);
  comm::LogInfo("login", "Account deleted: UID=" + std::to_string(uid));
  oplogRecord(body, db::oplog::kTypeUser, db::oplog::kUserDelete, uid, uid, name, account, "");
  // A deleted account keeps no live connection.
  kernel::KickUser(uid, kernel::ptl::kOfflineRefused);
  return comm::Any::Map({{"action", action}, {"resulte", 1}});
}

void AddFeatureSwitches(comm::Any& reply) {
  reply.Set("bGroup", config::FeatureGroup());
  reply.Set("bCloud", config::FeatureCloud());
  reply.Set("bBroadcast", config::FeatureBroadcast());
  // The one switch drawn from two settings: either of them is enough to turn it on.
  reply.Set("bDisableFriend", config::FeatureDisableFriend() || config::RegisterForbidAutoAddFriend());
  reply.Set("bGroupManager", config::FeatureGroupManager());
  reply.Set("bFlashScreen", config::FeatureFlashScreen());
  reply.Set("bReadState", config::FeatureReadState());
  reply.Set("bDeleteBoth", config::FeatureDeleteBoth());
  reply.Set("bGroupDeleteManagerOnly", config::FeatureGroupDeleteManagerOnly());
  reply.Set("bMentionAllManagerOnly", config::FeatureMentionAllManagerOnly());
  reply.Set("bOfficeTools", config::FeatureOfficeTools());
  reply.Set("bEditMsg", config::FeatureEditMsg());
}

comm::Any NameColorsJSON(db::Conn* conn) {
  comm::Any list = comm::Any::Array();
  for (const db::NameColor& c : db::KeptUserNameColors(conn)) list.push_back(comm::Any::Array({c.uid, c.color}));
  return list;
}

// Drops the position of the kept part, so a reply built from this text alone can only be
// compressed whole.
std::string RelationSnapshotBase64(uint32_t uid, bool current, db::Conn* conn) {
  return RelationSnapshotForReply(uid, current, conn).base64;
}

ReplySnapshot RelationSnapshotForReply(uint32_t uid, bool current, db::Conn* conn) {
  db::RelationCache cache;
  // CreateCacheFile returns an error, so a true value means failure. Failure and an empty cache
  // both give an empty text and no kept segment, which sends CompressSnapshotReply down its
  // whole-text path.
  if (cache.CreateCacheFile(uid, current, conn) || cache.GetLength() == 0) return {};
  const db::Bytes& data = cache.Data();
  return {platform::crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())),
          cache.Kept()};
}

// Only a failed encoding, or a failed compression of the whole text, is returned as an error. Each
// obstacle on the shortcut falls back to whole(), which gives the same decoded text at a higher
// cost.
comm::Result<CompressedReply> CompressSnapshotReply(const comm::Any& reply, const ReplySnapshot& snap) {
  auto text = EncodeReply(reply);
  if (!text) return std::unexpected(text.error());
  auto whole = [&]() -> comm::Result<CompressedReply> {
    auto bytes = comm::BrotliCompress(*text);
    if (!bytes) return std::unexpected(bytes.error());
    return CompressedReply{std::move(*bytes), text->size()};
  };
  if (!snap.kept.segment) return whole();
  // Base64 turns each 3 bytes into 4 characters: the characters that encode
  // only the kept segment's bytes are those of the whole 3-byte groups
  // inside it, which depend on the segment and on where it starts modulo 3.
  const size_t segStart = snap.kept.offset, segEnd = segStart + snap.kept.segment->Bytes().size();
  const size_t firstGroup = (segStart + 2) / 3, endGroup = segEnd / 3;
  // A short segment may contain no complete group: offset 1 with 4 bytes gives 1 for both bounds,
  // which leaves nothing to share.
  if (endGroup <= firstGroup) return whole();
  // Matches the encoder's exact layout, with no space after the colon. Were that layout to change,
  // the search would fail and each reply would be compressed whole.
  constexpr std::string_view kKey = "\"base64Data\":\"";
  const size_t at = text->find(kKey);
  // Confirms that the text after the key really is this snapshot; the offsets computed below would
  // otherwise cut the reply at the wrong place.
  if (at == std::string::npos || text->compare(at + kKey.size(), snap.base64.size(), snap.base64) != 0)
    return whole();
  // With groups 34 to 50 and Base64 text starting at character 500, the piece starts at 500 + 34 *
  // 4 = 636 and is 16 * 4 = 64 characters long.
  const size_t start = at + kKey.size() + firstGroup * 4, length = (endGroup - firstGroup) * 4;
  const std::string_view all(*text);
  // The piece depends on the segment, its phase in the groups, and where it
  // starts in the reply's text.
  const uint64_t key = uint64_t{start} * 3 + (firstGroup * 3 - segStart);
  // The compressed piece is kept with the segment under this key, so it may depend only on the
  // segment, the key and the fixed quality. Nothing specific to the user may enter the callback's
  // result.
  auto piece = snap.kept.segment->Derived(key, [&]() -> comm::Result<std::string> {
    auto seg = platform::brotli::CompressSegment(all.substr(start, length), start, false, comm::kBrotliQuality);
    if (!seg) return std::unexpected(comm::Error::Internal(seg.error()));
    return std::move(*seg);
  });
  if (!piece) return whole();
  // Only the text before and after the piece is compressed anew for each login; length tells the
  // joiner how much plain text the ready piece stands for.
  auto joined = platform::brotli::CompressAround(all.substr(0, start), **piece, length, all.substr(start + length),
                                                 comm::kBrotliQuality);
  if (!joined) return whole();
  return CompressedReply{std::move(joined->bytes), text->size()};
}

int64_t TransferFileMaxSize() {
  const int64_t mb = config::TransferMaxSizeMB();
  // A setting of 50 gives 52428800 bytes; 0 or less gives the default.
  return mb > 0 ? mb * 1048576 : kDefaultTransferFileMaxSize;
}

std::optional<std::string> SpillReplyFile(std::string_view prefix, std::string_view compressed,
                                          std::size_t threshold) {
  // The limit itself stays inline: with a threshold of 8192, a reply of 8192 bytes is sent
  // directly and one of 8193 goes to a file.
  if (compressed.size() <= threshold) return std::nullopt;
  auto name = WriteReplyFile(prefix, compressed);
  if (!name) return std::nullopt;
  return std::move(*name);
}

}  // namespace login
