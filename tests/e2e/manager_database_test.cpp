// The console's database routes on a running server over loopback: the
// route table with its refusals, the event stream read byte by byte from a
// raw connection (headers only with the first event, exact frames, the
// sequences of backup, restore and migration), one-time download codes,
// uploads, busy and racing starts, and a server killed mid-backup.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/sql/sql.h"
#include "platform/sql/sql_test_env.h"
#include "tests/e2e/console_test_util.h"

namespace {

using namespace std::chrono_literals;
using e2e::ConsoleServer;
using e2e::Reply;
namespace sql = platform::sql;

constexpr std::string_view kUnauthorized = "{\"message\":\"Unauthorized\",\"status\":\"error\"}\n";

sql::OpenOptions Silent() {
  sql::OpenOptions o;
  o.silent = true;
  return o;
}

// The progress stream as a client reads it from the socket: the response
// head, then the body without its chunk framing.
class EventStream {
 public:
  EventStream(int port, std::string_view token) : fd_(e2e::ConnectLoopback(port)) {
    EXPECT_GE(fd_, 0);
    std::string req = "GET /api/database/backup_progress HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
    req += "\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Time for the server to subscribe the stream before the test starts a task.
    Feed(ReadRaw(150ms));
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whatever arrives within the wait (the raw bytes).
  std::string ReadRaw(std::chrono::milliseconds wait) {
    std::string out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
      wait = 50ms;
    }
    return out;
  }
  // Reads until an event whose message satisfies stop (or the wait runs
  // out, or the server closes); returns every frame read so far.
  std::vector<std::string> ReadUntil(const std::function<bool(const std::string& frame)>& stop,
                                     std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !closed_) {
      Feed(ReadRaw(200ms));
      if (!frames_.empty() && stop(frames_.back())) break;
      for (size_t i = checked_; i < frames_.size(); ++i) {
        if (stop(frames_[i])) {
          checked_ = frames_.size();
          return frames_;
        }
      }
      checked_ = frames_.size();
    }
    return frames_;
  }
  const std::string& Head() const { return head_; }
  bool Closed() const { return closed_; }

 private:
  void Feed(const std::string& bytes) {
    raw_ += bytes;
    if (head_.empty()) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
    }
    // Chunked body: size line, data, CRLF.
    for (;;) {
      auto nl = raw_.find("\r\n");
      if (nl == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, nl), nullptr, 16);
      if (raw_.size() < nl + 2 + size + 2) return;
      body_ += raw_.substr(nl + 2, size);
      raw_.erase(0, nl + 2 + size + 2);
      for (size_t at; (at = body_.find("\n\n")) != std::string::npos;) {
        frames_.push_back(body_.substr(0, at + 2));
        body_.erase(0, at + 2);
      }
    }
  }
  int fd_;
  bool closed_ = false;
  std::string raw_, head_, body_;
  std::vector<std::string> frames_;
  size_t checked_ = 0;
};

// The fields of one frame ("data: " + compact JSON + "\n\n").
boost::json::object Event(const std::string& frame) {
  EXPECT_TRUE(frame.starts_with("data: ") && frame.ends_with("}\n\n")) << frame;
  boost::system::error_code ec;
  auto v = boost::json::parse(frame.substr(6), ec);
  EXPECT_FALSE(ec) << frame;
  return ec || !v.is_object() ? boost::json::object() : v.as_object();
}
std::string Message(const std::string& frame) { return std::string(Event(frame)["message"].as_string()); }
bool Final(const std::string& frame) {
  const std::string m = Message(frame);
  return m == "done" || m.starts_with("error: ");
}

// The first page of the big table is copied (or the task ended early).
bool CopyingMessages(const std::string& frame) {
  return Event(frame)["table_name"] == "vorn_msg_data_user" || Final(frame);
}

