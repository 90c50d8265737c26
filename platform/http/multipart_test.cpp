/*
 * Checks that the parser and FormBuilder give one result however a body is cut into pieces, and
 * that temporary files live exactly as long as their owner. Bodies are fed in steps from one byte
 * to the full length, because delimiters, line breaks and limits are hardest to get right where a
 * piece ends. Each test works in its own TempDir, whose entry count shows whether files were left
 * behind. RecordingSink stands in for a route that places parts itself.
 */
#include "platform/http/multipart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::http {
namespace {

// Binary mode and rdbuf keep NUL bytes and line breaks as they are, so the result compares byte
// for byte. A file that cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kv-http-mp-XXXXXX";
    // mkdtemp fills in the XXXXXX of the array in place, which is why tmpl is not a string literal
    // pointer.
    path = ::mkdtemp(tmpl);
  }
  // Also removes files a test left there on purpose, as ReleasedFilesStay does.
  ~TempDir() { std::filesystem::remove_all(path); }
  // Counts directory entries; the {} is the end iterator.
  std::size_t Count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
  }
};

// A body with a preamble, a value, a file whose bytes look almost like the
// delimiter, a part that is not form-data, and an epilogue.
const std::string kBoundary = "XyZ";
// Ends with most of a delimiter, which must stay part of the data.
const std::string kFileBytes = "line1\r\n--XY\r\n-XyZ" + std::string("\x00\xff", 2) + "\r\n--Xy";
// Built from kFileBytes, so it must stay below it: constants in one file are initialised in order.
// The second delimiter line carries two blanks of padding, and the epilogue contains "--XyZ",
// which must not start another part.
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "hello\r\nworld\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"C:/dir/sub/报告.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n" +
    kFileBytes +
    "\r\n--XyZ\r\n"
    "Content-Disposition: attachment; name=\"ignored\"\r\n"
    "\r\n"
    "zzz\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

TEST(Multipart, SameFormWhateverTheSplit) {
  // One byte at a time puts a cut at every position; the full size makes no cut.
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                           kBody.size()}) {
    // Declared outside the inner block so that the directory outlives the builder and can be
    // counted after its destructor has run.
    TempDir dir;
    {
      FormBuilder fb(kBoundary, dir.path, {});
      for (std::size_t i = 0; i < kBody.size(); i += step) {
        ASSERT_TRUE(fb.Feed(std::string_view(kBody).substr(i, step))) << step << " " << fb.Error();
      }
      ASSERT_TRUE(fb.Finish()) << fb.Error();
      const Form& f = fb.Result();
      // The two values are "title" and "empty". The attachment part has a name, but not a
      // form-data one, so it is skipped.
      ASSERT_EQ(f.values.size(), 2u) << step;
      EXPECT_EQ(f.Value("title"), "hello\r\nworld");
      EXPECT_EQ(f.Value("empty"), "");  // an empty filename makes a value, not a file
      ASSERT_EQ(f.files.size(), 1u);
      const FormFile* file = f.File("file");
      ASSERT_NE(file, nullptr);
      // The directories in front of the name are cut off; the UTF-8 bytes of the name pass through
      // unchanged.
      EXPECT_EQ(file->fileName, "报告.bin");
      EXPECT_EQ(file->contentType, "application/octet-stream");
      EXPECT_EQ(file->size, kFileBytes.size());
      EXPECT_EQ(ReadFile(file->path), kFileBytes);
      struct stat st {};
      ASSERT_EQ(::stat(file->path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // Just the one file part made a file; values stay in memory.
      EXPECT_EQ(dir.Count(), 1u);
    }
    // The builder took its files with it.
    EXPECT_EQ(dir.Count(), 0u);
  }
}

TEST(Multipart, ReleasedFilesStay) {
  TempDir dir;
  Form form;
  {
    FormBuilder fb(kBoundary, dir.path, {});
    ASSERT_TRUE(fb.Feed(kBody) && fb.Finish());
    // From here on the test owns the file, and the builder's destructor at the end of the block
    // must leave it in place.
    form = fb.Release();
  }
  ASSERT_EQ(form.files.size(), 1u);
  EXPECT_EQ(ReadFile(form.files[0].path), kFileBytes);
}

// Each body breaks one rule, and the exact error text shows that this rule and no other stopped
// it. The header case has 20007 bytes against the default limit of 16384; the value case has 100
// against 50, the file case 100 against 10.
TEST(Multipart, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    FormBuilder::Limits limits;
    const char* error;
  } cases[] = {
      {"no closing delimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", {},
       "multipart: unexpected end of body"},
      {"no delimiter at all", "just text", {}, "multipart: unexpected end of body"},
      {"header without colon", "--XyZ\r\nbroken header\r\n\r\nx\r\n--XyZ--", {}, "multipart: malformed part header"},
      {"junk after delimiter", "--XyZjunk\r\n\r\nx\r\n--XyZ--", {}, "multipart: malformed delimiter line"},
      {"header block too large", "--XyZ\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--XyZ--", {},
       "multipart: part header too large"},
      {"values over their limit",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(100, 'v') + "\r\n--XyZ--",
       {50, 0}, "multipart: form values too large"},
      {"file over its limit",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + std::string(100, 'v') +
           "\r\n--XyZ--",
       {1024, 10}, "multipart: file too large"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      FormBuilder fb(kBoundary, dir.path, c.limits);
      // Finish runs only when Feed succeeded; the two bodies with no closing delimiter get that
      // far and fail there.
      bool ok = fb.Feed(c.body) && fb.Finish();
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(fb.Error(), c.error) << c.name;
    }
    // In the file case the temporary file already exists when the limit strikes, so this shows
    // that the destructor removes it after a failure too.
    EXPECT_EQ(dir.Count(), 0u) << c.name;
  }
}

