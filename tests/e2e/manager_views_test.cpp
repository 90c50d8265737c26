// The console's channels, icons, logo and log views, and the operation-log
// records it queues, on a real kestrovasvr over loopback HTTP.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.h"
#include "platform/sql/sql_test_env.h"
#include "tests/e2e/console_test_util.h"
#include "tests/e2e/test_server.h"

namespace {

using namespace std::chrono_literals;
using e2e::ConsoleServer;
using e2e::Reply;
namespace sql = platform::sql;
namespace json = boost::json;

// Only the eight signature bytes are real PNG; the rest is filler. Uploads of this value are
// accepted below, while a JPEG named photo.png is refused, so the server judges a picture by its
// leading bytes and not by its name.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "icon-bytes";

// Builds a form with a single file part. The boundary here must match the one in the Content-Type
// header that ViewsConsole::Upload sends, and the last line carries it with two extra dashes to
// end the form. Field and file name go in unescaped, so a double quote in either would break the
// part's header.
std::string Multipart(const std::string& field, const std::string& fileName, const std::string& bytes) {
  return "--KvB0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--KvB0undary--\r\n";
}

// Each test gets a fresh fixture object, hence its own server, database and public folder. The
// exact totals, ids and "no folder yet" checks below rely on that. Post, Get and Upload send the
// login token; the tests that expect 401, or fetch public files, go through srv_ directly without
// one.
class ViewsConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.env["KESTROVA_TEST_SEAMS"] = "routes";
    // A fatal failure inside Start only returns from Start. The wrapper ends SetUp as well, so
    // Login is not tried against a server that did not come up.
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
    token_ = srv_.Login();
    ASSERT_EQ(token_.size(), 44u);
  }
  Reply Post(std::string_view path, std::string body) { return srv_.Post(path, std::move(body), token_); }
  Reply Get(std::string_view path) { return srv_.Get(path, token_); }
  // Sends the form with the token and the boundary header together. The file name is passed on as
  // given, so tests can try spaces, brackets, folders and Chinese characters in it.
  Reply Upload(std::string_view path, const std::string& field, const std::string& fileName,
               const std::string& bytes) {
    auto h = ConsoleServer::Auth(token_);
    h.emplace_back("Content-Type", "multipart/form-data; boundary=KvB0undary");
    return srv_.Do("POST", path, Multipart(field, fileName, bytes), h);
  }
  // Runs fn on the server's SQLite file from outside the server.
  void OnServerDB(const std::function<void(sql::Handle&)>& fn) {
    // The server keeps running with the same file open, so tests can seed or inspect rows between
    // requests. The handle is closed before returning, so fn must not keep it. A fatal assertion
    // here or inside fn leaves only that function: the calling test goes on.
    sql::ConnParams p;
    p.path = srv_.dir / "imdata/kestrova_office.db";
    sql::OpenOptions o;
    o.silent = true;
    auto h = sql::Handle::Open(p, o);
    ASSERT_TRUE(h) << h.error().Text();
    // The first star unwraps the result of Open, the second reaches the handle it holds.
    fn(**h);
    (*h)->Close();
  }
  std::string Public(std::string_view rel) { return srv_.dir / ("public/" + std::string(rel)); }

  ConsoleServer srv_;
  std::string token_;
};

// Returns the reply's "data" by value, or null when the body is no object or has no such key.
// Calling at() on that null throws, which gtest reports as a failed test. As the result is a
// temporary, callers that loop over an array inside it first store it in a local.
json::value Data(const Reply& r) {
  auto v = r.Json();
  if (!v.is_object() || !v.as_object().contains("data")) return nullptr;
  return v.at("data");
}

