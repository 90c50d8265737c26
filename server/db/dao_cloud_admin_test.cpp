/*
 * Tests the cloud administration queries. The TEST cases cover parts that need no database: table
 * names, LIKE patterns and the subtree walk. The TEST_P cases run against a database whose engine
 * the fixture reports, fill it through AddDir and AddFile or plain inserts, and compare the ids,
 * names and sums that come back. Rows of a second owner or with near-miss names sit beside the
 * expected ones, so a lost owner condition or a wrong escape shows up as an extra row.
 */
#include "server/db/dao_cloud_admin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/db/cloud_audit_test_env.h"
#include "server/db/dao_cloud.h"
#include "server/db/db_init.h"

namespace db {
namespace {

int64_t AddDir(int dtype, uint32_t owner, int64_t pid, const std::string& name) {
  // The append call takes uid, did and gid side by side; dtype decides which one gets owner, and
  // the others stay 0. For the public drive all three are 0.
  auto id = AppendCloudDir(dtype, dtype == 0 ? owner : 0, dtype == 1 ? owner : 0, dtype == 3 ? owner : 0, pid, name, 1);
  EXPECT_TRUE(id) << id.error().Text();
  return id ? static_cast<int64_t>(*id) : 0;
}

uint64_t AddFile(int dtype, uint32_t owner, int64_t pid, const std::string& name, uint64_t size = 10,
                 int64_t ftype = 0) {
  auto id = AppendCloudFile(dtype, dtype == 0 ? owner : 0, dtype == 1 ? owner : 0, dtype == 3 ? owner : 0, pid,
                            "0123456789abcdef", ftype, size, name, 1);
  EXPECT_TRUE(id) << id.error().Text();
  return id ? *id : 0;
}

std::vector<std::string> FileNames(const comm::Result<std::vector<CloudFileRow>>& rows) {
  std::vector<std::string> out;
  // The error text is read only if the check fails, since the streamed part isn't evaluated
  // otherwise. A failed read then gives an empty list, so a loop over cases carries on.
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows)
    for (const auto& r : *rows) out.push_back(r.Name);
  return out;
}

TEST(CloudAuditScope, ValidityTablesAndPatterns) {
  struct Case {
    CloudScope s;
    bool valid;
    const char *dir, *file, *owner;
  };
  // Table names do not depend on validity: {0, 0} lacks an owner and still names the user tables.
  // {4, 7} gets them by default, with no owner column.
  const Case cases[] = {
      {{0, 7}, true, "vorn_cloud_user_dir", "vorn_cloud_user_file", "uid"},
      {{0, 0}, false, "vorn_cloud_user_dir", "vorn_cloud_user_file", "uid"},
      {{1, 3}, true, "vorn_cloud_dept_dir", "vorn_cloud_dept_file", "did"},
      {{1, 0}, false, "vorn_cloud_dept_dir", "vorn_cloud_dept_file", "did"},
      {{2, 0}, true, "vorn_cloud_public_dir", "vorn_cloud_public_file", ""},
      {{3, 50}, true, "vorn_cloud_group_dir", "vorn_cloud_group_file", "gid"},
      {{4, 7}, false, "vorn_cloud_user_dir", "vorn_cloud_user_file", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.s.Valid(), c.valid) << c.s.DType << "/" << c.s.Owner;
    EXPECT_EQ(c.s.DirTable(), c.dir);
    EXPECT_EQ(c.s.FileTable(), c.file);
    EXPECT_EQ(c.s.ownerCol(), c.owner);
  }

  // In the last pair the strings are split after the hex escapes: B and b are hex digits and would
  // otherwise be read as part of the escape.
  const std::pair<const char*, const char*> patterns[] = {
      {"", ""},
      {" \t\xe3\x80\x80 ", ""},  // white space only, ideographic space included
      {"50%", "%50!%%"},
      {" A_b!c ", "%a!_b!!c%"},
      {"!%_", "%!!!%!_%"},  // each escape character is written once, never escaped again
      {"\xc3\x9c"
       "BER",
       "%\xc3\xbc"
       "ber%"},  // Unicode lower-casing
  };
  for (auto [in, want] : patterns) EXPECT_EQ(CloudLikePattern(in), want) << in;
}

KV_ENGINE_SUITE(CloudAuditAdmin);

TEST_P(CloudAuditAdmin, OwnersUsageAndKeywords) {
  // 50% Bob and 500 Carol differ in whether the percent sign is really there: unescaped, the
  // keyword 50% would find both.
  Exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)",
       {1001, "alice", "Alice Smith", 1002, "bob", "50% Bob", 1003, "carol", "500 Carol"});
  // Dids 3 and 1 share rorder 2 and go in with 3 first, so the order 2, 1, 3 shows that did
  // settles the tie.
  Exec("INSERT INTO vorn_dept (did, pdid, name, rorder) VALUES (?, ?, ?, ?), (?, ?, ?, ?), (?, ?, ?, ?)",
       {3, 0, "C", 2, 2, 0, "B", 1, 1, 0, "A", 2});
  Exec(
      "INSERT INTO vorn_group (gid, name, rootuid, deleted) VALUES (?, ?, ?, ?), (?, ?, ?, ?), (?, ?, ?, ?), "
      "(?, ?, ?, ?), (?, ?, ?, ?)",
      {42, "alpha", 1, 0, 43, "has 42 inside", 1, 0, 44, "other", 1, 0, 45, "42 but dissolved", 1, 1, 46, "x_y", 1, 0});

  auto users = [](const char* kw) {
    std::vector<uint32_t> out;
    auto rows = CloudOwnerUsers(kw);
    for (const auto& u : rows.value()) out.push_back(u.UID);
    return out;
  };
  EXPECT_EQ(users(""), (std::vector<uint32_t>{1001, 1002, 1003}));
  EXPECT_EQ(users("ALICE"), std::vector<uint32_t>{1001});  // upper case finds lower case
  EXPECT_EQ(users("bo"), std::vector<uint32_t>{1002});     // by account
  EXPECT_EQ(users("50%"), std::vector<uint32_t>{1002});    // not "500 Carol"

  auto depts = CloudOwnerDepts().value();
  std::vector<uint32_t> order;
  for (const auto& d : depts) order.push_back(d.DID);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 1, 3}));

  struct GroupCase {
    const char* keyword;
    std::vector<uint32_t> want;
  };
  // Without the length limit 00000000042 would be read as 42 and find group 42.
  const GroupCase groups[] = {
      {"", {42, 43, 44, 46}}, {"42", {42, 43}},  // the gid, and names containing 42
      {" 42 ", {42, 43}},     {"4a2", {}},       // not digits: names only
      {"00000000042", {}},                       // 11 digits: names only
      {"4294967296", {}},                        // above 32 bits: names only
      {"x_y", {46}},          {"OTHER", {44}},
  };
  for (const auto& g : groups) {
    std::vector<uint32_t> got;
    auto rows = CloudOwnerGroups(g.keyword);
    for (const auto& row : rows.value()) got.push_back(row.GID);
    EXPECT_EQ(got, g.want) << g.keyword;
  }

  EXPECT_EQ(CloudOwnerName(0, 1001), "Alice Smith");
  EXPECT_EQ(CloudOwnerName(1, 2), "B");
  // The name lookup doesn't look at the deleted flag, so group 45 still has a name though the list
  // above leaves it out.
  EXPECT_EQ(CloudOwnerName(3, 45), "42 but dissolved");
  EXPECT_EQ(CloudOwnerName(2, 1001), "");
  EXPECT_EQ(CloudOwnerName(0, 4242), "");

  // User 1001 gets 100 + 28 = 128 bytes in two files of ftype 0 and 3, which both the usage and
  // the box counts below rely on.
  AddFile(0, 1001, 0, "a", 100);
  AddFile(0, 1001, 0, "b", 28, 3);
  AddFile(0, 1002, 0, "c", 5, 2);
  AddFile(2, 0, 0, "p1", 7);
  AddFile(2, 0, 0, "p2", 8);
  auto byUser = CloudUsageByOwner(0).value();
  ASSERT_EQ(byUser.size(), 2u);
  EXPECT_EQ(byUser[1001].Bytes, 128);
  EXPECT_EQ(byUser[1001].Files, 2);
  EXPECT_EQ(byUser[1002].Owner, 1002u);
  auto pub = CloudUsageByOwner(2).value();
  // One entry under key 0, with 7 + 8 = 15 bytes. The department drive below has no files and
  // gives no entry at all, since its rows are grouped by owner.
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].Bytes, 15);
  EXPECT_EQ(pub[0].Files, 2);
  EXPECT_TRUE(CloudUsageByOwner(1).value().empty());
  CloudUsage one = CloudUsageOf({0, 1001});
  EXPECT_EQ(std::make_pair(one.Bytes, one.Files), std::make_pair(int64_t{128}, int64_t{2}));
  CloudUsage none = CloudUsageOf({3, 50});
  EXPECT_EQ(std::make_pair(none.Bytes, none.Files), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(CloudBoxCounts({0, 1001}), (std::map<int64_t, int64_t>{{0, 1}, {3, 1}}));
  EXPECT_TRUE(CloudBoxCounts({1, 3}).empty());
}