// Every frame has the eight keys in their order and one phase.
void ExpectFrames(const std::vector<std::string>& frames, std::string_view phase) {
  static const std::regex shape(
      R"re(data: \{"phase":"([a-z_]+)","table_name":"[a-z0-9_]*","table_index":\d+,"table_total":\d+,"rows_done":\d+,)re"
      R"re("rows_total":\d+,"file_size":\d+,"message":"[^"\n]*"\}\n\n)re");
  for (const auto& f : frames) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(f, m, shape)) << f;
    if (m.size() > 1) {
      EXPECT_EQ(m[1].str(), phase) << f;
    }
  }
}

std::vector<std::string> Messages(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(Message(f));
  return out;
}

std::string Multipart(const std::string& fileName, const std::string& bytes) {
  return "--KvB0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--KvB0undary--\r\n";
}

class DatabaseConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.env["KESTROVA_TEST_SEAMS"] = "routes";
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
    token_ = srv_.Login();
    ASSERT_EQ(token_.size(), 44u);
  }
  Reply Post(std::string_view path, std::string body) { return srv_.Post(path, std::move(body), token_); }
  Reply Get(std::string_view path) { return srv_.Get(path, token_); }
  Reply Upload(const std::string& fileName, const std::string& bytes) {
    auto h = ConsoleServer::Auth(token_);
    h.emplace_back("Content-Type", "multipart/form-data; boundary=KvB0undary");
    return srv_.Do("POST", "/api/database/restore_upload", Multipart(fileName, bytes), h);
  }
  std::string Folder() { return srv_.dir / "backup"; }
  std::string DBPath() { return srv_.dir / "imdata/kestrova_office.db"; }
  // Runs one statement on the server's SQLite file from outside the server.
  void OnServerDB(const std::function<void(sql::Handle&)>& fn) {
    sql::ConnParams p;
    p.path = DBPath();
    auto h = sql::Handle::Open(p, Silent());
    ASSERT_TRUE(h) << h.error().Text();
    fn(**h);
    (*h)->Close();
  }
  // An upload's request line and headers with no body; the reply's first
  // bytes (within 5 s).
  std::string UploadHeadOnly(uint64_t length) {
    int fd = e2e::ConnectLoopback(srv_.ports.manager);
    const std::string head = fmt::format(
        "POST /api/database/restore_upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: multipart/form-data; boundary=KvB0undary\r\nContent-Length: {}\r\n\r\n",
        token_, length);
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // How many archives the list shows.
  size_t Listed() {
    auto data = Get("/api/database/backup_list").Json().at("data");
    return data.is_array() ? data.as_array().size() : 0;
  }
  // Starts a backup and reads its events to the end.
  std::vector<std::string> BackupThroughStream() {
    EventStream s(srv_.ports.manager, token_);
    EXPECT_EQ(s.ReadRaw(100ms), "");
    Reply r = Post("/api/database/backup_start", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return s.ReadUntil(Final);
  }

  ConsoleServer srv_;
  std::string token_;
};

// One table over the routes' refusals and answers with no task running.
TEST_F(DatabaseConsole, RouteTable) {
  auto list = Get("/api/database/backup_list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"data\":null,\"status\":\"ok\"}\n");

  struct Case {
    std::string method, path, body;
    bool token;
    int status;
    std::string want;  // JSON ("status"/"message" compared), or the exact body when it starts with '!'
  };
  const std::string badName = R"({"status":"error","message":"文件名无效"})";
  std::vector<Case> cases = {
      {"POST", "/api/database/backup_delete", "", true, 400, R"({"status":"error","message":"请指定文件名"})"},
      {"POST", "/api/database/backup_delete", R"({"filename":""})", true, 400, R"({"status":"error","message":"请指定文件名"})"},
      {"POST", "/api/database/backup_delete", R"({"filename":7})", true, 400, R"({"status":"error","message":"请指定文件名"})"},
      {"POST", "/api/database/backup_delete", R"({"filename":"never.zip"})", true, 200, R"({"status":"ok"})"},
      {"POST", "/api/database/backup_download_code", R"({"file":"never.zip"})", true, 404,
       R"({"status":"error","message":"备份文件不存在"})"},
      {"POST", "/api/database/backup_download_code", "", true, 400, badName},
      {"GET", "/api/database/backup_download?code=0123456789abcdef0123456789abcdef", "", false, 403,
       "!Download link expired\n"},
      {"GET", "/api/database/backup_download", "", false, 403, "!Download link expired\n"},
      {"POST", "/api/database/restore_start", "", true, 400, R"({"status":"error","message":"请指定备份文件名"})"},
      {"POST", "/api/database/restore_start", R"({"filename":""})", true, 400,
       R"({"status":"error","message":"请指定备份文件名"})"},
      {"POST", "/api/database/migrate_test", "", true, 400, R"({"status":"error","message":"参数无效"})"},
      {"POST", "/api/database/migrate_test", R"({"type":"mysql","port":"1"})", true, 400,
       R"({"status":"error","message":"参数无效"})"},
      {"POST", "/api/database/migrate_test", R"({"type":"mysql","host":"h","port":1,"password":"a\nb","name":"d"})",
       true, 400, R"({"status":"error","message":"参数无效"})"},
      {"POST", "/api/database/migrate_test", R"({"type":"sqlite"})", true, 200,
       R"({"status":"error","message":"连接失败: 目标数据库与当前数据库相同"})"},
      {"POST", "/api/database/migrate_test", R"({"type":"oracle"})", true, 200,
       R"({"status":"error","message":"连接失败: 不支持的数据库类型: oracle"})"},
      {"POST", "/api/database/migrate_start", "{", true, 400, R"({"status":"error","message":"参数无效"})"},
      {"POST", "/api/database/migrate_start", R"({"config":{"type":"postgres","name":"a:b"}})", true, 400,
       R"({"status":"error","message":"参数无效"})"},
  };
  // The name table on every route that takes a name.
  for (const std::string name : {"..", "a/b.zip", "a\\\\b.zip", "backup..zip", "../../etc/passwd"}) {
    cases.push_back({"POST", "/api/database/backup_delete", R"({"filename":")" + name + "\"}", true, 400, badName});
    cases.push_back({"POST", "/api/database/backup_download_code", R"({"file":")" + name + "\"}", true, 400, badName});
    cases.push_back({"POST", "/api/database/restore_start", R"({"filename":")" + name + "\"}", true, 400, badName});
  }
  // Every route but the download needs a session.
  for (const char* p : {"backup_start", "backup_delete", "backup_download_code", "restore_start", "migrate_test",
                        "migrate_start", "restore_upload"}) {
    cases.push_back({"POST", std::string("/api/database/") + p, "{}", false, 401, "!" + std::string(kUnauthorized)});
  }
  cases.push_back({"GET", "/api/database/backup_list", "", false, 401, "!" + std::string(kUnauthorized)});
  cases.push_back({"GET", "/api/database/backup_progress", "", false, 401, "!" + std::string(kUnauthorized)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = srv_.Do(c.method, c.path, c.body, c.token ? ConsoleServer::Auth(token_) : e2e::hc::Headers{});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.want.starts_with("!")) {
      EXPECT_EQ(r.body, c.want.substr(1));
    } else {
      auto want = boost::json::parse(c.want).as_object();
      auto got = r.Json();
      ASSERT_TRUE(got.is_object()) << r.body;
      for (const auto& [k, v] : want) EXPECT_EQ(got.as_object()[k], v) << k << " in " << r.body;
      if (!want.contains("message")) {
        EXPECT_FALSE(got.as_object().contains("message") && got.at("message") != "") << r.body;
      }
    }
  }

  // An unreachable target: answered 200 with the failure.
  Reply r = Post("/api/database/migrate_test",
                 fmt::format(R"({{"type":"postgres","host":"127.0.0.1","port":{},"user":"u","password":"pw' ;@= x","name":"d"}})",
                             e2e::FreeTcpPort()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Text("status"), "error");
  EXPECT_TRUE(r.Text("message").starts_with("连接失败: ")) << r.body;
  EXPECT_EQ(r.body.find("pw' ;@= x"), std::string::npos);

  // Uploads: the name must end in ".zip" exactly and pass the name rule;
  // a folder part that the client sends is dropped.
  struct UploadCase {
    std::string name;
    int status;
    std::string message;
  } uploads[] = {
      {"X.ZIP", 400, "无效的文件格式，请上传 .zip 或 .db.gz 文件"},
      {"x.db.gz", 400, "无效的文件格式，请上传 .zip 或 .db.gz 文件"},
      {"..", 400, "无效的文件格式，请上传 .zip 或 .db.gz 文件"},
      {"backup..zip", 400, "文件名无效"},
      {"a\\\\b.zip", 400, "文件名无效"},  // a\b.zip once the quoted form is read
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    Reply ur = Upload(u.name, "PK");
    EXPECT_EQ(ur.status, u.status) << ur.body;
    EXPECT_EQ(ur.Text("message"), u.message) << ur.body;
  }
  EXPECT_EQ(e2e::ReadFile(srv_.dir / "backup/backup..zip"), "");
  // Above 2 GiB: refused from the announced length.
  const std::string big = UploadHeadOnly(2147483649ULL);
  EXPECT_TRUE(big.starts_with("HTTP/1.1 400 ")) << big;
  EXPECT_NE(big.find("读取上传文件失败: "), std::string::npos) << big;
  // Nothing was stored by the refusals.
  auto after = Get("/api/database/backup_list");
  EXPECT_EQ(after.Json().at("data"), nullptr) << after.body;
}