// The steps build on each other: the created channels' ids feed the update and delete calls, and
// their results are read back at the end.
TEST_F(ViewsConsole, Channels) {
  // Creation: order 0 takes the highest + 1; the switches are 8-bit.
  struct Create {
    // The rows run in order and the stored orders depend on it. In an empty table Wiki's 0 becomes
    // 0 + 1 = 1, Mail keeps 7, Docs' 0 becomes 7 + 1 = 8, and Chat keeps 3. 255 fits the 8-bit
    // switch and 256 is refused. With both name and URL empty the name's message wins, so the name
    // is checked first.
    std::string body;
    int status;
    std::string message;
    int64_t order;  // stored order when created
  } creates[] = {
      {R"({"name":"Wiki","url":"https://wiki.example","order":0})", 200, "创建成功", 1},
      {R"({"name":"Mail","url":"https://mail.example","order":7,"pswd":1,"uid":1})", 200, "创建成功", 7},
      {R"({"name":"Docs","url":"https://docs.example","icon":"docs","order":0})", 200, "创建成功", 8},
      {R"({"name":"Chat","url":"https://chat.example","order":3,"out_link":255})", 200, "创建成功", 3},
      {R"({"name":"","url":"https://x.example"})", 400, "频道名称不能为空", 0},
      {R"({"name":"","url":""})", 400, "频道名称不能为空", 0},
      {R"({"name":"X","url":""})", 400, "频道网址不能为空", 0},
      {R"({"name":"X","url":"u","pswd":256})", 400, "请求参数错误", 0},
      {R"({"name":"X","url":"u","order":"1"})", 400, "请求参数错误", 0},
      {"not json", 400, "请求参数错误", 0},
  };
  // Holds the successful creations only: ids[0] is Wiki, ids[1] Mail, ids[2] Docs and ids[3] Chat.
  std::vector<int64_t> ids;
  for (const auto& c : creates) {
    Reply r = Post("/api/channel/create", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.Text("message"), c.message) << c.body;
    // A refused creation has no id to read back.
    if (c.status != 200) continue;
    int64_t id = Data(r).at("id").as_int64();
    ids.push_back(id);
    Reply got = Get("/api/channel/" + std::to_string(id));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(Data(got).at("order").as_int64(), c.order) << c.body;
  }
  // Guards the fixed indexes into ids used from here on.
  ASSERT_EQ(ids.size(), 4u);
  Reply one = Get("/api/channel/" + std::to_string(ids[1]));
  // Compared as JSON values, so the order of keys does not matter here. Icon and out_link were not
  // sent and read back as "" and 0.
  EXPECT_EQ(Data(one), json::parse(fmt::format(
                           R"({{"id":{},"name":"Mail","url":"https://mail.example","icon":"","order":7,"pswd":1,)"
                           R"("uid":1,"out_link":0}})",
                           ids[1])));

  // The list in order, then id.
  Reply list = Get("/api/channel/list");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Data(list).at("total").as_int64(), 4);
  std::vector<std::string> names;
  // Kept in a local because the loop below refers into it; looping over Data(list) directly would
  // leave the reference pointing into a destroyed temporary.
  json::value listed = Data(list);
  for (const auto& c : listed.at("list").as_array()) names.emplace_back(c.at("name").as_string());
  // By stored order: Wiki 1, Chat 3, Mail 7, Docs 8. Creation order would have put Chat last.
  EXPECT_EQ(names, (std::vector<std::string>{"Wiki", "Chat", "Mail", "Docs"}));

  // The calls run in sequence against the channels made above. An unknown id is treated
  // differently by each route: 404 on reading, 500 on updating, and success on deleting, so a
  // repeated delete does no harm. Id 0 is refused by both update and delete as missing.
  struct Call {
    std::string method, path, body;
    int status;
    std::string reply;
  } calls[] = {
      {"GET", "/api/channel/abc", "", 400, R"({"message":"无效的频道ID","status":"error"})"},
      {"GET", "/api/channel/999999", "", 404, R"({"message":"频道不存在","status":"error"})"},
      // Updates replace every field; names are not checked there.
      {"POST", "/api/channel/update",
       fmt::format(R"({{"id":{},"name":"","url":"","icon":"x","order":0}})", ids[0]), 200,
       R"({"message":"更新成功","status":"ok"})"},
      {"POST", "/api/channel/update", R"({"id":0,"name":"a"})", 400, R"({"message":"频道ID不能为空","status":"error"})"},
      {"POST", "/api/channel/update", R"({"id":999999,"name":"a"})", 500,
       R"({"message":"更新频道失败","status":"error"})"},
      {"POST", "/api/channel/update", "[", 400, R"({"message":"请求参数错误","status":"error"})"},
      {"POST", "/api/channel/delete", R"({"id":999999})", 200, R"({"message":"删除成功","status":"ok"})"},
      {"POST", "/api/channel/delete", R"({"id":0})", 400, R"({"message":"频道ID不能为空","status":"error"})"},
      {"POST", "/api/channel/delete", fmt::format(R"({{"id":{}}})", ids[3]), 200,
       R"({"message":"删除成功","status":"ok"})"},
  };
  for (const auto& c : calls) {
    Reply r = srv_.Do(c.method, c.path, c.body, ConsoleServer::Auth(token_));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // Bodies are compared as text, so key order counts, and so does the newline that ends each
    // JSON reply.
    EXPECT_EQ(r.body, c.reply + "\n") << c.path << " " << c.body;
  }
  Reply updated = Get("/api/channel/" + std::to_string(ids[0]));
  EXPECT_EQ(Data(updated).at("name"), "");
  // An update stores order 0 as it is; the "highest + 1" rule belongs to creation.
  EXPECT_EQ(Data(updated).at("order").as_int64(), 0);
  EXPECT_EQ(Get("/api/channel/" + std::to_string(ids[3])).status, 404);
  // The creation time is kept by an update.
  OnServerDB([&](sql::Handle& h) {
    // The update's body carried no time, so a column that the update had blanked would be NULL
    // here.
    auto row = h.QueryRow("SELECT rtime FROM vorn_channel WHERE rid = ?", {ids[0]});
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->IsNull(0));
  });
  // Sent without the token.
  EXPECT_EQ(srv_.Get("/api/channel/list").status, 401);
}

// Follows the icon folder from absent to empty to filled. The first check must come before the
// folder is made, and the later list checks count on the files saved by the cases before them.
TEST_F(ViewsConsole, ChannelIcons) {
  // No folder: []; a folder without icons: null.
  EXPECT_EQ(Get("/api/manager/channel/icons").body, R"({"data":[],"status":"ok"})"
                                                   "\n");
  std::filesystem::create_directories(Public("channel"));
  EXPECT_EQ(Get("/api/manager/channel/icons").body, R"({"data":null,"status":"ok"})"
                                                   "\n");

  // Starts with JPEG's marker bytes, to be sent under a .png name.
  std::string jpeg = "\xff\xd8\xff\xe0" + std::string(100, 'j');
  // Exactly 512 * 1024 = 524288 bytes in all: the 18 bytes of kPNG plus 524270 of filler. This
  // size is still accepted, and one more byte is refused.
  std::string exact = kPNG + std::string(524288 - kPNG.size(), 'x');
  // Spaces and brackets turn into single dashes with none left at the end, so "My Portal (1)"
  // becomes "My-Portal-1". The same name again gets the suffix -2, as the first file counts as
  // number one. The last case sends a good picture under the wrong field name, which reads as no
  // file at all.
  struct Case {
    std::string field, fileName, bytes;
    int status;
    std::string want;  // saved name or the error message
  } cases[] = {
      {"icon", "My Portal (1).png", kPNG, 200, "My-Portal-1"},
      {"icon", "My Portal (1).png", kPNG, 200, "My-Portal-1-2"},
      {"icon", "photo.png", jpeg, 400, "仅支持 PNG 格式"},
      {"icon", "exact.png", exact, 200, "exact"},
      {"icon", "over.png", exact + "x", 400, "文件大小不能超过 512KB"},
      {"icon", "huge.png", kPNG + std::string(1100000, 'x'), 400, "文件大小不能超过 512KB"},
      {"file", "other.png", kPNG, 400, "未找到上传文件"},
  };
  for (const auto& c : cases) {
    Reply r = Upload("/api/manager/channel/icon/upload", c.field, c.fileName, c.bytes);
    EXPECT_EQ(r.status, c.status) << c.fileName << " " << r.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(Data(r).at("name"), c.want.c_str()) << c.fileName;
      // Read from disk, to show that the picture was stored byte for byte under the name the reply
      // gave.
      EXPECT_EQ(e2e::ReadFile(Public("channel/" + c.want + ".png")), c.bytes);
    } else {
      EXPECT_EQ(r.Text("message"), c.want) << c.fileName;
    }
  }
  // Names with nothing left after sanitising get a time stamp.
  for (const char* name : {"...png", "中文.png"}) {
    Reply r = Upload("/api/manager/channel/icon/upload", "icon", name, kPNG);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string saved(Data(r).at("name").as_string());
    // Fourteen digits of time, and perhaps a number: both names lose everything to the sanitising,
    // so two uploads within one second would want the same stamp and the later one takes a suffix.
    EXPECT_TRUE(std::regex_match(saved, std::regex(R"(icon-\d{14}(-\d+)?)"))) << saved;
  }
  // Put straight into the folder, past the upload route, to see how an upper-case extension is
  // listed.
  e2e::WriteFile(Public("channel/A.PNG"), kPNG);
  Reply icons = Get("/api/manager/channel/icons");
  auto list = Data(icons).as_array();
  // At least six: A.PNG, the two My-Portal files, exact, and the two with time stamps.
  ASSERT_GE(list.size(), 6u);
  // The listing drops a lower-case .png but leaves .PNG on the name.
  EXPECT_EQ(list[0], "A.PNG");
  // Sorting happens on the full file names, before the extension is dropped: "My-Portal-1-2.png"
  // and "My-Portal-1.png" first differ at "-" against ".", and "-" is the lower byte. Sorting the
  // bare names would swap the two.
  EXPECT_EQ(list[1], "My-Portal-1-2");  // file name order: "-" before "."
  EXPECT_EQ(list[2], "My-Portal-1");

  // Ten uploads of one name at once: ten files.
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element and the vector never moves while
  // they run.
  std::vector<Reply> replies(10);
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value, since the loop goes on changing it. Each body ends in a
    // different digit, so that a file overwritten by another upload can be told apart below.
    threads.emplace_back([&, i] {
      replies[i] = Upload("/api/manager/channel/icon/upload", "icon", "same.png", kPNG + std::to_string(i));
    });
  }
  // All threads must have finished before the replies are read, and before replies goes out of
  // scope.
  for (auto& t : threads) t.join();
  std::set<std::string> saved;
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body;
    saved.insert(std::string(Data(r).at("name").as_string()));
  }
  // Ten different names: "same", then "same-2" up to "same-10".
  EXPECT_EQ(saved.size(), 10u);
  EXPECT_TRUE(saved.contains("same"));
  EXPECT_TRUE(saved.contains("same-10"));
  std::set<std::string> contents;
  for (const auto& name : saved) contents.insert(e2e::ReadFile(Public("channel/" + name + ".png")));
  // Different names alone would not show that each upload kept its own bytes; ten different
  // contents do.
  EXPECT_EQ(contents.size(), 10u);

  Reply dir = Get("/api/manager/channel/icon/dir");
  // canonical() resolves links and dots and needs an existing folder, so the server's answer has
  // to be the real absolute path.
  EXPECT_EQ(Data(dir).at("path"), std::filesystem::canonical(Public("channel")).string().c_str());
  // Served under /public/ as pictures.
  Reply file = srv_.Get("/public/channel/My-Portal-1.png");
  // Fetched without a token: icons are readable before login.
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, kPNG);
}

