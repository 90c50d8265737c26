// The full login over loopback HTTP: refusals in their order with their
// reply shapes and login-log rows, the success reply, the reply file, and
// the Kernel login that follows.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "server/comm/netaddr.h"
#include "server/db/dao_device.h"
#include "server/db/dao_message_stat.h"
#include "server/db/dao_user.h"
#include "server/db/mem_relation.h"
#include "server/kernel/online_stats.h"
#include "server/kernel/ptl/ptl.h"
#include "server/login/login_db_test_env.h"
#include "server/login/utils/utils_jobs.h"
#include "server/login/utils/utils_login.h"
#include "server/login/utils/utils_replyfile.h"

namespace login {
namespace {

using namespace login::testing;
using namespace std::chrono_literals;

comm::Any LoginBody(const std::string& account, const std::string& password, int devType,
                    const std::string& version = "13.3.0", const std::string& ptlver = "13.2.0") {
  return comm::Any::Map({{"action", 7},
                         {"account", account},
                         {"password", password},
                         {"DeviceType", devType},
                         {"ClientVersion", version},
                         {"ptlver", ptlver},
                         {"PCInfo", "test-pc"}});
}

// The client address the service sees: the forwarded-for entry of a
// trusted (loopback) proxy.
hc::Headers From(const std::string& ip) { return {{"X-Forwarded-For", ip}}; }

class LoginFullTest : public LoginDBTest {
 protected:
  void SetUp() override {
    LoginDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    comm::SetTrustedProxies("127.0.0.0/8");
  }
  void TearDown() override {
    comm::SetTrustedProxies("");
    LoginDBTest::TearDown();
  }

