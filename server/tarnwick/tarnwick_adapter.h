// The server's side of the forum module: its settings from the server's
// configuration, a user store over the chat users, and the start and stop
// that the module manager runs as the module "Tarnwick".
#pragma once

#include <string>

#include "tarnwick/src/context/ctx.h"

namespace tarnwick {

// The forum's users are the chat users (vorn_user); no state, no cache.
class KestrovaUserStore final : public UserStore {
 public:
  int64_t CountUsers() override;
  std::map<uint64_t, int64_t> GetAverByUIDs(const std::vector<uint64_t>& uids) override;
  Result<std::optional<TarnwickUser>> GetByAccount(const std::string& account) override;
  Result<std::optional<TarnwickUser>> GetByUID(uint64_t uid) override;
  Result<int64_t> UpdateAvatarVer(uint64_t uid) override;
  Error UpdatePassword(uint64_t uid, const std::string& passwordHash, const std::string& salt) override;
  // A changed name needs the chat's name right; a changed name or
  // signature raises the user's data version, as the chat's own edits do.
  Error UpdateProfile(uint64_t uid, const std::string& name, const std::string& shows) override;
  AccountState AccountLoginState(uint64_t uid) override;
};

// Reads the settings afresh, builds the module's record and serves the
// forum until StopServer; returns when it has stopped. Search-engine mode
// stays off inside the server; whole-process tests switch it on.
void InitTarnwick(bool seoForTest = false);
// Stops the forum within 3 s; nothing when it does not run.
void StopServer();

}  // namespace tarnwick