TEST_P(CloudAuditAdmin, FileQueries) {
  int64_t dir = AddDir(0, 7, 0, "docs");
  // Names go in as b, a so that insert order and name order differ; both have size 30, so sorting
  // by size needs the id to decide.
  AddFile(0, 7, dir, "b.txt", 30, 0);
  AddFile(0, 7, dir, "a.txt", 30, 1);
  AddFile(0, 7, 0, "Report 50% final", 10, 0);
  AddFile(0, 7, 0, "report 500", 20, 2);
  AddFile(0, 7, 0, "received", 5, 3);
  // Owned by user 8 but placed in user 7's folder: a search by pid alone would return it.
  AddFile(0, 8, dir, "other user", 1, 0);
  AddFile(1, 3, 0, "dept", 1, 0);
  // Dates: in insert order, one minute apart.
  auto rows = h_->Query("SELECT id FROM vorn_cloud_user_file ORDER BY id");
  // Rows inserted at nearly the same moment could share a date; set dates make each order by date
  // follow from the date alone.
  for (size_t i = 0; i < rows->size(); ++i)
    Exec("UPDATE vorn_cloud_user_file SET date = ? WHERE id = ?",
         {Fixed(60 * static_cast<int64_t>(i)), (*rows)[i].U64(0)});

  struct Case {
    const char* what;
    CloudFileQuery q;
    std::vector<std::string> want;
  };
  auto Q = [](CloudScope s) {
    CloudFileQuery q;
    q.Scope = s;
    return q;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"all of user 7 by date", Q({0, 7}), {"b.txt", "a.txt", "Report 50% final", "report 500", "received"}});
  {
    auto q = Q({0, 7});
    q.PID = dir;
    q.Sort = "name";
    cases.push_back({"one folder by name", q, {"a.txt", "b.txt"}});
  }
  {
    auto q = Q({0, 7});
    q.Sort = "Name";  // only the exact word sorts by name
    q.Desc = true;
    cases.push_back(
        {"capital Name sorts by date", q, {"received", "report 500", "Report 50% final", "a.txt", "b.txt"}});
  }
  {
    auto q = Q({0, 7});
    q.Sort = "size";
    q.Desc = true;  // size and id both descending
    cases.push_back({"size then id descending", q, {"a.txt", "b.txt", "report 500", "Report 50% final", "received"}});
  }
  {
    auto q = Q({0, 7});
    q.MaxFType = 1;
    cases.push_back({"private and shared, no box entries", q, {"b.txt", "a.txt", "Report 50% final"}});
  }
  {
    auto q = Q({0, 7});
    q.FType = 3;
    q.MaxFType = 1;  // FType wins
    cases.push_back({"one ftype", q, {"received"}});
  }
  {
    auto q = Q({0, 7});
    q.Keyword = "50%";
    cases.push_back({"percent stands for itself", q, {"Report 50% final"}});
  }
  {
    auto q = Q({0, 7});
    q.Keyword = "REPORT";
    q.Offset = 1;
    cases.push_back({"upper-case keyword, offset only", q, {"report 500"}});
  }
  {
    auto q = Q({0, 7});
    q.MaxRows = 2;
    q.Offset = 0;
    cases.push_back({"row limit only", q, {"b.txt", "a.txt"}});
  }
  {
    auto q = Q({0, 7});
    q.Offset = 1;
    q.MaxRows = 2;
    cases.push_back({"offset and limit", q, {"a.txt", "Report 50% final"}});
  }
  {
    auto q = Q({1, 3});
    q.FType = 2;  // no ftype column: no condition
    cases.push_back({"ftype on a department drive", q, {"dept"}});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(FileNames(CloudListFiles(c.q)), c.want) << c.what;
    // With paging off the list length is the full number of matches, which is what CloudCountFiles
    // returns. A failed count becomes -1 and can't equal a length.
    auto all = c.q;
    all.Offset = all.MaxRows = 0;
    EXPECT_EQ(CloudCountFiles(all).value_or(-1), static_cast<int64_t>(FileNames(CloudListFiles(all)).size())) << c.what;
  }
}

