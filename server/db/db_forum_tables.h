// The forum's tables, which the schema step creates beside the server's own
// and which backup, restore and migration carry after the tables of the
// mode.
#pragma once

#include <vector>

#include "platform/sql/schema.h"

namespace db {

// tw_help, tw_post, tw_reply, tw_session, tw_poll_option, tw_poll_vote.
std::vector<const platform::sql::TableDef*> GetForumTables();

}  // namespace db
