// Self-upgrade: ask the update server for a newer release for linux-amd64,
// download its archive (https only, certificates checked), check its SHA-256,
// unpack it into a private work folder and hand the swap of the executable
// to a script started through systemd-run, which stops the service, replaces
// the program (keeping a dated backup), installs kvupdater into bin/ and
// starts the service again, restoring the backup when anything fails. The
// server itself never runs kvupdater.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_textfmt.h"

namespace comm {
class Any;
}

namespace manager {

inline constexpr std::string_view kPlatformKey = "linux-amd64";
inline constexpr std::string_view kServiceName = "kestrovasvr";

// The offer for this platform, as the check route sends it and the start
// route takes it back.
struct VersionInfo {
  std::string version, buildDate, downloadUrl, sha256;
  int64_t fileSize = 0;
  std::string releaseNotes;
  std::vector<std::string> changeLog;  // left out of the JSON when empty
};
comm::Any VersionInfoJSON(const VersionInfo& v);

// One leading "v", then one leading "V", dropped; the first three
// "."-separated parts, trimmed, as decimal integers (0 when missing or
// unreadable).
std::array<int64_t, 3> parseVersion(std::string_view text);
// Equal texts are not newer; otherwise the first differing number decides.
bool IsNewerVersion(std::string_view current, std::string_view latest);

struct UpgradeStatus {
  std::string status = "idle";
  double progress = 0;
  std::string message = "Ready";
  std::string error;  // left out of the JSON when empty
};
comm::Any UpgradeStatusJSON(const UpgradeStatus& s);

// "hash mismatch: expected <expected>, got <computed>" unless the file's
// SHA-256 equals expected in any letter case.
comm::Error verifySHA256(const std::string& path, std::string_view expected);
// Unpacks a tar.gz into folder: regular files (with their permission bits)
// and folders; links and other kinds are skipped; an entry whose path is
// absolute or climbs out of the folder fails the whole extraction.
comm::Error extractTarGz(const std::string& archive, const std::string& folder);

// The paths the installing script works on.
struct UpgradeScriptPaths {
  std::string installed;     // <folder of the running program>/kestrovasvr
  std::string fresh;         // <extract>/kestrovasvr
  std::string backup;        // installed + ".backup.YYYYMMDD-HHMMSS"
  std::string updaterSource; // <extract>/bin/kvupdater or <extract>/kvupdater; "" when neither exists
  std::string updaterDir;    // <folder of the running program>/bin
  std::string archive, workDir;
};
// The bash script: every path single-quoted; stop, backup copy, the new
// program staged beside the old one and renamed over it, kvupdater the same
// way, start and is-active check; after the stop any failure restores the
// backup (when the installed program is missing or already replaced),
// starts the service and exits 1. The work folder goes last.
std::string buildUpgradeScript(const UpgradeScriptPaths& p);

class Upgrader {
 public:
  struct Options {
    std::string updateBase;  // https, ending in "/"
    std::string caFile;      // extra trusted CAs; "" = the system's
    std::string tempDir;     // where the private work folders are made
    std::function<comm::Result<std::string>()> executablePath;
    std::function<comm::TimePoint()> now;
    std::chrono::milliseconds settle{2000};  // the wait after the script started
  };
  explicit Upgrader(Options opts);

  comm::Result<VersionInfo> CheckForUpdates();

  UpgradeStatus GetUpgradeStatus() const;
  void SetUpgradeStatus(std::string status, std::string message, double progress);
  void SetUpgradeError(std::string text);
  bool IsUpgrading() const;
  // Moves to "downloading" unless an upgrade runs, in one step; false when
  // one runs.
  bool TryBegin();

  // The whole upgrade for an offer; the status tells its course. It works
  // in a new private folder of the temp folder, which goes when the upgrade
  // fails before the installing script started, and removes every folder
  // earlier starts left there first.
  comm::Error PerformUpgrade(const VersionInfo& offer);

 private:
  void removeWorkFolders();
  // Removes the work folder, then records the failure.
  void failIn(const std::string& work, std::string text);
  // Download, check, unpack and install in the work folder.
  comm::Error upgradeIn(const VersionInfo& offer, const std::string& work);
  comm::Error downloadFile(const std::string& url, const std::string& path);
  comm::Error performLinuxUpgrade(const std::string& extractDir, const std::string& archive,
                                  const std::string& workDir);

  Options opts_;
  mutable std::shared_mutex mu_;
  UpgradeStatus status_;
};

// The process's upgrader over [manager] update_base and update_ca_file.
Upgrader& Upgrades();

}  // namespace manager
