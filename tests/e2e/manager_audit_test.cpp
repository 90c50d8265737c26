// The console's message audit, signed file links, avatars and cloud-drive
// administration over loopback HTTP against a running kestrovasvr on
// SQLite, seeded with enciphered and clear messages and stored files.
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/brotli/brotli.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"
#include "tests/e2e/console_test_util.h"

namespace e2e {
namespace {

namespace json = boost::json;
namespace sql = platform::sql;
using namespace std::chrono_literals;

// Goes into the server's config as content_secret in SetUp and into the key that Encipher derives.
// Both must use the same value, or the server could not read the seeded messages.
constexpr std::string_view kSecret = "audit test secret";
// In UTC this is 2023-11-14T22:13:20Z. The time string in ListRoutes is written out by hand as
// this value plus 10 seconds, so changing the base means changing that string too.
constexpr int64_t kBase = 1700000000;  // send time of the first seeded message

// What a chat client stores for a message: six fields joined by 0x01,
// enciphered (Base64(AES-128-ECB(PKCS#7(Brotli)))) under the test secret.
std::string Payload(int type, std::string_view body) { return fmt::format("1\x01{}\x01" "0\x01{}\x01" "0\x01" "0", type, body); }
std::string Encipher(std::string_view text) {
  auto packed = platform::brotli::Compress(text, 5);
  EXPECT_TRUE(packed);
  std::string plain = *packed;
  // PKCS#7 padding is always present: the pad runs from 1 to 16 bytes, each holding the pad's
  // length. Compressed text of 30 bytes gets two bytes of value 2, and text of exactly 32 bytes
  // gets a whole extra block of sixteen bytes of value 16, so the length handed to the block
  // cipher is a multiple of 16.
  const size_t pad = 16 - plain.size() % 16;
  plain.append(pad, static_cast<char>(pad));
  // The AES key is the first 16 bytes of the secret's SHA-256 digest, taken as raw bytes and not
  // as hex text. The digest stays in a local variable because the key is passed as a view into it.
  auto digest = platform::crypto::Sha256(kSecret);
  auto cipher =
      platform::crypto::Aes128EcbEncrypt(std::string_view(reinterpret_cast<const char*>(digest.data()), 16), plain);
  EXPECT_TRUE(cipher);
  return platform::crypto::Base64Encode(*cipher);
}

// The hash is taken from a short seed and not from the bytes later stored under it. The tests
// therefore rely on the server finding a file by its name alone. A hash made here but not passed
// to Store names a file that does not exist.
std::string Hash(std::string_view seed) { return platform::crypto::Md5Hex(seed); }

// A file of the chat store (or the cloud store) under its content hash.
void Store(const ConsoleServer& srv, std::string_view hash, const std::string& bytes, bool cloud = false) {
  // Three directory levels come from the first three pairs of characters: a hash starting "abcdef"
  // goes to ab/cd/ef/ under its full name. A longer name such as a hash plus ".thumbnail" has the
  // same prefix and so lands beside its file. The name must have at least four characters, as
  // substr throws beyond the end.
  std::string dir = srv.dir / (cloud ? "imdata/cloud/" : "imdata/data/") + std::string(hash.substr(0, 2)) + "/" +
                    std::string(hash.substr(2, 2)) + "/" + std::string(hash.substr(4, 2));
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/" + std::string(hash), bytes);
}

// A second connection to the running server's own SQLite file, used to seed rows and to read back
// what the server wrote. The test fixture starts the server before a test body builds one of
// these. A failed statement marks the test as failed but does not stop it.
class Db {
 public:
  explicit Db(const ConsoleServer& srv) {
    sql::ConnParams p;
    p.engine = sql::Engine::SQLite;
    p.path = srv.dir / "imdata/kestrova_office.db";
    auto h = sql::Handle::Open(p);
    // GoogleTest evaluates the streamed message just when the expectation fails, so error() is not
    // called on a handle that opened. The other checks in this class rely on the same rule.
    EXPECT_TRUE(h) << h.error().Text();
    if (h) h_ = std::move(*h);
  }
  ~Db() {
    if (h_) h_->Close();
  }
  void Exec(std::string_view q, const sql::Args& args = {}) {
    auto r = h_->Exec(q, args);
    EXPECT_TRUE(r) << q << ": " << r.error().Text();
  }
  int64_t I64(std::string_view q, const sql::Args& args = {}) {
    auto r = h_->QueryI64(q, args);
    EXPECT_TRUE(r) << q;
    // The -1 lets the test run on after a failed query. Callers that cast the result to uint64_t
    // then see a huge number, so the reported query failure is the one to look at first.
    return r ? *r : -1;
  }
  // Takes column 0 of each row, so a query that needs several values must join them into one
  // column, as OperLog does with '|'. A failed query gives an empty list besides the test failure.
  std::vector<std::string> Texts(std::string_view q, const sql::Args& args = {}) {
    std::vector<std::string> out;
    auto rows = h_->Query(q, args);
    EXPECT_TRUE(rows) << q;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text(0));
    }
    return out;
  }
  void User(uint32_t uid, std::string_view name) {
    Exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?)",
         {uid, "acct" + std::to_string(uid), std::string(name)});
  }
  uint64_t Message(uint32_t from, uint32_t to, const std::string& content, int64_t sendTime,
                   std::optional<uint64_t> ref = std::nullopt) {
    // The arguments follow the column order of the INSERT below, with ref_mid pushed last. Without
    // a quoted message it is bound as SQL NULL, which keeps "no quote" apart from a quote of a
    // message that is gone, such as mid 999999 in DisplayRecords.
    sql::Args args{from, to, 0, 0, content, sql::DateTime::FromUnix(sendTime)};
    if (ref) {
      args.push_back(*ref);
    } else {
      args.push_back(nullptr);
    }
    auto r = h_->Exec(
        "INSERT INTO vorn_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, send_time, ref_mid) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        args);
    EXPECT_TRUE(r) << r.error().Text();
    // The new row's id is read back as the table's highest mid. That holds while the test is the
    // table's sole writer and ids grow, so do not seed this table from several threads.
    return static_cast<uint64_t>(I64("SELECT MAX(mid) FROM vorn_msg_data_user"));
  }
  // Many messages from one sender at once, one second apart; their mids.
  std::vector<uint64_t> Messages(uint32_t from, uint32_t to, const std::vector<std::string>& contents, int64_t first) {
    std::vector<sql::Args> rows;
    for (size_t i = 0; i < contents.size(); ++i) {
      rows.push_back({from, to, 0, 0, contents[i], sql::DateTime::FromUnix(first + static_cast<int64_t>(i))});
    }
    // Marks where the new rows begin; COALESCE turns the NULL of an empty table into 0. Everything
    // above the mark, sorted by mid, is then taken as the rows just inserted, so result[i] belongs
    // to contents[i] and was sent at first + i.
    const int64_t before = I64("SELECT COALESCE(MAX(mid), 0) FROM vorn_msg_data_user");
    auto r = h_->InsertRows("vorn_msg_data_user", {"send_uid", "recv_uid", "send_post", "recv_post", "content", "send_time"},
                            rows, 200);
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<uint64_t> mids;
    for (const auto& m : Texts("SELECT mid FROM vorn_msg_data_user WHERE mid > ? ORDER BY mid", {before})) {
      mids.push_back(std::stoull(m));
    }
    return mids;
  }
  // Rows of vorn_cloud_user_file: id, pid, hash, name, cuser, size, date, uid, ftype.
  void InsertFiles(const std::vector<sql::Args>& rows) {
    auto r = h_->InsertRows("vorn_cloud_user_file",
                            {"id", "pid", "hash", "name", "cuser", "size", "date", "uid", "ftype"}, rows, 200);
    EXPECT_TRUE(r) << r.error().Text();
  }
  // Operation-log rows "action|target_id|target_name|remark" of one action,
  // waiting up to 5 s for the asynchronous writer to bring count of them.
  std::vector<std::string> OperLog(int action, size_t count) {
    std::vector<std::string> rows;
    for (int i = 0; i < 100; ++i) {
      rows = Texts("SELECT action || '|' || target_id || '|' || target_name || '|' || remark FROM vorn_operlog "
                   "WHERE action = ? ORDER BY rid",
                   {action});
      // Leaves as soon as enough rows are there and otherwise returns what has come after 100
      // waits of 50 ms. A test can thus ask for one row more than it expects: OperLog(220,
      // 2).size() == 1 spends the whole wait to show that no second record arrives.
      if (rows.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return rows;
  }

 private:
  std::shared_ptr<sql::Handle> h_;
};

json::value J(const Reply& r) { return r.Json(); }

// Keeps the order of the reply, so comparing the result with a list checks the sorting as well as
// the contents. A missing "items" or "mid" throws and fails the test.
std::vector<uint64_t> Mids(const json::value& page) {
  std::vector<uint64_t> out;
  for (const auto& it : page.at("items").as_array()) out.push_back(it.at("mid").to_number<uint64_t>());
  return out;
}

// The path and query of a signed link with one field replaced.
std::string WithField(const std::string& link, const std::string& key, const std::string& value) {
  std::string out = link;
  // The separator and the '=' are part of the search, so a key is not found inside a longer one.
  // In "/p?k=o&h=ab&s=cc" with key h the match is at 6 and the next '&' at 11; the first 9
  // characters are kept, giving "/p?k=o&h=xy&s=cc" for the value xy. The value is inserted as it
  // stands, so callers percent-encode it themselves.
  std::size_t at = out.find("&" + key + "=");
  if (at == std::string::npos) at = out.find("?" + key + "=");
  EXPECT_NE(at, std::string::npos) << link;
  std::size_t end = out.find('&', at + 1);
  return out.substr(0, at + 2 + key.size()) + value + (end == std::string::npos ? "" : out.substr(end));
}

std::string ReadU32(const json::value& v, std::string_view key) {
  return std::to_string(v.at(key).to_number<uint64_t>());
}

// GoogleTest builds a new fixture for each test, so each has its own server object and session
// token. Seeded rows, clock shifts and log records of one test are not meant to reach another,
// which is why tests can count log rows exactly.
class ConsoleAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment and the config come before Start because the server process takes them up
    // when it is launched; the login needs the running server and so comes last.
    srv.env["KESTROVA_TEST_SEAMS"] = "routes";
    srv.WriteConfig(fmt::format("\n[message]\ncontent_secret = {}\n", kSecret));
    // A fatal failure inside Start would just return from Start itself. This wrapper passes it on
    // and ends SetUp, and GoogleTest then skips the test body instead of running it against a
    // server that is not there.
    ASSERT_NO_FATAL_FAILURE(srv.Start());
    token = srv.Login();
    ASSERT_FALSE(token.empty());
  }
  Reply Post(std::string_view path, const std::string& body) { return srv.Post(path, body, token); }
  // Sends no session token, unlike Post. A 200 from this helper therefore also shows that a route
  // works without a login, as for avatars and signed links, while a route that needs a session
  // answers 401 through it.
  Reply Get(std::string_view path, hc::Headers headers = {}) { return srv.Do("GET", path, "", std::move(headers)); }
  // Shifts add up: 30 and then 31 put the server's clock 61 seconds ahead, and -7201 takes back an
  // earlier 7201. The ASSERT leaves just this helper when it fails, not the calling test.
  void ShiftClock(int seconds) {
    ASSERT_EQ(Post("/api/test/audit_clock?seconds=" + std::to_string(seconds), "").status, 200);
  }

  ConsoleServer srv;
  std::string token;
};