  struct LogRow {
    int64_t uid = -1, ertype = 0, devtype = 0;
    std::string ip, account, name, appver, pcinfo;
  };
  // The newest login-log row, once there are n.
  LogRow NthLoginLog(int64_t n) {
    EXPECT_TRUE(kvtest::WaitUntil([&] { return Count("SELECT COUNT(*) FROM vorn_loginlog") >= n; }));
    LogRow r;
    auto row = h_->QueryRow(
        "SELECT uid, ertype, devtype, ip, account, name, appver, pcinfo FROM vorn_loginlog ORDER BY rid DESC");
    if (!row) return r;
    r.uid = row->I64(size_t{0});
    r.ertype = row->I64(size_t{1});
    r.devtype = row->I64(size_t{2});
    r.ip = row->Text(size_t{3});
    r.account = row->Text(size_t{4});
    r.name = row->Text(size_t{5});
    r.appver = row->Text(size_t{6});
    r.pcinfo = row->Text(size_t{7});
    return r;
  }
};

// Every refusal in the order the checks run, each with its own reply shape
// and one login-log row; the cases that pass the gate and the checks get the
// compressed success reply.
TEST_P(LoginFullTest, RefusalsInOrderWithTheirRepliesAndLogRows) {
  const uint32_t alice = AddUser("alice", "secret", "Alice");
  const uint32_t off = AddUser("off", "pw", "Off");
  SetRight(off, "login_login", 0);
  const uint32_t lan = AddUser("lan", "pw", "Lan");
  SetRight(lan, "login_fromnat", 0);
  const uint32_t desk = AddUser("desk", "pw", "Desk");
  SetRight(desk, "login_fromapp", 0);
  const uint32_t linux = AddUser("linux", "pw", "Linux");
  SetRight(linux, "linux_pc_only", 1);
  // A pending registration answers 200 even with the login right off.
  const uint32_t wait = AddUser("wait", "pw", "Wait");
  SetRight(wait, "login_login", 0);
  Exec("INSERT INTO vorn_reg_pending (uid, account, name) VALUES (?, 'wait', 'Wait')", {wait});

  struct Case {
    const char* name;
    std::string account, password;
    int devType;
    const char* version;
    const char* ip;
    const char* reply;  // nullptr: the compressed success reply
    uint32_t logUID;
    const char* logName;
    int ertype;
  } cases[] = {
      {"desktop below 12.4.7", "alice", "secret", 1, "12.4.6", "10.0.0.5", R"({"action":7,"iLoginResult":4})", 0, "", 4},
      {"desktop at 12.4.7", "alice", "secret", 2, "12.4.7", "10.0.0.5", nullptr, alice, "Alice", 0},
      {"app type 5 at 12.3.9", "alice", "secret", 5, "12.3.9", "10.0.0.5", R"({"action":7,"iLoginResult":4})", 0, "", 4},
      {"type 0 is never gated", "alice", "secret", 0, "1.0", "10.0.0.5", nullptr, alice, "Alice", 0},
      {"type 8 is never gated", "alice", "secret", 8, "", "10.0.0.5", nullptr, alice, "Alice", 0},
      {"empty account", "", "secret", 3, "13.3.0", "10.0.0.5", R"({"action":7,"iLoginResult":1})", 0, "", 1},
      {"unknown account", "nobody", "secret", 3, "13.3.0", "10.0.0.5", R"({"action":7,"iLoginResult":1})", 0, "", 1},
      {"wrong password", "alice", "Secret", 3, "13.3.0", "10.0.0.5", R"({"iLoginResult":1})", alice, "Alice", 1},
      {"login right off", "off", "pw", 3, "13.3.0", "10.0.0.5", R"({"action":7,"code":200,"iLoginResult":5})", off,
       "Off", 5},
      {"internal only, from 8.8.8.8", "lan", "pw", 3, "13.3.0", "8.8.8.8",
       R"({"action":7,"code":200,"iLoginResult":6})", lan, "Lan", 6},
      {"internal only, from 172.217.1.1", "lan", "pw", 3, "13.3.0", "172.217.1.1",
       R"({"action":7,"code":200,"iLoginResult":6})", lan, "Lan", 6},
      {"internal only, from 172.16.0.1", "lan", "pw", 3, "13.3.0", "172.16.0.1", nullptr, lan, "Lan", 0},
      {"no app logins, from an app", "desk", "pw", 6, "13.3.0", "10.0.0.5",
       R"({"action":7,"code":200,"iLoginResult":7})", desk, "Desk", 7},
      {"no app logins, from a desktop", "desk", "pw", 3, "13.3.0", "10.0.0.5", nullptr, desk, "Desk", 0},
      {"one desktop kind only, type 1", "linux", "pw", 1, "13.3.0", "10.0.0.5",
       R"({"action":7,"code":200,"iLoginResult":17})", linux, "Linux", 17},
      {"one desktop kind only, type 3", "linux", "pw", 3, "13.3.0", "10.0.0.5", nullptr, linux, "Linux", 0},
      {"pending registration", "wait", "pw", 3, "13.3.0", "10.0.0.5", R"({"action":7,"code":200,"iLoginResult":200})",
       wait, "Wait", -56},
  };
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("login/full", LoginBody(c.account, c.password, c.devType, c.version), From(c.ip));
    EXPECT_EQ(a.status, 200);
    if (c.reply) {
      EXPECT_EQ(a.contentType, "application/json");
      EXPECT_EQ(a.text, c.reply);
    } else {
      EXPECT_EQ(a.contentType, "application/octet-stream");
      EXPECT_EQ(comm::GetIntValue(a.json, "iLoginResult"), 0) << a.text;
      EXPECT_EQ(comm::GetUint32Value(a.json, "iUserUID"), c.logUID);
    }
    LogRow row = NthLoginLog(++n);
    EXPECT_EQ(row.uid, c.logUID);
    EXPECT_EQ(row.name, c.logName);
    EXPECT_EQ(row.ertype, c.ertype);
    EXPECT_EQ(row.account, c.account);
    EXPECT_EQ(row.ip, c.ip);
    EXPECT_EQ(row.devtype, c.devType);
    EXPECT_EQ(row.appver, c.version);
    EXPECT_EQ(row.pcinfo, "test-pc");
  }
}

// Texts longer than their login-log columns are cut on character
// boundaries (account 64, name 128, version 32, machine 255 bytes), so the
// row is written on every engine.
TEST_P(LoginFullTest, LoginLogCutsLongTextsOnCharacterBoundaries) {
  auto repeat = [](const std::string& head, int n) {
    std::string s = head;
    for (int i = 0; i < n; ++i) s += "é";
    return s;
  };
  const std::string name = repeat("x", 65);  // 131 bytes, byte 128 inside a character
  const uint32_t uid = AddUser("longname", "pw", name);
  comm::Any body = LoginBody("longname", "wrong", 8, repeat("1", 20));   // 41 bytes
  body.Set("PCInfo", repeat("pp", 150));                                  // 302 bytes
  EXPECT_EQ(Post("login/full", body, From("10.0.0.5")).text, R"({"iLoginResult":1})");
  LogRow row = NthLoginLog(1);
  EXPECT_EQ(row.uid, uid);
  EXPECT_EQ(row.name, repeat("x", 63));
  EXPECT_EQ(row.appver, repeat("1", 15));
  EXPECT_EQ(row.pcinfo, repeat("pp", 126));

  const std::string account = repeat("a", 40);  // 81 bytes, byte 64 inside a character
  EXPECT_EQ(Post("login/full", LoginBody(account, "pw", 3), From("10.0.0.5")).text,
            R"({"action":7,"iLoginResult":1})");
  row = NthLoginLog(2);
  EXPECT_EQ(row.uid, 0);
  EXPECT_EQ(row.account, repeat("a", 31));
}

// The success reply: its 44 keys, the snapshot that decodes, the compressed
// length as X-O-Size, the sync mark an old client gets, and the snapshot
// format each client kind receives.
TEST_P(LoginFullTest, SuccessReplyAndWhatItLeaves) {
  Configure("[message]\ntransfer_max_size_mb = 3\n[feature]\nedit_msg = true\n");
  const uint32_t alice = AddUser("alice", "secret", "Alice");
  const uint32_t bob = AddUser("bob");
  SendUser(bob, alice);
  SendUser(alice, bob);
  SendUser(bob, alice);
  EXPECT_FALSE(db::UpdateMuteRule(alice, 0, bob, 1));

  Answer a = Post("login/full", LoginBody("alice", "secret", 3, "13.0.7"), From("10.1.2.3"));
  ASSERT_EQ(a.contentType, "application/octet-stream");
  EXPECT_EQ(a.oSize, std::to_string(a.raw.size()));
  EXPECT_EQ(a.contentEncoding, "");
  const comm::Any& r = a.json;
  ASSERT_TRUE(r.IsMap()) << a.text;
  EXPECT_EQ(r.size(), 44u) << a.text;
  for (const char* key : {"code", "action", "iVersion", "iLoginResult", "iUserUID", "iAvatarVersion", "szServerVersion",
                          "szServerIdentity", "iRunMode", "szUpdateURL", "bUpdateForce", "szKernelServerAddr",
                          "iKernelServerPort", "szDataServerAddr", "iDataServerPort", "szAIAPI",
                          "iTransferFileMaxSize", "iUploadSpeed", "iDownloadSpeed", "iRevokeSeconds", "nameColors",
                          "szExternalIP", "bGroup", "bCloud", "bBroadcast", "bDisableFriend", "bGroupManager",
                          "bFlashScreen", "bReadState", "bDeleteBoth", "bGroupDeleteManagerOnly",
                          "bMentionAllManagerOnly", "bOfficeTools", "bEditMsg", "bUseSSL", "iUserDisk", "iPostmid",
                          "iHistoryID", "iRprServerPort", "iAttrVer", "iUserVer", "base64Data", "muteList", "ptlver"}) {
    EXPECT_NE(r.Find(key), nullptr) << key;
  }
  EXPECT_EQ(comm::GetIntValue(r, "iVersion"), 101);
  EXPECT_EQ(comm::GetUint32Value(r, "iUserUID"), alice);
  EXPECT_EQ(comm::GetStringValue(r, "szServerVersion"), "13.0.0");
  EXPECT_EQ(comm::GetStringValue(r, "szExternalIP"), "10.1.2.3");
  EXPECT_EQ(comm::GetIntValue(r, "iTransferFileMaxSize"), 3 * 1048576);
  EXPECT_EQ(comm::GetIntValue(r, "iPostmid"), 3);
  EXPECT_EQ(comm::GetIntValue(r, "iKernelServerPort"), 6866);
  EXPECT_EQ(comm::GetIntValue(r, "iRprServerPort"), 6898);
  EXPECT_TRUE(r.Find("bEditMsg")->AsBool());
  EXPECT_FALSE(r.Find("bDisableFriend")->AsBool());
  EXPECT_EQ(comm::json::Encode(*r.Find("muteList")).value_or(""),
            fmt::format(R"([{{"flag_id":{},"flag_type":0,"mute_rule":1}}])", bob));
  EXPECT_EQ(comm::GetStringValue(r, "ptlver"), "13.2.0");

  // u32 raw length, then the Brotli stream of exactly that many bytes.
  auto snapshot = platform::crypto::Base64Decode(comm::GetStringValue(r, "base64Data"));
  ASSERT_TRUE(snapshot && snapshot->size() > 4);
  const uint32_t rawLength = uint8_t((*snapshot)[0]) | uint8_t((*snapshot)[1]) << 8 | uint8_t((*snapshot)[2]) << 16 |
                             uint32_t(uint8_t((*snapshot)[3])) << 24;
  auto raw = comm::BrotliDecompress(snapshot->substr(4));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), rawLength);
  // The library's one-shot decoder yields the snapshot built afresh.
  std::string oneShot(rawLength, '\0');
  size_t oneShotSize = oneShot.size();
  ASSERT_EQ(BrotliDecoderDecompress(snapshot->size() - 4, reinterpret_cast<const uint8_t*>(snapshot->data()) + 4,
                                    &oneShotSize, reinterpret_cast<uint8_t*>(oneShot.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  auto fresh = db::RawSnapshot(alice, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(oneShot, std::string(fresh->begin(), fresh->end()));
  EXPECT_EQ(rawLength, SnapshotRawLength(RelationSnapshotBase64(alice, true)));
  EXPECT_GT(rawLength, SnapshotRawLength(RelationSnapshotBase64(alice, false)));

  // The old desktop client starts its sync mark at what it holds; a later
  // login leaves the mark alone.
  EXPECT_EQ(db::GetUserSyncMID(alice), 3u);
  SendUser(bob, alice);
  Post("login/full", LoginBody("alice", "secret", 3, "13.0.7"));
  EXPECT_EQ(db::GetUserSyncMID(alice), 3u);
  // The login-info task wrote the machine text.
  WaitChatJobsIdle();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return db::GetPcInfo(alice).value_or("") == "test-pc"; }));

  // Apps below protocol 13.1.3 get the older snapshot format; desktops never.
  struct Snap {
    int devType;
    const char* ptlver;
    bool current;
  } snaps[] = {{5, "13.1.2", false}, {6, "13.1.3", true}, {3, "13.1.2", true}};
  for (const Snap& s : snaps) {
    Answer b = Post("login/full", LoginBody("alice", "secret", s.devType, "13.3.0", s.ptlver));
    EXPECT_EQ(SnapshotRawLength(comm::GetStringValue(b.json, "base64Data")),
              SnapshotRawLength(RelationSnapshotBase64(alice, s.current)))
        << s.devType << " " << s.ptlver;
  }
}