// A backup through the stream, the list, one-time download codes, a
// restore of an uploaded archive through the stream and the restart after
// it; a restore of a missing name; a stalled reader.
TEST_F(DatabaseConsole, BackupDownloadUploadRestore) {
  // A stream opened with no task running stays silent: not even the status line.
  EventStream idle(srv_.ports.manager, token_);
  EXPECT_EQ(idle.ReadRaw(300ms), "");
  EXPECT_FALSE(idle.Closed());
  // A client that never reads does not hold the task up.
  EventStream stalled(srv_.ports.manager, token_);

  auto frames = BackupThroughStream();
  ASSERT_GE(frames.size(), 4u);
  ExpectFrames(frames, "backup_db");
  std::smatch m;
  const std::string first = Message(frames.front());
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(开始备份，共 (\d+) 个静态表)"))) << first;
  const std::string n = m[1];
  EXPECT_EQ(frames.front(), "data: {\"phase\":\"backup_db\",\"table_name\":\"\",\"table_index\":0,\"table_total\":" + n +
                                ",\"rows_done\":0,\"rows_total\":0,\"file_size\":0,\"message\":\"" + first + "\"}\n\n");
  EXPECT_EQ(frames.back(), "data: {\"phase\":\"backup_db\",\"table_name\":\"\",\"table_index\":0,\"table_total\":0,"
                           "\"rows_done\":0,\"rows_total\":0,\"file_size\":0,\"message\":\"done\"}\n\n");
  auto msgs = Messages(frames);
  EXPECT_EQ(msgs[msgs.size() - 3], "正在压缩备份文件...");
  EXPECT_TRUE(msgs[msgs.size() - 2].starts_with("备份完成，共 ")) << msgs[msgs.size() - 2];

  // The idle stream got the same events, headers first.
  auto idleFrames = idle.ReadUntil(Final, 5s);
  EXPECT_EQ(idleFrames, frames);
  EXPECT_TRUE(idle.Head().starts_with("HTTP/1.1 200 ")) << idle.Head();
  for (const char* h : {"Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive"}) {
    EXPECT_NE(idle.Head().find(h), std::string::npos) << h << "\n" << idle.Head();
  }
  EXPECT_EQ(idle.Head().find("Access-Control-Allow-Origin"), std::string::npos) << idle.Head();
  // It stays open after "done".
  EXPECT_EQ(idle.ReadRaw(200ms), "");
  EXPECT_FALSE(idle.Closed());

  auto list = Get("/api/database/backup_list");
  ASSERT_EQ(list.status, 200);
  auto data = list.Json().at("data").as_array();
  ASSERT_EQ(data.size(), 1u) << list.body;
  const std::string name(data[0].at("filename").as_string());
  EXPECT_EQ(data[0].at("source_db"), "sqlite");
  EXPECT_EQ(data[0].at("table_count").as_int64(), std::stoll(n));

  // Download codes: 32 hex digits, good once, gone after 60 s.
  auto code = [&] {
    Reply r = Post("/api/database/backup_download_code", R"({"file":")" + name + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(std::regex_match(r.Text("code"), std::regex("[0-9a-f]{32}"))) << r.body;
    return r.Text("code");
  };
  const std::string c1 = code();
  Reply dl = srv_.Get("/api/database/backup_download?code=" + c1);
  EXPECT_EQ(dl.status, 200);
  const std::string archive = e2e::ReadFile(Folder() + "/" + name);
  EXPECT_EQ(dl.body, archive);
  EXPECT_EQ(dl.Header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(dl.Header("Content-Type"), "application/zip");
  Reply again = srv_.Get("/api/database/backup_download?code=" + c1);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "Download link expired\n");
  const std::string c2 = code();
  ASSERT_EQ(srv_.Post("/api/test/expire_download_codes", "", token_).status, 200);
  EXPECT_EQ(srv_.Get("/api/database/backup_download?code=" + c2).status, 403);

  // restore_start of a missing name answers 200; the stream carries the error.
  {
    EventStream s(srv_.ports.manager, token_);
    Reply r = Post("/api/database/restore_start", R"({"filename":"gone.zip"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Text("message"), "还原已开始");
    auto ev = s.ReadUntil(Final);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(Message(ev[0]), "error: 备份文件不存在: " + Folder() + "/gone.zip");
    ExpectFrames(ev, "restore_db");
  }

  // The stalled client did not stop the task; it is still connected.
  EXPECT_FALSE(stalled.Closed());

  // Change the database, upload the archive and restore it.
  OnServerDB([](sql::Handle& h) {
    ASSERT_TRUE(h.Exec("INSERT INTO vorn_channel (rname, rurl) VALUES ('after the backup', 'x')"));
  });
  EventStream s(srv_.ports.manager, token_);
  Reply up = Upload("uploaded.zip", archive);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.Text("message"), "文件已上传，还原已开始");
  auto rf = s.ReadUntil(Final);
  ExpectFrames(rf, "restore_db");
  auto rm = Messages(rf);
  ASSERT_FALSE(rm.empty());
  EXPECT_EQ(rm.back(), "done");
  for (const char* want : {"正在解压备份文件...", "正在备份当前数据库...", "正在清空目标数据库...", "正在重建表结构...",
                           "正在重设自增值...", "数据库还原完成"}) {
    EXPECT_NE(std::find(rm.begin(), rm.end(), want), rm.end()) << want;
  }
  EXPECT_EQ(e2e::ReadFile(Folder() + "/uploaded.zip"), archive);
  // The server restarts about 2 s after "done": the stream ends, the
  // console comes back and the restored database lacks the new row.
  s.ReadUntil([](const std::string&) { return false; }, 10s);
  EXPECT_TRUE(s.Closed());
  ASSERT_NO_FATAL_FAILURE(srv_.WaitForConsole());
  OnServerDB([](sql::Handle& h) {
    EXPECT_EQ(h.QueryI64("SELECT COUNT(*) FROM vorn_channel WHERE rname = 'after the backup'").value_or(-1), 0);
  });
  // The list: the backup, the safety backup and the upload.
  token_ = srv_.Login();
  EXPECT_EQ(Listed(), 3u);
}