TEST_P(CloudAuditAdmin, IDListsTravelInRunsOf500) {
  std::vector<platform::sql::Args> rows;
  for (int i = 0; i < 1200; ++i) rows.push_back({int64_t{0}, int64_t{7}, "h", fmt::format("f{}", i), int64_t{1}});
  {
    auto lease = Conn();
    ASSERT_TRUE(lease.InsertRows("vorn_cloud_user_file", {"pid", "uid", "hash", "name", "size"}, rows, 200));
  }
  std::vector<uint64_t> ids;
  auto stored = h_->Query("SELECT id FROM vorn_cloud_user_file ORDER BY id");
  for (const auto& r : stored.value()) ids.push_back(r.U64(0));
  ids.push_back(999999999);  // 1,201 ids; no such file: it drops out
  // Both calls must use c, or their statements would go uncounted. ASSERT_TRUE works here since
  // the lambda returns nothing; it leaves the lambda, not the test.
  uint64_t n = StatementsOf([&](platform::sql::Conn& c) {
    auto got = CloudFilesByIDs({0, 7}, ids, &c);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), 1200u);
    EXPECT_TRUE(CloudFilesByIDs({0, 8}, ids, &c)->empty());  // another owner's ids drop out
  });
  EXPECT_EQ(n, 6u);  // 500 + 500 + 201 ids, twice
}

