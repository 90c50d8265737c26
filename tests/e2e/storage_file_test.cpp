// The file service as a whole process: request layers and static folders,
// uploads (routing, hostile names, atomic replacement, a gigabyte), and
// downloads (ranges, resume, content types, download names, HEAD, check).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/e2e/storage_test_util.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Sends one table of requests through the layers around the routes: the CORS headers, the method
// check, the static folders and the recovery from a panic. The crash file read at the end comes
// from the table's last case.
TEST(StorageServer, LayersAndStaticFolders) {
  StorageServer srv;
  WriteBytes(srv.base + "/public/index.html", "<p>index</p>");
  WriteBytes(srv.base + "/public/channel/x.png", "png bytes");
  WriteBytes(srv.base + "/public/channel/x.html", "<script>1</script>");
  ASSERT_NO_FATAL_FAILURE(srv.Start());

  const std::string cors[][2] = {{"Access-Control-Allow-Origin", "*"},
                                 {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS,HEAD"},
                                 {"Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization,ftype,fhash,fname"}};
  // An unknown path gets 404 with a text, while a known route asked with the wrong method gets 405
  // with an empty body. A trailing slash makes the test route an unknown path. OPTIONS gets 200
  // even for a path that does not exist.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string reply;  // "*" = any
  } cases[] = {
      {"OPTIONS", "/nope", "", 200, ""},
      {"POST", "/api/v12/test", "", 200, "{\"action\":0,\"code\":200,\"config\":{\"ssl\":false},\"message\":\"Success\"}\n"},
      {"POST", "/api/v12/test", R"({"action":7})", 200,
       "{\"action\":7,\"code\":200,\"config\":{\"ssl\":false},\"message\":\"Success\"}\n"},
      {"POST", "/api/v12/test", "not json", 200, "{\"action\":0,\"code\":200,\"config\":{\"ssl\":false},\"message\":\"Success\"}\n"},
      {"GET", "/api/v12/test", "", 405, ""},
      {"GET", "/api/v12/test/", "", 404, "404 page not found\n"},
      {"GET", "/nope", "", 404, "404 page not found\n"},
      {"GET", "/", "", 200, "<p>index</p>"},
      {"GET", "/channel/x.png", "", 200, "png bytes"},
      {"GET", "/api/v12/test/panic", "", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = srv.Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // The recover layer sits outside CORS: its 500 carries nothing else.
    if (c.status != 500) {
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      for (const auto& [k, v] : cors) EXPECT_EQ(r.Header(k), v) << k;
    }
  }
  // The caching header belongs to the channel folder; the index page goes out without one.
  EXPECT_EQ(srv.Get("/channel/x.png").Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(srv.Get("/").Header("Cache-Control"), "");
  // HTML from the channel folder is sent as an attachment, so a browser saves it instead of
  // running its script on the server's own origin.
  EXPECT_NE(srv.Get("/channel/x.html").Header("Content-Disposition").find("attachment"), std::string_view::npos);
  // curl is not told to follow redirects, so it reports the 301 itself along with the address it
  // points to, which must be the same one with a slash at the end.
  EXPECT_EQ(srv.Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", srv.Url("/download")}),
            srv.Url("/download/").insert(0, "301 "));

  // The client download address answers on a fresh tree: the folder is made
  // at start and lists what the administrator puts there.
  const std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  Reply empty = srv.Get("/download/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, page + "</pre>\n");
  EXPECT_EQ(empty.Header("Content-Type"), "text/html; charset=utf-8");
  // The file is added while the server runs, and the next request lists it: the listing is made
  // from the folder as it is, without a restart.
  WriteBytes(srv.base + "/public/download/kestrova-setup.exe", "MZ");
  EXPECT_EQ(srv.Get("/download/").body, page + "<a href=\"kestrova-setup.exe\">kestrova-setup.exe</a>\n</pre>\n");
  EXPECT_EQ(srv.Get("/download/kestrova-setup.exe").body, "MZ");

  // The panic left its record in a crash file under the module's name.
  std::string crash;
  // The record may reach the disk after the reply has gone out, so the folder is read up to 200
  // times at 10 ms, about two seconds, until something is there.
  for (int i = 0; i < 200 && crash.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(srv.base + "/imdata/crash")) crash += ReadFile(e.path());
    if (crash.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(crash.find("Storage"), std::string::npos);
  EXPECT_NE(crash.find("test panic"), std::string::npos);
}

// A JSON body over the 10 MiB cap gets the route's own answer to a body
// that does not decode, not the server's plain-text 413; a body at the cap
// still decodes.
TEST(StorageServer, OversizeJsonBodiesGetTheRoutesAnswer) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  constexpr size_t kCap = 10 * 1024 * 1024;
  const std::string head = R"({"action":7,"pad":")";
  // The padding is the cap less the head and the two closing characters: 10485760 - 19 - 2 =
  // 10485739 times x. The next body takes one x more and so passes the cap by a single byte.
  const std::string atCap = head + std::string(kCap - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atCap.size(), kCap);
  const std::string overCap = head + std::string(kCap - head.size() - 1, 'x') + "\"}";
  const std::string parseFailed = "{\"error\":\"参数解析失败\"}\n";
  // The body asks for action 7, but the reply has action 0. For the test route this is the sign
  // that the body was not decoded at all.
  const std::string testReply = "{\"action\":0,\"code\":200,\"config\":{\"ssl\":false},\"message\":\"Success\"}\n";
  // Two routes answer 200 to a body they cannot read, each with its usual reply for "nothing
  // known". The others give 400 and the common parse error.
  struct Case {
    const char* path;
    int status;
    std::string reply;
  } cases[] = {
      {"/api/v12/test", 200, testReply},
      {"/api/v12/file/check", 200, "{\"existed\":\"unknown\"}\n"},
      {"/api/v12/cloud/dir/list", 400, parseFailed},
      {"/api/v12/cloud/dir/prepare", 400, parseFailed},
      {"/api/v12/cloud/dir/new", 400, parseFailed},
      {"/api/v12/cloud/file/list", 400, parseFailed},
      {"/api/v12/cloud/file/new", 400, parseFailed},
      {"/api/v12/cloud/file/info", 400, parseFailed},
      {"/api/v12/cloud/delete", 400, parseFailed},
      {"/api/v12/cloud/rename", 400, parseFailed},
      {"/api/v12/cloud/drop", 400, parseFailed},
      {"/api/v12/cloud/share", 400, parseFailed},
      {"/api/broadcast/create", 400, parseFailed},
      {"/api/broadcast/getone", 400, parseFailed},
      {"/api/broadcast/getlist", 400, parseFailed},
      {"/api/v12/group/avatar", 400, parseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = srv.Post(c.path, overCap);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // At exactly the cap the 7 comes back, so the limit is inclusive and the body was read to its
  // end.
  EXPECT_EQ(srv.Post("/api/v12/test", atCap).body,
            "{\"action\":7,\"code\":200,\"config\":{\"ssl\":false},\"message\":\"Success\"}\n");
}

// Drives the storage module through the manager's port while watching the storage port. The steps
// build on each other: the password gives a token, and the token allows the switch and the
// restart.
TEST(StorageServer, MaintenanceAndModuleRestart) {
  StorageServer srv;
  WriteBytes(srv.base + "/public/download/a.txt", "a");
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  // The console switches maintenance on and restarts the module.
  auto console = [&](std::string path, std::string body, std::string token) {
    return srv.Do("POST", path, std::move(body), {{"Authorization", "Bearer " + token}}, srv.ports.manager);
  };
  // The password is read from a file in the server's data tree. Trailing newlines are cut off
  // below, since they would break the login's JSON and are not part of the password.
  std::string password = ReadFile(srv.base + "/imdata/initial-admin-password");
  while (!password.empty() && password.back() == '\n') password.pop_back();
  Reply login = srv.Do("POST", "/api/auth/login", R"({"username":"admin","password":")" + password + "\"}", {},
                       srv.ports.manager);
  std::string token(login.Text("token"));
  // A hard stop, as the console calls below send this token.
  ASSERT_FALSE(token.empty()) << login.body;
  // The token alone is not what the switch is given: the body carries the password as well.
  ASSERT_EQ(console("/api/server/maintenance_toggle", R"({"password":")" + password + R"(","enable":true})", token)
                .status,
            200);

  const std::string maintenance =
      "{\"message\":\"Kestrova Server under maintenance. Please try again later.\",\"status\":\"maintenance\"}\n";
  // A route, a static file and an unknown path all get the same 503, so the switch acts before any
  // path is looked up. The CORS header is still there, which lets a web page read the message.
  for (const char* path : {"/api/v12/test", "/download/a.txt", "/nope"}) {
    Reply r = srv.Do("POST", path, "{}");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, maintenance) << path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << path;
  }
  // OPTIONS is answered as usual during maintenance, so a browser's preflight succeeds and the
  // real request gets to see the 503.
  Reply options = srv.Do("OPTIONS", "/api/v12/test");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  ASSERT_EQ(console("/api/server/maintenance_toggle", R"({"password":")" + password + R"(","enable":false})", token)
                .status,
            200);
  // Static files are back as soon as the switch is off, with no restart in between.
  EXPECT_EQ(srv.Get("/download/a.txt").body, "a");

  // A restart stops the running server and serves again on the same port.
  Reply restart = console("/api/module/restart", R"({"name":"Storage"})", token);
  EXPECT_EQ(restart.status, 200) << restart.body;
  // Waits for the port to accept connections again, since the request that follows would otherwise
  // fail on a server that is still starting.
  ASSERT_TRUE(AcceptsWithin(srv.ports.storage, 5s));
  EXPECT_EQ(srv.Post("/api/v12/test", R"({"action":3})").Json().at("action"), 3);
  // Two start lines are expected, one from the first start and one from the restart. A module that
  // had merely kept running would have logged one.
  EXPECT_EQ(srv.LogCount("Storage Server starting on :" + std::to_string(srv.ports.storage) + " (HTTP)"), 2u);
  EXPECT_EQ(srv.Stop(), 0);
}

// Follows uploads to the place where each ends up, then sends ones that must be refused and
// compares the whole tree. The accepted uploads come first, so the snapshot holds real files that
// a refusal could harm.
TEST(StorageUpload, WhereFilesGo) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string src = srv.dir / "in.bin";
  WriteBytes(src, Pattern(5000));
  const std::string h1 = Hash("chat"), h2 = Hash("cloud"), h3 = Hash("header"), h4 = Hash("empty");

  // A form field before the file part is skipped.
  EXPECT_EQ(srv.Upload("?ftype=0&fname=" + h1, src, {"-F", "note=first"}), kUploadOK);
  EXPECT_EQ(ReadFile(srv.Chat(h1)), Pattern(5000));
  // "cloud=1" changes the store and not the reply, so both places are checked: the file is in the
  // cloud store and not in the chat store.
  EXPECT_EQ(srv.Upload("?ftype=0&cloud=1&fname=" + h2, src), kUploadOK);
  EXPECT_TRUE(fs::exists(srv.Cloud(h2)));
  EXPECT_FALSE(fs::exists(srv.Chat(h2)));
  // No "ftype" in the query: the headers name type and hash.
  EXPECT_EQ(srv.Upload("?fname=ignored", src, {"-H", "ftype: 0", "-H", "fhash: " + h3}), kUploadOK);
  EXPECT_TRUE(fs::exists(srv.Chat(h3)));
  // An avatar goes by "flagid" instead of a hash and is stored as it came: 5000 bytes that are no
  // picture still end up in 1001.png.
  EXPECT_EQ(srv.Upload("?ftype=101&flagid=1001", src), kUploadOK);
  EXPECT_EQ(ReadFile(srv.base + "/public/users/1001.png"), Pattern(5000));
  const std::string empty = srv.dir / "empty.bin";
  WriteBytes(empty, "");
  EXPECT_EQ(srv.Upload("?ftype=0&fname=" + h4, empty), kUploadOK);
  // An empty file is a valid upload and leaves a stored file of length zero.
  EXPECT_EQ(fs::file_size(srv.Chat(h4)), 0u);
  // The same hash again replaces the file.
  WriteBytes(src, "second");
  EXPECT_EQ(srv.Upload("?ftype=0&fname=" + h1, src), kUploadOK);
  EXPECT_EQ(ReadFile(srv.Chat(h1)), "second");

  // Refusals, each with the tree left as it was.
  auto before = TreeFiles(srv.base);
  // The names cover paths, plain and percent-encoded, a zero byte, the letter g, and lengths of 0,
  // 5 and 129. The ids cover zero, a leading zero, a slash, dots and 4294967296, one past 32 bits.
  // The last case shows that a hash from the headers is checked as well.
  struct Case {
    std::string query;
    std::vector<std::string> args;
  } refused[] = {
      {"?ftype=0&fname=../../x", {}},
      {"?ftype=0&fname=ab/cd/ef", {}},
      {"?ftype=0&fname=%2e%2e%2f%2e%2e%2fx", {}},
      {"?ftype=0&fname=abcdef%00", {}},
      {"?ftype=0&fname=abc12", {}},
      {"?ftype=0&fname=" + std::string(129, 'a'), {}},
      {"?ftype=0&fname=abcdefg", {}},
      {"?ftype=0&fname=", {}},
      {"?ftype=101&flagid=0", {}},
      {"?ftype=101&flagid=01", {}},
      {"?ftype=102&flagid=1/2", {}},
      {"?ftype=101&flagid=4294967296", {}},
      {"?ftype=101&flagid=%2e%2e", {}},
      {"?fname=x", {"-H", "ftype: 0", "-H", "fhash: ../../etc"}},
  };
  for (const auto& c : refused) EXPECT_EQ(srv.Upload(c.query, src, c.args), kUploadError) << c.query;
  // No file part, and no multipart body at all.
  EXPECT_EQ(srv.Curl({"-F", "other=@" + src, srv.Url("/api/v12/file/save?ftype=0&fname=" + h1)}), kUploadError);
  // The file is sent as the bare request body. Without multipart framing there is no file part to
  // find, and the reply is the ordinary upload error.
  EXPECT_EQ(srv.Curl({"--data-binary", "@" + src, srv.Url("/api/v12/file/save?ftype=0&fname=" + h1)}), kUploadError);
  EXPECT_EQ(srv.Get("/api/v12/file/save?ftype=0&fname=" + h1).status, 405);
  // The snapshot holds paths with their sizes, so this also shows that no refused upload left a
  // temporary file behind.
  EXPECT_EQ(TreeFiles(srv.base), before);
}

// Replacing a stored file never exposes a mix or a gap: concurrent uploads
// of one hash leave one whole body, and a cut upload leaves the old file.
TEST(StorageUpload, ReplaceIsAtomic) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string h = Hash("atomic");
  const std::string a = srv.dir / "a.bin", b = srv.dir / "b.bin";
  // Both bodies have 8 MiB and differ in content alone, so the size cannot tell a mix from a whole
  // file. The length also gives the two uploads time to overlap.
  const std::string bodyA = Pattern(8 << 20, 1), bodyB = Pattern(8 << 20, 2);
  WriteBytes(a, bodyA);
  WriteBytes(b, bodyB);
  for (int round = 0; round < 3; ++round) {
    // The launch policy is named because the default may put the call off until get(), and the
    // uploads would then run one after the other.
    auto one = std::async(std::launch::async, [&] { return srv.Upload("?ftype=0&fname=" + h, a); });
    auto two = std::async(std::launch::async, [&] { return srv.Upload("?ftype=0&fname=" + h, b); });
    EXPECT_EQ(one.get(), kUploadOK);
    EXPECT_EQ(two.get(), kUploadOK);
    std::string stored = ReadFile(srv.Chat(h));
    // Either body may win, depending on which upload finishes last. The check prints the round and
    // the size instead of megabytes of content.
    EXPECT_TRUE(stored == bodyA || stored == bodyB) << "round " << round << ": " << stored.size() << " bytes";
  }
  const std::string folder = fs::path(srv.Chat(h)).parent_path();
  // What the last round left is kept for comparison: the broken upload below aims at the same hash
  // and must not change it.
  const std::string kept = ReadFile(srv.Chat(h));

  // The client goes away half-way through the file part.
  int fd = ConnectLoopback(srv.ports.storage);
  ASSERT_GE(fd, 0);
  // The request is written by hand because it has to break off. It promises 100000000 bytes, far
  // more than will be sent, so the server goes on waiting for the rest of the file part.
  std::string head = fmt::format(
      "POST /api/v12/file/save?ftype=0&fname={} HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000000\r\n\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"Kestrova_File_List\"; filename=\"f\"\r\n\r\n",
      h);
  std::string part = head + Pattern(3 << 20, 3);
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the test process. The whole text has to be sent, or the server might not yet be in the
  // file part.
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // The temporary file appears beside the stored one, then goes with the client.
  auto entries = [&] { return std::distance(fs::directory_iterator(folder), fs::directory_iterator()); };
  // Waits up to 500 times 10 ms for the second entry. Seeing two files proves that the upload had
  // reached the disk before the connection is cut; otherwise the check after it would prove
  // nothing.
  for (int i = 0; i < 500 && entries() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entries(), 2);
  ::close(fd);
  // The server notices the closed connection in its own time, so the clean-up gets up to five
  // seconds as well.
  for (int i = 0; i < 500 && entries() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entries(), 1);
  EXPECT_TRUE(ReadFile(srv.Chat(h)) == kept);
}