// Avatars: the stored picture, the default one, the spelling of the id as
// given, the ids refused, no session needed, and GET only.
TEST_F(ConsoleAudit, AvatarPictures) {
  std::filesystem::create_directories(srv.dir / "public/users");
  std::filesystem::create_directories(srv.dir / "public/groups");
  std::filesystem::create_directories(srv.dir / "public/assets");
  WriteFile(srv.dir / "public/users/1001.png", "user 1001 png");
  WriteFile(srv.dir / "public/users/007.png", "user 007 png");
  WriteFile(srv.dir / "public/groups/5.png", "group 5 png");
  WriteFile(srv.dir / "public/assets/def_user.png", "default user");
  WriteFile(srv.dir / "public/assets/def_group.png", "default group");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The id is checked as a number but looked up as it was spelled: "007" finds 007.png, while "7"
  // gets the default picture. The first of two uid values counts. 4294967296 is one more than 32
  // bits can hold, %2B5 decodes to "+5", and ..%2F..%2Fx decodes to a path with parent steps, so
  // all three are refused as invalid.
  const Case cases[] = {
      {"/api/avatar/user?uid=1001", 200, "user 1001 png"},
      {"/api/avatar/user?uid=1002", 200, "default user"},
      {"/api/avatar/user?uid=007", 200, "user 007 png"},
      {"/api/avatar/user?uid=7", 200, "default user"},
      {"/api/avatar/user?uid=1001&uid=5", 200, "user 1001 png"},
      {"/api/avatar/group?gid=5", 200, "group 5 png"},
      {"/api/avatar/group?gid=6", 200, "default group"},
      {"/api/avatar/user?uid=", 400, "missing uid\n"},
      {"/api/avatar/user", 400, "missing uid\n"},
      {"/api/avatar/group?uid=5", 400, "missing gid\n"},
      {"/api/avatar/user?uid=-1", 400, "invalid uid\n"},
      {"/api/avatar/user?uid=%2B5", 400, "invalid uid\n"},
      {"/api/avatar/user?uid=1e3", 400, "invalid uid\n"},
      {"/api/avatar/user?uid=4294967296", 400, "invalid uid\n"},
      {"/api/avatar/user?uid=abc", 400, "invalid uid\n"},
      {"/api/avatar/user?uid=..%2F..%2Fx", 400, "invalid uid\n"},
      {"/api/avatar/group?gid=x", 400, "invalid gid\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store, no-cache");
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Both calls carry a valid session, so the 405 must come from the method and not from a missing
  // login.
  EXPECT_EQ(srv.Do("HEAD", "/api/avatar/user?uid=1001", "", ConsoleServer::Auth(token)).status, 405);
  EXPECT_EQ(srv.Do("POST", "/api/avatar/user?uid=1001", "", ConsoleServer::Auth(token)).status, 405);
  // The same request got the default picture in the loop above. With that file deleted while the
  // server runs, there is nothing left to fall back on and the answer turns into a 404.
  std::filesystem::remove(srv.dir / "public/assets/def_user.png");
  Reply gone = Get("/api/avatar/user?uid=1002");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "avatar not found\n");
}