TEST(CloudAuditScope, SubtreeBreadthFirstOnce) {
  // 1 ⊃ {2, 3}, 2 ⊃ 4, 4 ⊃ 5; 6 and 7 are each other's parent.
  std::vector<CloudDirRow> dirs = {{1, 0, "1", {}}, {2, 1, "2", {}}, {3, 1, "3", {}}, {4, 2, "4", {}},
                                   {5, 4, "5", {}}, {6, 7, "6", {}}, {7, 6, "7", {}}};
  struct Case {
    std::vector<uint64_t> roots, want;
  };
  // For root 6: 6 queues its child 7, and 7 finds 6 already seen, so the walk stops after two. In
  // {2, 2, 99} the second 2 and the unknown 99 are dropped.
  const Case cases[] = {
      {{}, {}},
      {{1}, {1, 2, 3, 4, 5}},
      {{2, 2, 99}, {2, 4, 5}},    // a root given twice; an id that is no folder
      {{4, 1}, {4, 1, 5, 2, 3}},  // a root below another root is listed once
      {{6}, {6, 7}},              // a cycle ends
  };
  for (const auto& c : cases) EXPECT_EQ(CloudSubtree(dirs, c.roots), c.want);
}

TEST_P(CloudAuditAdmin, DeleteAFolderTree) {
  int64_t a = AddDir(0, 7, 0, "a");
  int64_t b = AddDir(0, 7, a, "b");
  int64_t c = AddDir(0, 7, b, "c");
  uint64_t f1 = AddFile(0, 7, c, "f1", 100);
  AddFile(0, 7, c, "f2", 23);
  uint64_t keep = AddFile(0, 7, 0, "kept", 1);
  int64_t other = AddDir(0, 8, 0, "other user's");
  uint64_t otherFile = AddFile(0, 8, other, "theirs", 5);

  // An invalid scope deletes nothing and is no error.
  auto none = CloudDeleteItems({1, 0}, {static_cast<uint64_t>(a)}, {f1});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Folders + none->Files + none->Bytes, 0);

  // Hands in another user's folder and file along with user 7's own; neither may be touched or
  // counted. f1 is reached through its folder and again by id, so the bytes are 100 + 23 and not
  // 223.
  auto done = CloudDeleteItems({0, 7}, {static_cast<uint64_t>(a), static_cast<uint64_t>(other)}, {f1, otherFile});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Folders, 3);
  EXPECT_EQ(done->Files, 2);
  EXPECT_EQ(done->Bytes, 123);  // f1 counted once
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_dir WHERE uid = 7"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE uid = 7"), 1);
  // Selects the id itself, so the check is on which file survived and not just on how many.
  EXPECT_EQ(Count("SELECT id FROM vorn_cloud_user_file WHERE uid = 7"), static_cast<int64_t>(keep));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_dir WHERE uid = 8"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE uid = 8"), 1);

  // The public drive has no owner.
  int64_t p = AddDir(2, 0, 0, "public");
  AddFile(2, 0, p, "pf", 9);
  done = CloudDeleteItems({2, 0}, {static_cast<uint64_t>(p)}, {});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Folders * 100 + done->Files * 10, 110);
  EXPECT_EQ(done->Bytes, 9);

  // A subtree of more folders than one id list holds: 600 folders below t,
  // one file in each, beside a kept folder and another owner's row whose pid
  // points into the tree.
  int64_t t = AddDir(0, 7, 0, "t");
  int64_t kept = AddDir(0, 7, 0, "kept");
  AddFile(0, 7, kept, "kept file", 1);
  std::vector<platform::sql::Args> subs;
  // 600 folders and t itself make 601, above the 500 limit, so this run takes the branch that
  // reads the owner's files once and picks them by pid in memory.
  for (int i = 0; i < 600; ++i) subs.push_back({t, int64_t{7}, fmt::format("s{}", i)});
  auto lease = Conn();
  ASSERT_TRUE(lease.InsertRows("vorn_cloud_user_dir", {"pid", "uid", "name"}, subs, 200));
  auto subIDs = lease.Query("SELECT id FROM vorn_cloud_user_dir WHERE pid = ?", {t});
  std::vector<platform::sql::Args> files;
  for (const auto& r : subIDs.value()) files.push_back({r.I64(0), int64_t{7}, "h", "f", int64_t{2}});
  // Shows that the whole-owner read keeps its owner condition: without it this file would pass the
  // pid check and be counted, giving 601 files.
  files.push_back({subIDs->front().I64(0), int64_t{8}, "h", "foreign", int64_t{5}});
  ASSERT_TRUE(lease.InsertRows("vorn_cloud_user_file", {"pid", "uid", "hash", "name", "size"}, files, 200));
  done = CloudDeleteItems({0, 7}, {static_cast<uint64_t>(t)}, {}, &lease);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Folders, 601);
  EXPECT_EQ(done->Files, 600);
  // 600 files of 2 bytes; the 1-byte kept file is read too but its folder isn't in the tree.
  EXPECT_EQ(done->Bytes, 1200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_dir WHERE uid = 7"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE uid = 7"), 2);  // "kept" and "kept file"
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file WHERE name = 'foreign'"), 1);
}

