/*
 * Turns department rows into the bytes clients read: the whole list through one writer, and single
 * rule texts through a shared helper that takes the statement, so other tables' rules get the same
 * encoding.
 */
#include "server/db/mem_dept.h"

#include "server/db/dao_conn.h"
#include "server/db/dao_dept.h"

namespace db {

void WriteDeptList(protocol::MemWriter& w, const std::vector<Dept>& depts) {
  // The count written and the loop share this cut value, so they agree: 70000 departments give a
  // count of 65535 and 65535 entries.
  const uint16_t n = ListCount(depts.size());
  w.PutUint16(n);
  for (size_t i = 0; i < n; ++i) {
    const Dept& d = depts[i];
    w.PutUint32(static_cast<uint32_t>(d.DID));
    w.PutUint32(static_cast<uint32_t>(d.PDID));
    w.PutString(d.Name);
    w.PutUint16(static_cast<uint16_t>(d.ROrder));
    w.PutUint08(static_cast<uint8_t>(d.RegSwitch));
  }
}

comm::Result<Bytes> GenerateDeptListBuffer(Conn* conn) {
  auto depts = GetAllDepartments(conn);
  if (!depts) return std::unexpected(depts.error());
  // Only a first size, from the number of rows: 3 departments reserve 926 bytes.
  protocol::MemWriter w(138 * depts->size() + 512);
  WriteDeptList(w, *depts);
  return w.TakeBuffer();
}

comm::Result<Bytes> PermissionTextBytes(std::string_view sql, uint32_t id, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow(sql, {id});
  if (!row) return std::unexpected(row.error());
  std::string text = row->Text(size_t{0});
  if (text.empty()) return Bytes{};
  // One byte more than the text, for its closing 0x00.
  protocol::MemWriter w(text.size() + 1);
  w.PutString(text);
  return w.TakeBuffer();
}

comm::Result<Bytes> GetDeptVisiblePermission(uint32_t did, Conn* conn) {
  return PermissionTextBytes("SELECT permission FROM vorn_dept WHERE did = ?", did, conn);
}

comm::Result<uint32_t> GetParentDeptID(uint32_t did, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow("SELECT pdid FROM vorn_dept WHERE did = ?", {did});
  if (!row) return std::unexpected(row.error());
  return static_cast<uint32_t>(row->I64(size_t{0}));
}

}  // namespace db