// One conversation of 120 messages at limit 50: the latest page, older and
// newer pages, a page around one message, a jump by time past the end, and
// hidden types moving the cursors.
TEST_F(ConsoleAudit, ConversationPages) {
  Db db(srv);
  db.User(1, "审计员甲");
  db.User(2, "Bob");
  std::vector<uint64_t> mids;
  for (int i = 0; i < 120; ++i) {
    // Every tenth message is of type 9 (hidden); the others alternate
    // between enciphered and clear text.
    int type = i % 10 == 9 ? 9 : 1;
    std::string payload = Payload(type, "message " + std::to_string(i));
    // Odd messages go from user 2 to user 1 and even ones the other way, so the pages must merge
    // both directions. Where i is divisible by 3 the payload is stored clear, otherwise
    // enciphered. mids[i] is the message sent at kBase + i, which the expectations below use as an
    // index.
    mids.push_back(db.Message(i % 2 ? 2 : 1, i % 2 ? 1 : 2, i % 3 ? Encipher(payload) : payload, kBase + i));
  }
  auto page = [&](const std::string& extra) {
    Reply r = Post("/api/audit/chat/messages", R"({"flag_type":0,"uid":1,"peer":2,"limit":50)" + extra + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r);
  };
  auto shown = [&](size_t from, size_t to) {  // visible mids among mids[from, to)
    std::vector<uint64_t> out;
    for (size_t i = from; i < to; ++i) {
      if (i % 10 != 9) out.push_back(mids[i]);
    }
    return out;
  };

  json::value latest = page("");
  // The limit counts stored rows, hidden ones included: the last 50 rows are 70 to 119, of which
  // 79, 89, 99, 109 and 119 are hidden, so 45 items come back. next_before names the oldest row of
  // the page, and next_after is 0 because nothing newer exists.
  EXPECT_EQ(Mids(latest), shown(70, 120));
  EXPECT_EQ(latest.at("has_more"), true);
  EXPECT_EQ(latest.at("next_before").to_number<uint64_t>(), mids[70]);
  EXPECT_EQ(latest.at("has_newer"), false);
  EXPECT_EQ(latest.at("next_after").to_number<uint64_t>(), 0u);
  EXPECT_EQ(latest.at("focus_mid").to_number<uint64_t>(), 0u);
  const auto& first = latest.at("items").as_array()[0].as_object();
  EXPECT_EQ(first.at("send_name"), "审计员甲");
  EXPECT_EQ(first.at("text"), "message 70");

  // The cursor itself is excluded, so passing next_before on gives rows 20 to 69 with no overlap.
  // The following request has just rows 0 to 19 left, fewer than the limit, and so reports
  // has_more as false.
  json::value older = page(fmt::format(R"(,"before":{})", mids[70]));
  EXPECT_EQ(Mids(older), shown(20, 70));
  EXPECT_EQ(older.at("next_before").to_number<uint64_t>(), mids[20]);
  json::value oldest = page(fmt::format(R"(,"before":{})", mids[20]));
  EXPECT_EQ(Mids(oldest), shown(0, 20));
  EXPECT_EQ(oldest.at("has_more"), false);

  // Starts after row 9 and covers rows 10 to 59. Row 59 is hidden, so the last visible item is 58,
  // yet the cursor must be 59. A cursor taken from the visible items could stall on a stretch of
  // hidden rows.
  json::value newer = page(fmt::format(R"(,"after":{})", mids[9]));
  EXPECT_EQ(Mids(newer), shown(10, 60));
  EXPECT_EQ(newer.at("has_newer"), true);
  EXPECT_EQ(newer.at("next_after").to_number<uint64_t>(), mids[59]);  // a hidden row still moves the cursor

  // The 50 rows around row 60 are 36 to 85: 24 older ones, the message itself and 25 newer ones.
  // Both cursors are set so that the reader can page on in either direction.
  json::value around = page(fmt::format(R"(,"around_mid":{})", mids[60]));
  EXPECT_EQ(Mids(around), shown(36, 86));
  EXPECT_EQ(around.at("focus_mid").to_number<uint64_t>(), mids[60]);
  EXPECT_EQ(around.at("next_before").to_number<uint64_t>(), mids[36]);
  EXPECT_EQ(around.at("next_after").to_number<uint64_t>(), mids[85]);
  EXPECT_EQ(around.at("has_more"), true);
  EXPECT_EQ(around.at("has_newer"), true);

  // The newest message was sent at kBase + 119, so this time lies past the end: the answer is the
  // latest page with no focus. The time kBase + 10 below hits message 10 exactly and makes it the
  // focus.
  json::value jump = page(fmt::format(R"(,"at_time":{})", kBase + 500));
  EXPECT_EQ(Mids(jump), shown(70, 120));
  EXPECT_EQ(jump.at("focus_mid").to_number<uint64_t>(), 0u);
  json::value byTime = page(fmt::format(R"(,"at_time":{})", kBase + 10));
  EXPECT_EQ(byTime.at("focus_mid").to_number<uint64_t>(), mids[10]);

  for (const char* bad : {R"({"flag_type":0,"uid":1,"peer":0})", R"({"flag_type":2,"uid":1,"peer":2})",
                          R"({"flag_type":1,"gid":0})", R"({"uid":"x"})", ""}) {
    Reply r = Post("/api/audit/chat/messages", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"message\":\"invalid request\",\"status\":\"error\"}\n");
  }
  EXPECT_EQ(srv.Post("/api/audit/chat/messages", R"({"flag_type":0,"uid":1,"peer":2})").status, 401);

  // View records: the first page and a jump, at most once a minute; older
  // pages never.
  auto views = db.OperLog(220, 1);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0], "220|1|审计员甲|查看与 Bob（2）的聊天记录");
  // At 30 seconds neither request adds a record. After 31 more the minute is over, but the request
  // with "before" still writes nothing; the plain first page after it writes the second record.
  // The check for one row comes between those two so that it can tell them apart.
  ShiftClock(30);
  page(fmt::format(R"(,"before":{})", mids[70]));
  page("");
  ShiftClock(31);
  page(fmt::format(R"(,"before":{})", mids[70]));
  EXPECT_EQ(db.OperLog(220, 2).size(), 1u);
  page("");
  EXPECT_EQ(db.OperLog(220, 2).size(), 2u);
}

// The older list routes: bare JSON values and plain-text errors.
TEST_F(ConsoleAudit, ListRoutes) {
  Db db(srv);
  db.User(1, "A");
  db.User(2, "B");
  std::vector<std::string> contents;
  for (int i = 0; i < 60; ++i) contents.push_back(Payload(1, "list " + std::to_string(i)));
  db.Messages(1, 2, contents, kBase);
  // The start time is kBase + 10 and the unreadable end time sets no limit, so messages 10 to 59
  // are counted, which makes 50. The doubled braces are how fmt writes a single literal brace.
  Reply stats = Post("/api/audit/stats", fmt::format(R"({{"start_time":"{}","end_time":"bad"}})",
                                                     "2023-11-14T22:13:30Z"));  // kBase + 10
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(J(stats).at("user").to_number<int>(), 50);
  EXPECT_EQ(J(stats).at("total").to_number<int>(), 50);
  // A page size of 0 falls back to 50 messages, while the reply repeats the page and pageSize that
  // were sent, here 0 and 0. The total still counts all 60.
  Reply list = Post("/api/audit/list", R"({"page":0,"page_size":0})");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(J(list).at("messages").as_array().size(), 50u);
  EXPECT_EQ(J(list).at("total").to_number<int>(), 60);
  EXPECT_EQ(J(list).at("page").to_number<int>(), 0);
  EXPECT_EQ(J(list).at("pageSize").to_number<int>(), 0);
  EXPECT_EQ(Post("/api/audit/search", R"({"page":2,"page_size":50})").status, 200);
  struct Case {
    std::string method, path, body;
    int status;
    std::string contentType;
  };
  const Case cases[] = {
      {"POST", "/api/audit/list", R"({"flag_type":1})", 500, "text/plain; charset=utf-8"},
      {"POST", "/api/audit/list", R"({"user_id_list":[-1]})", 400, "text/plain; charset=utf-8"},
      {"POST", "/api/audit/list", "", 400, "text/plain; charset=utf-8"},
      {"POST", "/api/audit/stats", "[", 400, "text/plain; charset=utf-8"},
      {"GET", "/api/audit/detail?mid=abc", "", 400, "text/plain; charset=utf-8"},
      {"GET", "/api/audit/detail?mid=1&flag_type=1", "", 500, "text/plain; charset=utf-8"},
      {"GET", "/api/audit/detail?mid=1", "", 200, "application/json"},
      {"GET", "/api/audit/conversations?user_id=1", "", 200, "application/json"},
      {"POST", "/api/audit/chat/conversations", R"({"uid":0})", 400, "application/json"},
      {"POST", "/api/audit/chat/conversations", R"({"uid":1})", 200, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = srv.Do(c.method, c.path, c.body, ConsoleServer::Auth(token));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
  }
  // The mid is malformed, but without a session the answer is 401, so the login is checked before
  // the parameters. The same request with a session then gets the 400 text.
  EXPECT_EQ(Get("/api/audit/detail?mid=abc").status, 401);
  Reply detail = srv.Do("GET", "/api/audit/detail?mid=abc", "", ConsoleServer::Auth(token));
  EXPECT_EQ(detail.body, "invalid mid\n");
  json::value convs = J(Post("/api/audit/chat/conversations", R"({"uid":1})"));
  ASSERT_EQ(convs.at("users").as_array().size(), 1u);
  EXPECT_EQ(convs.at("users").as_array()[0].at("count").to_number<int>(), 60);
  EXPECT_EQ(convs.at("users").as_array()[0].at("last_time").to_number<int64_t>(), kBase + 59);
  json::value idle = J(Post("/api/audit/chat/conversations", R"({"uid":99})"));
  EXPECT_TRUE(idle.at("users").as_array().empty());
  EXPECT_TRUE(idle.at("groups").as_array().empty());
}

// A group conversation: the group's own table, one member's messages, the
// in-group nickname, mentions and the view record naming the member.
TEST_F(ConsoleAudit, GroupConversation) {
  Db db(srv);
  db.User(7, "Seven");
  db.User(8, "Eight");
  db.Exec("INSERT INTO vorn_group (gid, name, rootuid) VALUES (77, '项目组', 7)");
  db.Exec("INSERT INTO vorn_groupuser (gid, uid, nickname) VALUES (77, 7, '七号'), (77, 8, '')");
  // A group's messages live in a table named after its gid, with delivery states in a second table
  // of the same name plus "_status". The test creates both itself, so their columns must fit what
  // the server reads.
  db.Exec("CREATE TABLE vorn_msg_group_77 (mid INTEGER PRIMARY KEY AUTOINCREMENT, send_uid INTEGER NOT NULL, "
          "content TEXT NOT NULL, mention TEXT, send_time DATETIME, ref_mid INTEGER)");
  db.Exec("CREATE TABLE vorn_msg_group_77_status (mid INTEGER, recv_uid INTEGER, status INTEGER NOT NULL DEFAULT 0, "
          "sent_time DATETIME, delivered_time DATETIME, read_time DATETIME, edited_time DATETIME, "
          "revoked_time DATETIME, deleted_time DATETIME, PRIMARY KEY (mid, recv_uid))");
  // Senders alternate, starting with user 7. The new table numbers its rows from 1, so user 7 has
  // mids 1, 3 and 5 and user 8 has 2, 4 and 6, which the member filter and the search below rely
  // on.
  for (int i = 0; i < 6; ++i) {
    db.Exec("INSERT INTO vorn_msg_group_77 (send_uid, content, mention, send_time) VALUES (?, ?, ?, ?)",
            {i % 2 ? 8 : 7, Encipher(Payload(1, "group " + std::to_string(i))), i == 0 ? "@8" : "",
             sql::DateTime::FromUnix(kBase + i)});
  }
  // The state is set on the row of one recipient, user 8, and is enough to show the first message
  // as revoked to the auditor.
  db.Exec("INSERT INTO vorn_msg_group_77_status (mid, recv_uid, status) VALUES (1, 8, 64)");
  Reply all = Post("/api/audit/chat/messages", R"({"flag_type":1,"gid":77})");
  ASSERT_EQ(all.status, 200) << all.body;
  json::value page = J(all);
  ASSERT_EQ(page.at("items").as_array().size(), 6u);
  const auto& first = page.at("items").as_array()[0];
  EXPECT_EQ(first.at("send_name"), "Seven");
  EXPECT_EQ(first.at("send_nick"), "七号");
  EXPECT_EQ(first.at("mention"), "@8");
  EXPECT_EQ(first.at("revoked"), true);
  // The second message comes from user 8, whose nickname in the group is empty. The field is then
  // left out instead of being sent as an empty string.
  EXPECT_FALSE(page.at("items").as_array()[1].as_object().contains("send_nick"));
  json::value eight = J(Post("/api/audit/chat/messages", R"({"flag_type":1,"gid":77,"member":8})"));
  EXPECT_EQ(Mids(eight), (std::vector<uint64_t>{2, 4, 6}));
  // Both views fall within one minute, yet each has its own record: the whole group and the same
  // group narrowed to one member are limited separately.
  auto views = db.OperLog(120, 2);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], "120|77|项目组|查看群聊天记录");
  EXPECT_EQ(views[1], "120|77|项目组|查看群聊天记录（只看 Eight）");
  json::value found = J(Post("/api/audit/chat/search", R"({"flag_type":1,"gid":77,"member":7,"keyword":"GROUP"})"));
  EXPECT_EQ(Mids(found), (std::vector<uint64_t>{5, 3, 1}));
  EXPECT_EQ(db.OperLog(120, 3).back(), "120|77|项目组|在群聊天记录中搜索：GROUP");
}