TEST_P(CloudAuditAdmin, AFailedDeleteLeavesEveryRow) {
  int64_t a = AddDir(0, 7, 0, "a");
  int64_t b = AddDir(0, 7, a, "b");
  for (int i = 0; i < 3; ++i) AddFile(0, 7, b, fmt::format("f{}", i));
  // The folder delete fails after the file deletes ran in the same transaction.
  switch (engine()) {
    case platform::sql::Engine::SQLite:
      Exec("CREATE TRIGGER kv_refuse BEFORE DELETE ON vorn_cloud_user_dir BEGIN SELECT RAISE(ABORT, 'refused'); END");
      break;
    case platform::sql::Engine::MySQL:
      Exec(
          "CREATE TRIGGER kv_refuse BEFORE DELETE ON vorn_cloud_user_dir FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
      break;
    default:
      // PostgreSQL triggers call a function, so that must exist first.
      Exec(
          "CREATE FUNCTION kv_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql");
      Exec("CREATE TRIGGER kv_refuse BEFORE DELETE ON vorn_cloud_user_dir FOR EACH ROW EXECUTE FUNCTION kv_refuse()");
  }
  auto r = CloudDeleteItems({0, 7}, {static_cast<uint64_t>(a)}, {});
  ASSERT_FALSE(r);
  // The trigger's own message shows that the folder delete was what failed, and not an earlier
  // step.
  EXPECT_NE(r.error().Text().find("refused"), std::string::npos) << r.error().Text();
  // Three files still there means the file deletes, which had already succeeded, were undone with
  // the folder delete.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_dir"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file"), 3);
  // The connection went back to the pool usable, outside any transaction.
  auto lease = Conn();
  EXPECT_FALSE(lease.InTransaction());
  EXPECT_EQ(CloudListDirs({0, 7}, &lease)->size(), 2u);
}

}  // namespace
}  // namespace db