// The library's one-shot decoder; "(failed)" when it refuses the stream.
std::string OneShotDecode(std::string_view stream) {
  std::string out(std::max<size_t>(stream.size() * 8, 1 << 20), '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "(failed)";
  out.resize(size);
  return out;
}

// A login reply joins a piece kept for the directory lists' Base64 text
// between the text around it. Wherever that text starts (the header's
// length moves the lists within the snapshot; the echoed action moves the
// snapshot within the reply), the library's one-shot decoder must give back
// exactly the reply's JSON text, over HTTP and on the direct path, the first
// time a piece is made and when it is reused.
TEST_P(LoginFullTest, CompressedReplyDecodesToTheReplyTextWhereverTheListsStart) {
  const uint32_t alice = AddUser("alice", "secret", "Alice");
  const std::string words = "the information about which government department should be responsible ";
  for (int i = 0; i < 60; ++i) AddUser("user" + std::to_string(i), "pw", words.substr(0, 10 + i));
  for (int i = 0; i < 20; ++i)
    Exec("INSERT INTO vorn_dept (pdid, name, rorder, regswitch, disksize, permission) VALUES (0, ?, ?, 0, 8192, '')",
         {words.substr(i, 20), i});

  for (size_t len : {0, 1, 2, 3, 17, 40, 41, 42, 100}) {
    ASSERT_FALSE(db::UserUpdateShow(alice, words.substr(0, len) + std::string(len / 2, 'x')));
    for (int64_t action : {0, 7, 1234567, -5}) {
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(::testing::Message() << "signature " << len << " action " << action << " round " << round);
        comm::Any body = LoginBody("alice", "secret", 3);
        body.Set("action", action);
        Answer a = Post("login/full", body);
        ASSERT_EQ(a.contentType, "application/octet-stream") << a.text.substr(0, 200);
        const std::string text = OneShotDecode(a.raw);
        auto decoded = comm::json::Decode(text);
        ASSERT_TRUE(decoded) << text.substr(0, 200);
        EXPECT_EQ(comm::json::Encode(*decoded).value_or(""), text) << "the encoder's own text";
        EXPECT_EQ(comm::GetIntValue(*decoded, "action"), action);
        auto snapshot = platform::crypto::Base64Decode(comm::GetStringValue(*decoded, "base64Data"));
        ASSERT_TRUE(snapshot && snapshot->size() > 4);
        auto fresh = db::RawSnapshot(alice, true);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(OneShotDecode(snapshot->substr(4)), std::string(fresh->begin(), fresh->end()));

        // Directly, around other keys.
        const ReplySnapshot snap = RelationSnapshotForReply(alice, true);
        ASSERT_TRUE(snap.kept.segment);
        const comm::Any reply = comm::Any::Map(
            {{"action", action}, {"bA", true}, {"base64Data", snap.base64}, {"name", words.substr(0, len)}});
        auto packed = CompressSnapshotReply(reply, snap);
        ASSERT_TRUE(packed);
        EXPECT_EQ(OneShotDecode(packed->bytes), EncodeReply(reply).value_or("?"));
        EXPECT_EQ(packed->jsonSize, EncodeReply(reply).value_or("?").size());
      }
    }
  }
  // A reply that does not carry the snapshot's text as expected is
  // compressed whole, and still decodes to its text.
  const ReplySnapshot snap = RelationSnapshotForReply(alice, true);
  for (const comm::Any& reply :
       {comm::Any::Map({{"base64Data", snap.base64.substr(1)}}), comm::Any::Map({{"other", snap.base64}}),
        comm::Any::Map({{"a", "\"base64Data\":\""}, {"base64Data", "x" + snap.base64}})}) {
    auto packed = CompressSnapshotReply(reply, snap);
    ASSERT_TRUE(packed);
    EXPECT_EQ(OneShotDecode(packed->bytes), EncodeReply(reply).value_or("?"));
  }
}

