// Departments (office mode): the ordered list for the relation snapshot, one
// department by id, the registration switch and cloud-drive quota the
// console edits, the counts that size the snapshot and guard deletions, the
// parent links a move checks and writes, and the cloud-drive space a
// department uses.
//
// Every operation takes an optional trailing connection (see dao_conn.h).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/db_tables.h"

namespace db {

using platform::sql::Conn;

// did, pdid, name, rorder and regswitch of every department, ordered by
// rorder, then did; the other fields stay empty.
comm::Result<std::vector<Dept>> GetAllDepartments(Conn* conn = nullptr);
// Every column; not-found when there is no such department.
comm::Result<Dept> GetDeptByID(int64_t did, Conn* conn = nullptr);
comm::Error UpdateDeptRegSwitch(int64_t did, int8_t value, Conn* conn = nullptr);
comm::Error UpdateDeptDiskSize(int64_t did, uint64_t sizeMiB, Conn* conn = nullptr);
comm::Result<int64_t> GetDeptCount(Conn* conn = nullptr);
comm::Result<int64_t> GetDeptUserCount(Conn* conn = nullptr);
comm::Result<int64_t> GetDeptMemberCount(int64_t did, Conn* conn = nullptr);
comm::Result<bool> HasChildDepts(int64_t did, Conn* conn = nullptr);
comm::Result<bool> HasDeptUsers(int64_t did, Conn* conn = nullptr);
// Whole MiB of the department's cloud-drive files.
comm::Result<int64_t> GetDeptDiskUsed(int64_t did, Conn* conn = nullptr);

// did -> pdid of every department.
using DeptParents = std::unordered_map<int64_t, int64_t>;
// Every department's parent, read with every department row locked for
// writing until the transaction conn is in ends (an Internal error outside
// one): a change of the tree decided on what was read is then stored before
// any other change reads the tree. All rows are locked in did order, so two
// such transactions wait for each other and never deadlock.
comm::Result<DeptParents> LockDeptParents(Conn& conn);
// The statement LockDeptParents runs on the engine: SQLite's transactions
// already hold the write lock from their start.
std::string LockDeptParentsSQL(platform::sql::Engine engine);
comm::Error SetDeptParent(int64_t did, int64_t pdid, Conn* conn = nullptr);

// One membership row; the order is stored as a 16-bit number.
comm::Error AddUserToDept(uint32_t uid, int64_t did, int16_t rorder, Conn* conn = nullptr);

// The department as the console sends it: {"DID", "PDID", "Name", "ROrder",
// "RegSwitch", "DiskSize", "Permission"}.
comm::Any DeptJSON(const Dept& d);

}  // namespace db
