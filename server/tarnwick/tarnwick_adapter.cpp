/*
 * Runs the forum on the chat server's own data: user lookups and changes become SQL on vorn_user,
 * and start-up gathers settings, database handle, user store and callbacks into one record for
 * Start. The store keeps no state between calls; methods that run SQL fetch the handle afresh and
 * answer with an error or an empty result when it is missing. Lookups by account and by uid share
 * one query helper and one row mapper. Name rights, login states and data versions come from db
 * functions that take 32-bit uids, so the forum's 64-bit uids are range-checked before they are
 * narrowed.
 */
#include "server/tarnwick/tarnwick_adapter.h"

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "server/comm/comm_dir.h"
#include "server/config/config.h"
#include "server/db/dao_login.h"
#include "server/db/db_init.h"
#include "tarnwick/src/embed.h"

namespace tarnwick {
namespace {

using platform::sql::Row;
using platform::sql::Value;

// readUser fetches these columns by name, so a field added there needs its column here too.
constexpr std::string_view kUserCols = "uid, account, password, salt, name, shows, aver, createtime";

Error noDB() { return Error::Unavailable("database not open"); }

TarnwickUser readUser(const Row& r) {
  TarnwickUser u;
  u.UID = r.U64("uid");
  u.Name = r.Text("name");
  u.Shows = r.Text("shows");
  u.Account = r.Text("account");
  u.Password = r.Text("password");
  u.Salt = r.Text("salt");
  u.JoinedAt = r.Time("createtime");
  u.AvatarVer = r.I64("aver");
  return u;
}

// `where` goes into the SQL text as a column name, so callers pass literals only; the value itself
// is bound to the placeholder. No match is a success holding an empty optional, distinct from the
// error for a missing handle or a failed query.
Result<std::optional<TarnwickUser>> firstUser(std::string_view where, const Value& v) {
  auto h = db::DatabaseHandle();
  if (!h) return std::unexpected(noDB());
  // The order makes the choice definite should several rows match: the lowest uid wins.
  auto rows = h->Query(fmt::format("SELECT {} FROM vorn_user WHERE {} = ? ORDER BY uid {}", kUserCols, where,
                                   platform::sql::LimitOffset(h->engine(), 1, 0)),
                       {v});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<TarnwickUser>();
  return std::optional<TarnwickUser>(readUser(rows->front()));
}

// Stops at the first error; settings stored before it are not undone here.
Error saveSiteSettings(const std::string& title, const std::string& desc, const std::string& url) {
  if (auto err = config::Set("tarnwick", "site_title", title)) return err;
  if (auto err = config::Set("tarnwick", "site_desc", desc)) return err;
  return config::Set("tarnwick", "site_url", url);
}

}  // namespace

// The return type has no room for an error, so a closed database or a failed query counts as 0,
// just like an empty table.
int64_t KestrovaUserStore::CountUsers() {
  auto h = db::DatabaseHandle();
  if (!h) return 0;
  auto n = h->QueryI64("SELECT COUNT(*) FROM vorn_user");
  return n ? *n : 0;
}

// Uids without a row are left out of the map rather than mapped to 0; a failed query gives an
// empty map.
std::map<uint64_t, int64_t> KestrovaUserStore::GetAverByUIDs(const std::vector<uint64_t>& uids) {
  std::map<uint64_t, int64_t> out;
  auto h = db::DatabaseHandle();
  if (uids.empty() || !h) return out;
  auto rows = h->Query("SELECT uid, aver FROM vorn_user WHERE uid IN ?", {Value::ListOf(uids)});
  if (!rows) return out;
  for (const Row& r : *rows) out[r.U64("uid")] = r.I64("aver");
  return out;
}

Result<std::optional<TarnwickUser>> KestrovaUserStore::GetByAccount(const std::string& account) {
  return firstUser("account", account);
}

Result<std::optional<TarnwickUser>> KestrovaUserStore::GetByUID(uint64_t uid) { return firstUser("uid", uid); }

// The database does the addition, so raises made at the same time are not lost. The number is read
// back by a second statement and may therefore include another caller's raise.
Result<int64_t> KestrovaUserStore::UpdateAvatarVer(uint64_t uid) {
  auto h = db::DatabaseHandle();
  if (!h) return std::unexpected(noDB());
  if (auto r = h->Exec("UPDATE vorn_user SET aver = aver + 1 WHERE uid = ?", {uid}); !r) return std::unexpected(r.error());
  auto rows = h->Query("SELECT aver FROM vorn_user WHERE uid = ?", {uid});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return int64_t{0};
  return rows->front().I64("aver");
}

// Hash and salt are stored as given, in one statement, so they change together. An unknown uid
// matches no row and still counts as success.
Error KestrovaUserStore::UpdatePassword(uint64_t uid, const std::string& passwordHash, const std::string& salt) {
  auto h = db::DatabaseHandle();
  if (!h) return noDB();
  auto r = h->Exec("UPDATE vorn_user SET password = ?, salt = ? WHERE uid = ?", {passwordHash, salt, uid});
  return r ? Error() : r.error();
}

Error KestrovaUserStore::UpdateProfile(uint64_t uid, const std::string& name, const std::string& shows) {
  // An empty field means "keep the stored value"; with both empty the call succeeds without
  // needing the database.
  if (name.empty() && shows.empty()) return {};
  auto h = db::DatabaseHandle();
  if (!h) return noDB();
  if (!name.empty() && uid <= UINT32_MAX) {
    auto current = GetByUID(uid);
    if (!current) return current.error();
    // The right is asked for only when the name really differs, so sending the old name along with
    // a new signature passes. An unknown uid also gets past this check, and the UPDATE then
    // matches no row.
    if (*current && (*current)->Name != name && !db::CanUserEditName(static_cast<uint32_t>(uid))) {
      return Error::Invalid("name change not allowed");
    }
  }
  // Placeholders are bound by position, so the SET list and the arguments grow in step: with both
  // fields given, "name = ?, shows = ?" goes with name, shows and finally uid.
  std::string set;
  platform::sql::Args args;
  if (!name.empty()) {
    set = "name = ?";
    args.emplace_back(name);
  }
  if (!shows.empty()) {
    set += set.empty() ? "shows = ?" : ", shows = ?";
    args.emplace_back(shows);
  }
  args.emplace_back(uid);
  auto r = h->Exec("UPDATE vorn_user SET " + set + " WHERE uid = ?", args);
  if (!r) return r.error();
  // Chat clients fetch the changed profile at their next sync.
  if (*r > 0 && uid <= UINT32_MAX) (void)db::IncrementUserDataVersion({static_cast<uint32_t>(uid)});
  // The result of raising the version is dropped: the profile is already stored, so the edit
  // counts as a success.
  return {};
}

AccountState KestrovaUserStore::AccountLoginState(uint64_t uid) {
  // Without the range check the cast would wrap, and 4294967297 would be looked up as uid 1.
  if (uid == 0 || uid > UINT32_MAX) return AccountState::Missing;
  switch (db::AccountLoginState(static_cast<uint32_t>(uid))) {
    case db::AccountState::Allowed: return AccountState::Allowed;
    case db::AccountState::Missing: return AccountState::Missing;
    case db::AccountState::Disabled: return AccountState::Disabled;
    case db::AccountState::Pending: return AccountState::Pending;
    case db::AccountState::Error: return AccountState::Error;
  }
  // Reached only by a value that matches no case above; it counts as an error, not as a permitted
  // login.
  return AccountState::Error;
}

void InitTarnwick(bool seoForTest) {
  TarnwickDeps d;
  d.BaseDir = comm::GetBaseDir();
  d.Cfg.MaxUploadSizeMB = static_cast<int>(config::TarnwickMaxUploadSizeMB());
  d.Cfg.SiteTitle = config::TarnwickSiteTitle();
  d.Cfg.SiteDesc = config::TarnwickSiteDesc();
  d.Cfg.SiteURL = config::TarnwickSiteURL();
  d.Cfg.Port = static_cast<int>(config::TarnwickPort());
  d.Cfg.AdminUID = static_cast<uint64_t>(config::TarnwickAdminUID());
  d.Cfg.SeoEnabled = seoForTest;
  d.DB = db::DatabaseHandle();
  d.Users = std::make_shared<KestrovaUserStore>();
  d.IsEmbedded = true;
  // Through this callback the forum writes its title, description and URL back to the server's
  // configuration.
  d.OnSiteSave = saveSiteSettings;
  d.GetFileTypeIconPath = [](const std::string& ext) { return comm::GetFileTypeIconPath(ext); };
  Start(std::move(d));
}

void StopServer() { StopApp(); }

}  // namespace tarnwick