// Busy and racing starts: one task at a time.
TEST_F(DatabaseConsole, OneTaskAtATime) {
  // Enough rows that a backup lasts a while (made inside SQLite, at once).
  OnServerDB([](sql::Handle& h) {
    auto r = h.Exec(
        "INSERT INTO vorn_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, send_time) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
        "SELECT 1000 + i % 50, 1001 + i % 40, i, i, 'm', '2025-01-01 08:00:00+08:00' FROM n");
    ASSERT_TRUE(r) << r.error().Text();
  });
  EventStream s(srv_.ports.manager, token_);
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 3; ++i) {
    racers.emplace_back([&] {
      Reply r = Post("/api/database/backup_start", "");
      if (r.status == 200) ++ok;
      if (r.status == 409 && r.Text("message") == "已有任务正在执行") ++busy;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, 2);
  // While it runs, every start is refused, the upload before its body is read.
  s.ReadUntil(CopyingMessages);
  // (Checked while that table's pages are still being copied.)
  for (const char* path : {"/api/database/backup_start", "/api/database/restore_start", "/api/database/migrate_start"}) {
    Reply r = Post(path, "");
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.Text("message"), "已有任务正在执行");
  }
  // The upload is refused from its headers: no body byte is sent.
  EXPECT_TRUE(UploadHeadOnly(2000000000).starts_with("HTTP/1.1 409 ")) << "busy";
  auto frames = s.ReadUntil(Final);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(Message(frames.back()) == "done" || Message(frames.back()).starts_with("error: ")) << frames.back();
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/big.zip"));

  // A server killed in the middle of a backup leaves nothing in the list.
  EventStream s2(srv_.ports.manager, token_);
  ASSERT_EQ(Post("/api/database/backup_start", "").status, 200);
  s2.ReadUntil(CopyingMessages);
  const auto listed = Listed();
  srv_.Child().Signal(SIGKILL);
  srv_.Child().Wait(10s);
  ASSERT_NO_FATAL_FAILURE(srv_.Start());
  token_ = srv_.Login();
  EXPECT_EQ(Listed(), listed);
}

