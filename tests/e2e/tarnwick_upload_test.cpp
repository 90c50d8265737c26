// The forum's uploads inside a running kestrovasvr: stored names and paths,
// the answers of the file routes (attachments, ranges, download names),
// videos handed to a stand-in media program, and avatar uploads as the chat
// clients then see them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/image/image.h"
#include "tests/e2e/tarnwick_forum.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a running forum server over HTTP and checks both its answers and the files it leaves on
// disk. Each test starts from the fixture, which launches its own forum, registers a user, fetches
// a token and works out the public folder. Uploads travel as hand-built multipart bodies, and the
// URL in the reply leads the tests back to the stored file. Video work outlasts what the tests can
// see in the reply, so that test polls for the finished thumbnail before it reads the log written
// by a shell script. The avatar test also reads a counter from the database to tell accepted
// uploads from refused ones.
constexpr std::string_view kBoundary = "TwUpl0adB0undary";

// A multipart body with one file part (field "file" unless told).
std::string FilePart(const std::string& fileName, const std::string& bytes, const std::string& field = "file") {
  // The bytes go in raw, so they must not contain the boundary line themselves. The CRLF in front
  // of the closing boundary belongs to the delimiter and not to the file, which is why stored
  // content can be compared byte for byte. File names are not escaped either: a double quote in
  // one would end the header value early.
  return fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"{1}\"; filename=\"{2}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n{3}\r\n--{0}--\r\n",
      kBoundary, field, fileName, bytes);
}