// Limits give the same answer whether the body comes whole or byte by byte.
TEST(Multipart, ParserLimitsAnySplit) {
  // Returns "ok" or the error text, so that a single comparison covers both outcomes. The empty
  // callbacks are skipped by the parser, which leaves just its own limits under test.
  auto run = [](const std::string& body, MultipartParser::Limits lim, std::size_t step) {
    MultipartParser p(kBoundary, {}, lim);
    bool ok = true;
    for (std::size_t i = 0; ok && i < body.size(); i += step) ok = p.Feed(std::string_view(body).substr(i, step));
    return ok && p.Finish() ? std::string("ok") : p.Error();
  };
  const std::string header = "X-A: " + std::string(95, 'a');  // a 100-byte header block
  MultipartParser::Limits lim;
  lim.maxHeaderBytes = 100;
  std::string parts;
  // The line break that ends one part's body also starts the delimiter of the next.
  for (int i = 0; i < 5; ++i) parts += "--XyZ\r\n" + header + "\r\n\r\nx\r\n";
  // Pairs on both sides of each limit: 5 parts against 5 and 4, a 100-byte header against 100 and
  // 99, and padding of 256 and 257 blanks.
  struct Case {
    std::string body;
    std::size_t maxParts;
    std::size_t maxHeader;
    const char* want;
  } cases[] = {
      {parts + "--XyZ--", 5, 100, "ok"},
      {parts + "--XyZ--", 4, 100, "multipart: too many parts"},
      {parts + "--XyZ--", 5, 99, "multipart: part header too large"},
      {"--XyZ" + std::string(256, ' ') + "\r\n\r\nx\r\n--XyZ--", 5, 100, "ok"},
      {"--XyZ" + std::string(257, ' ') + "\r\n\r\nx\r\n--XyZ--", 5, 100, "multipart: malformed delimiter line"},
  };
  for (const auto& c : cases) {
    lim.maxParts = c.maxParts;
    lim.maxHeaderBytes = c.maxHeader;
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, c.body.size()}) {
      EXPECT_EQ(run(c.body, lim, step), c.want) << c.maxParts << "/" << c.maxHeader << " step " << step;
    }
  }
}