// One logo is kept at a time, so the steps depend on their order: each GET shows what the uploads
// or the delete before it left.
TEST_F(ViewsConsole, Logo) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  // Deleting when there is no logo still succeeds. "dir/Logo.SVG" is stored as logo.svg: the
  // folder is dropped, the extension is matched in any case, and the stored name is fixed. The big
  // file is one byte over 524288. A POST row with an empty file name stands for a form that lacks
  // the "logo" field.
  struct Step {
    std::string method, fileName, bytes;
    int status;
    std::string reply;
  } steps[] = {
      {"GET", "", "", 200, R"({"data":{"url":""},"status":"ok"})"},
      {"DELETE", "", "", 200, R"({"status":"ok"})"},
      {"POST", "logo.png", kPNG, 200, R"({"data":{"url":"/public/branding/logo.png"},"status":"ok"})"},
      {"POST", "dir/Logo.SVG", svg, 200, R"({"data":{"url":"/public/branding/logo.svg"},"status":"ok"})"},
      {"GET", "", "", 200, R"({"data":{"url":"/public/branding/logo.svg"},"status":"ok"})"},
      {"POST", "logo", kPNG, 400, R"({"message":"仅支持 .png 和 .svg 格式","status":"error"})"},
      {"POST", "logo.gif", kPNG, 400, R"({"message":"仅支持 .png 和 .svg 格式","status":"error"})"},
      {"POST", "big.png", std::string(524289, 'x'), 400, R"({"message":"文件大小不能超过 512KB","status":"error"})"},
      {"POST", "", "", 400, R"({"message":"未找到上传文件","status":"error"})"},
  };
  for (const auto& s : steps) {
    Reply r;
    if (s.method == "POST") {
      // For that row the file goes out under the field "file" with a harmless name, so the field
      // name is the only thing wrong with it.
      r = Upload("/api/branding/logo", s.fileName.empty() ? "file" : "logo", s.fileName.empty() ? "x.png" : s.fileName,
                 s.bytes);
    } else {
      r = srv_.Do(s.method, "/api/branding/logo", "", ConsoleServer::Auth(token_));
    }
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.fileName;
    EXPECT_EQ(r.body, s.reply + "\n") << s.method << " " << s.fileName;
  }
  // One logo: the svg replaced the png, and is sent as a download.
  EXPECT_FALSE(std::filesystem::exists(Public("branding/logo.png")));
  // The three refused uploads that came after the svg left it untouched.
  EXPECT_EQ(e2e::ReadFile(Public("branding/logo.svg")), svg);
  Reply served = srv_.Get("/public/branding/logo.svg");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  // Sent as an attachment, the picture is saved and not rendered when a browser opens its address,
  // so the script inside it does not run there. An img element can still show it.
  EXPECT_NE(served.Header("Content-Disposition").find("attachment"), std::string_view::npos);
  // A body that is no form.
  auto h = ConsoleServer::Auth(token_);
  // Set by hand because Upload always sends a multipart header.
  h.emplace_back("Content-Type", "text/plain");
  Reply bad = srv_.Do("POST", "/api/branding/logo", "x", h);
  EXPECT_EQ(bad.body, R"({"message":"请求解析失败","status":"error"})"
                      "\n");
  EXPECT_EQ(srv_.Do("DELETE", "/api/branding/logo", "", ConsoleServer::Auth(token_)).status, 200);
  EXPECT_FALSE(std::filesystem::exists(Public("branding/logo.svg")));
  EXPECT_EQ(Get("/api/branding/logo").body, R"({"data":{"url":""},"status":"ok"})"
                                           "\n");
}