// Quotes, flags, every attachment type, missing files and undecodable
// content as display records.
TEST_F(ConsoleAudit, DisplayRecords) {
  Db db(srv);
  db.User(1, "A");
  db.User(2, "B");
  const std::string pic = Hash("pic"), file = Hash("file"), gone = Hash("gone");
  Store(srv, pic, "\x89PNG\r\n\x1a\n picture");
  Store(srv, file, "%PDF-1.4 document");
  std::string t200, t201;
  // Each of these characters takes three bytes in UTF-8, so the pair of texts shows that quotes
  // are cut by characters and not by bytes: 200 characters (600 bytes) stay whole, while 201 are
  // cut to 200 with an ellipsis added.
  for (int i = 0; i < 200; ++i) t200 += "汉";
  t201 = t200 + "字";
  uint64_t q200 = db.Message(1, 2, Encipher(Payload(1, t200)), kBase);
  uint64_t q201 = db.Message(2, 1, Encipher(Payload(1, t201)), kBase + 1);
  uint64_t picMsg = db.Message(1, 2, Encipher(Payload(2, pic + "||640||480||17||photo.png")), kBase + 2);
  uint64_t fileMsg = db.Message(1, 2, Encipher(Payload(6, file + "||17||报告.pdf")), kBase + 3);
  // The hash is well formed but has no stored file, so the record must say "missing" and offer no
  // link. The next message has "abc" as its hash, which gets neither a link nor the "missing"
  // mark.
  uint64_t goneMsg = db.Message(1, 2, Encipher(Payload(2, gone + "||1||1||5||lost.png")), kBase + 4);
  uint64_t shortMsg = db.Message(1, 2, Encipher(Payload(2, "abc||1||1||5||short.png")), kBase + 5);
  uint64_t folderMsg = db.Message(1, 2, Encipher(Payload(8, "资料||99||3")), kBase + 6);
  uint64_t ref200 = db.Message(2, 1, Payload(1, "re"), kBase + 7, q200);
  uint64_t ref201 = db.Message(2, 1, Payload(1, "re"), kBase + 8, q201);
  uint64_t refGone = db.Message(2, 1, Payload(1, "re"), kBase + 9, 999999);
  uint64_t bad = db.Message(1, 2, std::string("\xff\xfe", 2), kBase + 10);
  db.Exec("INSERT INTO vorn_msg_status_user (mid, send_uid, recv_uid, status, sent_time) VALUES (?, 1, 2, ?, ?)",
          {picMsg, 0x40 | 0x80, sql::DateTime::FromUnix(kBase)});
  db.Exec("INSERT INTO vorn_msg_status_user (mid, send_uid, recv_uid, status, sent_time) VALUES (?, 1, 2, ?, ?)",
          {fileMsg, 0x100 | 0x200, sql::DateTime::FromUnix(kBase)});

  Reply r = Post("/api/audit/chat/messages", R"({"flag_type":0,"uid":1,"peer":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<uint64_t, json::object> byMid;
  // Kept in a named value so that the array walked by the loop stays alive, and so that the failed
  // message of a later check still has its data. The map then lets each record be checked by mid,
  // whatever its place on the page.
  const json::value body = J(r);
  for (const auto& it : body.at("items").as_array()) byMid[it.at("mid").to_number<uint64_t>()] = it.as_object();
  ASSERT_EQ(byMid.size(), 11u);

  const auto& p = byMid[picMsg];
  EXPECT_EQ(p.at("revoked"), true);
  EXPECT_EQ(p.at("edited"), true);
  EXPECT_FALSE(p.contains("deleted"));
  const auto& pf = p.at("file").as_object();
  EXPECT_EQ(pf.at("name"), "photo.png");
  EXPECT_EQ(pf.at("width").to_number<int>(), 640);
  for (const char* k : {"thumb_url", "url", "download_url"}) EXPECT_TRUE(pf.contains(k)) << k;
  EXPECT_FALSE(pf.contains("voice_url"));
  const auto& f = byMid[fileMsg];
  EXPECT_EQ(f.at("deleted"), true);
  EXPECT_EQ(f.at("destroyed"), true);
  EXPECT_TRUE(f.at("file").as_object().contains("download_url"));
  EXPECT_FALSE(f.at("file").as_object().contains("url"));
  EXPECT_EQ(byMid[goneMsg].at("file").at("missing"), true);
  EXPECT_FALSE(byMid[goneMsg].at("file").as_object().contains("url"));
  EXPECT_FALSE(byMid[shortMsg].at("file").as_object().contains("missing"));
  EXPECT_FALSE(byMid[shortMsg].at("file").as_object().contains("url"));
  EXPECT_EQ(byMid[folderMsg].at("file").at("file_count").to_number<int>(), 3);
  EXPECT_FALSE(byMid[folderMsg].at("file").as_object().contains("missing"));
  EXPECT_EQ(byMid[ref200].at("ref").at("text"), json::value(t200));
  EXPECT_EQ(byMid[ref201].at("ref").at("text"), json::value(t200 + "…"));
  EXPECT_EQ(byMid[ref201].at("ref").at("send_name"), "B");
  EXPECT_EQ(byMid[refGone].at("ref").at("missing"), true);
  EXPECT_EQ(byMid[ref200].at("plain"), true);
  EXPECT_FALSE(byMid[q200].contains("plain"));
  EXPECT_EQ(byMid[bad].at("undecodable"), true);
  EXPECT_EQ(byMid[bad].at("type").to_number<int>(), 1);
  EXPECT_FALSE(byMid[bad].contains("text"));

  // The picture's links, without a session.
  const std::string url = std::string(pf.at("url").as_string());
  const std::string download = std::string(pf.at("download_url").as_string());
  Reply inl = Get(url);
  EXPECT_EQ(inl.status, 200);
  EXPECT_EQ(inl.body, "\x89PNG\r\n\x1a\n picture");
  EXPECT_EQ(inl.Header("Content-Type"), "image/png");
  EXPECT_EQ(inl.Header("Content-Disposition"), "inline; filename=photo.png");
  EXPECT_EQ(inl.Header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(inl.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(inl.Header("Content-Security-Policy"), "sandbox; default-src 'none'; img-src 'self'; media-src 'self'");
  EXPECT_EQ(Get(download).Header("Content-Disposition"), "attachment; filename=photo.png");
  Reply pdf = Get(std::string(f.at("file").at("download_url").as_string()));
  EXPECT_EQ(pdf.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.Header("Content-Disposition"), "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf");
  auto downloads = db.OperLog(221, 2);
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0], "221|1|A|下载聊天附件：photo.png");
  EXPECT_EQ(downloads[1], "221|1|A|下载聊天附件：报告.pdf");
}

// Keyword search: batches, hit paging without repeats, HTML documents and
// character references, case, the time window and the search slots.
TEST_F(ConsoleAudit, KeywordSearch) {
  Db db(srv);
  db.User(1, "A");
  db.User(2, "B");
  db.User(3, "C");
  // 1,200 messages without a hit between 1 and 2.
  std::vector<std::string> plain;
  for (int i = 0; i < 1200; ++i) plain.push_back(Encipher(Payload(1, "plain words " + std::to_string(i))));
  db.Messages(1, 2, plain, kBase);
  auto search = [&](const std::string& body) {
    Reply r = Post("/api/audit/chat/search", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r);
  };
  // Runs while the table holds just these 1,200 messages, because the check below compares
  // next_before with the lowest mid of the whole table. Even without a hit the reply tells how far
  // the scan got: down to the oldest message, sent at kBase.
  json::value none = search(R"({"flag_type":0,"uid":1,"peer":2,"keyword":"needle"})");
  EXPECT_EQ(none.at("scanned").to_number<int>(), 1200);
  EXPECT_EQ(none.at("done"), true);
  EXPECT_TRUE(none.at("items").as_array().empty());
  EXPECT_EQ(none.at("next_before").to_number<uint64_t>(), static_cast<uint64_t>(db.I64("SELECT MIN(mid) FROM vorn_msg_data_user")));
  EXPECT_EQ(none.at("scanned_to").to_number<int64_t>(), kBase);

  // 120 hits between 1 and 3: 50, 50, 20, newest first, no repeats.
  std::vector<std::string> needles;
  for (int i = 0; i < 120; ++i) needles.push_back(Payload(1, "a NEEDLE " + std::to_string(i)));
  std::vector<uint64_t> hits = db.Messages(3, 1, needles, kBase);
  std::set<uint64_t> seen;
  uint64_t before = 0;
  // The value 0 starts from the newest message, and each reply's next_before feeds the next
  // request. "done" must stay false after the first two pages and turn true with the last 20 hits.
  // The set insert fails on a mid that was already returned.
  for (int want : {50, 50, 20}) {
    json::value r = search(fmt::format(R"({{"flag_type":0,"uid":1,"peer":3,"keyword":"  Needle ","before":{}}})", before));
    auto got = Mids(r);
    EXPECT_EQ(static_cast<int>(got.size()), want);
    EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
    for (uint64_t m : got) EXPECT_TRUE(seen.insert(m).second);
    EXPECT_EQ(r.at("done"), want == 20);
    before = r.at("next_before").to_number<uint64_t>();
  }
  EXPECT_EQ(seen.size(), 120u);
  // The two records belong to different conversations, so the once-a-minute rule does not merge
  // them. They show the keyword with its outer spaces removed but its capitals kept, although
  // matching ignores case.
  auto logs = db.OperLog(220, 2);
  ASSERT_EQ(logs.size(), 2u);  // one per first request; continuations write nothing
  EXPECT_EQ(logs[0], "220|1|A|在与 B（2）的聊天记录中搜索：needle");
  EXPECT_EQ(logs[1], "220|1|A|在与 C（3）的聊天记录中搜索：Needle");

  // The window: from inclusive, to exclusive.
  json::value window = search(fmt::format(R"({{"flag_type":0,"uid":1,"peer":3,"keyword":"needle","from":{},"to":{}}})",
                                          kBase + 10, kBase + 20));
  // hits is oldest first and the reply newest first, so the range is read backwards. rend() - 20
  // points at hits[19] and rend() - 10 at hits[9], which is excluded, leaving hits[19] down to
  // hits[10]: the messages sent from kBase + 10 to kBase + 19.
  EXPECT_EQ(Mids(window), std::vector<uint64_t>(hits.rend() - 20, hits.rend() - 10));

  // HTML documents: text inside elements and references match, tags do not.
  db.User(4, "D");
  uint64_t html = db.Message(4, 1, Payload(1, "<html><body><b>bold</b> caf&eacute; &#x4E2D;</body></html>"), kBase);
  db.Message(4, 1, Payload(1, "{,ab12.}emoji"), kBase + 1);
  db.Message(4, 1, Encipher(Payload(4, Hash("voice") + "||10||3")), kBase + 2);
  uint64_t doc = db.Message(4, 1, Encipher(Payload(6, Hash("doc") + "||10||Quarterly-Report.PDF")), kBase + 3);
  struct Case {
    std::string keyword;
    std::vector<uint64_t> mids;
  };
  // Matching works on the text a reader sees. "body" occurs just as a tag, "ab12" just inside an
  // emoji code, and "10" just as a size field, so none of them match. A file message is found by
  // its name, ignoring case. html + 1 is the emoji message, as it was inserted directly after the
  // document.
  const Case cases[] = {
      {"bold", {html}}, {"café", {html}}, {"中", {html}}, {"body", {}}, {"ab12", {}},
      {"emoji", {html + 1}}, {"report.pdf", {doc}}, {"voice", {}}, {"10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    json::value r = search(R"({"flag_type":0,"uid":4,"peer":1,"keyword":")" + c.keyword + R"("})");
    EXPECT_EQ(Mids(r), c.mids);
  }
  for (const char* bad : {R"({"flag_type":0,"uid":1,"peer":3,"keyword":"   "})",
                          R"({"flag_type":0,"uid":1,"peer":0,"keyword":"x"})"}) {
    EXPECT_EQ(Post("/api/audit/chat/search", bad).status, 400) << bad;
  }
}

// Three searches at once over a large conversation: at most two run, the
// third answers 429 "busy".
TEST_F(ConsoleAudit, AtMostTwoSearchesAtOnce) {
  Db db(srv);
  std::vector<std::string> filler;
  // The large number keeps each scan busy long enough for the requests to overlap; with a few
  // messages a search could end before the next one arrives and no 429 would be seen.
  for (int i = 0; i < 20000; ++i) filler.push_back(Encipher(Payload(1, "filler text " + std::to_string(i))));
  db.Messages(1, 2, filler, kBase);
  // Six requests are sent at once. How they overlap depends on timing, so the test asks for at
  // least one refusal and at least two successes and allows no other status. Each thread writes
  // its own element, and the results are read after the joins, so no lock is needed.
  std::vector<int> statuses(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = srv.Post("/api/audit/chat/search", R"({"flag_type":0,"uid":1,"peer":2,"keyword":"zzz"})", token).status;
    });
  }
  for (auto& t : threads) t.join();
  int busy = static_cast<int>(std::count(statuses.begin(), statuses.end(), 429));
  int ok = static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
  EXPECT_GE(busy, 1);
  EXPECT_GE(ok, 2);
  EXPECT_EQ(busy + ok, 6);
}

