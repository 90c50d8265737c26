#include "server/db/dao_user.h"

#include "server/db/db_init.h"

namespace db {

comm::Result<std::string> GetUserName(uint32_t uid) {
  auto h = DatabaseHandle();
  if (!h) return comm::Fail("数据库未初始化");
  auto row = h->QueryRow("SELECT name FROM vorn_user WHERE uid = ?", {uid});
  if (!row) return std::unexpected(row.error());
  return row->Text(size_t{0});
}

UserDeptInfo GetUserDeptInfo(uint32_t uid) {
  auto h = DatabaseHandle();
  if (!h) return {};
  auto row = h->QueryRow(
      "SELECT du.did, d.name FROM vorn_deptuser du LEFT JOIN vorn_dept d ON d.did = du.did WHERE du.uid = ?", {uid});
  if (!row) return {};
  return {row->U32(size_t{0}), row->Text(size_t{1})};
}

}  // namespace db
