#include "platform/archive/archive.h"
#include "platform/archive/zip_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace platform::archive {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "kvarch-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
  std::string path;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Output and exit status of a shell command (the independent tools).
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Text that compresses like a database file: repeated structure, varied values.
std::string DatabaseLike(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "row " + std::to_string(rng()) + " \xe5\xbc\xa0\xe4\xb8\x89 message text;";
  s.resize(n);
  return s;
}

std::string ReadEntry(const std::string& zip, const std::string& name) {
  auto r = Reader::OpenZip(zip);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  for (;;) {
    auto e = (*r)->Next();
    EXPECT_TRUE(e) << e.error().Text();
    if (!e || !*e) return {};
    if ((*e)->name == name) {
      auto all = (*r)->ReadAll(64 << 20);
      EXPECT_TRUE(all) << all.error().Text();
      return all ? *all : std::string();
    }
  }
}

// Entries written with and without a time, with and without forced ZIP64:
// the independent unzip accepts the archive and lists the entries in order,
// Deflate, with a zero date for the entry without a time; our reader gives
// the bytes back.
TEST(ZipWriter, WritesWhatUnzipReads) {
  struct Case {
    const char* name;
    bool zip64;
    int level;
  };
  for (const Case& c : {Case{"plain", false, 6}, Case{"zip64", true, 1}}) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string meta = "{\n  \"filename\": \"a.zip\",\n  \"file_size\": 0\n}";
    const std::string big = DatabaseLike(3 << 19, 7);
    Spit(dir / "big.db", big);
    const int64_t mtime = 1735801445;  // 2025-01-02 07:04:05 UTC

    ZipOptions opts;
    opts.level = c.level;
    opts.forceZip64 = c.zip64;
    auto w = ZipWriter::Create(dir / "out.zip", 0600, opts);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_FALSE((*w)->Begin("meta.json", meta.size(), std::nullopt));
    ASSERT_FALSE((*w)->Write(meta));
    ASSERT_FALSE((*w)->Begin("backup.db", big.size(), mtime));
    int fd = ::open((dir / "big.db").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE((*w)->WriteFrom(fd));
    ::close(fd);
    { auto cerr = (*w)->Close(); ASSERT_FALSE(cerr) << cerr.Text(); }

    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LT(st.st_size, static_cast<off_t>(big.size()));

    auto [tcode, tout] = Shell("unzip -t '" + (dir / "out.zip") + "'");
    EXPECT_EQ(tcode, 0) << tout;
    // zipinfo: one line per entry, "... defX|defN|defF|defS ... date time name".
    auto [zcode, zout] = Shell("TZ=UTC unzip -Z -T '" + (dir / "out.zip") + "'");
    ASSERT_EQ(zcode, 0) << zout;
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < zout.size();) {
      std::size_t nl = zout.find('\n', pos);
      std::string line = zout.substr(pos, nl - pos);
      pos = nl == std::string::npos ? zout.size() : nl + 1;
      if (line.ends_with(" meta.json") || line.ends_with(" backup.db")) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u) << zout;
    EXPECT_TRUE(lines[0].ends_with(" meta.json")) << zout;
    EXPECT_TRUE(lines[1].ends_with(" backup.db")) << zout;
    for (const auto& l : lines) EXPECT_NE(l.find(" def"), std::string::npos) << l;
    // -T prints yyyymmdd.hhmmss; the zero DOS date reads as year 1980, month and day 0.
    EXPECT_NE(lines[0].find(" 19800000.000000 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" 20250102.070405 "), std::string::npos) << lines[1];  // the extended-time field keeps the second

    EXPECT_EQ(ReadEntry(dir / "out.zip", "meta.json"), meta);
    EXPECT_EQ(ReadEntry(dir / "out.zip", "backup.db"), big);
  }
}

// Damage that the reader must refuse: either opening fails or the entry's
// data does.
TEST(ZipReader, RefusesDamagedArchives) {
  TempFolder dir;
  const std::string data = DatabaseLike(200000, 3);
  {
    auto w = ZipWriter::Create(dir / "good.zip", 0600);
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Begin("meta.json", 2, std::nullopt));
    ASSERT_FALSE((*w)->Write("{}"));
    ASSERT_FALSE((*w)->Begin("backup.db", data.size(), 1700000000));
    ASSERT_FALSE((*w)->Write(data));
    { auto cerr = (*w)->Close(); ASSERT_FALSE(cerr) << cerr.Text(); }
  }
  const std::string good = Slurp(dir / "good.zip");
  // The offset of backup.db's compressed data: after its local header.
  const std::size_t local = good.find(std::string("PK\x03\x04", 4), 4);
  ASSERT_NE(local, std::string::npos);
  const std::size_t dataAt = local + 30 + 9 + (static_cast<unsigned char>(good[local + 28]) |
                                               (static_cast<unsigned char>(good[local + 29]) << 8));

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[dataAt + 1000] ^= 0x10;
  std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"flipped byte in the data", flipped},
      {"not a zip", "SQLite format 3\0 this is something else entirely"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(dir / "bad.zip", c.bytes);
    auto r = Reader::OpenZip(dir / "bad.zip");
    if (!r) {
      EXPECT_FALSE(r.error().Text().empty());
      continue;
    }
    bool failed = false;
    for (int i = 0; i < 4 && !failed; ++i) {
      auto e = (*r)->Next();
      if (!e) {
        failed = true;
        break;
      }
      if (!*e) break;
      auto all = (*r)->ReadAll(1 << 20);
      failed = !all.has_value();
    }
    EXPECT_TRUE(failed) << "damage went unnoticed";
  }
}