// A gigabyte streams to disk: stored byte for byte while the server's peak
// memory barely moves.
TEST(StorageUpload, GigabyteStreamsToDisk) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string src = srv.dir / "big.bin";
  {
    // The inner block closes the stream, so the last buffered bytes are on disk before curl reads
    // the file.
    std::ofstream out(src, std::ios::binary);
    const std::string block = Pattern(1 << 20, 7);
    // 1024 rounds of 1 MiB and one extra byte give 1073742848 bytes. The extra byte differs from
    // one block to the next and shifts what follows, so a lost or swapped block shows up in the
    // comparison.
    for (int i = 0; i < 1024; ++i) {
      out << block;
      out.put(static_cast<char>(i));  // no two megabytes alike
    }
  }
  const std::string h = Hash("gigabyte");
  // The peak never falls, so the difference covers the highest point reached during the upload,
  // not just the state after it.
  long before = PeakRssKiB(srv.Pid());
  EXPECT_EQ(srv.Upload("?ftype=0&fname=" + h, src), kUploadOK);
  long grown = PeakRssKiB(srv.Pid()) - before;
  // The limit is 64 MiB, a sixteenth of the file. A server that gathered the body in memory would
  // go far beyond it.
  EXPECT_LT(grown, 64 * 1024) << "peak RSS grew by " << grown << " KiB";
  ChildOptions cmp;
  // cmp compares the two files on disk and exits with 0 if they are equal, so the test itself need
  // not load two gigabytes.
  cmp.argv = {"/usr/bin/cmp", src, srv.Chat(h)};
  EXPECT_EQ(RunChild(cmp, 120s).code, 0);
}

