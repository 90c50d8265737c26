/*
 * Checks sign-ins against a name and password hash that are read from the configuration anew on
 * each call, so a saved change counts at the next check. At first start a password is generated,
 * left in a file and stored as a hash. That file is later compared with the stored hash to tell
 * whether the generated password still applies. No state is held here; it lives in the
 * configuration and in that file.
 */
#include "server/manager/utils/utils_account.h"

#include <unistd.h>

#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/config/config.h"

namespace manager {
namespace {

constexpr std::string_view kSection = "manager";

// Lengths are compared first, so the constant-time comparison gets texts of equal length.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::crypto::ConstantTimeEqual(a, b);
}

// n characters of [a-z0-9] from the cryptographic random source; bytes at or
// above 252 (7 * 36) are dropped so that every character is equally likely.
std::string RandomLowerAlnum(std::size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  unsigned char buf[64];
  while (out.size() < n) {
    if (!platform::crypto::RandomBytes(buf, sizeof buf)) throw comm::Fault("random source failed");
    for (unsigned char b : buf) {
      // Byte 251 gives 251 % 36 = 35, the last character "9"; 252 to 255 would start again at "a"
      // and favour the first four letters.
      if (b >= 252) continue;
      out += kAlphabet[b % 36];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> LoadAuthConfig() {
  return {config::ManagerUsername(), config::GetString(kSection, "password")};
}

// The hash is stored as given, so callers pass the result of HashAdminPassword, not the plain
// password.
comm::Error SaveAuthConfig(std::string_view username, std::string_view passwordHash) {
  config::SetNoSave(kSection, "username", username);
  config::SetNoSave(kSection, "password", passwordHash);
  return config::Save();
}

std::string HashAdminPassword(std::string_view password) { return comm::MD5(password); }

bool AdminPasswordMatches(std::string_view password) {
  std::string stored = LoadAuthConfig().second;
  return !stored.empty() && SameText(HashAdminPassword(password), stored);
}

bool CheckAdminCredentials(std::string_view username, std::string_view password) {
  auto [name, stored] = LoadAuthConfig();
  // Both checks always run, so the time does not tell which one failed.
  bool nameOk = SameText(username, name);
  bool passwordOk = !stored.empty() && SameText(HashAdminPassword(password), stored);
  return nameOk && passwordOk;
}

std::string InitialPasswordPath() { return comm::JoinClean(comm::GetImDataPath(), "initial-admin-password"); }

void EnsureInitialAdminPassword() {
  // The key's presence counts, not its value: an empty password key generates nothing.
  if (config::HasKey(kSection, "password")) return;
  std::string password = RandomLowerAlnum(16);
  std::string path = InitialPasswordPath();
  // The file comes before the hash: if it cannot be written, no key is set, rather than a password
  // nobody could read.
  if (comm::Error err = comm::WriteFileAtomic(path, password + "\n", 0600)) {
    comm::LogError("Manager", "Failed to write the initial administrator password: " + err.Text());
    return;
  }
  config::SetNoSave(kSection, "password", HashAdminPassword(password));
  if (comm::Error err = config::Save()) {
    comm::LogError("Manager", "Failed to save the initial administrator password: " + err.Text());
  }
  comm::Logf("Initial administrator password written to {}", path);
}

bool InitialPasswordInUse() {
  auto text = comm::ReadFile(InitialPasswordPath());
  if (!text) return false;
  // The file ends in a line feed that is not part of the password, so it is trimmed before
  // hashing.
  std::string_view password = comm::TrimSpace(*text);
  return !password.empty() && AdminPasswordMatches(password);
}

void RemoveInitialPasswordFile() { ::unlink(InitialPasswordPath().c_str()); }

}  // namespace manager