// The client's Kernel login takes the name and department the full login
// registered in advance.
TEST_P(LoginFullTest, KernelLoginCarriesThePreRegisteredName) {
  const uint32_t alice = AddUser("alice", "secret", "Alice Liddell");
  const int64_t did = h_->InsertId("vorn_dept", {"pdid", "name", "rorder", "regswitch", "disksize", "permission"},
                                   {0, "Sales", 1, 0, 8192, ""}, "did")
                          .value_or(0);
  Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, 1)", {alice, did});
  Answer a = Post("login/full", LoginBody("alice", "secret", 3));
  ASSERT_EQ(comm::GetIntValue(a.json, "iLoginResult"), 0) << a.text;

  Connect(alice);
  std::vector<kernel::OnlineUserStats> online;
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    online = kernel::GetOnlineUsers();
    return online.size() == 1;
  }));
  EXPECT_EQ(online[0].uid, alice);
  EXPECT_EQ(online[0].name, "Alice Liddell");
  EXPECT_EQ(online[0].dept_name, "Sales");
  EXPECT_EQ(online[0].dept_id, static_cast<uint32_t>(did));
}

// Account deletion: uid 0 changes nothing; otherwise the user's row,
// rights and device go, the operation log records action 209 with the name
// and account read before, and the user's live connection gets reason 5.
TEST_P(LoginFullTest, AccountDeletion) {
  const uint32_t alice = AddUser("alice", "secret", "Alice");
  const uint32_t bob = AddUser("bob");
  ASSERT_FALSE(db::UpdateAppToken(alice, "tok", 4));
  auto& conn = Connect(alice);

  Answer none = Post("login/delete", comm::Any::Map({{"action", 3}, {"uid", 0}}));
  EXPECT_EQ(none.contentType, "application/json");
  EXPECT_EQ(none.text, R"({"action":3,"resulte":0})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user"), 2);

  Answer a = Post("login/delete", comm::Any::Map({{"action", 4}, {"uid", alice}}), From("8.8.8.8"));
  EXPECT_EQ(a.text, R"({"action":4,"resulte":1})");
  auto notice = conn.ReadCmd(kernel::ptl::kCmdOffline);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, *(kernel::ptl::PtlOffline{200, 0, 5}.Pack()));
  for (const char* table : {"vorn_user", "vorn_limit", "vorn_device"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE uid = ?", {alice}), 0) << table;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE uid = ?", {bob}), 1);

  ASSERT_TRUE(kvtest::WaitUntil([&] { return Count("SELECT COUNT(*) FROM vorn_operlog") >= 1; }));
  auto row = h_->QueryRow(
      "SELECT log_type, action, oper_uid, oper_name, target_id, target_name, old_value, new_value, ip FROM vorn_operlog");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->I64(size_t{0}), 2);
  EXPECT_EQ(row->I64(size_t{1}), 209);
  EXPECT_EQ(row->I64(size_t{2}), alice);
  EXPECT_EQ(row->Text(size_t{3}), "");
  EXPECT_EQ(row->I64(size_t{4}), alice);
  EXPECT_EQ(row->Text(size_t{5}), "Alice");
  EXPECT_EQ(row->Text(size_t{6}), "alice");
  EXPECT_EQ(row->Text(size_t{7}), "");
  EXPECT_EQ(row->Text(size_t{8}), "8.8.8.8");
}