// A migration to PostgreSQL through the stream, update_config off.
TEST_F(DatabaseConsole, MigrationEvents) {
  auto pg = sql::testenv::FromEnv("KV_TEST_PG", sql::Engine::Postgres);
  if (!pg) GTEST_SKIP() << "needs the PostgreSQL of scripts/test-services.sh";
  const std::string name = fmt::format("kvcons_{}", getpid());
  {
    auto admin = sql::Handle::Open(*pg, Silent());
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + name));
    (*admin)->Close();
  }
  const std::string body = boost::json::serialize(boost::json::object{
      {"config",
       {{"type", "postgres"}, {"host", pg->host}, {"port", pg->port}, {"user", pg->user}, {"password", pg->password},
        {"name", name}}},
      {"update_config", false}});
  Reply t = Post("/api/database/migrate_test", boost::json::serialize(boost::json::parse(body).at("config")));
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.Text("message"), "连接成功") << t.body;
  EXPECT_TRUE(t.Text("server_version").starts_with("PostgreSQL ")) << t.body;

  EventStream s(srv_.ports.manager, token_);
  Reply r = Post("/api/database/migrate_start", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Text("message"), "迁移已开始");
  auto frames = s.ReadUntil(Final);
  ExpectFrames(frames, "migrate_db");
  auto msgs = Messages(frames);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "done");
  std::vector<std::string> steps;
  for (const auto& m : msgs) {
    if (m.starts_with("开始备份") || m.starts_with("备份完成") || m.starts_with("备份信息") || m.empty() ||
        m == "空表，跳过") {
      continue;
    }
    steps.push_back(m);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"正在备份当前数据库...", "正在压缩备份文件...", "正在连接目标数据库...",
                                             "正在向目标数据库写入数据...", "正在解压备份文件...",
                                             "正在清空目标数据库...", "正在创建目标库表结构...", "正在重设自增值...",
                                             "正在初始化消息同步位置...", "正在重新生成服务器标识...", "数据迁移完成",
                                             "done"}));
  for (const auto& f : frames) EXPECT_EQ(f.find(pg->password), std::string::npos);
  EXPECT_EQ(srv_.Stderr().find(pg->password), std::string::npos);
  auto ini = e2e::ParseIni(srv_.Ini());
  EXPECT_EQ(ini["database"]["type"], "sqlite");
  auto admin = sql::Handle::Open(*pg, Silent());
  if (admin) {
    (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    (*admin)->Close();
  }
}

}  // namespace

