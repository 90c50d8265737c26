#include "server/manager/utils/utils_setting.h"

#include <gtest/gtest.h>

#include "server/db/dao_permission.h"
#include "server/manager/utils/utils_permission.h"

namespace manager {
namespace {

// The catalogue names every right of the rights row once, in the row's
// column order, in groups of 5, 5, 6, 3, 2, 8, 3 and 1.
TEST(PermissionCatalogue, CoversTheRightsRowInOrder) {
  std::vector<std::string> columns;
  db::LimitConfig cfg;
  cfg.Visit([&](std::string_view col, bool&) { columns.emplace_back(col); });

  std::vector<std::string> keys;
  std::vector<size_t> sizes;
  std::vector<std::string_view> groups;
  for (const auto& g : GetPermissionGroups()) {
    groups.push_back(g.key);
    sizes.push_back(g.items.size());
    for (const auto& item : g.items) {
      keys.emplace_back(item.key);
      EXPECT_EQ(item.field, item.key);
      EXPECT_FALSE(item.name.empty());
    }
  }
  EXPECT_EQ(keys, columns);
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 5, 6, 3, 2, 8, 3, 1}));
  EXPECT_EQ(groups,
            (std::vector<std::string_view>{"login", "edit", "send", "group", "broadcast", "disk", "view", "other"}));
}

// The lists a new_user_limit map saves: only catalogue keys whose value
// differs from "all on but linux_pc_only", in catalogue order; the login
// right is never listed.
TEST(NewUserLimit, ListsDifferencesFromTheReference) {
  struct Case {
    std::map<std::string, int64_t> sent;
    std::string on, off;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"send_file", 0}, {"linux_pc_only", 1}, {"upload_speed", -5}}, "linux_pc_only", "send_file"},
      {{{"login_login", 0}, {"send_msg", 1}, {"linux_pc_only", 0}, {"bogus", 0}}, "", ""},
      {{{"view_purview", 0}, {"group_new", 0}, {"login_hide", 0}}, "", "login_hide,group_new,view_purview"},
      {{{"disk_user", 7}, {"linux_pc_only", -1}}, "linux_pc_only", ""},
  };
  for (const auto& c : cases) {
    NewUserLimitLists got = NewUserLimitToLists(c.sent);
    EXPECT_EQ(got.on, c.on);
    EXPECT_EQ(got.off, c.off);
  }
}

}  // namespace
}  // namespace manager