KV_LOGIN_ALL_ENGINES(LoginFullTest);

class LoginFullSQLiteTest : public LoginFullTest {};

// A login whose compressed reply exceeds 8192 bytes is handed over as a
// reply file that can be fetched once.
TEST_P(LoginFullSQLiteTest, LargeReplyGoesThroughAReplyFileFetchedOnce) {
  SetReplyFileRemoveDelayForTest(50ms);
  const uint32_t alice = AddUser("alice", "secret", "Alice");
  // Names that do not compress make the organisation snapshot large.
  ASSERT_FALSE(h_->Transact([](platform::sql::Transaction& tx) -> comm::Error {
    for (int i = 0; i < 1500; ++i) {
      auto uid = db::CreateUser("u" + std::to_string(i), comm::GetRandString(16), "", "", "", &tx);
      if (!uid) return uid.error();
    }
    return {};
  }));

  Answer a = Post("login/full", LoginBody("alice", "secret", 3));
  ASSERT_EQ(a.contentType, "application/json") << a.text.substr(0, 200);
  const comm::Any& r = a.json;
  EXPECT_EQ(r.size(), 8u) << a.text;
  EXPECT_EQ(comm::GetIntValue(r, "iVersion"), 102);
  EXPECT_EQ(comm::GetIntValue(r, "iLoginResult"), 0);
  EXPECT_TRUE(r.Find("fileMode") && r.Find("fileMode")->AsBool());
  EXPECT_NE(r.Find("bUseSSL"), nullptr);
  const std::string name = comm::GetStringValue(r, "fileName");
  EXPECT_TRUE(name.starts_with("login_") && IsReplyFileName(name)) << name;
  struct stat st{};
  ASSERT_EQ(::stat((base_->TempFolder() + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HttpReply file = Get("/api/v12/login/filename/" + name);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(static_cast<int64_t>(file.body.size()), comm::GetIntValue(r, "fileSize"));
  EXPECT_GT(file.body.size(), kLoginReplyFileThreshold);
  auto plain = comm::BrotliDecompress(file.body);
  ASSERT_TRUE(plain);
  auto full = comm::json::Decode(*plain);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 44u);
  EXPECT_EQ(comm::GetUint32Value(*full, "iUserUID"), alice);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return Get("/api/v12/login/filename/" + name).status == 404; }));
  SetReplyFileRemoveDelayForTest(5000ms);
}

