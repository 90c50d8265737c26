/*
 * Checks path building, folder creation and the file helpers against real files in scratch
 * folders. Tests that change the working directory do so in a child process and compare the text
 * it prints, so the test program's own directory and configured folders stay as they were. The
 * lookup beside the executable needs a different program location, so that test copies this binary
 * and starts the copy with an environment variable that makes it print its base folder. The hash
 * test sets the configured folders in this process and must clear them again for the tests after
 * it.
 */
#include "server/comm/comm_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_test_util.h"
#include "server/comm/comm_util.h"

namespace comm {
namespace {

// A copy of this test program started with KV_PRINT_BASE_DIR prints the base
// folder it sees and ends before any test runs.
const bool kPrintBaseDirMode = [] {
  // Runs during static initialization, before main can start the test framework, so the base
  // folder is the only output. An unset variable means a normal test run.
  if (std::getenv("KV_PRINT_BASE_DIR") == nullptr) return false;
  WriteStdout(GetBaseDir());
  Exit(0);
}();

namespace fs = std::filesystem;

void Put(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A data tree: <dir>/config/kestrovasvr.ini.
void MakeBase(const std::string& dir) { Put(dir + "/config/kestrovasvr.ini", "[server]\n"); }

// Lists the names directly inside dir, which lets a test notice a leftover temporary file as well
// as a missing one.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(Paths, JoinClean) {
  struct Row {
    std::vector<std::string> parts;
    std::string want;
  };
  const Row rows[] = {
      {{"a", "b"}, "a/b"},          {{"/a/", "/b/"}, "/a/b"},   {{"a", "", "b"}, "a/b"},
      {{"", ""}, ""},               {{"/..", "x"}, "/x"},       {{"a/../..", "b"}, "../b"},
      {{"a/./b/.", "c/"}, "a/b/c"}, {{"/"}, "/"},               {{"a", ".."}, "."},
      {{"//a//b//"}, "/a/b"},       {{"/a/b", "../../../c"}, "/c"}, {{"./x"}, "x"},
  };
  // JoinClean takes its parts as separate arguments, so the row's length has to select the call;
  // rows hold one to three parts.
  for (const Row& r : rows) {
    std::string got;
    switch (r.parts.size()) {
      case 1: got = JoinClean(r.parts[0]); break;
      case 2: got = JoinClean(r.parts[0], r.parts[1]); break;
      default: got = JoinClean(r.parts[0], r.parts[1], r.parts[2]); break;
    }
    EXPECT_EQ(got, r.want) << fmt::format("{}", fmt::join(r.parts, "|"));
  }
}

TEST(Paths, HashLayoutAndSafeNames) {
  SetChatDataDir("/data/chat");
  SetCloudDataDir("/data/cloud");
  struct Row {
    std::string hash, chat;
  };
  // Six characters is the shortest name that gets subfolders, so "ABCDEF" is split and "abcde" is
  // not. The NUL row needs an explicit length of 7, or the string would stop at "abc".
  const Row rows[] = {
      {"0123456789abcdef", "/data/chat/01/23/45/0123456789abcdef"},
      {"ABCDEF", "/data/chat/AB/CD/EF/ABCDEF"},
      {"abcde", "/data/chat/abcde"},
      {"../x", ""},
      {"..abcdef", ""},  // its first part would climb out of the folder
      {"ab..cdef", ""},
      {"ab/cdef", ""},
      {"ab\\cdef", ""},
      {std::string("abc\0def", 7), ""},
      {".", ""},
      {"..", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(GetHashFilePath(r.hash), r.chat) << r.hash;
    // "/data/chat" is 10 characters long, so substr(10) keeps the part below the folder, such as
    // "/01/23/45/0123456789abcdef", and the cloud folder must show the same layout.
    std::string cloud = r.chat.empty() ? "" : "/data/cloud" + r.chat.substr(10);
    EXPECT_EQ(GetCloudHashFilePath(r.hash), cloud) << r.hash;
  }
  // Back to the defaults, since these settings are global to the process and would otherwise reach
  // later tests.
  SetChatDataDir("");
  SetCloudDataDir("");

  struct SafeRow {
    std::string hash;
    bool safe;
  };
  // The 128 and 129 character rows sit on both sides of the upper limit, as "abcdef" and "abcde"
  // do for the lower one.
  const SafeRow safe[] = {
      {"abcdef", true}, {std::string(128, 'F'), true}, {"abcde", false}, {std::string(129, 'a'), false},
      {"abc.ef", false}, {"abc/ef", false}, {"abcdeg", false}, {"0123456789", true},
  };
  for (const SafeRow& r : safe) EXPECT_EQ(IsSafeFileHash(r.hash), r.safe) << r.hash;
}

TEST(Paths, BaseFolderFollowsWorkingDirectory) {
  kvtest::ScratchDir tmp;
  MakeBase(tmp / "one");
  MakeBase(tmp / "two");
  fs::create_directories(tmp / "plain");
  Put(tmp / "one/public/assets/ext/pdf.svg", "<svg/>");

  // All three directory changes happen in one child, so a base folder remembered from the first
  // call would show up as a wrong path later. Exit(3) reports a failed chdir through the exit code
  // checked below.
  auto r = kvtest::RunInChild([&] {
    std::string out;
    if (::chdir((tmp / "one").c_str()) != 0) Exit(3);
    out += GetTempPath() + "\n";
    out += GetFileTypeIconPath("pdf") + "\n";
    out += GetFileTypeIconPath("doc") + "\n";
    out += GetFileTypeIconPath("../x") + "\n";
    // One character over the limit of 16, so the default icon is expected.
    out += GetFileTypeIconPath(std::string(17, 'a')) + "\n";
    // Larger than a signed 32-bit integer can hold, so a signed conversion would print a negative
    // name.
    out += GetUserAvatarPath(4000000000u) + "\n";
    out += GetDatabasePath("kestrova_office") + "\n";
    if (::chdir((tmp / "two").c_str()) != 0) Exit(3);
    out += GetCrashPath() + "\n";
    if (::chdir((tmp / "plain").c_str()) != 0) Exit(3);
    // "plain" holds no configuration, so the working directory is the last resort. This expects
    // none beside the test binary either.
    out += GetBaseDir() + "\n";
    WriteStdout(out);
  });
  ASSERT_EQ(r.exitCode, 0);
  std::string one = tmp / "one";
  EXPECT_EQ(r.out, one + "/imdata/temp\n" +                       //
                       one + "/public/assets/ext/pdf.svg\n" +     //
                       one + "/public/assets/ext/default.svg\n" + //
                       one + "/public/assets/ext/default.svg\n" + //
                       one + "/public/assets/ext/default.svg\n" + //
                       one + "/public/users/4000000000.png\n" +   //
                       one + "/imdata/kestrova_office.db\n" +     //
                       tmp / "two/imdata/crash\n" +               //
                       tmp / "plain\n");
}

TEST(Paths, BaseFolderBesideExecutable) {
  kvtest::ScratchDir tmp;
  auto self = GetExecutablePath();
  ASSERT_TRUE(self.has_value());
  MakeBase(tmp / "app");
  // The copy's /proc/self/exe names app/probe, which makes app the executable's folder, where a
  // configuration is waiting.
  fs::copy_file(*self, tmp / "app/probe");
  fs::create_directories(tmp / "elsewhere");
  MakeBase(tmp / "cwdbase");
  auto runIn = [&](const std::string& cwd) {
    // env -C changes the directory before starting the probe, so this process keeps its own.
    return Spawn({"env", "-C", cwd, "KV_PRINT_BASE_DIR=1", tmp / "app/probe"}, {.captureStdout = true});
  };
  SpawnResult beside = runIn(tmp / "elsewhere");
  ASSERT_TRUE(beside.err.Ok()) << beside.err.Text();
  EXPECT_EQ(beside.output, tmp / "app");
  // The working directory wins when it holds the configuration itself.
  EXPECT_EQ(runIn(tmp / "cwdbase").output, tmp / "cwdbase");
}

TEST(Paths, EnsureAllDirsCreatesInOrderAndStopsAtFirstFailure) {
  kvtest::ScratchDir tmp;
  MakeBase(tmp / "base");
  // Put also creates imdata, so the first call gets past that folder and stops at temp, where stat
  // finds a regular file.
  Put(tmp / "base/imdata/temp", "a file where a folder belongs");
  auto r = kvtest::RunInChild([&] {
    if (::chdir((tmp / "base").c_str()) != 0) Exit(3);
    SetChatDataDir(tmp / "chat");
    Error first = EnsureAllDirs();
    std::string out = first.Text() + "\n";
    ::unlink((tmp / "base/imdata/temp").c_str());
    // With the file gone the second call succeeds, and its empty error text leaves only the
    // newline; that is why two newlines stand together in the expected output.
    out += EnsureAllDirs().Text() + "\n";
    out += GetDataPath();
    WriteStdout(out);
  });
  ASSERT_EQ(r.exitCode, 0);
  std::string base = tmp / "base";
  EXPECT_EQ(r.out, "mkdir " + base + "/imdata/temp: not a directory\n\n" + tmp / "chat");
  for (const char* d : {"imdata", "imdata/temp", "imdata/logs", "imdata/crash", "public", "public/users",
                        "public/groups", "public/assets", "imdata/cloud", "public/assets/ext"}) {
    struct stat st{};
    ASSERT_EQ(::stat((base + "/" + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  EXPECT_TRUE(fs::is_directory(tmp / "chat"));
  // The chat folder was moved, so its default place must not be created as well.
  EXPECT_FALSE(fs::exists(base + "/imdata/data"));
}

TEST(Files, RandomSignature) {
  kvtest::ScratchDir tmp;
  MakeBase(tmp / "base");
  // Returns the distinct signatures seen in 40 draws. With write false the file is left as it is,
  // so the call for a missing file has to come before those that write one.
  auto sample = [&](std::string_view content, bool write) {
    if (write) Put(tmp / "base/frame/signature/sign.txt", content);
    auto r = kvtest::RunInChild([&] {
      if (::chdir((tmp / "base").c_str()) != 0) Exit(3);
      std::string out;
      for (int i = 0; i < 40; ++i) out += GetRandomSignature() + "\n";
      WriteStdout(out);
    });
    std::set<std::string> seen;
    std::string_view rest = r.out;
    while (!rest.empty()) {
      // Each signature was printed with a newline after it, so find has a match for each remaining
      // line and nl + 1 removes the line with its newline.
      size_t nl = rest.find('\n');
      seen.insert(std::string(rest.substr(0, nl)));
      rest.remove_prefix(nl + 1);
    }
    return seen;
  };
  const std::string fallback = "我们晓得我们都有知识，但知识叫人自高自大，惟有爱心能造就人。";
  EXPECT_EQ(sample("", false), std::set<std::string>{fallback});
  // The input mixes spaces, a tab, a CRLF ending, blank lines and a UTF-8 ideographic space (e3 80
  // 80), all of which must be trimmed or passed over. The draw is random, so the test does not
  // demand that all three lines appear.
  std::set<std::string> lines = sample("  one \n\n\t two\r\n\n\xe3\x80\x80three\n", true);
  EXPECT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_TRUE(l == "one" || l == "two" || l == "three") << l;
  // A file of nothing but white space must act like a missing one.
  EXPECT_EQ(sample(" \n\t\n", true), std::set<std::string>{fallback});
}

TEST(Files, SizesAndExistence) {
  kvtest::ScratchDir tmp;
  Put(tmp / "f", "12345");
  EXPECT_EQ(GetFileSize(tmp / "f"), 5);
  // A missing file reports size 0, the same as an empty one, so the size alone cannot show that a
  // file exists.
  EXPECT_EQ(GetFileSize(tmp / "missing"), 0);
  EXPECT_TRUE(FileExist(tmp / "f"));
  EXPECT_TRUE(FileExist(tmp.path));
  EXPECT_FALSE(FileExist(tmp / "missing"));
  EXPECT_FALSE(FileExist(""));
}

TEST(Files, CopyAndAtomicWrites) {
  kvtest::ScratchDir tmp;
  std::string big(300000, 'x');
  // Puts varying bytes, NUL among them, at every 97th position, so a copy that stops at a NUL or
  // shifts data would differ.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i);
  Put(tmp / "src", big);

  // The umask belongs to the whole process; it is fixed at 022 so that mode 0644 can be expected,
  // and restored right after the copy.
  mode_t old = ::umask(022);
  Error err = CopyFile(tmp / "src", tmp / "deep/er/dst");
  ::umask(old);
  ASSERT_TRUE(err.Ok()) << err.Text();
  std::ifstream in(tmp / "deep/er/dst", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "deep/er/dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only dst may remain, which shows that no temporary file was left beside it.
  EXPECT_EQ(Names(tmp / "deep/er"), std::set<std::string>{"dst"});

  // A failed copy leaves the destination as it was.
  Put(tmp / "keep", "old");
  EXPECT_EQ(CopyFile(tmp / "nope", tmp / "keep").Text(), "open " + tmp / "nope" + ": no such file or directory");
  EXPECT_EQ(GetFileSize(tmp / "keep"), 3);

  ASSERT_TRUE(WriteFileAtomic(tmp / "keep", "new contents", 0600).Ok());
  ASSERT_EQ(::stat((tmp / "keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GetFileSize(tmp / "keep"), 12);
  // Unlike CopyFile above, which made deep/er, this call fails when the parent folder is missing.
  EXPECT_FALSE(WriteFileAtomic(tmp / "no/such/dir/f", "x", 0600).Ok());

  {
    auto f = AtomicFile::Create(tmp / "abandoned", 0644);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Write("partial").Ok());
  }  // dropped without Commit
  EXPECT_FALSE(FileExist(tmp / "abandoned"));
  // A temporary file left by the failed copy, the replacement or the dropped AtomicFile would
  // appear in this listing.
  EXPECT_EQ(Names(tmp.path), (std::set<std::string>{"deep", "keep", "src"}));
}

}  // namespace
}  // namespace comm