// Signed links: exact bytes and headers, ranges, HEAD, voice as Ogg,
// limits and every way a link fails, including a restart.
TEST_F(ConsoleAudit, SignedLinks) {
  Db db(srv);
  const std::string video = Hash("video"), svg = Hash("svg"), page = Hash("page"), voice = Hash("voice"),
                    big = Hash("big"), junk = Hash("junk"), cloudOnly = Hash("cloud only");
  std::string videoBytes(1000, '\0');
  // The bytes change with their position, so a range served from a wrong offset shows up. Offsets
  // 0 and 500, for instance, hold different values, which the two-part request below depends on.
  for (size_t i = 0; i < videoBytes.size(); ++i) videoBytes[i] = static_cast<char>(i * 7);
  Store(srv, video, videoBytes);
  Store(srv, svg, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  Store(srv, page, "<html><script>alert(1)</script></html>");
  // Two Opus packets of 20 ms after their 16-bit little-endian lengths.
  std::string opus;
  // The explicit length of 5 is needed because the second byte is zero, where a string built from
  // the bare literal would end.
  for (int i = 0; i < 2; ++i) opus += std::string("\x03\x00\x08\x01\x02", 5);
  Store(srv, voice, opus);
  // One byte more than 32 MiB. Asked for as a voice message, it is answered with the same 404 as
  // an absent file.
  Store(srv, big, std::string((32u << 20) + 1, 'v'));
  Store(srv, junk, "not opus at all, just text");
  // Stored in the cloud store alone, yet referred to by a chat message, so the link has to find
  // the file there.
  Store(srv, cloudOnly, "from the cloud store", true);
  uint64_t m1 = db.Message(1, 2, Encipher(Payload(5, video + "||1||1||1000||clip.mp4")), kBase);
  uint64_t m2 = db.Message(1, 2, Encipher(Payload(2, svg + "||1||1||10||pic.svg")), kBase + 1);
  uint64_t m3 = db.Message(1, 2, Encipher(Payload(6, page + "||10||page.html")), kBase + 2);
  uint64_t m4 = db.Message(1, 2, Encipher(Payload(4, voice + "||10||1")), kBase + 3);
  uint64_t m5 = db.Message(1, 2, Encipher(Payload(4, big + "||10||1")), kBase + 4);
  uint64_t m6 = db.Message(1, 2, Encipher(Payload(4, junk + "||10||1")), kBase + 5);
  uint64_t m7 = db.Message(1, 2, Encipher(Payload(6, cloudOnly + "||10||云 文件.txt")), kBase + 6);
  Reply r = Post("/api/audit/chat/messages", R"({"flag_type":0,"uid":1,"peer":2})");
  ASSERT_EQ(r.status, 200);
  std::map<uint64_t, json::object> files;
  const json::value body = J(r);
  for (const auto& it : body.at("items").as_array()) files[it.at("mid").to_number<uint64_t>()] = it.at("file").as_object();
  auto link = [&](uint64_t mid, const char* key) { return std::string(files[mid].at(key).as_string()); };

  const std::string clip = link(m1, "url");
  Reply whole = Get(clip);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, videoBytes);
  EXPECT_EQ(whole.Header("Content-Type"), "video/mp4");
  EXPECT_FALSE(whole.Header("Last-Modified").empty());
  Reply part = Get(clip, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, videoBytes.substr(0, 100));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-99/1000");
  // Two ranges come back as one multipart body. The boundary is chosen by the server, so the test
  // reads it from the header and builds the whole expected body around it, down to the line breaks
  // and the closing "--".
  Reply two = Get(clip, {{"Range", "bytes=0-9,500-509"}});
  EXPECT_EQ(two.status, 206);
  std::string ctype(two.Header("Content-Type"));
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(two.body, "--" + boundary + "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                          videoBytes.substr(0, 10) + "\r\n--" + boundary +
                          "\r\nContent-Range: bytes 500-509/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                          videoBytes.substr(500, 10) + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(Get(clip, {{"Range", "bytes=5000-"}}).status, 416);
  EXPECT_EQ(Get(clip, {{"If-None-Match", "*"}}).status, 304);
  Reply head = srv.Do("HEAD", clip);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.Header("Content-Length"), "1000");

  // Even the inline link of an SVG is served as an attachment, unlike the PNG in DisplayRecords.
  // The thumbnail link does the same but carries no file name.
  Reply svgReply = Get(link(m2, "url"));
  EXPECT_EQ(svgReply.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svgReply.Header("Content-Disposition"), "attachment; filename=pic.svg");
  Reply thumb = Get(link(m2, "thumb_url"));
  EXPECT_EQ(thumb.Header("Content-Disposition"), "attachment");
  Reply html = Get(link(m3, "download_url"));
  EXPECT_EQ(html.Header("Content-Disposition"), "attachment; filename=page.html");
  EXPECT_EQ(html.Header("Content-Security-Policy"), "sandbox; default-src 'none'; img-src 'self'; media-src 'self'");
  Reply cloud = Get(link(m7, "download_url"));
  EXPECT_EQ(cloud.body, "from the cloud store");
  EXPECT_EQ(cloud.Header("Content-Disposition"), "attachment; filename*=utf-8''%E4%BA%91%20%E6%96%87%E4%BB%B6.txt");

  // The stored packets are wrapped into an Ogg stream for the reply, so the headers differ from
  // those of a stored file: no Last-Modified and no Content-Disposition.
  Reply ogg = Get(link(m4, "voice_url"));
  EXPECT_EQ(ogg.status, 200);
  EXPECT_EQ(ogg.Header("Content-Type"), "audio/ogg");
  EXPECT_TRUE(ogg.Header("Last-Modified").empty());
  EXPECT_TRUE(ogg.Header("Content-Disposition").empty());
  EXPECT_EQ(ogg.body.substr(0, 4), "OggS");
  EXPECT_NE(ogg.body.find("OpusHead"), std::string::npos);
  EXPECT_NE(ogg.body.find("Kestrova"), std::string::npos);
  Reply big404 = Get(link(m5, "voice_url"));
  EXPECT_EQ(big404.status, 404);
  EXPECT_EQ(big404.body, "file not found\n");
  Reply bad415 = Get(link(m6, "voice_url"));
  EXPECT_EQ(bad415.status, 415);
  EXPECT_EQ(bad415.body, "unsupported voice data\n");

  // Every altered link fails.
  std::string upper = clip.substr(clip.find("&s=") + 3);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each entry changes one field: the hash of another stored file, the kind, the conversation, the
  // name, the expiry or the signature. The last one adds a name to a link that was signed without
  // one, so extra fields must fail as well.
  const std::string forged[] = {
      WithField(clip, "h", page),       WithField(clip, "k", "o0"),      WithField(clip, "k", "x"),
      WithField(clip, "c", "u%3A9%3A9"), WithField(clip, "d", "1"),       WithField(clip, "n", "other.mp4"),
      WithField(clip, "e", std::to_string(kBase)), WithField(clip, "s", upper), WithField(clip, "h", "abcde"),
      link(m1, "thumb_url") + "&n=x.mp4",
  };
  for (const auto& f : forged) {
    SCOPED_TRACE(f);
    Reply x = Get(f);
    EXPECT_EQ(x.status, 403);
    EXPECT_EQ(x.body, "link expired\n");
  }
  // One second past two hours the link is refused, and it works again once the clock is set back,
  // so the expiry is judged at each request. The restart after that happens with the clock back at
  // its old place, so the final 403 cannot come from the expiry: links end with the process that
  // signed them.
  ShiftClock(7201);
  EXPECT_EQ(Get(clip).status, 403);
  ShiftClock(-7201);
  EXPECT_EQ(Get(clip).status, 200);
  ASSERT_EQ(srv.Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  EXPECT_EQ(Get(clip).status, 403);
}

// Cloud-drive administration: owners sorted and paged, a folder view paged
// across the folder/file boundary, sorts, keyword paths, boxes, missing
// files, links and thumbnails, deletion counts and its records.
TEST_F(ConsoleAudit, CloudAdministration) {
  Db db(srv);
  // 120 users; user 5 has the most bytes, users 7 and 9 tie.
  for (uint32_t uid = 1; uid <= 120; ++uid) db.User(uid, "user" + std::to_string(uid));
  auto dir = [&](uint64_t id, uint64_t pid, uint32_t uid, const std::string& name) {
    db.Exec("INSERT INTO vorn_cloud_user_dir (id, pid, uid, name, date) VALUES (?, ?, ?, ?, ?)",
            {id, pid, uid, name, sql::DateTime::FromUnix(kBase)});
  };
  auto file = [&](uint64_t id, uint64_t pid, uint32_t uid, const std::string& name, const std::string& hash,
                  int64_t size, int ftype = 0, int64_t t = kBase) {
    db.Exec("INSERT INTO vorn_cloud_user_file (id, pid, hash, name, cuser, size, date, uid, ftype) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, pid, hash, name, uid, size, sql::DateTime::FromUnix(t), uid, ftype});
  };
  const std::string png = Hash("png"), mp4 = Hash("mp4"), txt = Hash("txt"), svg = Hash("svg");
  Store(srv, png, "\x89PNG\r\n\x1a\n pixels", true);
  // The literal is split after \x18 because a hex escape takes in all hex digits that follow, and
  // the "f" of "ftyp" is one. The explicit length of 12 keeps the leading zero bytes.
  Store(srv, mp4, std::string("\x00\x00\x00\x18" "ftypmp42", 12), true);
  Store(srv, txt, "plain text file", true);
  Store(srv, svg, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true);
  // The sizes are those of the rows and need not match the stored file, which all three share.
  // Users 7 and 9 tie at 100 bytes and are ordered by id; user 1's files below add up to 94, which
  // keeps that user out of the first three.
  file(500001, 0, 5, "huge.bin", txt, 9000);
  file(500002, 0, 7, "a.bin", txt, 100);
  file(500003, 0, 9, "b.bin", txt, 100);
  // User 1's drive: three folders at the top, Projects/2024 below, files.
  dir(1, 0, 1, "gamma");
  dir(2, 0, 1, "alpha");
  dir(3, 0, 1, "Beta");
  dir(4, 3, 1, "2024");
  file(500010, 0, 1, "IMG.JPG", png, 30, 0, kBase + 1);
  file(500011, 0, 1, "clip.webm", mp4, 20, 1, kBase + 2);
  file(500012, 0, 1, "notes.tar.gz", txt, 30, 0, kBase + 3);
  file(500013, 4, 1, "deep report.txt", txt, 5, 0, kBase + 4);
  file(500014, 0, 1, "inbox.txt", txt, 7, 2, kBase + 5);
  file(500015, 0, 1, "short.txt", "abc", 1, 0, kBase + 6);
  file(500016, 0, 1, "vector.svg", svg, 1, 0, kBase + 7);

  auto ok = [&](std::string_view path, const std::string& body) {
    Reply r = Post(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body << " " << r.body;
    return J(r);
  };
  auto ids = [](const json::value& v) {
    std::vector<uint64_t> out;
    for (const auto& it : v.at("items").as_array()) out.push_back(it.at("id").to_number<uint64_t>());
    return out;
  };
  json::value owners = ok("/api/cloud/owners", R"({"dtype":0,"page":1,"page_size":3})");
  EXPECT_EQ(ids(owners), (std::vector<uint64_t>{5, 7, 9}));
  EXPECT_EQ(owners.at("total").to_number<int>(), 120);
  EXPECT_EQ(owners.at("items").as_array()[0].at("used").to_number<int64_t>(), 9000);
  // With 120 owners, the third page of 50 holds the last 20, and a page past the end is an empty
  // list and not an error. A page size of 0 means 50.
  EXPECT_EQ(ids(ok("/api/cloud/owners", R"({"dtype":0,"page":3,"page_size":50})")).size(), 20u);
  EXPECT_TRUE(ids(ok("/api/cloud/owners", R"({"dtype":0,"page":4,"page_size":50})")).empty());
  EXPECT_EQ(ids(ok("/api/cloud/owners", R"({"dtype":0,"page_size":0})")).size(), 50u);
  EXPECT_EQ(ids(ok("/api/cloud/owners", R"({"dtype":0,"page_size":1000})")).size(), 120u);
  EXPECT_EQ(ids(ok("/api/cloud/owners", R"({"dtype":0,"all":true})")).size(), 120u);
  json::value pub = ok("/api/cloud/owners", R"({"dtype":2})");
  EXPECT_EQ(pub.at("total").to_number<int>(), 1);
  EXPECT_EQ(pub.at("items").as_array()[0].at("name"), "");

  // Folders first (by name, always ascending), then files by the sort.
  auto files = [&](const std::string& extra) {
    return ok("/api/cloud/files", R"({"dtype":0,"owner":1)" + extra + "}");
  };
  // Pages of two walk over one joined list of three folders and then the files, so the second page
  // holds the last folder and the first file. The folders sort without regard to case: alpha,
  // Beta, gamma, which are ids 2, 3 and 1.
  EXPECT_EQ(ids(files(R"(,"page":1,"page_size":2)")), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(ids(files(R"(,"page":2,"page_size":2)")), (std::vector<uint64_t>{1, 500010}));
  json::value p3 = files(R"(,"page":3,"page_size":2)");
  EXPECT_EQ(ids(p3), (std::vector<uint64_t>{500011, 500012}));
  EXPECT_EQ(p3.at("total").to_number<int>(), 3 + 5);  // the receive box stays out
  // The folders keep their order although the files are sorted downwards. Files of equal size also
  // run downwards by id: 500012 before 500010 at 30 bytes, 500016 before 500015 at 1 byte.
  EXPECT_EQ(ids(files(R"(,"sort":"size","desc":true)")),
            (std::vector<uint64_t>{2, 3, 1, 500012, 500010, 500011, 500016, 500015}));
  EXPECT_EQ(ids(files(R"(,"sort":"Name")")), (std::vector<uint64_t>{2, 3, 1, 500010, 500011, 500012, 500015, 500016}));
  // The keyword is trimmed, matched without regard to case and looked for in the whole drive, so
  // it finds a file two folders down. The path is built from the parent folders: file 500013 lies
  // in folder 4, which lies in folder 3. A folder that matches shows the path of its parent and
  // not its own name.
  json::value search = files(R"(,"keyword":" REPORT ")");
  ASSERT_EQ(ids(search), std::vector<uint64_t>{500013});
  EXPECT_EQ(search.at("items").as_array()[0].at("path"), "Beta/2024");
  json::value dirSearch = files(R"(,"keyword":"20")");
  EXPECT_EQ(dirSearch.at("items").as_array()[0].at("path"), "Beta");
  EXPECT_EQ(ids(files(R"(,"box":2)")), std::vector<uint64_t>{500014});
  EXPECT_EQ(Post("/api/cloud/files", R"({"dtype":2,"box":2})").status, 400);
  EXPECT_EQ(Post("/api/cloud/files", R"({"dtype":0,"owner":0})").body,
            "{\"message\":\"invalid request\",\"status\":\"error\"}\n");

  std::map<uint64_t, json::object> items;
  const json::value all = files("");
  for (const auto& it : all.at("items").as_array()) items[it.at("id").to_number<uint64_t>()] = it.as_object();
  // The kind follows the file name: IMG.JPG counts as an image although its stored bytes are a
  // PNG. The thumbnail request below is still answered as image/png, which fits the bytes and not
  // the name.
  EXPECT_EQ(items[500010].at("kind"), "image");
  EXPECT_EQ(items[500011].at("kind"), "video");
  EXPECT_EQ(items[500012].at("kind"), "file");
  EXPECT_TRUE(items[500012].contains("download_url"));
  EXPECT_FALSE(items[500012].contains("url"));
  EXPECT_EQ(items[500015].at("missing"), true);
  EXPECT_FALSE(items[500015].contains("download_url"));
  EXPECT_EQ(items[500010].at("cuser_name"), "user1");

  // Links: the picture as its own thumbnail, no thumbnail for a video or an
  // SVG, a download with its record, a voice kind refused.
  auto link = [&](uint64_t id, const char* key) { return std::string(items[id].at(key).as_string()); };
  Reply thumb = Get(link(500010, "thumb_url"));
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.Header("Content-Type"), "image/png");
  Reply noThumb = Get(link(500011, "thumb_url"));
  EXPECT_EQ(noThumb.status, 404);
  EXPECT_EQ(noThumb.body, "no thumbnail\n");
  EXPECT_EQ(noThumb.Header("Cache-Control"), "private, max-age=3600");
  // A thumbnail is a file beside the original with ".thumbnail" added to the hash. The link that
  // has just answered 404 finds it at once, without a new listing.
  Store(srv, mp4 + ".thumbnail", "\x89PNG\r\n\x1a\n thumb", true);
  EXPECT_EQ(Get(link(500011, "thumb_url")).body, "\x89PNG\r\n\x1a\n thumb");
  Reply dl = Get(link(500012, "download_url"));
  EXPECT_EQ(dl.body, "plain text file");
  EXPECT_EQ(dl.Header("Content-Disposition"), "attachment; filename=notes.tar.gz");
  EXPECT_EQ(Get(WithField(link(500012, "download_url"), "k", "v")).status, 403);
  auto downloads = db.OperLog(301, 1);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0], "301|1|个人云盘：user1|下载：notes.tar.gz");

  // Tree views: one record per minute per scope.
  json::value tree = ok("/api/cloud/tree", R"({"dtype":0,"owner":1})");
  EXPECT_EQ(tree.at("dirs").as_array().size(), 4u);
  EXPECT_EQ(tree.at("boxes").as_array().size(), 3u);  // ftype 0, 1, 2
  // The second view within the minute must not add a record. Asking the log for two rows makes the
  // test wait long enough to notice one that comes late.
  ok("/api/cloud/tree", R"({"dtype":0,"owner":1})");
  EXPECT_EQ(db.OperLog(300, 2).size(), 1u);
  ShiftClock(61);
  ok("/api/cloud/tree", R"({"dtype":0,"owner":1})");
  EXPECT_EQ(db.OperLog(300, 2).size(), 2u);

  // Deleting a folder with its subtree: 3 folders and 5 files counted.
  dir(10, 0, 1, "tree");
  dir(11, 10, 1, "left");
  dir(12, 10, 1, "right");
  // i % 3 spreads the files over folders 10, 11 and 12 as 2, 2 and 1, so the counts are right just
  // when the deletion goes through the whole subtree. Five files of 10 bytes make the 50 bytes
  // reported.
  for (uint64_t i = 0; i < 5; ++i) file(500100 + i, 10 + i % 3, 1, "f" + std::to_string(i), txt, 10);
  file(500200, 0, 2, "other owner", txt, 10);
  // File 500200 belongs to user 2 but is listed in a request for user 1's drive. It is passed over
  // without an error, is not counted and must still exist afterwards.
  json::value del = ok("/api/cloud/delete", R"({"dtype":0,"owner":1,"items":[{"id":10,"isdir":true},{"id":500200}]})");
  EXPECT_EQ(del.at("dirs").to_number<int>(), 3);
  EXPECT_EQ(del.at("files").to_number<int>(), 5);
  EXPECT_EQ(del.at("bytes").to_number<int>(), 50);
  EXPECT_EQ(db.I64("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE id = 500200"), 1);
  auto dels = db.OperLog(303, 1);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0], "303|1|个人云盘：user1|删除 5 个文件、3 个文件夹（50 B）：tree/");
  // An item with id 0 is ignored and the request succeeds with zero counts, while an empty item
  // list is refused with 400.
  json::value nothing = ok("/api/cloud/delete", R"({"dtype":0,"owner":1,"items":[{"id":0}]})");
  EXPECT_EQ(nothing.at("dirs").to_number<int>(), 0);
  EXPECT_EQ(Post("/api/cloud/delete", R"({"dtype":0,"owner":1,"items":[]})").status, 400);
  EXPECT_EQ(srv.Post("/api/cloud/owners", R"({"dtype":0})").status, 401);
}