// Market mode: the Kernel learns the user's friends at login.
class LoginMarketTest : public LoginFullTest {
 protected:
  int RunMode() const override { return 1; }
};

TEST_P(LoginMarketTest, LoginSetsTheKernelFriendSet) {
  const uint32_t alice = AddUser("alice", "secret");
  const uint32_t bob = AddUser("bob");
  const uint32_t carol = AddUser("carol");
  ASSERT_FALSE(db::AddFriendRelation(alice, bob));
  ASSERT_FALSE(db::AddFriendRelation(alice, carol));
  Answer a = Post("login/full", LoginBody("alice", "secret", 3));
  ASSERT_EQ(comm::GetIntValue(a.json, "iLoginResult"), 0) << a.text;
  EXPECT_EQ(comm::GetIntValue(a.json, "iRunMode"), 1);
  auto friends = kernel::UserList().GetFriends(alice);
  std::sort(friends.begin(), friends.end());
  EXPECT_EQ(friends, (std::vector<uint32_t>{bob, carol}));
}

// Market mode: deletion also removes the user's friendships both ways.
TEST_P(LoginMarketTest, AccountDeletionRemovesFriendships) {
  const uint32_t alice = AddUser("alice");
  const uint32_t bob = AddUser("bob");
  const uint32_t carol = AddUser("carol");
  ASSERT_FALSE(db::AddFriendRelation(alice, bob));
  ASSERT_FALSE(db::AddFriendRelation(carol, alice));
  ASSERT_FALSE(db::AddFriendRelation(bob, carol));
  Answer a = Post("login/delete", comm::Any::Map({{"action", 1}, {"uid", alice}}));
  EXPECT_EQ(a.text, R"({"action":1,"resulte":1})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_friend WHERE ouid = ? OR uid = ?", {alice, alice}), 0);
  EXPECT_GT(Count("SELECT COUNT(*) FROM vorn_friend"), 0);
}

