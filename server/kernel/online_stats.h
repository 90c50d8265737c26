// Online-user statistics: one tracker per online user with the display data
// of the console's online list (name, department, address, online time, last
// activity), kept apart from the connection lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comm {
class Any;
}

namespace kernel {

struct OnlineUserStats {
  uint32_t uid = 0;
  std::string name;
  uint32_t dept_id = 0;
  std::string dept_name;
  std::string ip;
  int64_t online_time = 0;  // seconds since login
  int64_t last_active = 0;  // Unix seconds
  int64_t bandwidth = 0;    // KiB/s; nothing feeds it
};

// As the console receives it: a record with the keys in field order.
comm::Any ToAny(const OnlineUserStats& s);

struct UserDisplayInfo {
  std::string name;
  uint32_t deptID = 0;
  std::string deptName;
};

// Reads a user's name and (withDept: office mode) first department from the
// database; nullopt when the user does not exist. Installed at start-up.
using UserInfoLoaderFunc = std::function<std::optional<UserDisplayInfo>(uint32_t uid, bool withDept)>;
void RegisterUserInfoLoader(UserInfoLoaderFunc fn);

// Called by the full login after the password check.
void PreRegisterUser(uint32_t uid, std::string name, std::string deptName, uint32_t deptID);
// Called for every connection login.
void UserLogin(uint32_t uid, std::string_view remoteAddr);
// Called when the user's last connection closes.
void UserLogout(uint32_t uid);
// The user sent a message or acted on one.
void UserActive(uint32_t uid);

std::size_t GetUserOnlineCount();
// Trackers active within the last 120 s.
std::size_t getActiveUserCount();
std::vector<OnlineUserStats> GetOnlineUsers();

// Drops pre-registrations older than 300 s as of nowUnix (the sweep body).
void CleanupPreRegistrations(int64_t nowUnix);
// Starts the 300 s pre-registration sweep (once).
void initUserStats();

// The host of "host:port" ("[v6]:port" too); the whole text otherwise.
std::string extractIP(std::string_view addr);

void ResetOnlineStatsForTest();

}  // namespace kernel
