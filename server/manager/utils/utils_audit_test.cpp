#include <gtest/gtest.h>

#include "server/manager/utils/utils_audit.h"
#include "server/manager/utils/utils_cloud_admin.h"
#include "server/manager/utils/utils_cloud_export.h"

namespace manager {
namespace {

using namespace std::chrono_literals;

// A key is logged at most once per 60 s counted from its last record; a
// refused view does not move that time; past 4096 keys the old ones go.
TEST(ViewLogThrottle, OncePerMinutePerKey) {
  comm::TimePoint now = comm::TimePoint(std::chrono::seconds(1700000000));
  ViewLogThrottle t([&] { return now; });
  struct Step {
    std::chrono::seconds advance;
    std::string key;
    bool throttled;
  };
  const Step steps[] = {
      {0s, "vu:1:2", false}, {59s, "vu:1:2", true},  {0s, "vg:5:0", false}, {0s, "vg:5:7", false},
      {1s, "vu:1:2", false}, {30s, "vu:1:2", true},  {30s, "vu:1:2", false}, {0s, "cv:cu:1", false},
  };
  for (const auto& s : steps) {
    now += s.advance;
    SCOPED_TRACE(s.key);
    EXPECT_EQ(t.Throttled(s.key), s.throttled);
  }
  now += 61s;
  for (int i = 0; i < 4097; ++i) t.Throttled("k" + std::to_string(i));
  EXPECT_EQ(t.Size(), 4097u);  // the four old keys were dropped at the 4097th
}

TEST(CloudText, CountsSizesTagsAndKinds) {
  EXPECT_EQ(cloudCountText(5, 0), "5 个文件");
  EXPECT_EQ(cloudCountText(0, 3), "3 个文件夹");
  EXPECT_EQ(cloudCountText(5, 3), "5 个文件、3 个文件夹");
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048576, "1.0 MB"},       {1073741824, "1.0 GB"},
      {21474836480, "20.0 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(cloudSizeText(bytes), text) << bytes;
  for (auto [dtype, owner, tag] : {std::tuple{0, 7u, "cu:7"}, {1, 8u, "cd:8"}, {3, 9u, "cg:9"}, {2, 5u, "cp"}}) {
    EXPECT_EQ(cloudScopeTag(dtype, owner), tag);
    auto back = parseCloudScopeTag(tag);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->DType, dtype);
  }
  for (const char* bad : {"cu:0", "cu:", "cx:1", "cu:4294967296", "cu:-1", "cpx", "cu:1:2", ""}) {
    EXPECT_FALSE(parseCloudScopeTag(bad)) << bad;
  }
  EXPECT_EQ(cloudKind("IMG.JPG"), "image");
  EXPECT_EQ(cloudKind("clip.webm"), "video");
  EXPECT_EQ(cloudKind("notes.tar.gz"), "file");
  EXPECT_EQ(cloudKind("README"), "file");
  EXPECT_EQ(cloudKind("a.png/readme"), "file");
}

TEST(AuditKeyword, TrimsAndCutsByCodePoint) {
  EXPECT_EQ(NormalizeAuditKeyword("\u3000 key \t"), "key");
  std::string long150;
  for (int i = 0; i < 150; ++i) long150 += "字";
  std::string first100;
  for (int i = 0; i < 100; ++i) first100 += "字";
  EXPECT_EQ(NormalizeAuditKeyword(long150), first100);
}

db::CloudDirRow Dir(uint64_t id, uint64_t pid, std::string name) { return {id, pid, std::move(name), {}}; }
db::CloudFileRow File(uint64_t id, uint64_t pid, std::string name) {
  db::CloudFileRow f;
  f.ID = id;
  f.PID = pid;
  f.Name = std::move(name);
  f.Hash = "abcdef";
  f.Size = 1;
  return f;
}
std::vector<std::string> Paths(const std::vector<CloudExportEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Path);
  return out;
}

// Names unique per archive folder, case-insensitively; folders walked
// before the files selected at the root; leaf folders as entries of their
// own; the first of a folder and its sub-folder in the request decides.
TEST(CloudExport, EntriesAndTheirNames) {
  struct Case {
    std::string what;
    std::vector<db::CloudDirRow> dirs;
    std::vector<uint64_t> selectedDirs;
    std::vector<db::CloudFileRow> inDirs, selectedFiles;
    std::vector<std::string> paths;
  };
  const std::vector<db::CloudDirRow> tree = {Dir(1, 0, "docs"), Dir(2, 1, "sub"), Dir(3, 2, "leaf"), Dir(4, 0, "empty")};
  const Case cases[] = {
      {"case-insensitive names",
       {},
       {},
       {},
       {File(10, 0, "Report.PDF"), File(11, 0, "report.pdf"), File(12, 0, "report.pdf")},
       {"Report.PDF", "report (2).pdf", "report (3).pdf"}},
      {"the upper-case one second", {}, {}, {}, {File(10, 0, "report.pdf"), File(11, 0, "Report.PDF")},
       {"report.pdf", "Report (2).PDF"}},
      {"a folder and a file of one name", tree, {4}, {}, {File(10, 0, "empty")}, {"empty/", "empty (2)"}},
      {"unsafe names", {}, {}, {}, {File(10, 0, "q1:report?.doc"), File(11, 0, " . . "), File(12, 0, "a	b.txt")},
       {"q1_report_.doc", "_", "ab.txt"}},
      {"parent first", tree, {1, 2}, {File(20, 1, "in docs.txt")}, {}, {"docs/in docs.txt", "docs/sub/leaf/"}},
      {"sub-folder first", tree, {2, 1}, {File(20, 1, "in docs.txt")}, {}, {"sub/leaf/", "docs/in docs.txt"}},
      {"a file twice", tree, {4}, {}, {File(10, 0, "x")}, {"empty/", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExportNames names;
    EXPECT_EQ(Paths(CloudBuildExportEntries(c.dirs, c.selectedDirs, c.inDirs, c.selectedFiles, &names)), c.paths);
  }
  // The missing-files text never takes a selected file's name.
  ExportNames names;
  CloudBuildExportEntries({}, {}, {}, {File(10, 0, "缺失的文件.txt")}, &names);
  EXPECT_EQ(names.Place("", "缺失的文件.txt"), "缺失的文件 (2).txt");
}

// Folders more than 64 levels below a selected folder are left out.
TEST(CloudExport, DepthLimit) {
  std::vector<db::CloudDirRow> chain;
  for (uint64_t id = 1; id <= 70; ++id) chain.push_back(Dir(id, id - 1, "d"));
  ExportNames names;
  auto entries = CloudBuildExportEntries(chain, {1}, {}, {}, &names);
  ASSERT_EQ(entries.size(), 0u);  // the leaf at depth 69 is never reached, so nothing is written
  std::vector<db::CloudFileRow> files = {File(100, 65, "deep.txt"), File(101, 66, "deeper.txt")};
  auto withFiles = CloudBuildExportEntries(chain, {1}, files, {}, &names);
  ASSERT_EQ(withFiles.size(), 1u);
  EXPECT_EQ(std::count(withFiles[0].Path.begin(), withFiles[0].Path.end(), '/'), 65);
}

}  // namespace
}  // namespace manager
