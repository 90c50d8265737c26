/*
 * Runs the cloud drive's folder and file operations against a database and checks both what they
 * return and the rows they leave. Scope picks the drive: 0 is a user's, 1 a department's, 2 the
 * public one and 3 a group's, with uid, did or gid naming the owner. Test bodies seed rows through
 * small helpers, call an operation, then compare its result as JSON text, a name list or a nested
 * outline. Raw SQL sets up states the operations don't produce, such as parent loops and fixed
 * dates. Expected ids come from the inserts, so seeding has to precede the expectations.
 */
#include "server/db/dao_cloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/config/config.h"
#include "server/db/cloud_audit_test_env.h"
#include "server/db/db_init.h"

namespace db {
namespace {

using comm::Any;

// A folder or file of the scope's owner (uid, did or gid by scope).
int64_t Dir(int scope, uint32_t owner, int64_t pid, const std::string& name, uint32_t cuser = 0) {
  // Scope 2 matches none of the three conditions, so a public folder is stored with no owner,
  // whatever the argument says.
  auto id =
      AppendCloudDir(scope, scope == 0 ? owner : 0, scope == 1 ? owner : 0, scope == 3 ? owner : 0, pid, name, cuser);
  // The streamed text is evaluated only when the check fails, so error() isn't called on a result
  // that holds a value.
  EXPECT_TRUE(id) << id.error().Text();
  return id ? static_cast<int64_t>(*id) : 0;
}

// The defaults give an unshared file (ftype 0) of 100 bytes; tests override just the columns they
// look at.
int64_t File(int scope, uint32_t owner, int64_t pid, const std::string& name, int64_t ftype = 0, uint64_t size = 100,
             uint32_t cuser = 0, const std::string& hash = "0123456789abcdef") {
  auto id = AppendCloudFile(scope, scope == 0 ? owner : 0, scope == 1 ? owner : 0, scope == 3 ? owner : 0, pid, hash,
                            ftype, size, name, cuser);
  EXPECT_TRUE(id) << id.error().Text();
  return id ? static_cast<int64_t>(*id) : 0;
}

// The "name" (or "id") values of a listing, in order.
std::vector<std::string> Names(const comm::Result<Any>& list) {
  std::vector<std::string> out;
  // A failed listing marks the test as failed and returns an empty vector, so a loop over many
  // cases can carry on.
  EXPECT_TRUE(list) << list.error().Text();
  if (list)
    for (const auto& m : list->Items()) out.push_back(m.Find("name")->AsString());
  return out;
}
// Unlike Names, this records no failure itself: an error comes back as an empty vector, and the
// caller's comparison with the expected ids fails instead.
std::vector<int64_t> IDs(const comm::Result<Any>& list) {
  std::vector<int64_t> out;
  if (list)
    for (const auto& m : list->Items()) out.push_back(m.Find("id")->AsInt());
  return out;
}

// A folder listing as "name(sub, sub(...))": the structure of the sublists.
std::string Shape(const Any& list) {
  std::string out;
  for (const auto& m : list.Items()) {
    if (!out.empty()) out += ", ";
    out += m.Find("name")->AsString();
    // Three cases stay distinct: no "sublist" key prints the bare name, a nil one prints "(-)",
    // and a filled one recurses. So "a(x), b(-)" means x was not looked into, while b was and has
    // no children.
    if (const Any* sub = m.Find("sublist")) out += "(" + (sub->IsNil() ? std::string("-") : Shape(*sub)) + ")";
  }
  return out;
}

KV_ENGINE_SUITE(CloudAuditDirs);
KV_ENGINE_SUITE(CloudAuditFiles);

// Bodies written with TEST_P run once for each parameter of the suite, so the SQL and the expected
// values in them must hold for all of those parameters.
TEST_P(CloudAuditDirs, FolderMapsAsJSON) {
  int64_t a = Dir(0, 7, 0, "a");
  int64_t b = Dir(0, 7, 0, "b");
  Dir(0, 7, a, "x");
  Dir(0, 8, 0, "not 7's");
  int64_t d = Dir(1, 3, 0, "dept", 9);
  // Inserted directly so that the creator column is left out of the row.
  Exec("INSERT INTO vorn_cloud_public_dir (pid, name, date) VALUES (?, ?, ?)", {0, "no creator", Fixed()});
  for (const char* t : {"vorn_cloud_user_dir", "vorn_cloud_dept_dir", "vorn_cloud_public_dir"})
    Exec(std::string("UPDATE ") + t + " SET date = ?", {Fixed()});
  // The table holds a single row at this point, so the query needs no condition.
  int64_t p = h_->QueryI64("SELECT id FROM vorn_cloud_public_dir").value_or(0);

  // Keys are in alphabetical order to match the JSON text, and doubled braces are fmt's escape for
  // literal ones. The pid is fixed at 0, so this fits top-level folders only.
  auto dir = [&](int64_t id, const char* name, int type, uint32_t user) {
    return fmt::format(R"({{"date":"{}","id":{},"name":"{}","pid":0,"type":{},"user":{}}})", FixedText(), id, name,
                       type, user);
  };
  // Neither x, whose parent is a, nor user 8's folder appears: a listing covers one level of one
  // owner.
  EXPECT_EQ(JSON(*LoadCloudDirList(0, 0, 7, 0, 0)), "[" + dir(a, "a", 0, 7) + "," + dir(b, "b", 0, 7) + "]");
  // A scope number outside 0..3 lists the user's drive but reports its own number.
  EXPECT_EQ(JSON(*LoadCloudDirList(9, 0, 7, 0, 0)), "[" + dir(a, "a", 9, 7) + "," + dir(b, "b", 9, 7) + "]");
  // The user field is 9, the creator of the row, not the uid 5 passed in.
  EXPECT_EQ(JSON(*LoadCloudDirList(1, 0, 5, 3, 0)), "[" + dir(d, "dept", 1, 9) + "]");
  // A row without a creator reports the uid argument.
  EXPECT_EQ(JSON(*LoadCloudDirList(2, 0, 5, 0, 0)), "[" + dir(p, "no creator", 2, 5) + "]");
  // A folder without children gives a nil list, which prints as "null" rather than "[]".
  EXPECT_EQ(JSON(*LoadCloudDirList(0, b, 7, 0, 0)), "null");
  EXPECT_EQ(JSON(*LoadCloudDirList(1, 0, 5, 4, 0)), "null");
}

TEST_P(CloudAuditDirs, ExpandedListingsAndCycles) {
  int64_t a = Dir(0, 7, 0, "a");
  Dir(0, 7, 0, "b");
  int64_t x = Dir(0, 7, a, "x");
  Dir(0, 7, x, "y");
  // Without expansion every listed folder still shows its direct children.
  EXPECT_EQ(Shape(*LoadCloudDirListEx(0, 0, 7, 0, 0, {})), "a(x), b(-)");
  // Expanding a folder gives its children sublists of their own. Expanding a makes x show y;
  // expanding x makes y show its empty list, hence the "-".
  EXPECT_EQ(Shape(*LoadCloudDirListEx(0, 0, 7, 0, 0, {a, x})), "a(x(y(-))), b(-)");
  EXPECT_EQ(Shape(*LoadCloudDirListEx(0, 0, 7, 0, 0, {x})), "a(x), b(-)");  // x is never listed as a parent

  // p and q are each other's parent: the listing ends, each id expanded once.
  int64_t p = Dir(0, 7, 0, "p");
  int64_t q = Dir(0, 7, p, "q");
  // Written straight to the table because MoveItem refuses to put a folder under its own
  // descendant.
  Exec("UPDATE vorn_cloud_user_dir SET pid = ? WHERE id = ?", {q, p});
  // Listing p finds q, whose sublist is p. Expanding q gives that p a sublist holding q, and
  // expanding p gives that q one holding p. Both ids are then used up, so the last p gets no
  // sublist and the walk stops.
  EXPECT_EQ(Shape(*LoadCloudDirListEx(0, p, 7, 0, 0, {p, q})), "q(p(q(p)))");
}

TEST_P(CloudAuditDirs, NameTestsAndRowsOfAnyOwner) {
  int64_t docs = Dir(0, 7, 0, "docs");
  Dir(0, 7, 0, "docs");  // a second one: the lowest id wins
  int64_t deptDocs = Dir(1, 3, 0, "docs", 7);
  int64_t pub = Dir(2, 0, 0, "shared", 9);
  // The call returns an error object that is true on failure, so ASSERT_FALSE means it succeeded.
  ASSERT_FALSE(AddFileToSendRecvBox(7, 8, "report.pdf", "0123456789abcdef", 10));
  // Only the sender's row has uid 7, so this is the sender's copy of the entry.
  int64_t sent = h_->QueryI64("SELECT id FROM vorn_cloud_user_file WHERE uid = 7").value_or(0);

  struct Case {
    const char* what;
    bool dir;
    int scope;
    std::string name;
    uint32_t uid, did;
    int64_t want;  // 0: not found
  };
  // The value sent + 1 relies on the box call inserting the sender's row first and the receiver's
  // right after it, with consecutive ids.
  const Case cases[] = {
      {"user 7's top folder", true, 0, "docs", 7, 0, docs},
      {"another user's name at the top", true, 0, "docs", 8, 0, 0},
      {"department folder", true, 1, "docs", 7, 3, deptDocs},
      {"other department", true, 1, "docs", 7, 4, 0},
      {"public folders have no owner", true, 2, "shared", 1, 0, pub},
      {"a box entry takes part at the top", false, 0, "report.pdf", 7, 0, sent},
      {"the receiver's box entry too", false, 0, "report.pdf", 8, 0, sent + 1},
      {"no such file", false, 0, "report.pdf", 9, 0, 0},
  };
  for (const Case& c : cases) {
    auto id = c.dir ? CheckDirExist(c.scope, 0, c.name, c.uid, c.did, 0)
                    : CheckFileExistByName(c.scope, 0, c.name, c.uid, c.did, 0);
    if (c.want == 0) {
      // This has to be an ASSERT: the next line calls error(), which is valid only when the result
      // holds no value.
      ASSERT_FALSE(id) << c.what;
      EXPECT_TRUE(id.error().Is(comm::ErrorKind::NotFound)) << c.what;
    } else {
      // An unexpected error turns into -1, which equals none of the ids, so it shows up as a plain
      // mismatch.
      EXPECT_EQ(id.value_or(-1), c.want) << c.what;
    }
  }
  EXPECT_EQ(CheckDirExistByOwner(0, 0, "docs", 7, 0, 0).value_or(-1), docs);

  // The new folder belongs to user 8 but sits in user 7's folder. The lookups below take no owner
  // argument, so they find rows by scope, kind and id alone.
  int64_t sub = Dir(0, 8, docs, "under another owner");
  EXPECT_EQ(GetCloudItemPID(0, true, sub).value_or(-1), docs);
  EXPECT_EQ(GetCloudItemName(0, false, sent).value_or(""), "report.pdf");
  EXPECT_TRUE(GetCloudItemPID(0, true, 999999).error().Is(comm::ErrorKind::NotFound));
  EXPECT_TRUE(GetCloudItemName(1, true, docs + 999).error().Is(comm::ErrorKind::NotFound));
}

TEST_P(CloudAuditDirs, PathToTheTopAndMoves) {
  int64_t a = Dir(0, 7, 0, "a");
  int64_t b = Dir(0, 7, a, "b");
  int64_t c = Dir(0, 7, b, "c");
  int64_t f = File(0, 7, c, "f.txt");
  int64_t other = Dir(0, 8, 0, "other user's");
  int64_t deptA = Dir(1, 3, 0, "dept 3");
  int64_t deptB = Dir(1, 4, 0, "dept 4");

  // The route runs from the folder itself up to the top, so c comes first and a last.
  EXPECT_EQ(JSON(GetPathRoute(0, c)),
            fmt::format(R"([{{"id":{},"name":"c"}},{{"id":{},"name":"b"}},{{"id":{},"name":"a"}}])", c, b, a));
  EXPECT_EQ(JSON(GetPathRoute(0, 0)), "null");
  EXPECT_EQ(JSON(GetPathRoute(0, 999999)), "null");
  int64_t self = Dir(0, 7, 0, "self");
  // A folder that is its own parent would keep a plain walk to the top going forever; the route
  // must end after listing it once.
  Exec("UPDATE vorn_cloud_user_dir SET pid = ? WHERE id = ?", {self, self});
  EXPECT_EQ(JSON(GetPathRoute(0, self)), fmt::format(R"([{{"id":{},"name":"self"}}])", self));

  struct Case {
    const char* what;
    int scope;
    bool dir;
    int64_t id, to;
    uint32_t uid, did;
    bool ok;
  };
  // Order matters here, since successful moves stay in effect. At first a holds b and b holds c,
  // so moving a into c is refused. Once c has gone to the top it is no longer below a, and the
  // same move in the last case succeeds.
  const Case cases[] = {
      {"folder into its own subtree", 0, true, a, c, 7, 0, false},
      {"folder into itself", 0, true, b, b, 7, 0, false},
      {"into another owner's folder", 0, true, b, other, 7, 0, false},
      {"into a missing folder", 0, true, b, 999999, 7, 0, false},
      {"to a negative parent", 0, true, b, -1, 7, 0, false},
      {"file into another owner's folder", 0, false, f, other, 7, 0, false},
      {"into another department's folder", 1, true, deptA, deptB, 0, 3, false},
      {"file to a folder of its owner", 0, false, f, a, 7, 0, true},
      {"folder to the top", 0, true, c, 0, 7, 0, true},
      {"folder under a former descendant that no longer is one", 0, true, a, c, 7, 0, true},
  };
  for (const Case& k : cases) {
    // Department cases move folders only, so scope 1 needs no file table here.
    std::string table = k.scope == 1 ? "vorn_cloud_dept_dir" : k.dir ? "vorn_cloud_user_dir" : "vorn_cloud_user_file";
    // The parent is read before the call so that a refused move can be shown to have left the row
    // untouched.
    int64_t before = Count("SELECT pid FROM " + table + " WHERE id = ?", {k.id});
    auto r = MoveItem(k.scope, k.dir, k.id, k.to, k.uid, k.did, 0);
    int64_t after = Count("SELECT pid FROM " + table + " WHERE id = ?", {k.id});
    if (k.ok) {
      EXPECT_TRUE(r.value_or(false)) << k.what;
      EXPECT_EQ(after, k.to) << k.what;
    } else {
      ASSERT_FALSE(r) << k.what;
      // Each kind of refusal gives the same message, so a caller can't tell a missing folder from
      // a foreign one.
      EXPECT_EQ(r.error().Text(), "目标文件夹无效") << k.what;
      EXPECT_EQ(after, before) << k.what;
    }
  }
}

TEST_P(CloudAuditFiles, PagesOfTwenty) {
  int64_t folder = Dir(0, 7, 0, "many");
  std::vector<int64_t> ids;
  // Names run from f01 to f45 and ftype alternates between 1 and 0, which shows that a folder
  // listing holds shared and private files alike.
  for (int i = 1; i <= 45; ++i) ids.push_back(File(0, 7, folder, fmt::format("f{:02}", i), i % 2));
  File(0, 8, folder, "same pid, other owner");
  ASSERT_FALSE(AddFileToSendRecvBox(7, 9, "boxed", "0123456789abcdef", 1));

  // Kind 0 lists the folder's own files; n is the page number, counted from 0.
  auto page = [&](int64_t n) { return LoadCloudFileList(0, 0, folder, 7, 0, 0, n); };
  EXPECT_EQ(IDs(page(0)), std::vector<int64_t>(ids.begin(), ids.begin() + 20));
  // Page 2 starts after 2 * 20 = 40 files, so it holds the last 5 of the 45.
  EXPECT_EQ(IDs(page(2)), std::vector<int64_t>(ids.begin() + 40, ids.end()));
  EXPECT_EQ(JSON(*page(3)), "null");
  // Page -1 turns paging off and returns the whole folder.
  EXPECT_EQ(IDs(page(-1)), ids);
  // 45 files round up to 3 pages; neither the other owner's file nor the boxed one is counted.
  EXPECT_EQ(GetBoxListCount(0, 0, folder, 7, 0, 0).value_or(-1), 3);

  // Page counts of department folders: only that department's files directly in the folder.
  const std::pair<int, int64_t> counts[] = {{0, 0}, {1, 1}, {20, 1}, {21, 2}};
  for (auto [n, pages] : counts) {
    // A fresh folder for each round keeps the files of earlier rounds out of its count.
    int64_t dir = Dir(1, 3, 0, fmt::format("dept {}", n));
    for (int i = 0; i < n; ++i) File(1, 3, dir, fmt::format("d{}", i));
    File(1, 4, dir, "another department, same pid");
    Dir(1, 3, dir, "a subfolder is no file");
    EXPECT_EQ(GetBoxListCount(1, 0, dir, 0, 3, 0).value_or(-1), pages) << n << " files";
  }
}

TEST_P(CloudAuditFiles, ListingKindsAndMaps) {
  int64_t f = Dir(0, 7, 0, "F");
  int64_t g = Dir(0, 7, 0, "G");
  File(0, 7, f, "private", 0);
  File(0, 7, f, "shared", 1);
  File(0, 7, g, "shared elsewhere", 1);
  // One send creates two rows: the sender's with ftype 3 and the receiver's with ftype 2. User 7
  // therefore has "sent" in one box and "received" in the other.
  ASSERT_FALSE(AddFileToSendRecvBox(7, 8, "sent", "0123456789abcdef", 10));
  ASSERT_FALSE(AddFileToSendRecvBox(9, 7, "received", "0123456789abcdef", 10));
  int64_t gf = Dir(3, 50, 0, "group folder", 7);
  File(3, 50, gf, "group file", 0, 1, 7);
  File(3, 50, 0, "box by 7", 3, 1, 7);
  File(3, 50, 0, "box by 9", 3, 1, 9);
  File(3, 50, 0, "kind 5", 5, 1, 9);
  File(3, 51, 0, "other group's box", 3, 1, 7);
  int64_t df = Dir(1, 3, 0, "dept folder", 7);
  File(1, 3, df, "dept file");

  struct Case {
    int scope, kind;
    int64_t pid;
    uint32_t uid, did, gid;
    std::vector<std::string> want;
  };
  // In scope 0, kind 1 gathers shared files across folders, and the boxes (2 and 3) ignore the
  // pid. In a group, kind 2 takes the ftype 3 rows of whichever creator, kind 3 just the caller's
  // own, and kind 5 the ftype 5 rows. The department case shows kind 7 still listing the folder.
  const Case cases[] = {
      {0, 0, f, 7, 0, 0, {"private", "shared"}},
      {0, 1, 0, 7, 0, 0, {"shared", "shared elsewhere"}},
      {0, 2, f, 7, 0, 0, {"received"}},
      {0, 3, 0, 7, 0, 0, {"sent"}},
      {0, 3, 0, 8, 0, 0, {}},
      {3, 0, gf, 7, 0, 50, {"group file"}},
      {3, 2, 0, 7, 0, 50, {"box by 7", "box by 9"}},
      {3, 3, 0, 7, 0, 50, {"box by 7"}},
      {3, 5, 0, 7, 0, 50, {"kind 5"}},
      {1, 7, df, 7, 3, 0, {"dept file"}},
  };
  for (const Case& c : cases) {
    auto list = LoadCloudFileList(c.scope, c.kind, c.pid, c.uid, c.did, c.gid, -1);
    EXPECT_EQ(Names(list), c.want) << "scope " << c.scope << " kind " << c.kind;
    // No case expects more than two files, so the page count is 1, or 0 for an empty list.
    EXPECT_EQ(GetBoxListCount(c.scope, c.kind, c.pid, c.uid, c.did, c.gid).value_or(-1), c.want.empty() ? 0 : 1);
  }

  for (const char* t : {"vorn_cloud_user_file", "vorn_cloud_dept_file"})
    Exec(std::string("UPDATE ") + t + " SET date = ?", {Fixed()});
  int64_t sent = Count("SELECT id FROM vorn_cloud_user_file WHERE name = 'sent'");
  int64_t dept = Count("SELECT id FROM vorn_cloud_dept_file");
  // A box listing reports the pid it was asked for; department rows have ftype 0.
  EXPECT_EQ(JSON(*LoadCloudFileList(0, 3, 555, 7, 0, 0, 0)),
            fmt::format(R"([{{"date":"{}","dtype":0,"ftype":3,"hash":"0123456789abcdef","id":{},"name":"sent",)"
                        R"("pid":555,"size":10,"user":8}}])",
                        FixedText(), sent));
  // The file was created with cuser 0 and the uid argument is 0 as well, so user is 0; dtype
  // repeats the scope.
  EXPECT_EQ(JSON(*LoadCloudFileList(1, 0, df, 0, 3, 0, 0)),
            fmt::format(R"([{{"date":"{}","dtype":1,"ftype":0,"hash":"0123456789abcdef","id":{},"name":"dept file",)"
                        R"("pid":{},"size":100,"user":0}}])",
                        FixedText(), dept, df));
}

TEST_P(CloudAuditFiles, SendAndReceiveBoxInOneStatement) {
  // The lambda passes the connection it is given on to the call, so the insert runs on the
  // connection being counted.
  uint64_t n = StatementsOf(
      [](platform::sql::Conn& c) { EXPECT_FALSE(AddFileToSendRecvBox(7, 8, "photo.jpg", "feedfacecafe", 4096, &c)); });
  EXPECT_EQ(n, 1u);
  auto rows = h_->Query("SELECT uid, ftype, cuser, pid, name, size FROM vorn_cloud_user_file ORDER BY uid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Columns are uid, ftype, cuser and pid, with the sender first through ORDER BY uid. In both
  // rows cuser names the other party, not the row's owner.
  const int64_t want[2][4] = {{7, 3, 8, 0}, {8, 2, 7, 0}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = (*rows)[i];
    EXPECT_EQ((std::array<int64_t, 4>{r.I64("uid"), r.I64("ftype"), r.I64("cuser"), r.I64("pid")}),
              (std::array<int64_t, 4>{want[i][0], want[i][1], want[i][2], want[i][3]}));
    EXPECT_EQ(r.Text("name"), "photo.jpg");
    EXPECT_EQ(r.I64("size"), 4096);
  }
}

TEST_P(CloudAuditFiles, QuotasAndUsage) {
  std::string ini = dir_ + "/kestrovasvr.ini";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Load reads the file.
  std::ofstream(ini) << "[server]\nid_office = t\n";
  config::Load(ini);
  // A null value stands for a key that was not set, so it must come first: later rounds leave
  // their setting in place. Missing, zero and negative values all fall back to 8192.
  const std::pair<const char*, int64_t> publicQuota[] = {{nullptr, 8192}, {"0", 8192}, {"-5", 8192}, {"100", 100}};
  for (auto [value, want] : publicQuota) {
    if (value) config::SetNoSave("cloud", "public_cloud_size_mb", value);
    EXPECT_EQ(GetDiskSize(2, 0, 0, 0).value_or(-1), want) << (value ? value : "missing");
  }
  // Drops the settings made above so they can't carry over into later tests.
  config::ResetForTest();

  // The user, department and group get different sizes, so a lookup that reads the wrong table
  // shows up at once.
  Exec("INSERT INTO vorn_user (uid, account, name, disksize) VALUES (?, ?, ?, ?)", {7, "u7", "U7", 500});
  Exec("INSERT INTO vorn_dept (did, name, disksize) VALUES (?, ?, ?)", {3, "D3", 600});
  Exec("INSERT INTO vorn_group (gid, name, rootuid, disksize) VALUES (?, ?, ?, ?)", {50, "G50", 7, 700});
  EXPECT_EQ(GetDiskSize(0, 7, 3, 50).value_or(-1), 500);
  EXPECT_EQ(GetDiskSize(1, 7, 3, 50).value_or(-1), 600);
  EXPECT_EQ(GetDiskSize(3, 7, 3, 50).value_or(-1), 700);
  // An unknown scope has a quota of 0 here, whereas the folder listing treats it as the user's
  // drive.
  EXPECT_EQ(GetDiskSize(9, 7, 3, 50).value_or(-1), 0);
  auto missing = GetUserDiskSize(4242);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(comm::ErrorKind::NotFound));

  File(0, 7, 0, "a", 0, 1000);
  File(0, 7, 0, "b", 1, 24);
  File(0, 8, 0, "not 7's", 0, 5);
  File(2, 0, 0, "p1", 0, 3, 7);
  File(2, 0, 0, "p2", 0, 4, 8);
  // 1000 + 24 = 1024: shared and private files both count, and user 8's 5 do not.
  EXPECT_EQ(GetAllCloudSize(0, 7, 0, 0).value_or(-1), 1024);
  // The public drive is summed over all creators, 3 + 4 = 7, although uid 7 is passed.
  EXPECT_EQ(GetAllCloudSize(2, 7, 0, 0).value_or(-1), 7);
  // With no group files the sum is 0, not an error.
  EXPECT_EQ(GetAllCloudSize(3, 7, 0, 50).value_or(-1), 0);
}

TEST_P(CloudAuditFiles, DeleteRenameAndShare) {
  int64_t a = Dir(0, 7, 0, "a");
  int64_t b = Dir(0, 7, a, "b");
  int64_t f = File(0, 7, a, "f");
  int64_t o = File(0, 8, 0, "other owner's");
  int64_t d = File(1, 3, 0, "dept file");

  // Deleting a folder removes that row only.
  EXPECT_TRUE(DeleteCloud(true, a, 0, 7, 0, 0).value_or(false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_dir WHERE id = ?", {a}), 0);
  // The subfolder and the file keep a pid that no longer exists, so a caller that wants a whole
  // tree gone has to delete the contents itself.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_dir WHERE id = ?", {b}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE id = ?", {f}), 1);
  // Rows of another owner, and ids that do not exist, report success unchanged.
  EXPECT_TRUE(DeleteCloud(false, o, 0, 7, 0, 0).value_or(false));
  EXPECT_TRUE(RenameCloud(false, o, 0, 7, 0, 0, "taken").value_or(false));
  EXPECT_TRUE(RenameCloud(true, 999999, 0, 7, 0, 0, "nothing").value_or(false));
  // Success alone doesn't prove that a row changed; reading the name back shows that neither the
  // delete nor the rename reached user 8's file.
  EXPECT_EQ(GetCloudItemName(0, false, o).value_or(""), "other owner's");
  EXPECT_TRUE(RenameCloud(false, f, 0, 7, 0, 0, "renamed").value_or(false));
  EXPECT_EQ(GetCloudItemName(0, false, f).value_or(""), "renamed");

  // Sharing is stored as ftype: 1 when switched on and 0 when switched off.
  EXPECT_TRUE(ShareCloud(f, 0, 7, true).value_or(false));
  EXPECT_EQ(Count("SELECT ftype FROM vorn_cloud_user_file WHERE id = ?", {f}), 1);
  EXPECT_TRUE(ShareCloud(f, 0, 7, false).value_or(false));
  EXPECT_EQ(Count("SELECT ftype FROM vorn_cloud_user_file WHERE id = ?", {f}), 0);
  EXPECT_TRUE(ShareCloud(o, 0, 7, true).value_or(false));
  EXPECT_EQ(Count("SELECT ftype FROM vorn_cloud_user_file WHERE id = ?", {o}), 0);
  // Only the user file table has uid and ftype.
  for (int scope : {1, 2, 3}) EXPECT_FALSE(ShareCloud(d, scope, 7, true)) << scope;
}

TEST_P(CloudAuditFiles, ContentHashesAndFileInfo) {
  File(0, 7, 0, "u", 0, 1, 0, "abcdef");
  File(3, 50, 0, "g", 0, 1, 0, "abcdef");  // the same hash in a second table
  File(3, 50, 0, "g2", 0, 1, 0, "0badc0ffee");
  // At 5 characters this hash is left out of the result, as is the empty one, while the
  // 6-character "abcdef" is kept.
  File(1, 3, 0, "short", 0, 1, 0, "abcde");
  File(2, 0, 0, "p", 0, 1, 0, "123456789");
  File(2, 0, 0, "empty", 0, 1, 0, "");
  auto all = GetAllCloudFileHashes();
  // The hashes come in no promised order, so they are sorted before comparing.
  std::sort(all.Hashes.begin(), all.Hashes.end());
  EXPECT_FALSE(all.Err) << all.Err.Text();
  EXPECT_EQ(all.Hashes, (std::vector<std::string>{"0badc0ffee", "123456789", "abcdef"}));

  // Dropping one table makes its read fail. The others must still be collected: "0badc0ffee" was
  // stored only there and disappears, while "abcdef" survives through the user table. The error is
  // reported beside the partial list.
  Exec("DROP TABLE vorn_cloud_group_file");
  auto partial = GetAllCloudFileHashes();
  std::sort(partial.Hashes.begin(), partial.Hashes.end());
  EXPECT_TRUE(partial.Err);
  EXPECT_EQ(partial.Hashes, (std::vector<std::string>{"123456789", "abcdef"}));

  int64_t mine = File(0, 7, 0, "mine", 0, 11, 0, "aaaaaa");
  int64_t theirs = File(0, 8, 0, "theirs", 0, 22, 0, "bbbbbb");
  // Files are looked up by id whoever owns them, and an id without a row is skipped.
  auto info = GetFileInfoList("vorn_cloud_user_file", {theirs, mine, 999999});
  ASSERT_TRUE(info) << info.error().Text();
  std::vector<std::string> got;
  for (const auto& m : info->Items()) got.push_back(JSON(m));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(
      got, (std::vector<std::string>{fmt::format(R"({{"hash":"aaaaaa","id":{},"name":"mine","size":11}})", mine),
                                     fmt::format(R"({{"hash":"bbbbbb","id":{},"name":"theirs","size":22}})", theirs)}));
  // An empty id list is answered without a statement and gives "[]", not the "null" of an empty
  // listing.
  uint64_t n = StatementsOf(
      [](platform::sql::Conn& c) { EXPECT_EQ(JSON(*GetFileInfoList("vorn_cloud_dept_file", {}, &c)), "[]"); });
  EXPECT_EQ(n, 0u);
  // The table exists, yet the call refuses it by name and returns an error.
  EXPECT_EQ(GetFileInfoList("vorn_user", {1}).error().Text(), "非法的标识符: vorn_user");
}

}  // namespace
}  // namespace db