TEST(StorageDownload, RangesAndResume) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string video = Hash("video"), file = Hash("file");
  const std::string bytes = Pattern(1000, 5);
  // The content is put straight into the store. A download finds it by hash alone and needs no
  // upload or entry before it.
  WriteBytes(srv.Chat(video), bytes);
  const std::string big = Pattern(3 << 20, 6);
  WriteBytes(srv.Chat(file), big);

  const std::string videoURL = "/api/v12/file/load?ftype=5&fname=" + video;
  // "from" and "length" cut the expected body out of the 1000 bytes. An end past the file is
  // clipped, so 900-5000 gives 900 to 999, and -100 means the last hundred. A start past the end,
  // or a suffix of zero, gives 416. A reversed range, two ranges or junk are ignored, and the
  // whole file is sent.
  struct Case {
    const char* range;
    int status;
    std::string contentRange;
    std::size_t from, length;
  } ranges[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=1500-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=5-2", 200, "", 0, 1000},
      {"bytes=0-1,5-6", 200, "", 0, 1000},
      {"junk", 200, "", 0, 1000},
      {"", 200, "", 0, 1000},
  };
  for (const auto& c : ranges) {
    SCOPED_TRACE(c.range);
    hc::Headers h;
    // The empty case sends no Range header at all, rather than one with an empty value.
    if (*c.range) h.push_back({"Range", c.range});
    Reply r = srv.Get(videoURL, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    EXPECT_TRUE(r.body == bytes.substr(c.from, c.length)) << r.body.size() << " bytes";
    if (c.status == 206) {
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
      // A part is sent without a download name, whereas the whole file below gets one, made of the
      // hash and ".mp4".
      EXPECT_EQ(r.Header("Content-Disposition"), "");
    }
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
      EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=" + video + ".mp4");
    }
  }

  // curl's whole download, its own range and its resume (videos take ranges).
  const std::string out = srv.dir / "out.bin";
  srv.Curl({"-o", out, srv.Url("/api/v12/file/load?ftype=0&fname=" + file)});
  EXPECT_TRUE(ReadFile(out) == big);
  const std::string url = srv.Url("/api/v12/file/load?ftype=5&fname=" + file);
  // Both ends of a range are inclusive, so 1000-1999 is 1000 bytes.
  EXPECT_TRUE(srv.Curl({"-r", "1000-1999", url}) == big.substr(1000, 1000));
  // Leaves a partial download of 1234567 bytes. With "-C -" curl takes the offset from that file's
  // size, asks for the rest and appends it, so a wrong offset would show in the joined file.
  WriteBytes(out, big.substr(0, 1234567));
  srv.Curl({"-C", "-", "-o", out, url});
  EXPECT_TRUE(ReadFile(out) == big);
}

