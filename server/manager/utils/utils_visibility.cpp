/*
 * Reads and writes visibility rules for the console and turns them into JSON. A single read takes
 * the identity from the user or department table and then the rule from the db layer. A batch read
 * goes through the single read for one id, and for several merges the rules with Common into one
 * answer without identity. Updates pass straight to the db layer. Users and departments follow the
 * same paths and differ in id type and in the account field, so a change to one side usually
 * belongs in the other.
 */
#include "server/manager/utils/utils_visibility.h"

#include <map>

#include "server/db/dao_conn.h"
#include "server/db/dao_visibility.h"

namespace manager {

namespace {

template <class Id>
comm::Any IDs(const std::vector<Id>& ids) {
  // Starting from an array value keeps an empty list an array in the JSON.
  comm::Any list = comm::Any::Array();
  for (Id id : ids) list.push_back(id);
  return list;
}

// The batch answer over rules keyed by id: mode 0 when any mode differs from
// the first id's, else the first id's rule.
template <class Id, class Rule>
std::pair<int64_t, const Rule*> Common(const std::vector<Id>& ids, const std::map<Id, Rule>& rules) {
  // The ids must not be empty, and rules must hold an entry for each id compared, since at()
  // throws on a missing key.
  const Rule& first = rules.at(ids.front());
  for (Id id : ids) {
    // Only modes are compared, not lists. Modes 1, 1, 2 give 0 and no rule; modes 1, 1 give 1 and
    // the first id's lists, even if the second id's lists differ.
    if (rules.at(id).Mode != first.Mode) return {0, nullptr};
  }
  // The pointer leads into the caller's map, which must outlive its use.
  return {first.Mode, &first};
}

}  // namespace

comm::Any VisibilityInfoJSON(const VisibilityInfo& v) {
  return comm::Any::Record({{"uid", v.UID},
                            {"account", v.Account},
                            {"name", v.Name},
                            {"mode", comm::Any::Int(v.Mode)},
                            {"visible_users", IDs(v.VisibleUsers)},
                            {"hidden_users", IDs(v.HiddenUsers)}});
}

comm::Any DeptVisibilityInfoJSON(const DeptVisibilityInfo& v) {
  return comm::Any::Record({{"did", comm::Any::Int(v.DID)},
                            {"name", v.Name},
                            {"mode", comm::Any::Int(v.Mode)},
                            {"visible_depts", IDs(v.VisibleDepts)},
                            {"hidden_depts", IDs(v.HiddenDepts)}});
}

comm::Result<VisibilityInfo> GetUserVisibilityInfo(uint32_t uid) {
  VisibilityInfo out;
  {
    // The block ends the connection object's life before the rule is read, so it is not held
    // during that second call.
    db::OpConn c(nullptr);
    if (!c) return c.fail();
    auto row = c->QueryRow("SELECT uid, account, name FROM vorn_user WHERE uid = ?", {uid});
    // A user without a row ends here with the query's error, so no rule is returned for an unknown
    // uid.
    if (!row) return std::unexpected(row.error());
    out.UID = row->U32(size_t{0});
    out.Account = row->Text(size_t{1});
    out.Name = row->Text(size_t{2});
  }
  auto rule = db::GetUserVisibility(uid);
  if (!rule) return std::unexpected(rule.error());
  out.Mode = rule->Mode;
  out.VisibleUsers = rule->VisibleUsers;
  out.HiddenUsers = rule->HiddenUsers;
  return out;
}

comm::Result<DeptVisibilityInfo> GetDeptVisibilityInfo(int64_t did) {
  DeptVisibilityInfo out;
  {
    // Scoped as in the user version, so the connection object is gone before the rule is read.
    db::OpConn c(nullptr);
    if (!c) return c.fail();
    auto row = c->QueryRow("SELECT did, name FROM vorn_dept WHERE did = ?", {did});
    if (!row) return std::unexpected(row.error());
    out.DID = row->I64(size_t{0});
    out.Name = row->Text(size_t{1});
  }
  auto rule = db::GetDeptVisibility(did);
  if (!rule) return std::unexpected(rule.error());
  out.Mode = rule->Mode;
  out.VisibleDepts = rule->VisibleDepts;
  out.HiddenDepts = rule->HiddenDepts;
  return out;
}

comm::Result<std::optional<VisibilityInfo>> GetBatchUserVisibility(const std::vector<uint32_t>& uids) {
  // Success with nothing inside, as distinct from an error. It also keeps an empty list away from
  // Common.
  if (uids.empty()) return std::optional<VisibilityInfo>{};
  if (uids.size() == 1) {
    auto one = GetUserVisibilityInfo(uids.front());
    if (!one) return std::unexpected(one.error());
    return std::optional<VisibilityInfo>(std::move(*one));
  }
  auto rules = db::BatchGetUserVisibility(uids);
  if (!rules) return std::unexpected(rules.error());
  VisibilityInfo out;
  auto [mode, first] = Common(uids, *rules);
  out.Mode = mode;
  // Null when the modes differ; the lists then stay empty beside mode 0. UID, Account and Name are
  // left at their defaults in either case.
  if (first) {
    out.VisibleUsers = first->VisibleUsers;
    out.HiddenUsers = first->HiddenUsers;
  }
  return std::optional<VisibilityInfo>(std::move(out));
}

comm::Result<std::optional<DeptVisibilityInfo>> GetBatchDeptVisibility(const std::vector<int64_t>& dids) {
  // The empty and single cases must be handled before Common, as in the user version.
  if (dids.empty()) return std::optional<DeptVisibilityInfo>{};
  if (dids.size() == 1) {
    auto one = GetDeptVisibilityInfo(dids.front());
    if (!one) return std::unexpected(one.error());
    return std::optional<DeptVisibilityInfo>(std::move(*one));
  }
  auto rules = db::BatchGetDeptVisibility(dids);
  if (!rules) return std::unexpected(rules.error());
  DeptVisibilityInfo out;
  auto [mode, first] = Common(dids, *rules);
  out.Mode = mode;
  if (first) {
    out.VisibleDepts = first->VisibleDepts;
    out.HiddenDepts = first->HiddenDepts;
  }
  return std::optional<DeptVisibilityInfo>(std::move(out));
}

comm::Error UpdateUserVisibility(uint32_t uid, int64_t mode, const std::vector<uint32_t>& visible,
                                 const std::vector<uint32_t>& hidden) {
  // The fields are filled by position, and both lists have the same type, so swapping them would
  // still compile.
  return db::SaveUserVisibility(db::UserVisibility{uid, mode, visible, hidden});
}

comm::Error BatchUpdateUserVisibility(const std::vector<uint32_t>& uids, int64_t mode,
                                      const std::vector<uint32_t>& visible, const std::vector<uint32_t>& hidden) {
  return db::BatchSaveUserVisibility(uids, mode, visible, hidden);
}

comm::Error UpdateDeptVisibility(int64_t did, int64_t mode, const std::vector<int64_t>& visible,
                                 const std::vector<int64_t>& hidden) {
  return db::SaveDeptVisibility(db::DeptVisibility{did, mode, visible, hidden});
}

comm::Error BatchUpdateDeptVisibility(const std::vector<int64_t>& dids, int64_t mode,
                                      const std::vector<int64_t>& visible, const std::vector<int64_t>& hidden) {
  return db::BatchSaveDeptVisibility(dids, mode, visible, hidden);
}

}  // namespace manager