// A route's sink: the bytes it was given, and how the part ended.
struct RecordingSink : PartSink {
  std::string bytes;
  // Tells a finished part (1) from one that was dropped midway (0).
  int closes = 0;
  bool refuseWrites = false;
  bool Write(std::string_view b) override {
    if (refuseWrites) return false;
    bytes.append(b);
    return true;
  }
  bool Close() override {
    ++closes;
    return true;
  }
};

TEST(Multipart, RoutePlacesParts) {
  // The file part goes to the route's sink; everything after a last part is
  // never parsed, so even a broken tail cannot fail the form.
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
      kFileBytes + "\r\n";
  const std::string tail = "--XyZ\r\nbroken header\r\n\r\nx\r\n--XyZ--";
  struct Case {
    const char* name;
    bool last;
    std::string body;
    bool refuseWrites;
    bool ok;
    const char* error;
    // A sink is closed when its part ends, even if the form fails later, so the third case expects
    // 1. The cut in the fourth removes the last 8 bytes of head, the near-delimiter and its line
    // break, so that part never ends.
    int closes;
  } cases[] = {
      {"last part, broken tail ignored", true, head + tail, false, true, "", 1},
      {"last part, body cut after it", true, head + "--XyZ\r\nContent-Disp", false, true, "", 1},
      {"not last, broken tail fails", false, head + tail, false, false, "multipart: malformed part header", 1},
      {"cut inside the part", true, head.substr(0, head.size() - 8), false, false, "multipart: unexpected end of body",
       0},
      {"sink refuses", true, head + tail, true, false, "multipart: part refused", 0},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.body.size()}) {
      TempDir dir;
      // The test shares ownership, so it can still look at the sink after the builder has let go
      // of it.
      auto sink = std::make_shared<RecordingSink>();
      sink->refuseWrites = c.refuseWrites;
      std::vector<std::string> seen;
      FormBuilder fb(kBoundary, dir.path, {}, [&](const PartInfo& p) {
        seen.push_back(p.formName);
        if (p.formName == "file") return PartTarget::Sink(sink, c.last);
        return PartTarget::Skip();
      });
      bool ok = true;
      for (std::size_t i = 0; ok && i < c.body.size(); i += step) ok = fb.Feed(std::string_view(c.body).substr(i, step));
      ok = ok && fb.Finish();
      EXPECT_EQ(ok, c.ok) << c.name << " step " << step;
      EXPECT_EQ(fb.Error(), c.error) << c.name << " step " << step;
      EXPECT_EQ(sink->closes, c.closes) << c.name << " step " << step;
      // In failed cases the sink may hold just some of the bytes, so they are not compared.
      if (c.ok) {
        EXPECT_EQ(sink->bytes, kFileBytes) << c.name << " step " << step;
      }
      EXPECT_EQ(seen.front(), "title") << c.name;
      // Neither skipped nor routed parts leave a trace in the form.
      EXPECT_TRUE(fb.Result().values.empty() && fb.Result().files.empty()) << c.name;
      EXPECT_EQ(dir.Count(), 0u) << c.name;
    }
  }

  // A refusal ends the body at that part with the route's reason; parts the
  // chooser leaves to the default are collected as usual.
  TempDir dir;
  // The chooser refuses by name as the part begins, before a byte of its data is read.
  FormBuilder fb(kBoundary, dir.path, {}, [](const PartInfo& p) {
    return p.formName == "file" ? PartTarget::Refuse("bad name") : PartTarget::Default();
  });
  EXPECT_FALSE(fb.Feed(head));
  EXPECT_EQ(fb.Error(), "bad name");
  // Values collected before the refusal remain readable in Result.
  EXPECT_EQ(fb.Result().Value("title"), "hello");
}

// Type and parameter name match in any case, and a quoted boundary may contain a blank as long as
// it does not end in one. The last boundary is one character over the limit of 70.
TEST(Multipart, Boundary) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; BOUNDARY=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("application/json"), "");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), "");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')), "");
}

}  // namespace
}  // namespace platform::http