TEST(StorageDownload, ContentTypesDefaultsAndNames) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  // Each entry pairs a label with the opening bytes that identify the format. The length is given
  // for the first so that exactly those four bytes are taken, and the dots in the WebP entry stand
  // where its size field belongs.
  const std::string kinds[][2] = {{"jpeg", std::string("\xFF\xD8\xFF\xE0", 4)},
                                  {"png", "\x89PNG\r\n\x1a\n"},
                                  {"gif", "GIF89a"},
                                  {"webp", "RIFF....WEBP"},
                                  {"other", "hello"}};
  // The same bytes are stored twice, as a chat picture under a hash and as an avatar 2000 to 2004.
  // The avatars are named .png whatever they hold, so the name cannot give away the type.
  for (int i = 0; i < 5; ++i) {
    WriteBytes(srv.Chat(Hash("pic-" + kinds[i][0])), kinds[i][1] + "rest");
    WriteBytes(srv.base + "/public/users/" + std::to_string(2000 + i) + ".png", kinds[i][1] + "rest");
  }
  // The last entry is not a known picture, and its type falls back to image/png.
  const std::string sniffed[] = {"image/jpeg", "image/png", "image/gif", "image/webp", "image/png"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(kinds[i][0]);
    const std::string pic = "/api/v12/file/load?ftype=2&fname=" + Hash("pic-" + kinds[i][0]);
    const std::string avatar = "/api/v12/file/load?ftype=101&flagid=" + std::to_string(2000 + i);
    // A chat picture is sniffed when "fshow" is absent or empty, an avatar
    // when it is present and not empty.
    EXPECT_EQ(srv.Get(pic).Header("Content-Type"), sniffed[i]);
    EXPECT_EQ(srv.Get(pic + "&fshow=").Header("Content-Type"), sniffed[i]);
    // The value 0 counts like any other text: what matters is whether "fshow" has a value, not
    // what the value says.
    EXPECT_EQ(srv.Get(pic + "&fshow=0").Header("Content-Type"), "image/png");
    EXPECT_EQ(srv.Get(avatar).Header("Content-Type"), "image/png");
    EXPECT_EQ(srv.Get(avatar + "&fshow=").Header("Content-Type"), "image/png");
    EXPECT_EQ(srv.Get(avatar + "&fshow=0").Header("Content-Type"), sniffed[i]);
    EXPECT_EQ(srv.Get(avatar).Header("Cache-Control"), "no-store, no-cache");
  }

  const std::string defImage = ReadFile(srv.base + "/public/assets/def_image.png");
  const std::string defUser = ReadFile(srv.base + "/public/assets/def_user.png");
  const std::string defGroup = ReadFile(srv.base + "/public/assets/def_group.png");
  const std::string notFound = "{\"error\":\"File not found\"}\n";
  const std::string thumbHash = Hash("thumb");
  WriteBytes(srv.Chat(thumbHash), "the picture");
  WriteBytes(srv.Chat(thumbHash) + ".thumbnail", "the thumbnail");
  WriteBytes(srv.base + "/public/users/3000.png", "avatar");
  WriteBytes(srv.base + "/public/users/3000.thumbnail", "small avatar");
  // An avatar file of zero bytes. It counts as missing, so the default picture is sent in its
  // place.
  WriteBytes(srv.base + "/public/users/3001.png", "");
  // What a missing file leads to depends on the type: pictures and avatars get a default image
  // with 200, videos and plain files get 404, and a video's thumbnail gets def_video.png. The name
  // "abc12" is answered with 200 and an empty body. Given both, "fhash" finds the content and
  // "fname" is the name shown to the user.
  struct Case {
    std::string query;
    int status;
    std::string body;
    // Avatars carry no download name, and neither do the error and the empty replies.
    std::string disposition;  // "" = none
  } cases[] = {
      {"ftype=2&fname=" + Hash("missing"), 200, defImage, "attachment; filename=def_image.png"},
      {"ftype=2&fname=../../etc", 200, defImage, "attachment; filename=def_image.png"},
      {"ftype=2&fnail=1&fname=" + thumbHash, 200, "the thumbnail", "attachment; filename=" + thumbHash + ".thumbnail"},
      {"ftype=3&fname=" + thumbHash, 200, "the picture", "attachment; filename=" + thumbHash},
      {"ftype=5&fname=" + Hash("missing"), 404, notFound, ""},
      {"ftype=5&fnail=1&fname=" + Hash("missing"), 200, ReadFile(srv.base + "/public/assets/def_video.png"),
       "attachment; filename=def_video.png"},
      {"ftype=0&fname=" + Hash("missing"), 404, notFound, ""},
      {"ftype=0&fname=zzzzzzzz", 404, notFound, ""},
      {"ftype=0&fname=abc12", 200, "", ""},
      {"ftype=0&fname=", 200, "", ""},
      {"ftype=0&fname=shown.txt&fhash=" + thumbHash, 200, "the picture", "attachment; filename=shown.txt"},
      {"ftype=0&fname=" + thumbHash, 200, "the picture", "attachment; filename=" + thumbHash},
      {"ftype=0&fname=x%0D%0AX-Injected:%201&fhash=" + thumbHash, 200, "the picture",
       "attachment; filename=x  X-Injected: 1"},
      {"ftype=0&fname=a%01b%7Fc&fhash=" + thumbHash, 200, "the picture", "attachment; filename=abc"},
      {"ftype=101&flagid=3000", 200, "avatar", ""},
      {"ftype=101&flagid=3000&fshow=1", 200, "small avatar", ""},
      {"ftype=101&flagid=3001", 200, defUser, ""},
      {"ftype=101&flagid=4000&fshow=1", 200, defUser, ""},
      {"ftype=101&flagid=x", 200, defUser, ""},
      {"ftype=102&flagid=5", 200, defGroup, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = srv.Get("/api/v12/file/load?" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition);
    // A decoded CR LF in the download name becomes two spaces, so the rest of the text stays
    // inside the one header value. Other control characters, such as %01 and %7F, are dropped.
    EXPECT_EQ(r.Header("X-Injected"), "");
  }
  EXPECT_EQ(srv.Get("/api/v12/file/load?ftype=2&fnail=1&fname=" + thumbHash).Header("X-Is-Thumbnail"), "true");
  // The marker header goes with the thumbnail only, so a client can tell that it was given the
  // small version and not the picture itself.
  EXPECT_EQ(srv.Get("/api/v12/file/load?ftype=2&fname=" + thumbHash).Header("X-Is-Thumbnail"), "");
  // A picture present only in the cloud store is found from either side;
  // "cloud=1" prefers the cloud copy.
  const std::string both = Hash("both"), cloudOnly = Hash("cloudonly");
  WriteBytes(srv.Chat(both), "chat copy");
  WriteBytes(srv.Cloud(both), "cloud copy");
  WriteBytes(srv.Cloud(cloudOnly), "only in the cloud");
  EXPECT_EQ(srv.Get("/api/v12/file/load?ftype=0&fname=" + both).body, "chat copy");
  // Both stores hold this hash with different contents, so the body shows which one was read
  // first: chat by default, cloud when asked for.
  EXPECT_EQ(srv.Get("/api/v12/file/load?ftype=0&cloud=1&fname=" + both).body, "cloud copy");
  EXPECT_EQ(srv.Get("/api/v12/file/load?ftype=0&fname=" + cloudOnly).body, "only in the cloud");
  EXPECT_EQ(srv.Do("PUT", "/api/v12/file/load?ftype=0&fname=" + both).status, 405);

  // HEAD: a picture's type for names of 7 characters or more.
  const std::string jpeg = Hash("pic-jpeg");
  // All of these answer 200, even for content that does not exist, so the status says nothing
  // about the file. A missing picture gets the type of the default one. Six characters are too few
  // for a type, and a plain file gets none either.
  struct Head {
    std::string query;
    std::string type;
  } heads[] = {
      {"ftype=3&fname=" + jpeg, "image/jpeg"},
      {"ftype=3&fname=" + Hash("missing"), "image/png"},
      {"ftype=3&fname=abcdef", ""},
      {"ftype=0&fname=" + jpeg, ""},
  };
  for (const auto& h : heads) {
    Reply r = srv.Do("HEAD", "/api/v12/file/load?" + h.query);
    EXPECT_EQ(r.status, 200) << h.query;
    EXPECT_EQ(r.Header("Content-Type"), h.type) << h.query;
  }

  // The file check.
  const std::string size = std::to_string(std::string("the picture").size());
  // The size must match the stored one: "the picture" has 11 bytes, so 5 gives false. The content
  // found only in the cloud store counts too, with its 17 bytes. "unknown" is kept for requests
  // without a usable hash and a size above zero, so it is not to be read as a no.
  struct Check {
    std::string body;
    std::string reply;
  } checks[] = {
      {R"({"hash":")" + thumbHash + R"(","size":)" + size + "}", "{\"existed\":true}\n"},
      {R"({"hash":")" + cloudOnly + R"(","size":17,"type":2})", "{\"existed\":true}\n"},
      {R"({"hash":")" + thumbHash + R"(","size":5})", "{\"existed\":false}\n"},
      {R"({"hash":"../x","size":5})", "{\"existed\":false}\n"},
      {R"({"hash":")" + thumbHash + R"(","size":0})", "{\"existed\":\"unknown\"}\n"},
      {R"({"size":5})", "{\"existed\":\"unknown\"}\n"},
      {R"({"hash":1,"size":5})", "{\"existed\":\"unknown\"}\n"},
      {"", "{\"existed\":\"unknown\"}\n"},
  };
  for (const auto& c : checks) EXPECT_EQ(srv.Post("/api/v12/file/check", c.body).body, c.reply) << c.body;
  EXPECT_EQ(srv.Get("/api/v12/file/check").status, 405);
}

