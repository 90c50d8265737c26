// SQL Server cannot run here: its statements of the directory are compared
// with the texts they must have.
#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "server/db/dao_dept.h"
#include "server/db/dao_group.h"
#include "server/db/dao_user.h"

namespace db {
namespace {

using platform::sql::Engine;

TEST(DirectorySQLServerTest, EngineSpecificTexts) {
  EXPECT_EQ(UpdateRemarkMergeSQL(),
            "\n\t\tMERGE INTO vorn_remark AS TARGET"
            "\n\t\tUSING (SELECT ? AS flag_id, ? AS flag_type, ? AS remark, ? AS uid) AS SOURCE"
            "\n\t\tON TARGET.[uid] = SOURCE.[uid] AND TARGET.[flag_type] = SOURCE.[flag_type] AND "
            "TARGET.[flag_id] = SOURCE.[flag_id]"
            "\n\t\tWHEN MATCHED THEN"
            "\n\t\t\tUPDATE SET TARGET.[remark] = SOURCE.[remark]"
            "\n\t\tWHEN NOT MATCHED THEN"
            "\n\t\t\tINSERT ([flag_id], [flag_type], [remark], [uid]) VALUES (SOURCE.[flag_id], SOURCE.[flag_type], "
            "SOURCE.[remark], SOURCE.[uid]);");
  EXPECT_EQ(UpdateMuteRuleMergeSQL(),
            "\n\t\tMERGE INTO vorn_mute AS TARGET"
            "\n\t\tUSING (SELECT ? AS flag_id, ? AS flag_type, ? AS mute_rule, ? AS uid) AS SOURCE"
            "\n\t\tON TARGET.[uid] = SOURCE.[uid] AND TARGET.[flag_type] = SOURCE.[flag_type] AND "
            "TARGET.[flag_id] = SOURCE.[flag_id]"
            "\n\t\tWHEN MATCHED THEN"
            "\n\t\t\tUPDATE SET TARGET.[mute_rule] = SOURCE.[mute_rule]"
            "\n\t\tWHEN NOT MATCHED THEN"
            "\n\t\t\tINSERT ([flag_id], [flag_type], [mute_rule], [uid]) VALUES (SOURCE.[flag_id], "
            "SOURCE.[flag_type], SOURCE.[mute_rule], SOURCE.[uid]);");
  // Members are inserted one plain row at a time (duplicates passed over).
  EXPECT_EQ(GroupMemberInsertSQL(Engine::SQLServer),
            "INSERT INTO [vorn_groupuser] ([bantalk], [createtime], [firstmid], [gid], [nickname], [syncmid], [type], "
            "[uid]) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  const std::string members =
      "SELECT gu.uid, gu.nickname, u.name, u.aver FROM vorn_groupuser AS gu INNER JOIN vorn_user AS u ON gu.uid = "
      "u.uid WHERE gu.gid = ?";
  EXPECT_EQ(Get13GroupUserInfoSQL(Engine::SQLServer),
            members + " ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 13 ROWS ONLY");
  EXPECT_EQ(Get13GroupUserInfoSQL(Engine::Postgres), members + " LIMIT 13 OFFSET 0");
  // A department move locks the rows it walks (update locks, held until the
  // transaction ends).
  EXPECT_EQ(LockDeptParentsSQL(Engine::SQLServer),
            "SELECT did, pdid FROM vorn_dept WITH (UPDLOCK, HOLDLOCK) ORDER BY did");
}

}  // namespace
}  // namespace db