// Local "YYYY-MM-DD HH:MM:SS" of a Unix time.
std::string LocalText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Unix time of a full local hour. The struct counts years from 1900 and months from 0, so 1 March
// 2024 becomes 124 and 2. An isdst of -1 leaves it to mktime to find out whether summer time
// applies; a fixed value could shift the result by an hour.
std::time_t LocalAt(int y, int mo, int d, int h) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The rows are seeded directly, so each expected number follows from the table below. The filters
// are checked first, since the clean-up at the end removes rows.
TEST_F(ViewsConsole, LoginLogs) {
  const std::time_t now = std::time(nullptr);
  struct Row {
    int64_t uid, ertype;
    std::string account;
    std::time_t at;
  };
  // Together with the 60 bulk rows this makes 66. Three have a non-zero ertype, which is what
  // only_fail counts. The ages serve the clean-up: the two rows of 2024 and the one eight days old
  // are past seven days, while the one three days old is not.
  std::vector<Row> rows = {
      {0, 0, "zero", now - 3600},
      {5, 3, "five", now - 3600},
      {5, 1, "five", now - 3 * 86400},
      {6, 0, "six", LocalAt(2024, 3, 1, 12)},
      {6, 3, "six", LocalAt(2024, 2, 29, 12)},
      {7, 0, "old", now - 8 * 86400},
  };
  // Enough rows to need a second page: 66 is 50 and then 16.
  for (int i = 0; i < 60; ++i) rows.push_back({100, 0, "bulk", now - 7200});
  OnServerDB([&](sql::Handle& h) {
    for (const auto& r : rows) {
      auto ok = h.Exec(
          "INSERT INTO vorn_loginlog (uid, ip, port, ertype, account, name, location, clitype, devtype, appver, "
          "pcinfo, action, remark, dtime) VALUES (?, '10.0.0.1', 1, ?, ?, '', '', 1, 1, '', '', 0, '', ?)",
          {r.uid, r.ertype, r.account, sql::DateTime::FromUnix(r.at)});
      // Stops the seeding only; the totals below would then fail as well.
      ASSERT_TRUE(ok) << ok.error().Text();
    }
  });
  struct Case {
    // A page_size outside 1 to 200 falls back to 50 and is not clamped, so 201 gives 50 and not
    // 200; a page below 1 becomes 1. A uid of 0 is a real filter, distinct from leaving it out.
    // The account matches by part: "si" finds "six". An end time includes its own second, so the
    // row at noon counts when the limit is noon, and one that cannot be read is ignored.
    std::string body;
    int64_t total, page, pageSize;
    size_t listed;
  } cases[] = {
      {"{}", 66, 1, 50, 50},
      {R"({"page_size":0})", 66, 1, 50, 50},
      {R"({"page_size":201})", 66, 1, 50, 50},
      {R"({"page_size":-5,"page":-1})", 66, 1, 50, 50},
      {R"({"page_size":200})", 66, 1, 200, 66},
      {R"({"page":2,"page_size":50})", 66, 2, 50, 16},
      {R"({"uid":0})", 1, 1, 50, 1},
      {R"({"uid":5})", 2, 1, 50, 2},
      {R"({"only_fail":true})", 3, 1, 50, 3},
      {R"({"only_fail":true,"ertype":3})", 2, 1, 50, 2},
      {R"({"ertype":0,"account":"si"})", 1, 1, 50, 1},
      // A bare end date is midnight at its start: 1 March itself is out.
      {R"({"uid":6,"end_time":"2024-03-01"})", 1, 1, 50, 1},
      {R"({"uid":6,"end_time":"2024-03-01 12:00:00"})", 2, 1, 50, 2},
      {R"({"uid":6,"start_time":"2024-03-01T00:00:00Z","end_time":"not a time"})", 1, 1, 50, 1},
  };
  for (const auto& c : cases) {
    Reply r = Post("/api/log/login", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    json::value d = Data(r);
    EXPECT_EQ(d.at("total").as_int64(), c.total) << c.body;
    EXPECT_EQ(d.at("page").as_int64(), c.page) << c.body;
    EXPECT_EQ(d.at("pageSize").as_int64(), c.pageSize) << c.body;
    // The total counts all matches, the list only this page of them.
    EXPECT_EQ(d.at("list").as_array().size(), c.listed) << c.body;
  }
  // Newest first.
  Reply all = Post("/api/log/login", R"({"page_size":200})");
  // Holds the array that the reference below points into.
  json::value allData = Data(all);
  const auto& list = allData.at("list").as_array();
  // Rows were inserted one by one, so a higher rid means a later insert.
  EXPECT_GT(list.front().at("rid").as_int64(), list.back().at("rid").as_int64());
  EXPECT_EQ(Post("/api/log/login", R"({"uid":-1})").body, R"({"message":"invalid request","status":"error"})"
                                                           "\n");
  EXPECT_EQ(Post("/api/log/login", "nope").status, 400);
  // Nothing matches: an empty list, not null.
  EXPECT_EQ(Data(Post("/api/log/login", R"({"uid":424242})")).at("list"), json::array());

  // Cleanup: never the last seven days, whatever keep_days says.
  struct Clean {
    // Both login clean-ups act as if keep_days were 7. A true limit of one day would also have
    // taken the row three days old and deleted 4. The second finds nothing left to delete, so the
    // order of these two matters.
    std::string body;
    int status;
    std::string reply;
  } cleans[] = {
      {R"({"kind":"all","keep_days":30})", 400, R"({"message":"kind must be login or oper","status":"error"})"},
      {"[1]", 400, R"({"message":"invalid request","status":"error"})"},
      {R"({"kind":"login","keep_days":1})", 200, R"({"data":{"deleted":3},"message":"success","status":"ok"})"},
      {R"({"kind":"login","keep_days":-4})", 200, R"({"data":{"deleted":0},"message":"success","status":"ok"})"},
  };
  for (const auto& c : cleans) {
    Reply r = Post("/api/log/cleanup", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.body;
  }
  // 66 rows less the 3 deleted.
  EXPECT_EQ(Data(Post("/api/log/login", "{}")).at("total").as_int64(), 63);
}

// The record goes through a queue and is stored some time after the request has returned, hence
// the polling. The filter checks rely on it being the only record, so they must come before the
// flood of 5000.
TEST_F(ViewsConsole, OperLogRecords) {
  // A target name of 300 bytes ending in Chinese characters: cut to at most
  // 256 bytes without splitting one.
  std::string name = std::string(251, 'a') + "群组名称" + std::string(37, 'b');
  ASSERT_EQ(name.size(), 300u);
  std::string escaped;
  // Every byte is percent-encoded for the query string. The unsigned type matters: as a signed
  // char, a byte above 0x7F would be formatted as a negative number.
  for (unsigned char c : name) escaped += fmt::format("%{:02X}", c);
  // The 600-byte body becomes the record's new value, which is cut to 512 below.
  ASSERT_EQ(Post("/api/test/operlog?target=" + escaped, std::string(600, 'v')).status, 200);

  // Byte 256 is inside "组": the cut moves back before it.
  std::string want = std::string(251, 'a') + "群";
  json::value row;
  // Waits up to 300 * 20 ms, six seconds plus the requests, and leaves as soon as the record shows
  // up.
  for (int i = 0; i < 300; ++i) {
    Reply r = Post("/api/log/oper", R"({"log_type":2,"action":207})");
    auto d = Data(r);
    if (d.is_object() && d.at("total").as_int64() == 1) {
      row = d.at("list").at(0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Row stays null if the record never came; the at() calls below would then throw.
  ASSERT_TRUE(row.is_object()) << "record not stored";
  EXPECT_EQ(row.at("target_name"), want.c_str());
  EXPECT_EQ(row.at("new_value").as_string().size(), 512u);
  EXPECT_EQ(row.at("oper_src").as_int64(), 1);
  EXPECT_EQ(row.at("oper_uid").as_int64(), 0);
  EXPECT_EQ(row.at("oper_name"), "admin");
  EXPECT_EQ(row.at("cli_type").as_int64(), 102);
  EXPECT_EQ(row.at("remark"), "");

  // Filters of the operation log.
  struct Case {
    // "a群" spans the border between the two parts of the target name, so the keyword is matched as
    // text inside it. The record has oper_src 1, so the row asking for 0 finds nothing; were 0
    // taken as "no filter", it would find 1.
    std::string body;
    int64_t total;
  } cases[] = {
      {R"({"keyword":"a群"})", 1},
      {R"({"keyword":"nothing"})", 0},
      {R"({"oper_src":1,"target_id":1})", 1},
      {R"({"oper_src":0})", 0},
      {R"({"log_type":1})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Data(Post("/api/log/oper", c.body)).at("total").as_int64(), c.total) << c.body;
  }

  // 5000 records at once overflow the queue of 4096: the rest are counted
  // as dropped, and the caller is not told.
  ASSERT_EQ(Post("/api/test/operlog?count=5000", "x").status, 200);
  Reply stats = Post("/api/log/stats", "");
  ASSERT_EQ(stats.status, 200) << stats.body;
  json::value s = Data(stats);
  EXPECT_GT(s.at("dropped_oper").as_int64(), 0);
  // At most 5000 - 4096 = 904 can be dropped. The number is a limit and not an exact count,
  // because records may be taken out of the queue while others are still being added.
  EXPECT_LE(s.at("dropped_oper").as_int64(), 5000 - 4096);
  // Only the presence of these is checked, as their values depend on how many records have been
  // stored by now.
  for (const char* key : {"login_total", "login_today", "login_fail_today", "oper_total", "oper_today", "group_oper",
                          "user_oper", "dropped_login", "region_enabled"}) {
    EXPECT_TRUE(s.as_object().contains(key)) << key;
  }
}

// The dashboard and statistics views in both run modes, against a seeded
// database.
class StatsConsole : public ::testing::TestWithParam<int> {
 protected:
  // The settings are edited between WriteConfig, which creates the file, and Start, which must see
  // the result. The parameter is the run mode: 0 for office, 1 for market.
  void SetUp() override {
    srv_.env["KESTROVA_TEST_SEAMS"] = "routes";
    srv_.WriteConfig();
    std::string ini = srv_.Ini();
    // With port 0 the repeater does not run, which SystemInfo expects to see among the auxiliary
    // services.
    ini = std::regex_replace(ini, std::regex(R"(repeater_port = \d+)"), "repeater_port = 0");
    // The pattern has to match the text written by WriteConfig: a setting spelled differently
    // would be left alone without an error, and both runs would use the same mode.
    ini = std::regex_replace(ini, std::regex(R"(run_mode = 0)"), "run_mode = " + std::to_string(GetParam()));
    e2e::WriteFile(srv_.dir / "config/kestrovasvr.ini", ini, 0600);
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
    token_ = srv_.Login();
    ASSERT_EQ(token_.size(), 44u);
  }
  Reply Get(std::string_view path) { return srv_.Get(path, token_); }
  // The database is found by its extension, so the caller need not know the file's name in either
  // mode. Side files that SQLite may put next to it, such as one ending in .db-wal, have another
  // extension and are passed over. Empty when there is no database.
  std::string DBPath() {
    for (const auto& e : std::filesystem::directory_iterator(srv_.dir / "imdata")) {
      if (e.path().extension() == ".db") return e.path().string();
    }
    return {};
  }
  ConsoleServer srv_;
  std::string token_;
};

// Compares the counts before and after seeding, so rows the server made for itself do not matter.
TEST_P(StatsConsole, DashboardCounts) {
  json::value before = Data(Get("/api/stats/dashboard"));
  ASSERT_TRUE(before.is_object());
  sql::ConnParams p;
  p.path = DBPath();
  sql::OpenOptions o;
  o.silent = true;
  auto h = sql::Handle::Open(p, o);
  ASSERT_TRUE(h) << h.error().Text();
  for (int i = 0; i < 4; ++i) {
    // The ids start at 90000, and below at 80000 and 70000, to stay clear of rows already there.
    ASSERT_TRUE((*h)->Exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?)",
                           {int64_t{90000 + i}, "seed" + std::to_string(i), "Seed"}));
  }
  for (int i = 0; i < 3; ++i) {
    // The third group is marked deleted, so three inserts raise the count by two.
    auto r = (*h)->Exec("INSERT INTO vorn_group (gid, name, rootuid, deleted) VALUES (?, 'g', 90000, ?)",
                        {int64_t{80000 + i}, int64_t{i == 2 ? 1 : 0}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A market database has no department table: one made by hand still
  // counts for nothing there.
  if (GetParam() == 1) ASSERT_TRUE((*h)->Exec("CREATE TABLE vorn_dept (did INTEGER PRIMARY KEY, name TEXT)"));
  for (int i = 0; i < 2; ++i) {
    auto r = (*h)->Exec("INSERT INTO vorn_dept (did, name) VALUES (?, 'd')", {int64_t{70000 + i}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  (*h)->Close();

  Reply r = Get("/api/stats/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value d = Data(r);
  EXPECT_EQ(d.at("user_count").as_int64(), before.at("user_count").as_int64() + 4);
  EXPECT_EQ(d.at("group_count").as_int64(), before.at("group_count").as_int64() + 2);
  if (GetParam() == 0) {
    EXPECT_EQ(d.at("dept_count").as_int64(), before.at("dept_count").as_int64() + 2);
  } else {
    EXPECT_EQ(d.at("dept_count").as_int64(), 0);  // market mode: no departments, whatever the table holds
  }
  for (const char* key : {"online_count", "realtime", "message", "push", "system", "load"}) {
    EXPECT_TRUE(d.as_object().contains(key)) << key;
  }
}

// Checks the shape of the whole record first, then the values known at once, and last those that
// need time to be measured.
TEST_P(StatsConsole, SystemInfo) {
  // Key, JSON kind: s string, f number, i integer, b bool, a array.
  const std::pair<const char*, char> keys[] = {
      {"go_version", 's'},     {"hostname", 's'},       {"os_name", 's'},          {"os_ver", 's'},
      {"kernel_version", 's'}, {"kernel_arch", 's'},    {"virtualization", 's'},   {"sys_uptime", 's'},
      {"cpu_percent", 'f'},    {"cpu_freq", 'f'},       {"cpu_model", 's'},        {"cpu_cores", 'i'},
      {"cpu_threads", 'i'},    {"process_mem_mb", 'i'}, {"total_mem_mb", 'i'},     {"available_mem_mb", 'i'},
      {"memory_percent", 'f'}, {"disk_used", 'i'},      {"disk_total", 'i'},       {"disk_percent", 'f'},
      {"disk_path", 's'},      {"message_count", 'i'},  {"num_goroutine", 'i'},    {"db_open_conns", 'i'},
      {"db_max_conns", 'i'},   {"db_type", 's'},        {"db_version", 's'},       {"db_size", 'i'},
      {"uptime", 'i'},         {"uptime_str", 's'},     {"modules", 'a'},          {"aux_services", 'a'},
      {"version", 's'},        {"arch", 's'}};
  Reply r = Get("/api/stats/system");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("NaN"), std::string::npos);
  json::object d = Data(r).as_object();
  // Must be fatal: the loop uses its position in the object as an index into keys.
  ASSERT_EQ(d.size(), 34u) << r.body;
  std::size_t i = 0;
  for (const auto& [k, v] : d) {
    ASSERT_EQ(k, keys[i].first) << "key " << i;
    switch (keys[i].second) {
      case 's': EXPECT_TRUE(v.is_string()) << k; break;
      // Any number will do, since a value such as 0 may be written without a fraction and is then
      // parsed as an integer.
      case 'f': EXPECT_TRUE(v.is_number()) << k; break;
      case 'i': EXPECT_TRUE(v.is_int64() || v.is_uint64()) << k; break;
      case 'a': EXPECT_TRUE(v.is_array()) << k; break;
    }
    ++i;
  }
  EXPECT_EQ(d.at("db_type"), "sqlite");
  EXPECT_TRUE(std::regex_match(std::string(d.at("db_version").as_string()), std::regex(R"(3\.\d+\.\d+)")))
      << d.at("db_version");
  EXPECT_EQ(d.at("version"), "13.3.4");
  EXPECT_EQ(d.at("arch"), "amd64");
  EXPECT_GT(d.at("total_mem_mb").as_int64(), 0);  // read at start-up
  EXPECT_GT(d.at("db_max_conns").as_int64(), 0);
  const auto& modules = d.at("modules").as_array();
  // Guards the three fixed indexes; the modules are compared by position too.
  ASSERT_EQ(modules.size(), 3u);
  const char* names[] = {"Login ( HTTP )", "Kernel ( TCP )", "Storage ( HTTP )"};
  const int ports[] = {srv_.ports.login, srv_.ports.kernel, srv_.ports.storage};
  for (std::size_t m = 0; m < 3; ++m) {
    EXPECT_EQ(modules[m].at("name"), names[m]);
    EXPECT_EQ(modules[m].at("status"), "running");
    EXPECT_EQ(modules[m].at("port").as_int64(), ports[m]);
    EXPECT_EQ(modules[m].at("load").as_int64(), 0);
  }
  const auto& aux = d.at("aux_services").as_array();
  ASSERT_EQ(aux.size(), 3u);
  EXPECT_EQ(aux[0].at("name"), "Tarnwick");
  EXPECT_EQ(aux[0].at("running"), true);
  // Port 0 comes from the setting made in SetUp.
  EXPECT_EQ(aux[1], json::parse(R"({"name":"Repeater","port":0,"running":false})"));
  EXPECT_EQ(aux[2].at("port").as_int64(), srv_.ports.manager);

  // The sampler fills in the process figures within a few seconds, and the
  // database size once it has been read.
  json::object later;
  // Tries for up to 30 seconds plus the time of the requests. Both figures must be there in the
  // same reply, as either may arrive first.
  for (int t = 0; t < 300; ++t) {
    later = Data(Get("/api/stats/system")).as_object();
    if (later.at("process_mem_mb").as_int64() > 0 && later.at("db_size").as_int64() > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(later.at("process_mem_mb").as_int64(), 0);
  EXPECT_GT(later.at("db_size").as_int64(), 0);
  EXPECT_GT(later.at("uptime").as_int64(), 0);
}

// The two views treat a range differently. Messages accept "all", "today" and "custom" here and
// refuse "24h" and unknown words, while trends fall back to "24h" for a word they do not know.
// Both refuse a custom range whose start lies after its end.
TEST_P(StatsConsole, Ranges) {
  struct Case {
    std::string path;
    int status;
    std::string range;  // the reply's range (trends), or "all"/"span" (message)
  } cases[] = {
      {"/api/stats/message", 200, "all"},
      {"/api/stats/message?range=all", 200, "all"},
      {"/api/stats/message?range=today", 200, "span"},
      {"/api/stats/message?range=custom&from=2024-02-01&to=2024-02-10", 200, "span"},
      {"/api/stats/message?range=custom&from=2024-02-10&to=2024-02-01", 400, ""},
      {"/api/stats/message?range=24h", 400, ""},
      {"/api/stats/message?range=fortnight", 400, ""},
      {"/api/stats/trends", 200, "24h"},
      {"/api/stats/trends?range=fortnight", 200, "24h"},
      {"/api/stats/trends?range=7d", 200, "7d"},
      {"/api/stats/trends?range=custom&from=2024-02-10&to=2024-02-01", 400, ""},
  };
  for (const auto& c : cases) {
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"message":"invalid date range","status":"error"})"
                        "\n")
          << c.path;
      // An error reply has no data to look into.
      continue;
    }
    json::object d = Data(r).as_object();
    // An unlimited count reports since when it has been counting; a limited one reports both its
    // ends.
    if (c.range == "all") {
      EXPECT_TRUE(d.contains("since")) << c.path;
      EXPECT_FALSE(d.contains("from")) << c.path;
    } else if (c.range == "span") {
      EXPECT_TRUE(d.contains("from") && d.contains("to")) << c.path << " " << r.body;
    } else {
      EXPECT_EQ(d.at("range"), c.range.c_str()) << c.path;
    }
  }
  // The small views answer with their records.
  for (const char* path : {"/api/stats/realtime", "/api/stats/push", "/api/stats/load"}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(Data(r).is_object()) << path << " " << r.body;
  }
  // Nobody is connected: an empty list, not null.
  EXPECT_EQ(Data(Get("/api/stats/users/online")), json::array());
  // Before any push: the counters at 0 and the 20 senders.
  json::value m = Data(Get("/api/message/stats"));
  const char* order[] = {"message_count", "push_total",    "push_success", "push_failed", "push_dropped",
                         "push_queue",    "push_workers",  "inbound_qps",  "outbound_qps", "peak_qps",
                         "peak_time",     "single_ratio",  "group_ratio",  "group_message_count",
                         "offline_message_count", "broadcast_count"};
  // Fatal because the loop below indexes order by position.
  ASSERT_EQ(m.as_object().size(), 16u);
  std::size_t i = 0;
  for (const auto& [k, v] : m.as_object()) EXPECT_EQ(k, order[i++]);
  EXPECT_EQ(m.at("push_workers").as_int64(), 20);
  EXPECT_EQ(m.at("push_total").as_int64(), 0);
}

// Two panics are needed to compare their order. That the later requests are answered shows the
// server outlives them.
TEST_P(StatsConsole, DashboardRoutes) {
  // Panics are listed newest first.
  EXPECT_EQ(Get("/api/test/panic").status, 500);
  EXPECT_EQ(Get("/api/test/panic").status, 500);
  json::value panics = Data(Get("/api/dashboard/panics"));
  ASSERT_TRUE(panics.is_array());
  ASSERT_GE(panics.as_array().size(), 2u);
  // Ids grow with each panic, so the higher one comes first.
  EXPECT_GT(panics.at(0).at("id").as_int64(), panics.at(1).at("id").as_int64());
  EXPECT_EQ(panics.at(0).at("module"), "Manager");

  Reply v = Get("/api/version");
  EXPECT_EQ(v.Text("version"), "13.3.4");
  json::value ips = v.Json().at("server_ips");
  // Without any address to name the field is null, and an empty array is not expected. The
  // loopback address is left out of the list.
  EXPECT_TRUE(ips.is_null() || (ips.is_array() && !ips.as_array().empty())) << v.body;
  if (ips.is_array()) {
    for (const auto& ip : ips.as_array()) EXPECT_NE(ip, "127.0.0.1");
  }
  EXPECT_EQ(Get("/api/dashboard/db_status").body, R"({"connected":true,"status":"ok"})"
                                                  "\n");
  EXPECT_EQ(srv_.Get("/api/dashboard/db_status").status, 401);
}

// Out of the box no update service is named: the check fails and says
// which setting names one.
TEST_P(StatsConsole, UpdateCheckAgainstPlaceholder) {
  // The run mode plays no part in this check, so the market run is skipped.
  if (GetParam() != 0) GTEST_SKIP() << "once is enough";
  Reply cur = Get("/api/upgrade/current");
  EXPECT_EQ(cur.body, R"({"platform":"linux/amd64","status":"ok","version":"13.3.4"})"
                      "\n");
  Reply r = Get("/api/upgrade/check");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(r.Text("message").starts_with("Update check failed: ")) << r.body;
  EXPECT_NE(r.Text("message").find("[manager] update_base"), std::string::npos) << r.body;
  // The failed check leaves the upgrade state idle, so no error is kept there.
  EXPECT_EQ(Get("/api/upgrade/status").body, R"({"status":"idle","progress":0,"message":"Ready"})"
                                             "\n");
}

INSTANTIATE_TEST_SUITE_P(RunModes, StatsConsole, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Office" : "Market"; });

}  // namespace

namespace {

namespace sqltest = platform::sql::testenv;

// The console's own SQL on the live MariaDB and PostgreSQL: the engine's
// version and size, channels, and the log lists and clean-up.
class ViewsOnEngine : public ::testing::TestWithParam<e2e::DbEngine> {};

// Runs the same console requests against each engine in turn. The numbers assume a database with
// no channels or log records of its own at the start.
TEST_P(ViewsOnEngine, ConsoleQueries) {
  // The returned text is the reason why the engine cannot be used, so the test is skipped, not
  // failed, on a machine without it.
  if (auto why = e2e::TestServer::Unavailable(GetParam())) GTEST_SKIP() << *why;
  e2e::ServerOptions opts;
  opts.engine = GetParam();
  opts.env["KESTROVA_TEST_SEAMS"] = "routes";
  e2e::TestServer srv(opts);
  // An empty text means the start went well; anything else is shown as the failure.
  ASSERT_EQ(srv.Start(), "");
  const std::string url = fmt::format("http://127.0.0.1:{}", srv.Ports().manager);
  // The line end is cut off below, because a raw newline inside the JSON string of the login
  // request would make it invalid.
  std::string password = e2e::ReadFile(srv.Folder() + "/imdata/initial-admin-password");
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  Reply login = e2e::HttpDo("POST", url + "/api/auth/login",
                            fmt::format(R"({{"username":"admin","password":"{}"}})", password));
  const std::string token = login.Text("token");
  ASSERT_EQ(token.size(), 44u) << login.body;
  // Joins the server's address and the token to each request, as this test has no ConsoleServer to
  // do so.
  auto call = [&](const std::string& method, const std::string& path, std::string body = "") {
    return e2e::HttpDo(method, url + path, std::move(body), ConsoleServer::Auth(token));
  };

  json::object info;
  // The size is measured in the background, so it reads 0 at first. This waits up to 30 seconds
  // plus the requests; the check after the loop decides.
  for (int i = 0; i < 300; ++i) {
    info = Data(call("GET", "/api/stats/system")).as_object();
    if (info.at("db_size").as_int64() > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  // MariaDB is reported under the name "mysql".
  EXPECT_EQ(info.at("db_type"), GetParam() == e2e::DbEngine::MariaDB ? "mysql" : "postgres") << info.at("db_type");
  EXPECT_FALSE(info.at("db_version").as_string().empty());
  EXPECT_GT(info.at("db_size").as_int64(), 0);
  EXPECT_GT(info.at("db_open_conns").as_int64(), 0);
  EXPECT_EQ(call("GET", "/api/dashboard/db_status").body, R"({"connected":true,"status":"ok"})"
                                                          "\n");

  // Channels: order after the highest, then the list in order.
  for (const char* body : {R"({"name":"A","url":"https://a","order":5})", R"({"name":"B","url":"https://b"})",
                           R"({"name":"C","url":"https://c","order":1})"}) {
    EXPECT_EQ(call("POST", "/api/channel/create", body).status, 200) << body;
  }
  json::value list = Data(call("GET", "/api/channel/list"));
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& c : list.at("list").as_array()) got.emplace_back(c.at("name").as_string(), c.at("order").as_int64());
  // B left out its order, which counts as 0 and becomes 5 + 1 = 6. C came last but asked for 1, so
  // it leads the list.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"C", 1}, {"A", 5}, {"B", 6}}));

  // Operation-log records queued by the console, found by their filters,
  // and a clean-up that keeps the last seven days.
  ASSERT_EQ(call("POST", "/api/test/operlog?target=engine", "v").status, 200);
  json::value page;
  // The record is stored after the request returns, as in OperLogRecords. The page_size of 0 also
  // shows the fallback to 50.
  for (int i = 0; i < 300; ++i) {
    page = Data(call("POST", "/api/log/oper", R"({"oper_src":1,"page_size":0})"));
    if (page.is_object() && page.at("total").as_int64() > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.at("total").as_int64(), 1);
  EXPECT_EQ(page.at("pageSize").as_int64(), 50);
  EXPECT_EQ(page.at("list").at(0).at("target_name"), "engine");
  // Asks to keep nothing, yet the record just stored is younger than seven days and stays.
  Reply cleanup = call("POST", "/api/log/cleanup", R"({"kind":"oper","keep_days":0})");
  EXPECT_EQ(cleanup.body, R"({"data":{"deleted":0},"message":"success","status":"ok"})"
                          "\n");
  // No login is that old. The page number is returned as asked even with nothing to show, while
  // 500 is above the limit of 200 and falls back to 50.
  Reply logins = call("POST", "/api/log/login", R"({"page":3,"page_size":500,"end_time":"2000-01-01"})");
  json::value d = Data(logins);
  ASSERT_TRUE(d.is_object()) << logins.body;
  EXPECT_EQ(d.at("total").as_int64(), 0);
  EXPECT_EQ(d.at("page").as_int64(), 3);
  EXPECT_EQ(d.at("pageSize").as_int64(), 50);

  // Kept to PostgreSQL because both the switch and the view of running sessions are its own.
  if (GetParam() == e2e::DbEngine::PostgreSQL) {
    // The database refuses the server's connections: the ping reads false,
    // and the system view still answers, without an engine version.
    auto params = sqltest::FromEnv("KV_TEST_PG", sql::Engine::Postgres);
    ASSERT_TRUE(params);
    sql::OpenOptions o;
    o.silent = true;
    // A connection of the test's own, through which the server's database is closed and opened
    // again.
    auto admin = sql::Handle::Open(*params, o);
    ASSERT_TRUE(admin) << admin.error().Text();
    const std::string db = srv.DatabaseName();
    // A database name cannot be a bound parameter, so it is quoted into the statement; fmt writes
    // the bool as true or false. The assertion leaves only this lambda, and the test goes on after
    // it.
    auto allow = [&](bool on) {
      ASSERT_TRUE((*admin)->Exec(fmt::format("ALTER DATABASE \"{}\" WITH ALLOW_CONNECTIONS {}", db, on)));
    };
    allow(false);
    // Refusing new connections does not end the open ones, so those are cut here. The order
    // matters: cut first, the server could connect again before the refusal took effect. The last
    // condition keeps the test's own session alive.
    ASSERT_TRUE((*admin)->Query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ? AND pid <> pg_backend_pid()",
        {db}));
    EXPECT_EQ(call("GET", "/api/dashboard/db_status").body, R"({"connected":false,"status":"ok"})"
                                                            "\n");
    Reply sys = call("GET", "/api/stats/system");
    EXPECT_EQ(sys.status, 200);
    EXPECT_EQ(Data(sys).at("db_version"), "");
    // Put back before Stop, so that the database accepts connections again for whatever follows.
    allow(true);
    (*admin)->Close();
  }
  EXPECT_EQ(srv.Stop(), "");
}

// The second argument names each run after its engine instead of by a bare index.
INSTANTIATE_TEST_SUITE_P(Engines, ViewsOnEngine, ::testing::Values(e2e::DbEngine::MariaDB, e2e::DbEngine::PostgreSQL),
                         [](const auto& info) { return std::string(e2e::EngineName(info.param)); });

}  // namespace