// The ZIP export: names, limits, files gone after the preparation, an
// archive that unzip accepts, a stream cut when a file cannot be read, and
// the token's lifetime.
TEST_F(ConsoleAudit, ZipExport) {
  Db db(srv);
  db.User(1, "导出者");
  auto dir = [&](uint64_t id, uint64_t pid, const std::string& name) {
    db.Exec("INSERT INTO vorn_cloud_user_dir (id, pid, uid, name, date) VALUES (?, ?, 1, ?, ?)",
            {id, pid, name, sql::DateTime::FromUnix(kBase)});
  };
  auto file = [&](uint64_t id, uint64_t pid, const std::string& name, const std::string& hash, int64_t size) {
    db.Exec("INSERT INTO vorn_cloud_user_file (id, pid, hash, name, cuser, size, date, uid, ftype) "
            "VALUES (?, ?, ?, ?, 1, ?, ?, 1, 0)",
            {id, pid, hash, name, size, sql::DateTime::FromUnix(kBase)});
  };
  const std::string a = Hash("a"), b = Hash("b"), gone = Hash("gone"), late = Hash("late");
  Store(srv, a, std::string(5000, 'a'), true);
  Store(srv, b, "bbbb", true);
  Store(srv, late, "late file", true);
  dir(1, 0, "docs");
  dir(2, 1, "空文件夹");
  // These names clash inside the archive: Report.PDF and report.pdf differ just in case, and the
  // top-level file "docs" has the name of the folder. The later one gets a number before its
  // extension, giving "report (2).pdf" and "docs (2)".
  file(500001, 1, "Report.PDF", a, 5000);
  file(500002, 1, "report.pdf", b, 4);
  file(500003, 0, "docs", b, 4);
  file(500004, 0, "gone.txt", gone, 1);
  file(500005, 0, "late.txt", late, 9);

  auto prepare = [&](const std::string& items) {
    return Post("/api/cloud/export", R"({"dtype":0,"owner":1,"items":)" + items + "}");
  };
  Reply p = prepare(R"([{"id":1,"isdir":true},{"id":500003},{"id":500004},{"id":500005}])");
  ASSERT_EQ(p.status, 200) << p.body;
  json::value info = J(p);
  // The four files are the two reports, the file "docs" and late.txt; gone.txt has no stored bytes
  // and is counted as missing. The sum of 5,017 bytes is the 4.9 KB in the log record.
  EXPECT_EQ(info.at("files").to_number<int>(), 4);
  EXPECT_EQ(info.at("bytes").to_number<int>(), 5000 + 4 + 4 + 9);
  EXPECT_EQ(info.at("missing").to_number<int>(), 1);
  const std::string url = std::string(info.at("url").as_string());
  ASSERT_TRUE(url.starts_with("/api/cloud/export/download?t="));
  auto logs = db.OperLog(302, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "302|1|个人云盘：导出者|导出 4 个文件（4.9 KB）：docs (2)、gone.txt、late.txt");

  // The late file disappears after the preparation.
  std::filesystem::remove(srv.dir / "imdata/cloud/" + late.substr(0, 2) + "/" + late.substr(2, 2) + "/" +
                          late.substr(4, 2) + "/" + late);
  const std::string zip = srv.dir / "export.zip";
  for (int round = 0; round < 2; ++round) {  // the token serves repeatedly
    Reply d = Get(url);
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(d.Header("Content-Type"), "application/zip");
    EXPECT_EQ(d.Header("Cache-Control"), "no-store");
    EXPECT_TRUE(std::string(d.Header("Content-Disposition")).starts_with("attachment; filename*=utf-8''"));
    WriteFile(zip, d.body);
    ChildOptions t;
    // unzip -t reads each entry and checks its checksum, so exit code 0 means a whole and readable
    // archive. Below, -Z1 lists the bare names in archive order and -p writes one entry's bytes to
    // standard output.
    t.argv = {"/usr/bin/unzip", "-t", zip};
    ChildResult tested = RunChild(t);
    EXPECT_EQ(tested.code, 0) << tested.out << tested.err;
    ChildOptions l;
    l.argv = {"/usr/bin/unzip", "-Z1", zip};
    // The empty folder has an entry of its own. late.txt was counted at the preparation but is
    // gone by now, so it is left out of the archive and named, together with gone.txt, in the note
    // added at the end.
    EXPECT_EQ(RunChild(l).out,
              "docs/Report.PDF\ndocs/report (2).pdf\ndocs/空文件夹/\ndocs (2)\n缺失的文件.txt\n");
    ChildOptions m;
    m.argv = {"/usr/bin/unzip", "-p", zip, "缺失的文件.txt"};
    EXPECT_EQ(RunChild(m).out, "以下文件在服务器上已不存在，没有打包：\r\n\r\ngone.txt\r\nlate.txt\r\n");
  }

  // Refusals and limits (sizes only in rows: every row names one stored file).
  EXPECT_EQ(prepare(R"([{"id":999999}])").body, "{\"message\":\"empty\",\"status\":\"error\"}\n");
  EXPECT_EQ(prepare("[]").status, 400);
  EXPECT_EQ(Post("/api/cloud/export", R"({"dtype":0,"owner":0,"items":[{"id":1}]})").status, 400);
  dir(10, 0, "many");
  std::vector<sql::Args> rows;
  // One file more than the 10,000 allowed. The ids run from 600000 to 610000, so deleting the last
  // one brings the folder exactly to the limit, and the same request then succeeds.
  for (int i = 0; i < 10001; ++i) rows.push_back({uint64_t(600000 + i), 10, b, "f" + std::to_string(i), 1, 1, sql::DateTime::FromUnix(kBase), 1, 0});
  db.InsertFiles(rows);
  EXPECT_EQ(prepare(R"([{"id":10,"isdir":true}])").body, "{\"message\":\"too_many\",\"status\":\"error\"}\n");
  db.Exec("DELETE FROM vorn_cloud_user_file WHERE id = 610000");
  EXPECT_EQ(prepare(R"([{"id":10,"isdir":true}])").status, 200);
  // Each row claims 10 GiB, so the two reach exactly 20 GiB, which is still accepted; one byte
  // more is refused as too large. The stored file has four bytes, so the limit is worked out from
  // the rows.
  file(700001, 0, "big1", b, 10737418240);
  file(700002, 0, "big2", b, 10737418240);
  EXPECT_EQ(prepare(R"([{"id":700001},{"id":700002}])").status, 200);
  db.Exec("UPDATE vorn_cloud_user_file SET size = 10737418241 WHERE id = 700002");
  EXPECT_EQ(prepare(R"([{"id":700001},{"id":700002}])").body, "{\"message\":\"too_large\",\"status\":\"error\"}\n");

  // A stored file that cannot be read breaks the stream: no complete archive.
  const std::string broken = Hash("broken");
  // A directory is created where the stored file should be: the path exists, so the preparation
  // succeeds, but it cannot be read as a file. a.txt comes first, so the failure meets a download
  // that has already begun.
  std::filesystem::create_directories(srv.dir / "imdata/cloud/" + broken.substr(0, 2) + "/" + broken.substr(2, 2) +
                                      "/" + broken.substr(4, 2) + "/" + broken);
  file(800001, 0, "a.txt", a, 5000);
  file(800002, 0, "broken.bin", broken, 100);
  Reply pb = prepare(R"([{"id":800001},{"id":800002}])");
  ASSERT_EQ(pb.status, 200) << pb.body;
  hc::Request req;
  req.url = srv.Url(J(pb).at("url").as_string());
  req.options.proxyFromEnv = false;
  auto cut = hc::Do(req);
  // The client may see a failed request or a body that stops early, and both are accepted.
  // PK\x05\x06 opens the end record of a ZIP archive, so its absence means that the archive cannot
  // pass for a complete one.
  EXPECT_TRUE(!cut || cut->body.find("PK\x05\x06") == std::string::npos);
  // The server may write its log line after the client has already seen the cut, so the test looks
  // for it for up to 5 seconds.
  for (int i = 0; i < 100 && srv.Stderr().find("cloud export stream aborted: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(srv.Stderr().find("cloud export stream aborted: "), std::string::npos);

  // The token ends after 10 minutes and with the process.
  ShiftClock(601);
  Reply expired = Get(url);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body, "link expired\n");
  ShiftClock(-601);
  EXPECT_EQ(Get(url).status, 200);
  ASSERT_EQ(srv.Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  EXPECT_EQ(Get(url).status, 403);
}

}  // namespace
}  // namespace e2e