// A tar.gz made by the system's tar: names as stored (a "../" name and an
// absolute one included, for the caller to refuse), types, modes and data.
TEST(TarGzReader, ListsEntriesAsStored) {
  TempFolder dir;
  fs::create_directories(dir / "src/bin");
  Spit(dir / "src/kestrovasvr", "ELF-ish program bytes");
  ::chmod((dir / "src/kestrovasvr").c_str(), 0755);
  Spit(dir / "src/bin/kvupdater", std::string(300000, 'u'));
  fs::create_symlink("kestrovasvr", dir / "src/link");
  Spit(dir / "evil", "outside");
  auto [code, out] = Shell("tar -czPf '" + (dir / "rel.tar.gz") + "' -C '" + (dir / "src") +
                         "' kestrovasvr bin link -C .. --transform='s,^evil$,../evil,' evil '" + (dir / "evil") + "'");
  ASSERT_EQ(code, 0) << out;

  auto r = Reader::OpenTarGz(dir / "rel.tar.gz");
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<Entry> got;
  std::string program, updater;
  for (;;) {
    auto e = (*r)->Next();
    ASSERT_TRUE(e) << e.error().Text();
    if (!*e) break;
    if ((*e)->name == "kestrovasvr") program = *(*r)->ReadAll(1 << 20);
    if ((*e)->name == "bin/kvupdater") updater = *(*r)->ReadAll(1 << 20);
    got.push_back(**e);
  }
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].name, "kestrovasvr");
  EXPECT_EQ(got[0].type, EntryType::File);
  EXPECT_EQ(got[0].mode, 0755);
  EXPECT_EQ(program, "ELF-ish program bytes");
  EXPECT_EQ(got[1].type, EntryType::Dir);
  EXPECT_EQ(got[2].name, "bin/kvupdater");
  EXPECT_EQ(updater, std::string(300000, 'u'));
  EXPECT_EQ(got[3].name, "link");
  EXPECT_EQ(got[3].type, EntryType::Symlink);
  EXPECT_EQ(got[3].link, "kestrovasvr");
  EXPECT_EQ(got[4].name, "../evil");
  EXPECT_TRUE(got[5].name.starts_with("/")) << got[5].name;

  // Not gzip at all.
  Spit(dir / "plain.tar.gz", "definitely not an archive");
  EXPECT_FALSE(Reader::OpenTarGz(dir / "plain.tar.gz"));
}

