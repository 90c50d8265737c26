// The console's one administrator account, kept in the configuration file:
// [manager] username (default "admin", matched exactly) and [manager]
// password, the lower-case hexadecimal MD5 of the password (no salt). An
// empty password key matches no password.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "server/comm/comm_error.h"

namespace manager {

// (username, password hash); cannot fail.
std::pair<std::string, std::string> LoadAuthConfig();
// Sets both keys in memory and saves the configuration file once.
comm::Error SaveAuthConfig(std::string_view username, std::string_view passwordHash);

// The stored form of a password.
std::string HashAdminPassword(std::string_view password);
// True when the password's hash equals the stored hash exactly (an
// upper-case stored hash never matches), compared in constant time.
bool AdminPasswordMatches(std::string_view password);
// The name and password of a sign-in, both checked (in constant time).
bool CheckAdminCredentials(std::string_view username, std::string_view password);

// The file that holds the generated first password: <base>/imdata/initial-admin-password.
std::string InitialPasswordPath();
// At start, before the console serves: when the configuration has no
// [manager] password key, stores the hash of 16 random characters of
// [a-z0-9], saves the file and writes the password to InitialPasswordPath()
// (0600); only the file's path is logged.
void EnsureInitialAdminPassword();
// True while that file exists and its password is the stored one.
bool InitialPasswordInUse();
// A changed password retires the file.
void RemoveInitialPasswordFile();

}  // namespace manager