namespace {

// SQLite -> MariaDB -> PostgreSQL -> SQLite with update_config, the server
// restarted on each target: it comes back on the new engine with the same
// rows (a backup on each engine counts the same rows) and stays usable.
TEST_F(DatabaseConsole, MigrationChainRestartsOnEachEngine) {
  auto mysql = sql::testenv::FromEnv("KV_TEST_MYSQL", sql::Engine::MySQL);
  auto pg = sql::testenv::FromEnv("KV_TEST_PG", sql::Engine::Postgres);
  if (!mysql || !pg) GTEST_SKIP() << "needs the MariaDB and PostgreSQL of scripts/test-services.sh";
  const std::string name = fmt::format("kvchain_{}", getpid());
  for (const auto* p : {&*mysql, &*pg}) {
    auto admin = sql::Handle::Open(*p, Silent());
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + name));
    (*admin)->Close();
  }
  OnServerDB([](sql::Handle& h) {
    ASSERT_TRUE(h.Exec("INSERT INTO vorn_channel (rname, rurl) VALUES ('频道', 'https://example.test/?a=1&b=2')"));
  });
  auto rowsOfBackup = [&] {
    auto frames = BackupThroughStream();
    EXPECT_FALSE(frames.empty());
    if (frames.empty() || Message(frames.back()) != "done") return std::string("failed");
    // "备份完成，共 N 行，文件大小 ..."
    const std::string m = Message(frames[frames.size() - 2]);
    return m.substr(0, m.find("行"));
  };
  const std::string rows = rowsOfBackup();
  EXPECT_TRUE(std::regex_match(rows, std::regex("备份完成，共 [1-9][0-9]* "))) << rows;
  struct Step {
    std::string type;
    const sql::ConnParams* server;
  } steps[] = {{"mysql", &*mysql}, {"postgres", &*pg}, {"sqlite", nullptr}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.type);
    boost::json::object config{{"type", step.type}};
    if (step.server) {
      config = {{"type", step.type},       {"host", step.server->host},         {"port", step.server->port},
                {"user", step.server->user}, {"password", step.server->password}, {"name", name}};
    }
    EventStream s(srv_.ports.manager, token_);
    Reply r = Post("/api/database/migrate_start",
                   boost::json::serialize(boost::json::object{{"config", config}, {"update_config", true}}));
    ASSERT_EQ(r.status, 200) << r.body;
    auto frames = s.ReadUntil(Final);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(Message(frames.back()), "done") << frames.back();
    EXPECT_EQ(e2e::ParseIni(srv_.Ini())["database"]["type"], step.type);
    ASSERT_EQ(srv_.Stop(), 0) << srv_.Stderr();
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
    token_ = srv_.Login();
    ASSERT_EQ(token_.size(), 44u);
    EXPECT_EQ(rowsOfBackup(), rows);
    auto list = Get("/api/database/backup_list").Json().at("data").as_array();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(boost::json::value_to<std::string>(list[0].at("source_db")), step.type);
  }
  for (const auto* p : {&*mysql, &*pg}) {
    auto admin = sql::Handle::Open(*p, Silent());
    if (!admin) continue;
    (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + name + (p == &*pg ? " WITH (FORCE)" : ""));
    (*admin)->Close();
  }
}

}  // namespace
