/*
 * Converts between the permission text stored on users and departments and visibility rules with
 * separate lists. The text is a mode followed by ids: mode 1 names what is visible, mode 2 what is
 * hidden, and mode 0 has no list. Parse and Build handle the text, while UserKind and DeptKind
 * supply the table, key, id type and rule type to GetOne, GetMany and SaveMany. The public
 * functions only choose one of the two kinds.
 */
#include "server/db/dao_visibility.h"


#include "platform/base/text.h"
#include "server/comm/strconv.h"
#include "server/db/dao_conn.h"

namespace db {

using platform::sql::Value;

namespace {

// A mode that is not a number fails the whole text, but an id that does not parse is dropped
// alone: "2,1001,x,1003" gives mode 2 with 1001 and 1003.
template <class Id, class ParseId>
comm::Result<ParsedPermission<Id>> Parse(std::string_view text, ParseId parseId) {
  ParsedPermission<Id> out;
  // Empty text is a valid rule, not an error, and reads as mode 0 without ids.
  if (text.empty()) return out;
  const std::vector<std::string_view> parts = platform::base::Split(text, ",");
  auto mode = comm::ParseDecimal<int64_t>(parts[0]);
  if (!mode) return comm::Fail(fmt::format("invalid permission mode: {}", parts[0]));
  out.mode = *mode;
  // Ids after mode 0 are ignored, so "0,5" gives an empty list.
  if (out.mode == 0) return out;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (auto id = parseId(parts[i])) out.ids.push_back(*id);
  }
  return out;
}

// The reverse of Parse: mode 1 with 5 and 7 gives "1,5,7", mode 2 without ids gives "2", and mode
// 0 gives "0" whatever the list holds.
template <class Id>
std::string Build(int64_t mode, const std::vector<Id>& ids) {
  std::string out = std::to_string(mode);
  if (mode == 0) return out;
  for (Id id : ids) out += "," + std::to_string(id);
  return out;
}

// Starts from an array, so an empty list is still an array in the output.
template <class Id>
comm::Any IdArray(const std::vector<Id>& ids) {
  comm::Any out = comm::Any::Array();
  for (Id id : ids) out.push_back(id);
  return out;
}

// The two kinds of rule: users over vorn_user, departments over vorn_dept.
struct UserKind {
  using Id = uint32_t;
  using Rule = UserVisibility;
  static constexpr const char* kTable = "vorn_user";
  static constexpr const char* kKey = "uid";
  static comm::Result<ParsedPermission<Id>> ParseText(std::string_view t) { return parsePermission(t); }
  static Id ReadId(const platform::sql::Row& r) { return r.U32(size_t{0}); }
  // Fills only the list that the mode selects. Any mode other than 1 or 2 is kept as a number,
  // with both lists empty.
  static Rule Make(Id id, const ParsedPermission<Id>& p) {
    Rule v{id, p.mode, {}, {}};
    if (p.mode == 1) v.VisibleUsers = p.ids;
    if (p.mode == 2) v.HiddenUsers = p.ids;
    return v;
  }
  // The counterpart of Make when saving. It returns a reference to one of the arguments, so the
  // empty fallback is static in order to outlive the call.
  static const std::vector<Id>& ListOf(int64_t mode, const std::vector<Id>& visible, const std::vector<Id>& hidden) {
    static const std::vector<Id> none;
    return mode == 1 ? visible : mode == 2 ? hidden : none;
  }
};

// Mirrors UserKind for departments, whose ids are signed 64-bit. The templates use the same member
// names in both kinds, so a change to one needs its match in the other.
struct DeptKind {
  using Id = int64_t;
  using Rule = DeptVisibility;
  static constexpr const char* kTable = "vorn_dept";
  static constexpr const char* kKey = "did";
  static comm::Result<ParsedPermission<Id>> ParseText(std::string_view t) { return parsePermissionInt(t); }
  static Id ReadId(const platform::sql::Row& r) { return r.I64(size_t{0}); }
  static Rule Make(Id id, const ParsedPermission<Id>& p) {
    Rule v{id, p.mode, {}, {}};
    if (p.mode == 1) v.VisibleDepts = p.ids;
    if (p.mode == 2) v.HiddenDepts = p.ids;
    return v;
  }
  static const std::vector<Id>& ListOf(int64_t mode, const std::vector<Id>& visible, const std::vector<Id>& hidden) {
    static const std::vector<Id> none;
    return mode == 1 ? visible : mode == 2 ? hidden : none;
  }
};

// A stored text that does not parse reads as mode 0.
template <class K>
typename K::Rule FromRow(const platform::sql::Row& r) {
  // Relies on the column order of the SELECTs below: the id first, the permission text second.
  auto p = K::ParseText(r.Text(size_t{1}));
  return K::Make(K::ReadId(r), p ? *p : ParsedPermission<typename K::Id>{});
}

// An id without a row is an error here, unlike in GetMany. Table and key names come from the
// constants of K, and the id is bound as a parameter.
template <class K>
comm::Result<typename K::Rule> GetOne(typename K::Id id, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow(fmt::format("SELECT {0}, permission FROM {1} WHERE {0} = ?", K::kKey, K::kTable), {id});
  if (!row) return std::unexpected(row.error());
  return FromRow<K>(*row);
}

// Every requested id gets an entry. For ids 5 and 9 with only 5 stored, 5 has its stored rule and
// 9 has mode 0 with empty lists.
template <class K>
comm::Result<std::map<typename K::Id, typename K::Rule>> GetMany(const std::vector<typename K::Id>& ids, Conn* conn) {
  std::map<typename K::Id, typename K::Rule> out;
  if (ids.empty()) return out;
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query(fmt::format("SELECT {0}, permission FROM {1} WHERE {0} IN ?", K::kKey, K::kTable),
                       {Value::SplitListOf(ids)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    auto rule = FromRow<K>(r);
    out.insert_or_assign(K::ReadId(r), std::move(rule));
  }
  // try_emplace leaves the rules already read alone and fills only the gaps, so repeated ids do no
  // harm.
  for (auto id : ids) out.try_emplace(id, K::Make(id, {}));
  return out;
}

// Builds one text and writes it to all the ids, replacing whatever rule each had.
template <class K>
comm::Error SaveMany(const std::vector<typename K::Id>& ids, int64_t mode, const std::vector<typename K::Id>& visible,
                     const std::vector<typename K::Id>& hidden, Conn* conn) {
  if (ids.empty()) return {};
  // The column holds a single list, so the one that the mode does not select is not stored.
  std::string text = Build(mode, K::ListOf(mode, visible, hidden));
  return ExecOn(conn, fmt::format("UPDATE {} SET permission = ? WHERE {} IN ?", K::kTable, K::kKey),
                {text, Value::SplitListOf(ids)});
}

}  // namespace

comm::Result<ParsedPermission<uint32_t>> parsePermission(std::string_view text) {
  // Ids are parsed as uint32_t, so an entry that is not a valid one is left out of the list.
  return Parse<uint32_t>(text, comm::ParseDecimal<uint32_t>);
}

comm::Result<ParsedPermission<int64_t>> parsePermissionInt(std::string_view text) {
  return Parse<int64_t>(text, comm::ParseDecimal<int64_t>);
}

std::string buildPermission(int64_t mode, const std::vector<uint32_t>& ids) { return Build(mode, ids); }
std::string buildPermissionInt(int64_t mode, const std::vector<int64_t>& ids) { return Build(mode, ids); }

// Both lists are present in every mode, so a reader need not check which key exists.
comm::Any UserVisibilityJSON(const UserVisibility& v) {
  return comm::Any::Record({{"uid", v.UID},
                            {"mode", v.Mode},
                            {"visible_users", IdArray(v.VisibleUsers)},
                            {"hidden_users", IdArray(v.HiddenUsers)}});
}

comm::Any DeptVisibilityJSON(const DeptVisibility& v) {
  return comm::Any::Record({{"did", v.DID},
                            {"mode", v.Mode},
                            {"visible_depts", IdArray(v.VisibleDepts)},
                            {"hidden_depts", IdArray(v.HiddenDepts)}});
}

comm::Result<UserVisibility> GetUserVisibility(uint32_t uid, Conn* conn) { return GetOne<UserKind>(uid, conn); }

// A single save is a batch of one, so both paths write the same text.
comm::Error SaveUserVisibility(const UserVisibility& v, Conn* conn) {
  return SaveMany<UserKind>({v.UID}, v.Mode, v.VisibleUsers, v.HiddenUsers, conn);
}

comm::Result<std::map<uint32_t, UserVisibility>> BatchGetUserVisibility(const std::vector<uint32_t>& uids,
                                                                        Conn* conn) {
  return GetMany<UserKind>(uids, conn);
}

// All the users receive the same mode and list; different rules need separate calls.
comm::Error BatchSaveUserVisibility(const std::vector<uint32_t>& uids, int64_t mode,
                                   const std::vector<uint32_t>& visible, const std::vector<uint32_t>& hidden,
                                   Conn* conn) {
  return SaveMany<UserKind>(uids, mode, visible, hidden, conn);
}

comm::Result<DeptVisibility> GetDeptVisibility(int64_t did, Conn* conn) { return GetOne<DeptKind>(did, conn); }

// The user and department saves share SaveMany and differ only in the kind passed.
comm::Error SaveDeptVisibility(const DeptVisibility& v, Conn* conn) {
  return SaveMany<DeptKind>({v.DID}, v.Mode, v.VisibleDepts, v.HiddenDepts, conn);
}

comm::Result<std::map<int64_t, DeptVisibility>> BatchGetDeptVisibility(const std::vector<int64_t>& dids,
                                                                       Conn* conn) {
  return GetMany<DeptKind>(dids, conn);
}

comm::Error BatchSaveDeptVisibility(const std::vector<int64_t>& dids, int64_t mode,
                                   const std::vector<int64_t>& visible, const std::vector<int64_t>& hidden,
                                   Conn* conn) {
  return SaveMany<DeptKind>(dids, mode, visible, hidden, conn);
}

}  // namespace db
