// Migrations that bring databases made by earlier versions in line with the
// current table definitions. Each one reads the catalogue first, so on a
// current database it changes nothing; none ends the process: each only logs
// what it did or what failed.
#pragma once

namespace platform::sql {
class Conn;
}

namespace db {

// Before the schema step, in this order.
void MigrateReservedFields(platform::sql::Conn& conn);     // MySQL only: old column names
void MigratePartitionedTables(platform::sql::Conn& conn);  // MySQL only: partitioned message tables
void MigrateRemarkDuplicates(platform::sql::Conn& conn);
void MigrateMuteDuplicates(platform::sql::Conn& conn);
void MigrateFriendDuplicates(platform::sql::Conn& conn);
void MigrateGroupUserType(platform::sql::Conn& conn);
void MigrateSpeedLimitFields(platform::sql::Conn& conn);
// After the schema step (so also on a new database).
void MigrateMessageSyncIndex(platform::sql::Conn& conn);  // idx_recv_post (recv_uid, recv_post)
void MigrateSendPostIndex(platform::sql::Conn& conn);     // idx_send_post (send_uid, send_post)

// The steps before the schema step, in their order.
void RunMigrationsBeforeSchema(platform::sql::Conn& conn);

}  // namespace db