// A sink into a file, counting the calls and the largest piece.
struct FileSink {
  explicit FileSink(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {}
  ~FileSink() {
    if (f) std::fclose(f);
  }
  ZipStream::Sink Sink() {
    return [this](std::string_view b) {
      ++calls;
      largest = std::max(largest, b.size());
      return std::fwrite(b.data(), 1, b.size(), f) == b.size();
    };
  }
  FILE* f;
  std::size_t calls = 0, largest = 0;
};

std::string NoiseBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The data of every entry through the libarchive reader, in archive order.
std::vector<std::string> ReadBack(const std::string& zip) {
  std::vector<std::string> out;
  auto r = Reader::OpenZip(zip);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (!r) return out;
  while (true) {
    auto e = (*r)->Next();
    EXPECT_TRUE(e);
    if (!e || !*e) break;
    auto data = (*r)->ReadAll(64 << 20);
    EXPECT_TRUE(data) << (*e)->name;
    out.push_back(data ? *data : "");
  }
  return out;
}

// Folders, text, random bytes, an empty file, a Chinese name and an entry
// without a time: unzip tests every CRC, lists the names with their UTF-8
// flag honoured, and the reader gets the same bytes back.
TEST(ZipStream, ArchivesThatIndependentReadersAccept) {
  TempFolder dir;
  const std::string zip = dir / "out.zip";
  const std::string text(300000, 'k');
  const std::string noise = NoiseBytes(200000, 7);
  {
    FileSink sink(zip);
    ZipStream z(sink.Sink());
    const int64_t t = 1700000000;
    ASSERT_FALSE(z.AddFolder("docs/", t));
    ASSERT_FALSE(z.BeginFile("docs/a.txt", t, text.size()));
    ASSERT_FALSE(z.Write(text));
    ASSERT_FALSE(z.BeginFile("报告 2024.bin", t, noise.size()));  // ends the entry before
    ASSERT_FALSE(z.Write(noise.substr(0, 1000)));
    ASSERT_FALSE(z.Write(noise.substr(1000)));
    ASSERT_FALSE(z.EndFile());
    ASSERT_FALSE(z.BeginFile("empty", t, 0));
    ASSERT_FALSE(z.EndFile());
    ASSERT_FALSE(z.AddFolder("空/", t));
    ASSERT_FALSE(z.BeginFile("缺失的文件.txt", std::nullopt, 10));
    ASSERT_FALSE(z.Write("missing\r\n"));
    ASSERT_FALSE(z.Close());
    EXPECT_LE(sink.largest, 4096u);
    EXPECT_EQ(z.BytesWritten(), static_cast<uint64_t>(std::ftell(sink.f)));
  }
  auto [code, out] = Shell("unzip -t '" + zip + "'");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  auto [lcode, list] = Shell("unzip -Z1 '" + zip + "'");
  EXPECT_EQ(lcode, 0);
  EXPECT_EQ(list, "docs/\ndocs/a.txt\n报告 2024.bin\nempty\n空/\n缺失的文件.txt\n");
  auto [vcode, verbose] = Shell("TZ=UTC unzip -Z -T '" + zip + "'");
  EXPECT_NE(verbose.find("defN"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("stor"), std::string::npos) << verbose;
  auto back = ReadBack(zip);
  ASSERT_EQ(back.size(), 6u);
  EXPECT_TRUE(back[1] == text);
  EXPECT_TRUE(back[2] == noise);
  EXPECT_EQ(back[3], "");
  EXPECT_EQ(back[5], "missing\r\n");
}

// More than 65,535 entries need the ZIP64 end records.
TEST(ZipStream, ManyEntriesUseZip64EndRecords) {
  TempFolder dir;
  const std::string zip = dir / "many.zip";
  {
    FileSink sink(zip);
    ZipStream z(sink.Sink());
    for (int i = 0; i < 70000; ++i) ASSERT_FALSE(z.AddFolder("d" + std::to_string(i) + "/", 1700000000));
    ASSERT_FALSE(z.BeginFile("last.txt", 1700000000, 4));
    ASSERT_FALSE(z.Write("last"));
    ASSERT_FALSE(z.Close());
  }
  auto [code, out] = Shell("unzip -tq '" + zip + "'");
  EXPECT_EQ(code, 0) << out.substr(0, 2000);
  auto [lcode, list] = Shell("unzip -Z1 '" + zip + "' | wc -l");
  EXPECT_EQ(list, "70001\n");
}

// A sink that stops taking bytes fails the writer from then on.
TEST(ZipStream, AFailedSinkFailsEveryLaterCall) {
  std::size_t taken = 0;
  ZipStream z([&](std::string_view b) {
    taken += b.size();
    return taken < 10000;
  });
  ASSERT_FALSE(z.BeginFile("x", 0, 100000));
  base::Error err;
  for (int i = 0; i < 100 && !err; ++i) err = z.Write(NoiseBytes(4096, i));
  EXPECT_TRUE(err);
  EXPECT_TRUE(z.Write("more"));
  EXPECT_TRUE(z.Close());
}

// An entry announced small that turns out larger than the 32-bit form is
// refused rather than written with wrapped sizes. Slow (4 GiB through
// Deflate): only with KV_SLOW_TESTS=1.
TEST(ZipStream, RefusesAnEntryBeyondItsAnnouncedFormSlow) {
  const char* slow = std::getenv("KV_SLOW_TESTS");
  if (!slow || std::string_view(slow) != "1") GTEST_SKIP() << "set KV_SLOW_TESTS=1";
  ZipStream z([](std::string_view) { return true; });
  ASSERT_FALSE(z.BeginFile("big", 0, 10));
  std::string block(64 << 20, '\0');
  base::Error err;
  for (int i = 0; i < 70 && !err; ++i) err = z.Write(block);
  EXPECT_TRUE(err);
}

// ZIP64 for real: one entry of more than 4 GiB and an archive of more than
// 4 GiB. Slow (minutes, several GiB of disk): only with KV_SLOW_TESTS=1.
TEST(ZipStream, Zip64EntryAndArchiveSlow) {
  const char* slow = std::getenv("KV_SLOW_TESTS");
  if (!slow || std::string_view(slow) != "1") GTEST_SKIP() << "set KV_SLOW_TESTS=1";
  TempFolder dir;
  const std::string zip = dir / "big.zip";
  const uint64_t big = (4ull << 30) + 12345;
  {
    FileSink sink(zip);
    ZipStream z(sink.Sink());
    // Random bytes do not compress, so the archive passes 4 GiB too.
    std::string block = NoiseBytes(1 << 20, 3);
    ASSERT_FALSE(z.BeginFile("big.bin", 1700000000, big));
    for (uint64_t done = 0; done < big;) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), big - done));
      ASSERT_FALSE(z.Write(std::string_view(block).substr(0, n)));
      done += n;
    }
    ASSERT_FALSE(z.BeginFile("after.txt", 1700000000, 5));
    ASSERT_FALSE(z.Write("after"));
    ASSERT_FALSE(z.Close());
    EXPECT_GT(z.BytesWritten(), 4ull << 30);
  }
  auto [code, out] = Shell("unzip -t '" + zip + "'");
  EXPECT_EQ(code, 0) << out;
  auto [lcode, list] = Shell("unzip -Z1 '" + zip + "'");
  EXPECT_EQ(list, "big.bin\nafter.txt\n");
}

}  // namespace
}  // namespace platform::archive