// Avatars are sent from disk as they are stored, whatever their size.
TEST(StorageDownload, LargeAvatarStreams) {
  StorageServer srv;
  const std::string avatar = srv.base + "/public/users/1001.png";
  // The server has not started yet, so the folder has to be made here.
  fs::create_directories(fs::path(avatar).parent_path());
  {
    int fd = ::open(avatar.c_str(), O_CREAT | O_WRONLY, 0644);
    // Sets the length to 300 MiB without writing any data; the gap reads as zeros. Zeros are no
    // PNG, so the 200 below also shows that the avatar is not decoded on its way out.
    ASSERT_EQ(::ftruncate(fd, 300 << 20), 0);
    ::close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  long before = PeakRssKiB(srv.Pid());
  for (const std::string path : {"/api/v12/user/avatar?uid=1001", "/api/v12/file/load?ftype=101&flagid=1001"}) {
    // 314572800 is 300 times 1048576, so the full length came through. curl throws the body away
    // and reports the status and the number of bytes received.
    EXPECT_EQ(srv.Curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", srv.Url(path)}), "200 314572800")
        << path;
  }
  long grown = PeakRssKiB(srv.Pid()) - before;
  // The limit is 32 MiB for two downloads of 300 MiB each, so one avatar held in memory would
  // already break it.
  EXPECT_LT(grown, 32 * 1024) << "peak RSS grew by " << grown << " KiB";
}

}  // namespace
}  // namespace e2e
