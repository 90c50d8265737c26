// What a host hands the forum module, and the settings the running module
// reads: the user store over the host's users, the database handle, the
// base folder and the site settings. Start keeps one snapshot for the
// module's life; only the admin site-save and site-theme handlers publish a
// new one, so every reader sees whole values, never a half-written text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/value.h"

namespace platform::sql {
class Handle;
}

namespace tarnwick {

using platform::base::Error;
using platform::base::Result;

// The forum's view of one user of the host.
struct TarnwickUser {
  uint64_t UID = 0;
  std::string Name;
  std::string Shows;  // signature line
  std::string Account;
  std::string Password;  // stored hash, lower-case hexadecimal
  std::string Salt;
  std::optional<platform::sql::DateTime> JoinedAt;
  int64_t AvatarVer = 0;
};

// Whether a user may sign in at all; anything but Allowed refuses.
enum class AccountState { Allowed, Missing, Disabled, Pending, Error };

// The host's users. A missing user is no error: the result then holds none.
class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual int64_t CountUsers() = 0;
  virtual std::map<uint64_t, int64_t> GetAverByUIDs(const std::vector<uint64_t>& uids) = 0;
  virtual Result<std::optional<TarnwickUser>> GetByAccount(const std::string& account) = 0;
  virtual Result<std::optional<TarnwickUser>> GetByUID(uint64_t uid) = 0;
  virtual Result<int64_t> UpdateAvatarVer(uint64_t uid) = 0;
  virtual Error UpdatePassword(uint64_t uid, const std::string& passwordHash, const std::string& salt) = 0;
  // Changes only the non-empty values. A changed name needs the host's name
  // right: without it the error has kind PermissionDenied and nothing changes.
  virtual Error UpdateProfile(uint64_t uid, const std::string& name, const std::string& shows) = 0;
  // Disabled, pending and deleted accounts keep no forum access.
  virtual AccountState AccountLoginState(uint64_t uid) = 0;
};

struct TarnwickCfg {
  int MaxUploadSizeMB = 0;
  std::string SiteTitle;
  std::string SiteDesc;
  std::string SiteURL;
  uint64_t AdminUID = 0;
  int Port = 0;
  bool AllowRegister = false;
  std::string Lang;
  std::string Theme;
  bool SeoEnabled = false;
};

struct TarnwickDeps {
  std::shared_ptr<platform::sql::Handle> DB;
  std::shared_ptr<UserStore> Users;
  std::string BaseDir;
  TarnwickCfg Cfg;
  bool IsEmbedded = false;
  std::function<Error(const std::string& title, const std::string& desc, const std::string& url)> OnSiteSave;
  std::function<Result<uint64_t>(const std::string& account, const std::string& name, const std::string& passwordHash,
                                 const std::string& salt)>
      OnRegister;
  std::function<std::string(const std::string& ext)> GetFileTypeIconPath;

  // BaseDir/public/tarnwick inside a host, BaseDir/public on its own.
  std::string PublicDir() const;
};

// The running settings: one immutable snapshot per reader.
std::shared_ptr<const TarnwickDeps> Running();
void SetRunning(std::shared_ptr<const TarnwickDeps> deps);
// Replaces the snapshot by a copy changed by fn (admin site save and theme).
void UpdateRunning(const std::function<void(TarnwickDeps&)>& fn);

// The module's version text, set by Start.
std::string Version();
void SetVersion(std::string v);

}  // namespace tarnwick