KV_LOGIN_SQLITE(LoginFullSQLiteTest);
KV_LOGIN_SQLITE(LoginMarketTest);

// A compressed reply of exactly 8192 bytes stays inline; one byte more goes
// to a reply file (0600) holding exactly those bytes.
TEST(LoginReplyFile, ChoosesTheFileAboveTheThreshold) {
  BaseFolder base;
  std::string bytes(kLoginReplyFileThreshold, 'x');
  EXPECT_EQ(SpillReplyFile(kReplyFileLogin, bytes, kLoginReplyFileThreshold), std::nullopt);
  bytes.push_back('y');
  auto name = SpillReplyFile(kReplyFileLogin, bytes, kLoginReplyFileThreshold);
  ASSERT_TRUE(name);
  EXPECT_TRUE(IsReplyFileName(*name)) << *name;
  const std::string path = base.TempFolder() + "/" + *name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without a temporary folder the reply stays inline.
  std::filesystem::remove_all(base.TempFolder());
  EXPECT_EQ(SpillReplyFile(kReplyFileSync, bytes, kLoginReplyFileThreshold), std::nullopt);
}

TEST(LoginVersionGate, DeviceKindsAndTheirMinimums) {
  struct Case {
    int64_t devType;
    const char* version;
    int want;
  } cases[] = {{1, "12.4.6", 4}, {3, "12.4.7", 0}, {2, "", 4},         {4, "12.3.9", 4}, {5, "12.4.0", 0},
               {7, "12.3.99", 4}, {6, "13", 0},     {0, "1.0.0", 0},    {8, "0", 0},      {-1, "", 0}};
  for (const Case& c : cases) EXPECT_EQ(checkClientVersion(c.devType, c.version), c.want) << c.devType << " " << c.version;
}

}  // namespace
}  // namespace login
