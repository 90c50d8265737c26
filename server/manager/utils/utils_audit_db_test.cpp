// The audit pages, the search and the cloud-drive pages and deletion on
// every engine the test script provides (SQLite always, MariaDB and
// PostgreSQL when their servers run).
#include <gtest/gtest.h>

#include "server/db/cloud_audit_test_env.h"
#include "server/manager/utils/utils_audit_chat.h"
#include "server/manager/utils/utils_audit_search.h"
#include "server/manager/utils/utils_cloud_admin.h"

namespace manager {
namespace {

// Fields are separated by \x01, with the type second and the body fourth. The literals are split
// before each "0" because a hex escape takes in every hex digit that follows: "\x010" would be one
// character.
std::string Payload(int type, const std::string& body) {
  return "1\x01" + std::to_string(type) + "\x01" "0\x01" + body + "\x01" "0\x01" "0";
}

// Keeps the page's order, so comparing the result also checks the sorting.
std::vector<uint64_t> Mids(const comm::Any& page) {
  std::vector<uint64_t> out;
  for (const auto& it : page.Find("items")->Items()) out.push_back(it.Find("mid")->AsUint());
  return out;
}

uint64_t U(const comm::Any& page, std::string_view key) { return page.Find(key)->AsUint(); }

class AuditEngines : public db::testenv::SchemaDB {
 protected:
  // 120 messages between 1 and 2, every tenth of type 9; their mids.
  std::vector<uint64_t> Seed() {
    std::vector<uint64_t> mids;
    auto lease = Conn();
    for (int i = 0; i < 120; ++i) {
      auto id = lease.InsertId(
          "vorn_msg_data_user", {"send_uid", "recv_uid", "send_post", "recv_post", "content", "send_time"},
          {1, 2, 0, 0, Payload(i % 10 == 9 ? 9 : 1, "text " + std::to_string(i)), Fixed(i)}, "mid");
      EXPECT_TRUE(id) << id.error().Text();
      // A failed insert still adds an entry, so that mids[i] stays the id of message i.
      mids.push_back(id ? *id : 0);
    }
    return mids;
  }
};
INSTANTIATE_TEST_SUITE_P(Engines, AuditEngines, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         db::testenv::EngineCaseName);

TEST_P(AuditEngines, PagesAndSearch) {
  const std::vector<uint64_t> mids = Seed();
  // Maps the index range [from, to) to mids without the type 9 messages, which the pages leave
  // out.
  auto visible = [&](size_t from, size_t to) {
    std::vector<uint64_t> out;
    for (size_t i = from; i < to; ++i) {
      if (i % 10 != 9) out.push_back(mids[i]);
    }
    return out;
  };
  AuditChatQuery q;
  q.uid = 1;
  q.peer = 2;
  q.limit = 50;
  auto latest = AuditLoadChat(q);
  ASSERT_TRUE(latest) << latest.error().Text();
  // The limit counts rows, not items: the 50 newest rows are 70 to 119, and five of them are of
  // type 9, leaving 45 items.
  EXPECT_EQ(Mids(*latest), visible(70, 120));
  EXPECT_EQ(U(*latest, "next_before"), mids[70]);
  q.before = mids[70];
  auto older = AuditLoadChat(q);
  ASSERT_TRUE(older);
  // The bound is exclusive, so message 70 is not repeated and rows 20 to 69 follow.
  EXPECT_EQ(Mids(*older), visible(20, 70));
  q.before = 0;
  q.around_mid = mids[60];
  auto around = AuditLoadChat(q);
  ASSERT_TRUE(around);
  // Limit 50 splits into 25 rows up to and including message 60 (36 to 60) and 25 after it (61 to
  // 85).
  EXPECT_EQ(Mids(*around), visible(36, 86));
  // Must be cleared, since at_time is looked at only when around_mid is 0.
  q.around_mid = 0;
  q.at_time = Fixed(10).sec;
  auto jump = AuditLoadChat(q);
  ASSERT_TRUE(jump);
  EXPECT_EQ(U(*jump, "focus_mid"), mids[10]);

  AuditChatQuery s;
  s.uid = 1;
  s.peer = 2;
  auto all = AuditSearchChat(s, "TEXT 1", 0, 0);  // "text 1", "text 10".."text 19", "text 100".."text 119"
  ASSERT_TRUE(all) << all.error().Text();
  // 1 + 10 + 20 texts contain the keyword, less the three of type 9. That is below the 50-hit
  // stop, so one request covers the whole conversation.
  EXPECT_EQ(all->Find("items")->Items().size(), 28u);  // rows of type 9 (19, 109, 119) are never searched
  // Rows of type 9 count as scanned even though they cannot match.
  EXPECT_EQ(all->Find("scanned")->AsInt(), 120);
  auto window = AuditSearchChat(s, "text", Fixed(10).sec, Fixed(20).sec);
  ASSERT_TRUE(window);
  // Messages 10 to 19: the start of the window is inclusive, the end exclusive.
  EXPECT_EQ(window->Find("scanned")->AsInt(), 10);
  // Scanning runs backwards, so the last row examined is message 10.
  EXPECT_EQ(window->Find("scanned_to")->AsInt(), Fixed(10).sec);
}

TEST_P(AuditEngines, CloudPagesAndDeletion) {
  for (auto [id, pid, name] : {std::tuple{1, 0, "gamma"}, {2, 0, "alpha"}, {3, 0, "Beta"}, {4, 3, "inner"}}) {
    Exec("INSERT INTO vorn_cloud_user_dir (id, pid, uid, name, date) VALUES (?, ?, 9, ?, ?)",
         {id, pid, std::string(name), Fixed()});
  }
  // Files 600000 to 600002 lie at the root, 600003 and 600004 in folder 4, which is inside folder
  // 3. Sizes run from 10 to 14.
  for (int i = 0; i < 5; ++i) {
    Exec("INSERT INTO vorn_cloud_user_file (id, pid, hash, name, cuser, size, date, uid, ftype) "
         "VALUES (?, ?, 'abc', ?, 9, ?, ?, 9, 0)",
         {600000 + i, i < 3 ? 0 : 4, "f" + std::to_string(i), 10 + i, Fixed(i)});
  }
  CloudFilesQuery q;
  q.owner = 9;
  q.page_size = 2;
  std::vector<std::vector<uint64_t>> pages;
  for (int page = 1; page <= 3; ++page) {
    q.page = page;
    auto r = CloudLoadFiles(q);
    ASSERT_TRUE(r) << r.error().Text();
    // Three root folders and three root files; nothing deeper is counted.
    EXPECT_EQ(r->total, 6);
    std::vector<uint64_t> ids;
    for (const auto& it : r->items.Items()) ids.push_back(it.Find("id")->AsUint());
    pages.push_back(ids);
  }
  // Folders come first, by name without regard to case (alpha, Beta, gamma), then files. Page 2
  // spans the change from one to the other.
  EXPECT_EQ(pages, (std::vector<std::vector<uint64_t>>{{2, 3}, {1, 600000}, {600001, 600002}}));
  auto done = CloudDelete(0, 9, {{3, true}, {600000, false}});
  ASSERT_TRUE(done) << done.error().Text();
  // Folder 3 takes folder 4 and its two files with it; the third file is 600000, selected
  // directly.
  EXPECT_EQ(done->Folders, 2);
  EXPECT_EQ(done->Files, 3);
  EXPECT_EQ(done->Bytes, 10 + 13 + 14);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_cloud_user_file"), 2);
}

}  // namespace
}  // namespace manager