Reply PostForm(Forum& f, std::string_view path, const std::string& body, const std::string& token) {
  hc::Headers h{{"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}};
  // An empty token leaves the header out altogether, which is how the tests make an anonymous
  // request.
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return f.Do("POST", path, body, h);
}

// The date part of upload URLs, in local time. tm_year counts from 1900 and tm_mon from 0, so 124,
// 0 and 5 give "2024/01/05"; the zero padding matters because the result is compared as text.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string B64(std::string_view s) { return platform::crypto::Base64Encode(s); }

// Percent-encodes a query value (Base64 "+" and "/" included).
std::string Q(std::string_view s) {
  std::string out;
  // The loop variable is unsigned because std::isalnum needs a non-negative value and the hex
  // output must be two digits. The UTF-8 bytes of "年" thus become %E5%B9%B4, and a Base64 "+"
  // becomes %2B, which form decoding will not turn into a blank.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Waits (bounded) until path exists.
bool AppearsWithin(const fs::path& path, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look catches a file that appeared during the final sleep, and gives a zero limit a
  // single check.
  return fs::exists(path);
}

std::string Png(int w, int h, platform::image::Color c) {
  auto bytes = platform::image::EncodePNG(platform::image::Filled(w, h, c));
  // A failed encoding marks the test as failed but returns an empty string, so the missing value
  // is not dereferenced.
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// GoogleTest builds a new fixture for each test, so no test sees the uploads, users or avatar
// counter of another. The user id, token and public folder are set once here and then only read by
// the tests.
class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside Start() only leaves Start() itself; this wrapper makes SetUp stop
    // too, and the test body is then skipped. The user has to exist before a token is requested
    // for it.
    ASSERT_NO_FATAL_FAILURE(f.Start());
    uid = f.NewUser("uploader");
    ASSERT_NE(uid, 0u);
    token = f.Token("uploader");
    ASSERT_FALSE(token.empty());
    pub = fs::path(f.server.Folder()) / "public/tarnwick";
  }

  // Uploads bytes under fileName; the reply, which must succeed.
  Reply Upload(const std::string& fileName, const std::string& bytes) {
    // The checks here are EXPECT and not ASSERT because a fatal assertion cannot return from a
    // function that yields a Reply.
    Reply r = PostForm(f, "/api/upload", FilePart(fileName, bytes), token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json().as_object().if_contains("success")->as_bool(), true) << fileName << ": " << r.body;
    return r;
  }
  // The leading "/" must go: joining a path with an absolute one drops the left side, and the
  // result would point at /uploads in the file system root.
  fs::path Stored(const Reply& r) { return pub / r.Text("url").substr(1); }

  Forum f;
  uint64_t uid = 0;
  std::string token;
  fs::path pub;
};

TEST_F(Uploads, StoredNamesAndReplies) {
  const std::string today = Today();
  struct Case {
    const char* fileName;
    std::string ext;       // kept in the stored name
    std::string replied;   // the name in the reply; "" = fileName
  };
  // Only the last extension survives, with its case kept. Sixteen letters after the dot are still
  // accepted and seventeen are not; a blank inside the extension or nothing after the dot also
  // drops it. In "dir.v2/readme" the dot belongs to the folder, so there is no extension, and the
  // reply carries the name without the folder.
  const Case cases[] = {
      {"photo.PNG", ".PNG", ""},
      {"noext", "", ""},
      {"archive.tar.gz", ".gz", ""},
      {"dir.v2/readme", "", "readme"},
      {"blank.p g", "", ""},
      {"long.abcdefghijklmnop", ".abcdefghijklmnop", ""},
      {"toolong.abcdefghijklmnopq", "", ""},
      {"trailing.", "", ""},
      {"数据.xlsx", ".xlsx", ""},
  };
  for (const auto& c : cases) {
    const std::string bytes = std::string("content of ") + c.fileName;
    Reply r = Upload(c.fileName, bytes);
    const std::string url = r.Text("url");
    const std::string prefix = fmt::format("/uploads/{}/{}_", today, uid);
    ASSERT_TRUE(url.starts_with(prefix)) << c.fileName << ": " << url;
    ASSERT_TRUE(url.ends_with(c.ext)) << c.fileName << ": " << url;
    // What remains between the prefix and the extension. The two assertions above must hold first,
    // or the lengths subtracted here would not fit the URL.
    const std::string nanos = url.substr(prefix.size(), url.size() - prefix.size() - c.ext.size());
    EXPECT_GE(nanos.size(), 18u) << url;
    // For the cases without an extension this is the real check: every URL ends with "", but a
    // leftover ".abc" would show up here as characters that are not digits.
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << url;
    EXPECT_EQ(r.Text("filename"), c.replied.empty() ? c.fileName : c.replied);
    // Only avatar replies carry this counter.
    EXPECT_FALSE(r.Json().as_object().contains("aver"));
    EXPECT_EQ(ReadFile(Stored(r).string()), bytes) << c.fileName;
    EXPECT_EQ(f.Get(url).body, bytes) << c.fileName;
  }
  struct stat st {};
  Reply one = Upload("mode.txt", "x");
  ASSERT_EQ(::stat(Stored(one).c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file must be 0644 and its folder 0755; with 027 they must be 0640 and 0750. The
  // comparison relies on the server running under the same mask as the test.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat(Stored(one).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // Refusals.
  Reply anon = PostForm(f, "/api/upload", FilePart("a.txt", "x"), "");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(Code(anon), "ERR_UNAUTHORIZED");
  // A well-formed body whose file sits under another field name counts as having no file.
  Reply wrongField = PostForm(f, "/api/upload", FilePart("a.txt", "x", "other"), token);
  EXPECT_EQ(wrongField.body, R"({"success":false,"error_code":"ERR_NO_FILE"})");
  Reply notForm = f.Post("/api/upload", "{}", token);
  EXPECT_EQ(Code(notForm), "ERR_NO_FILE");

  // Uploads pass the 8 MiB bound of the other routes, up to the upload limit.
  const std::string big(9 * 1024 * 1024, 'b');
  Reply large = Upload("large.bin", big);
  EXPECT_EQ(fs::file_size(Stored(large)), big.size());
}

TEST_F(Uploads, SvgGetsItsSize) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The size comes from the third and fourth numbers of the view box, copied as written ("12.5"
  // stays "12.5"), and goes directly behind "<svg", ahead of the existing attributes. The last
  // three cases must come back byte for byte: a width is present, the origin is not 0 0, or the
  // tag merely begins with "svg".
  const Case cases[] = {
      {"view box only", R"(<svg viewBox="0 0 24 24"><path d="M0 0"/></svg>)",
       R"(<svg width="24" height="24" viewBox="0 0 24 24"><path d="M0 0"/></svg>)"},
      {"decimal sizes", R"(<?xml version="1.0"?><svg xmlns="x" viewBox="0 0 12.5 7"/>)",
       R"(<?xml version="1.0"?><svg width="12.5" height="7" xmlns="x" viewBox="0 0 12.5 7"/>)"},
      {"width already there", R"(<svg width="10" viewBox="0 0 24 24"></svg>)",
       R"(<svg width="10" viewBox="0 0 24 24"></svg>)"},
      {"view box not at the origin", R"(<svg viewBox="1 0 24 24"></svg>)", R"(<svg viewBox="1 0 24 24"></svg>)"},
      {"svgx is no svg tag", R"(<svgx viewBox="0 0 5 5"/>)", R"(<svgx viewBox="0 0 5 5"/>)"},
  };
  for (const auto& c : cases) {
    // The upper-case extension also shows that SVG files are recognised regardless of case.
    Reply r = Upload("icon.SVG", c.in);
    EXPECT_EQ(ReadFile(Stored(r).string()), c.out) << c.name;
  }
}

TEST_F(Uploads, FileRoutesAnswers) {
  const std::string png = Png(4, 3, {10, 20, 30, 255});
  const std::string pngUrl = Upload("photo.PNG", png).Text("url");
  const std::string htmlUrl = Upload("x.html", "<script>alert(1)</script>").Text("url");
  const std::string svgUrl = Upload("y.svg", R"(<svg width="1"><script>alert(1)</script></svg>)").Text("url");
  const std::string rawUrl = Upload("blob", std::string("\x01\x02\x03\x04 binary", 11)).Text("url");
  const std::string textUrl = Upload("notes.txt", "0123456789abcdef").Text("url");
  const std::string pngName = fs::path(pngUrl).filename().string();
  const std::string htmlName = fs::path(htmlUrl).filename().string();

  // Every answer of these routes: what is (or is not) an attachment.
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string contentType;  // prefix
    std::string disposition;  // exact; "" = none
  };
  // An empty disposition has two meanings, told apart by the case name in the loop below. Paths
  // given in p are Base64 first and percent-encoded second. "abc" fails because its length is not
  // a multiple of four, "!!!!" because of its characters. In "a+b~c.png" the plus is form-decoded
  // to a blank and therefore returns as %20, while "~" stays as it is.
  const Case cases[] = {
      {"picture inline", pngUrl, 200, "image/png", ""},
      {"html as attachment", htmlUrl, 200, "text/html", "attachment; filename=\"" + htmlName + "\""},
      {"svg as attachment", svgUrl, 200, "image/svg+xml", ""},
      {"unknown type as attachment", rawUrl, 200, "application/octet-stream", ""},
      {"text inline", textUrl, 200, "text/plain", ""},
      {"file route picture", "/api/file?p=" + Q(B64(pngUrl)), 200, "image/png", ""},
      {"file route html", "/api/file?p=" + Q(B64(htmlUrl)), 200, "text/html", "attachment; filename=\"" + htmlName + "\""},
      {"download default name", "/api/dl?p=" + Q(B64(pngUrl)) + "&n=", 200, "image/png",
       "attachment; filename*=UTF-8''" + pngName},
      {"download given name", "/api/dl?p=" + Q(B64(pngUrl)) + "&n=" + Q("年度 报告(1).png"), 200, "image/png",
       "attachment; filename*=UTF-8''%E5%B9%B4%E5%BA%A6%20%E6%8A%A5%E5%91%8A%281%29.png"},
      {"download form-decoded name", "/api/dl?p=" + Q(B64(pngUrl)) + "&n=a+b~c.png", 200, "image/png",
       "attachment; filename*=UTF-8''a%20b~c.png"},
      {"uploads dot-dot", "/uploads/" + Today() + "/%2e%2e/x", 403, "text/plain", ""},
      {"uploads folder", "/uploads/" + Today(), 404, "text/plain", ""},
      {"uploads missing", "/uploads/2000/01/01/none.png", 404, "text/plain", ""},
      {"not base64", "/api/dl?p=!!!!", 400, "text/plain", ""},
      {"file route not base64", "/api/file?p=abc", 400, "text/plain", ""},
      {"outside uploads", "/api/dl?p=" + Q(B64("/assets/img/logo.svg")), 403, "text/plain", ""},
      {"dot-dot in p", "/api/file?p=" + Q(B64("/uploads/../themes/light/theme.css")), 403, "text/plain", ""},
      {"missing in p", "/api/dl?p=" + Q(B64("/uploads/2000/01/01/none.png")), 404, "text/plain", ""},
      {"folder in p", "/api/file?p=" + Q(B64("/uploads/" + Today())), 404, "text/plain", ""},
  };
  for (const auto& c : cases) {
    Reply r = f.Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_TRUE(std::string(r.Header("Content-Type")).starts_with(c.contentType))
        << c.name << ": " << r.Header("Content-Type");
    // Both headers are required on refusals and missing files too, not just on delivered content.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox") << c.name;
    if (!c.disposition.empty()) {
      // An exact value is compared when one is given. Otherwise a case name containing "as
      // attachment" asks only for the prefix, and any other name demands that the header be
      // absent, so renaming a case can change what it checks.
      EXPECT_EQ(r.Header("Content-Disposition"), c.disposition) << c.name;
    } else if (std::string(c.name).find("as attachment") != std::string::npos) {
      EXPECT_TRUE(std::string(r.Header("Content-Disposition")).starts_with("attachment")) << c.name;
    } else {
      EXPECT_EQ(r.Header("Content-Disposition"), "") << c.name;
    }
  }
  // The name decodes to "a..b": two dots in a row are refused even where they are not a path step
  // of their own.
  EXPECT_EQ(f.Get("/uploads/a%2e%2eb").body, "forbidden");
  EXPECT_EQ(f.Get("/api/dl?p=!!!!").body, "invalid param");
  EXPECT_EQ(f.Get("/api/file?p=" + Q(B64("/uploads/2000/01/01/none.png"))).body, "not found");

  // Byte ranges and conditions on the stored file.
  const std::string dl = "/api/dl?p=" + Q(B64(textUrl)) + "&n=t.txt";
  // The file holds 16 bytes and both ends of a range count, so 2-5 is the four bytes "2345".
  Reply part = f.Do("GET", dl, "", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-5/16");
  EXPECT_EQ(part.Header("Content-Disposition"), "attachment; filename*=UTF-8''t.txt");
  // A range without a start counts from the end: the last three bytes.
  Reply tail = f.Do("GET", textUrl, "", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "def");
  Reply whole = f.Get(textUrl);
  ASSERT_FALSE(whole.Header("Last-Modified").empty());
  // Sending the server's own date back unchanged must count as not modified.
  Reply same = f.Do("GET", textUrl, "", {{"If-Modified-Since", std::string(whole.Header("Last-Modified"))}});
  EXPECT_EQ(same.status, 304);

  // The Markdown renderer writes Base64 unescaped into links: a "+" of it
  // arrives as a blank and still names the file.
  std::string plusName;
  // "+" stands for the six-bit value 62, which are the low six bits of "~" (0x7E). It appears when
  // a "~" is the third byte of a Base64 group. The folder part is 20 bytes long, so in "p0~~.txt"
  // the second "~" has index 23, the last of its group, and the first try already fits.
  for (int i = 0; i < 200 && plusName.empty(); ++i) {
    std::string name = fmt::format("p{}~~.txt", i);
    if (B64("/uploads/" + Today() + "/" + name).find('+') != std::string::npos) plusName = name;
  }
  ASSERT_FALSE(plusName.empty());
  // Written straight to disk because an upload would get a name chosen by the server. The day's
  // folder exists from the uploads above.
  WriteFile((pub / "uploads" / Today() / plusName).string(), "plus");
  const std::string raw = B64("/uploads/" + Today() + "/" + plusName);
  // The value is deliberately not passed through Q(), which would hide the "+" as %2B.
  Reply plus = f.Get("/api/file?p=" + raw);
  EXPECT_EQ(plus.status, 200) << raw;
  EXPECT_EQ(plus.body, "plus");
}

// A stand-in media program: it notes its arguments (one per line, each run
// ended by "--"), fails while the file "fail" lies beside it, and otherwise
// writes "made by the media program" into its last argument.
constexpr std::string_view kFakeFfmpeg = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a" >> "$dir/ffmpeg-args"; last=$a; done
printf -- '--\n' >> "$dir/ffmpeg-args"
[ -e "$dir/fail" ] && exit 1
printf 'made by the media program' > "$last"
)";

// Splits the log into one argument list per run, in the order they happened: "a", "b", "--", "c",
// "--" on separate lines gives {a, b} and {c}. A missing log gives no runs. An argument that is
// itself "--" or contains a line break could not be told apart.
std::vector<std::vector<std::string>> Runs(const fs::path& log) {
  std::vector<std::vector<std::string>> runs(1);
  std::string text = fs::exists(log) ? ReadFile(log.string()) : "";
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    // Without a final newline the length is huge, and substr then stops at the end of the text.
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line == "--") {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
  }
  // Each "--" opens a new list, so the last one is either empty or a run that never finished.
  runs.pop_back();
  return runs;
}

TEST_F(Uploads, VideosGoThroughTheMediaProgram) {
  const fs::path bin = fs::path(f.server.Folder()) / "bin";
  fs::create_directories(bin);
  // The mode makes the script executable. It finds its log and the "fail" marker through its own
  // folder, so both must lie in bin.
  WriteFile((bin / "ffmpeg").string(), std::string(kFakeFfmpeg), 0755);
  const std::string defVideo = Png(8, 6, {1, 2, 3, 255});
  fs::create_directories(pub / "assets/img");
  // The fallback thumbnail. Its bytes differ from the script's output, so the final check can tell
  // which of the two was used.
  WriteFile((pub / "assets/img/def_video.png").string(), defVideo);
  const fs::path log = bin / "ffmpeg-args";
  const std::string prog = fs::canonical(bin / "ffmpeg").string();

  struct Case {
    const char* fileName;
    bool fail;
    std::string demuxer;
    std::string fastFormat;  // "" = no fast start
  };
  const Case cases[] = {
      {"clip.mov", false, "mov", "mov"},
      {"CLIP.MP4", false, "mov", "mp4"},
      {"v.m4v", false, "mov", "mp4"},
      {"movie.webm", false, "matroska", ""},
      {"old.wmv", false, "asf", ""},
      {"broken.mp4", true, "mov", "mp4"},
      {"broken.mkv", true, "matroska", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    // The script appends, so the runs of the previous case would otherwise be counted again.
    fs::remove(log);
    if (c.fail) {
      WriteFile((bin / "fail").string(), "");
    } else {
      fs::remove(bin / "fail");
    }
    Reply r = Upload(c.fileName, "original video bytes");
    // Canonical, because the arguments are compared as text and a symbolic link in the server
    // folder would make equal paths differ.
    const fs::path stored = fs::canonical(Stored(r));
    const std::string thumb = stored.string() + ".thumb.jpg";
    // The thumbnail is put in place whole once the program's last run has
    // ended, so when it shows the task is done.
    ASSERT_TRUE(AppearsWithin(thumb, 20s));
    const std::vector<std::vector<std::string>> runs = Runs(log);

    std::vector<std::vector<std::string>> want;
    const std::vector<std::string> input{prog, "-nostdin", "-f", c.demuxer, "-i", stored.string()};
    auto with = [&](std::vector<std::string> tail) {
      std::vector<std::string> v = input;
      v.erase(v.begin());  // the program's own name is not among its arguments
      v.insert(v.end(), tail.begin(), tail.end());
      return v;
    };
    // Runs are compared in order: the fast start first, then the thumbnail at one second, then a
    // retry at zero if that failed. So "movie.webm" expects one run, "clip.mov" two, "broken.mkv"
    // two and "broken.mp4" three, as a failed fast start does not keep the thumbnail from being
    // tried.
    if (!c.fastFormat.empty()) {
      want.push_back(
          with({"-c", "copy", "-movflags", "+faststart", "-y", "-f", c.fastFormat, stored.string() + ".faststart.tmp"}));
    }
    // The program never writes the thumbnail a download may be reading.
    const std::string thumbTmp = stored.string() + ".thumb.tmp.jpg";
    want.push_back(with({"-ss", "00:00:01", "-vframes", "1", "-vf", "scale='min(640,iw)':-1", "-y", thumbTmp}));
    if (c.fail) {
      want.push_back(with({"-ss", "00:00:00", "-vframes", "1", "-vf", "scale='min(640,iw)':-1", "-y", thumbTmp}));
    }
    EXPECT_EQ(runs, want);

    // The upload is replaced only by a fast start that succeeded; after a failure the original
    // bytes must still be there.
    const bool rewritten = !c.fail && !c.fastFormat.empty();
    EXPECT_EQ(ReadFile(stored.string()), rewritten ? "made by the media program" : "original video bytes");
    // No temporary file is left beside the upload.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(stored.parent_path())) {
      const std::string name = e.path().filename().string();
      // The cases share the day's folder, so files of other uploads are filtered out by name.
      if (name.starts_with(stored.filename().string())) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    // Sorting puts the upload first, since its name is a prefix of the thumbnail's.
    EXPECT_EQ(left, (std::vector<std::string>{stored.filename().string(), fs::path(thumb).filename().string()}));
    // After a failure the thumbnail holds the fallback PNG unchanged, despite its .jpg name.
    EXPECT_EQ(ReadFile(thumb), c.fail ? defVideo : "made by the media program");
  }
}

TEST_F(Uploads, AvatarBecomesPngWithFreshThumbnail) {
  const fs::path users = fs::path(f.server.Folder()) / "public/users";
  const std::string png = (users / (std::to_string(uid) + ".png")).string();
  const std::string thumb = (users / (std::to_string(uid) + ".thumbnail")).string();
  // Queries the database on each call, so it can be compared before and after an upload.
  auto aver = [&] { return f.SqlCount("SELECT aver FROM vorn_user WHERE uid = ?", {uid}); };
  auto decoded = [](const std::string& path) {
    auto img = platform::image::Decode(ReadFile(path), 1 << 24);
    EXPECT_TRUE(img) << path;
    // A picture that fails to decode is reported and replaced by an empty one, so the size checks
    // can still run.
    return img ? *img : platform::image::Image{};
  };
  // A one-pixel GIF.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                        43);
  struct Case {
    const char* name;
    std::string fileName, bytes;
    int width, height;  // of the stored picture
    int thumbWidth;
  };
  // Thumbnails are reduced to 128 pixels in width but never enlarged: 300 becomes 128, while 1 and
  // 100 stay. The 100 by 400 picture shows that a great height does not narrow the thumbnail.
  const Case cases[] = {
      {"large picture", "me.png", Png(300, 200, {200, 10, 10, 255}), 300, 200, 128},
      {"gif becomes png", "me.gif", gif, 1, 1, 1},
      {"narrow and tall", "tall.png", Png(100, 400, {0, 0, 255, 255}), 100, 400, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = aver();
    Reply r = PostForm(f, "/api/upload/avatar", FilePart(c.fileName, c.bytes), token);
    ASSERT_EQ(r.status, 200) << r.body;
    // Doubled braces are literal ones for fmt. The reply repeats the uploaded name, even "me.gif",
    // although a PNG is stored. The URL is the same after every upload; the counter is what
    // changes.
    EXPECT_EQ(r.body, fmt::format(R"({{"success":true,"url":"/api/avatar/user?uid={}","filename":"{}","aver":{}}})", uid,
                                  c.fileName, before + 1));
    EXPECT_EQ(aver(), before + 1);
    const std::string stored = ReadFile(png);
    // The eight-byte PNG signature, which proves that the GIF was converted and not just renamed.
    EXPECT_EQ(stored.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto img = decoded(png);
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
    EXPECT_EQ(decoded(thumb).width, c.thumbWidth);
    EXPECT_EQ(f.Get(fmt::format("/api/avatar/user?uid={}", uid)).body, stored);
  }

  // What cannot be decoded changes nothing.
  const std::string keep = ReadFile(png);
  const std::string keepThumb = ReadFile(thumb);
  // Taken after the last accepted upload, so the comparisons at the end cover all three refusals
  // together.
  const int64_t before = aver();
  // The name ends in .png, but the content decides.
  Reply bad = PostForm(f, "/api/upload/avatar", FilePart("x.png", "not a picture"), token);
  EXPECT_EQ(bad.body, R"({"success":false,"error_code":"ERR_INVALID_IMAGE"})");
  Reply none = PostForm(f, "/api/upload/avatar", FilePart("x.png", "x", "photo"), token);
  EXPECT_EQ(none.body, R"({"success":false,"error_code":"ERR_NO_FILE"})");
  // The picture itself is valid, which leaves the missing token as the reason for the refusal.
  Reply anon = PostForm(f, "/api/upload/avatar", FilePart("x.png", Png(2, 2, {})), "");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(ReadFile(png), keep);
  EXPECT_EQ(ReadFile(thumb), keepThumb);
  EXPECT_EQ(aver(), before);
}

}  // namespace
}  // namespace e2e
