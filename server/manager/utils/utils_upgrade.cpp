/*
 * Finds, fetches and installs a new server release. CheckForUpdates reads the update document and
 * returns an offer; PerformUpgrade downloads its archive into a private work folder, checks the
 * SHA-256 digest, unpacks it and starts a detached bash script that stops the service, swaps the
 * program and starts the service again. Each stage publishes its progress in one status record
 * guarded by a shared mutex, which other threads may read meanwhile. A caller should claim the
 * upgrade with TryBegin first, since PerformUpgrade does not look for one already running.
 */
#include "server/manager/utils/utils_upgrade.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/archive/archive.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_util.h"
#include "server/config/config.h"
#include "server/manager/messages.h"
#include "server/manager/utils/utils_log.h"

#ifndef KESTROVA_UPDATE_BASE
// Used when the configuration names no update address. Its .invalid host makes CheckForUpdates
// answer that there is no update service, without a request. A replacement must end in a slash,
// because file names are appended directly.
#define KESTROVA_UPDATE_BASE "https://updates.kestrova.invalid/server/v13/"
#endif

namespace manager {

namespace hc = platform::httpclient;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "upgrade";
// The name of every start's work folder in the temp folder, before the
// random part.
constexpr std::string_view kWorkPrefix = "upgrade-";

// JSON has no NaN or infinity, so such a progress value is sent as 0.
double Finite(double x) { return std::isfinite(x) ? x : 0; }

bool IsHTTPS(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://";
}

// Whether the update address names no service: empty, or a host under the
// reserved .invalid domain, which no name lookup ever finds (the build's
// placeholder until a deployment names its own).
bool NamesNoService(std::string_view base) {
  // Cuts the address down to its host: scheme off, then everything from the first port, path,
  // query or fragment mark. "Host.INVALID.:443/x" becomes "host.invalid" once lowered and freed of
  // its trailing dot, and matches.
  if (std::size_t scheme = base.find("://"); scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  std::string lower(base.substr(0, base.find_first_of("/:?#")));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  while (lower.ends_with('.')) lower.pop_back();
  return lower.empty() || lower == "invalid" || lower.ends_with(".invalid");
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A text field of the update document: absent or null is "", another kind
// is an error.
bool TextField(const comm::Any& obj, std::string_view key, std::string* out) {
  const comm::Any* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  *out = v->AsString();
  return true;
}

// The update document as the upgrade reads it; nullopt with the reason.
comm::Result<VersionInfo> ParseDocument(std::string_view body, std::string_view base) {
  auto doc = comm::json::Decode(body, {.exactIntegers = true});
  if (!doc) return comm::Fail(doc.error().Text());
  if (!doc->IsObject()) return comm::Fail("document is not an object");
  VersionInfo v;
  // Any one field of the wrong kind rejects the whole document, so a half-read offer is never
  // returned.
  if (!TextField(*doc, "version", &v.version) || !TextField(*doc, "buildDate", &v.buildDate) ||
      !TextField(*doc, "releaseNotes", &v.releaseNotes)) {
    return comm::Fail("a text field holds another kind of value");
  }
  if (const comm::Any* log = doc->Find("changeLog"); log && !log->IsNull()) {
    if (!log->IsArray()) return comm::Fail("changeLog is not a list");
    for (const auto& line : log->Items()) {
      if (!line.IsString()) return comm::Fail("changeLog holds a value that is not text");
      v.changeLog.push_back(line.AsString());
    }
  }
  const comm::Any* platforms = doc->Find("platforms");
  if (platforms && !platforms->IsNull() && !platforms->IsObject()) return comm::Fail("platforms is not an object");
  const comm::Any* entry = platforms && platforms->IsObject() ? platforms->Find(kPlatformKey) : nullptr;
  if (!entry || entry->IsNull()) {
    // This error alone carries the NotFound kind, which lets CheckForUpdates tell a document
    // without this platform from a malformed one.
    return comm::Fail(comm::ErrorKind::NotFound,
                      fmt::format("no update available for current platform {}", kPlatformKey));
  }
  if (!entry->IsObject() || !TextField(*entry, "downloadUrl", &v.downloadUrl) ||
      !TextField(*entry, "sha256", &v.sha256)) {
    return comm::Fail("the platform entry is malformed");
  }
  if (const comm::Any* size = entry->Find("fileSize"); size && !size->IsNull()) {
    if (!size->IsSigned()) return comm::Fail("fileSize is not an integer");
    v.fileSize = size->AsInt();
  }
  // An entry may leave out its address; the archive is then expected beside the document, named
  // after the service and the platform.
  if (v.downloadUrl.empty()) v.downloadUrl = fmt::format("{}{}-{}.tar.gz", base, kServiceName, kPlatformKey);
  return v;
}

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which is written by closing the quotes, adding an escaped one and opening them again:
// a'b becomes 'a'\''b'.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Local time to the second, used in the backup's name; two calls within the same second give the
// same text.
std::string LocalStamp(comm::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The part before the last slash: "/opt/app/svc" gives "/opt/app", "/svc" gives "/" and a bare
// "svc" gives ".".
std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

comm::Any VersionInfoJSON(const VersionInfo& v) {
  comm::Any out = comm::Any::Record({{"version", v.version},
                                     {"buildDate", v.buildDate},
                                     {"downloadUrl", v.downloadUrl},
                                     {"sha256", v.sha256},
                                     {"fileSize", comm::Any::I64(v.fileSize)},
                                     {"releaseNotes", v.releaseNotes}});
  // The key is left out when there are no lines, while the other fields are present even when
  // empty.
  if (!v.changeLog.empty()) {
    comm::Any lines = comm::Any::Array();
    for (const auto& l : v.changeLog) lines.push_back(l);
    out.Set("changeLog", lines);
  }
  return out;
}

// Reads up to three dot-separated numbers after an optional v or V. "v2.10" gives 2, 10, 0:
// missing parts stay 0, a part that does not parse counts as 0, and a fourth part is ignored.
std::array<int64_t, 3> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.starts_with('V')) text.remove_prefix(1);
  std::array<int64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    std::string_view part = Trim(text.substr(0, dot));
    out[i] = comm::Atoi(part).value_or(0);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Compares number by number from the left, so 1.10.0 is newer than 1.9.3 because 10 > 9, although
// it sorts lower as text. "1.2" and "1.2.0" parse alike, and neither is newer.
bool IsNewerVersion(std::string_view current, std::string_view latest) {
  if (current == latest) return false;
  auto c = parseVersion(current), l = parseVersion(latest);
  for (std::size_t i = 0; i < 3; ++i) {
    if (l[i] != c[i]) return l[i] > c[i];
  }
  return false;
}

comm::Any UpgradeStatusJSON(const UpgradeStatus& s) {
  comm::Any out = comm::Any::Record({{"status", s.status}, {"progress", Finite(s.progress)}, {"message", s.message}});
  // The key appears only after a failure, so its presence alone tells a client that the upgrade
  // failed.
  if (!s.error.empty()) out.Set("error", s.error);
  return out;
}

// Hashes the file in 32 KiB pieces, so an archive of any size needs little memory. An error means
// that the file could not be read or that the digests differ.
comm::Error verifySHA256(const std::string& path, std::string_view expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return comm::PathError("open", path, errno);
  platform::crypto::Sha256Stream hash;
  std::string buf(32768, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read normally comes up short and sets the fail state, yet its bytes still count;
    // gcount gives the true length, and the loop ends after they are hashed.
    hash.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return comm::PathError("read", path, EIO);
  std::string got = hash.FinalHex();
  std::string want(expected);
  // The computed digest is compared in lower case, so a document may spell its own in capitals.
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  if (got != want) return fmt::format("hash mismatch: expected {}, got {}", expected, got);
  return {};
}

// Unpacks entry by entry and stops at the first error, leaving what was already written; upgradeIn
// then removes the whole work folder.
comm::Error extractTarGz(const std::string& archive, const std::string& folder) {
  auto reader = platform::archive::Reader::OpenTarGz(archive);
  if (!reader) return fmt::format("failed to open archive: {}", reader.error().Text());
  const fs::path root = fs::path(folder).lexically_normal();
  for (;;) {
    auto next = (*reader)->Next();
    if (!next) return fmt::format("failed to read tar header: {}", next.error().Text());
    if (!*next) return {};
    const platform::archive::Entry& e = **next;
    // Inside the folder only: no absolute names, no ".." that climbs out.
    fs::path target = (root / fs::path(e.name).relative_path()).lexically_normal();
    // Both paths are normalised first, so the comparison sees where the name really leads. Under
    // /w/extract, "a/../../x" becomes /w/x, whose relative form "../x" starts with ".." and is
    // refused, while "a/../x" stays inside.
    auto rel = target.lexically_relative(root);
    if (e.name.starts_with('/') || rel.empty() || *rel.begin() == "..") {
      return fmt::format("invalid file path: {}", e.name);
    }
    if (e.type == platform::archive::EntryType::Dir) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return fmt::format("failed to create directory: {}", ec.message());
      continue;
    }
    // Links and other special entries are skipped without an error. As none is created, no later
    // entry can be written through a link from the same archive.
    if (e.type != platform::archive::EntryType::File) continue;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fmt::format("failed to create parent directory: {}", ec.message());
    // O_NOFOLLOW makes the open fail if the last part of the path is a link, and O_TRUNC lets a
    // later entry of the same name replace an earlier one.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fmt::format("failed to create file: {}", comm::PathError("open", target.string(), errno));
    comm::Error err = (*reader)->CopyTo(fd);
    // Some write errors show up only at close, so its result counts too, but it must not hide an
    // earlier copy error.
    if (::close(fd) != 0 && !err) err = comm::PathError("close", target.string(), errno);
    if (err) return fmt::format("failed to write file: {}", err.Text());
    // The mode given to open is fixed and cut by the umask, so the archive's own bits, such as the
    // execute bit, are set explicitly once the content is complete.
    if (::chmod(target.c_str(), static_cast<mode_t>(e.mode & 07777)) != 0) {
      return fmt::format("failed to set file permissions: {}", comm::PathError("chmod", target.string(), errno));
    }
  }
}

// Puts the paths into shell variables through Quote and appends a fixed body that uses only those
// variables. Each must be assigned, even to an empty text as for a missing updater, because set -u
// ends the script at an unset one.
std::string buildUpgradeScript(const UpgradeScriptPaths& p) {
  std::string s = "#!/bin/bash\nset -u\n";
  s += "exe=" + Quote(p.installed) + "\n";
  s += "new=" + Quote(p.fresh) + "\n";
  s += "backup=" + Quote(p.backup) + "\n";
  s += "updater=" + Quote(p.updaterSource) + "\n";
  s += "bindir=" + Quote(p.updaterDir) + "\n";
  s += "archive=" + Quote(p.archive) + "\n";
  s += "work=" + Quote(p.workDir) + "\n";
  s += fmt::format("svc={}\n", kServiceName);
  // The error trap is set after the stop, so a refused stop changes nothing. The new program is
  // copied beside the old one and renamed, so the installed name never holds half a file. If the
  // backup copy itself fails, swapped is still 0 and $exe exists, so restore does not copy a
  // partial backup back and just starts the service. After the swap, a failing step or an inactive
  // service brings the backup back. The work folder is removed only on success; otherwise
  // removeWorkFolders clears it at the next start.
  s += R"(swapped=0
restore() {
  trap - ERR
  if [ -f "$backup" ] && { [ "$swapped" = 1 ] || [ ! -e "$exe" ]; }; then
    cp -f "$backup" "$exe.restore" && chmod 755 "$exe.restore" && mv -f "$exe.restore" "$exe"
  fi
  systemctl start "$svc"
  exit 1
}
systemctl stop "$svc" || exit 1
sleep 2
trap restore ERR
cp -p "$exe" "$backup"
cp -f "$new" "$exe.new"
chmod 755 "$exe.new"
chown root:root "$exe.new"
mv -f "$exe.new" "$exe"
swapped=1
if [ -n "$updater" ] && [ -f "$updater" ]; then
  mkdir -p "$bindir"
  cp -f "$updater" "$bindir/kvupdater.new"
  chmod 755 "$bindir/kvupdater.new"
  mv -f "$bindir/kvupdater.new" "$bindir/kvupdater"
fi
systemctl start "$svc"
sleep 2
if ! systemctl is-active --quiet "$svc"; then
  restore
fi
trap - ERR
rm -f "$archive"
rm -rf "$work"
exit 0
)";
  return s;
}

Upgrader::Upgrader(Options opts) : opts_(std::move(opts)) {}

// Returns whatever the update service offers for this platform; it does not compare versions,
// which is the job of IsNewerVersion. An address that names no service is refused before any
// request is made.
comm::Result<VersionInfo> Upgrader::CheckForUpdates() {
  const std::string& base = opts_.updateBase;
  if (NamesNoService(base)) return comm::Fail(std::string(msg::kNoUpdateService));
  if (!IsHTTPS(base)) return comm::Fail("failed to get version info: the update address must use https");
  hc::Request req;
  req.url = base + "version.json";
  req.options.timeout = std::chrono::seconds(30);
  req.options.httpsOnly = true;
  req.options.caFile = opts_.caFile;
  auto r = hc::Do(req);
  if (!r) return comm::Fail(fmt::format("failed to get version info: {}", r.error().message));
  if (r->status != 200) return comm::Fail(fmt::format("server returned status code: {}", r->status));
  writeLog("INFO", kModule, fmt::format("Current platform: {}", kPlatformKey));
  auto v = ParseDocument(r->body, base);
  if (!v) {
    // Passed on unchanged to keep its kind and its plain message; other parse errors get a prefix.
    if (v.error().Kind() == comm::ErrorKind::NotFound) return v;
    return comm::Fail(fmt::format("failed to parse version info: {}", v.error().Text()));
  }
  // Downloaded code runs as root: only over https.
  if (!IsHTTPS(v->downloadUrl)) return comm::Fail("the download address must use https");
  return v;
}

// Returns a copy taken under the lock, so status, message and progress belong to the same moment.
UpgradeStatus Upgrader::GetUpgradeStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

// Replaces the three fields in one step and clears the error text, so a new stage never shows the
// failure of an earlier upgrade.
void Upgrader::SetUpgradeStatus(std::string status, std::string message, double progress) {
  std::unique_lock lock(mu_);
  status_.status = std::move(status);
  status_.message = std::move(message);
  status_.progress = progress;
  status_.error.clear();
}

// Leaves the progress as it was, so a failed upgrade still shows how far it came.
void Upgrader::SetUpgradeError(std::string text) {
  std::unique_lock lock(mu_);
  status_.status = "failed";
  status_.message = std::string(msg::kUpgradeFailed);
  status_.error = std::move(text);
}

bool Upgrader::IsUpgrading() const {
  std::shared_lock lock(mu_);
  const std::string& s = status_.status;
  // Every status but these three counts as running. A new stage name needs no change here, but a
  // new final state must be added both here and in TryBegin.
  return s != "idle" && s != "completed" && s != "failed";
}

// Tests and claims under one exclusive lock, so of two simultaneous callers only one gets true.
// Calling IsUpgrading and then setting the status would leave a gap between the two.
bool Upgrader::TryBegin() {
  std::unique_lock lock(mu_);
  const std::string& s = status_.status;
  if (s != "idle" && s != "completed" && s != "failed") return false;
  status_ = UpgradeStatus{"downloading", 0, std::string(msg::kUpgradeDownloadingStart), {}};
  return true;
}

comm::Error Upgrader::downloadFile(const std::string& url, const std::string& path) {
  hc::Request req;
  req.url = url;
  req.options.timeout = std::chrono::seconds(600);
  req.options.httpsOnly = true;
  req.options.caFile = opts_.caFile;
  hc::DownloadOptions dl;
  dl.progress = [this](uint64_t received, int64_t total) {
    // Without a known total there is no percentage, so the status keeps its last value.
    if (total <= 0) return;
    double p = static_cast<double>(received) / static_cast<double>(total) * 100;
    // The download fills the first half of the bar: 30 of 120 MB gives the text 25% and a progress
    // of 12.5. The later stages go on from 50.
    SetUpgradeStatus("downloading", fmt::format("Downloading... {:.0f}%", p), p / 2);
  };
  auto r = hc::Download(req, path, dl);
  if (!r) return r.error().message;
  // The body may already be on disk when the status turns out wrong; the caller's failIn removes
  // it with the work folder.
  if (r->status != 200) return fmt::format("server returned status code: {}", r->status);
  return {};
}

// Runs the whole upgrade on the calling thread and returns once it failed or the script was
// started and the settle time has passed. It must not overlap another run, whose work folder the
// cleanup below would delete.
comm::Error Upgrader::PerformUpgrade(const VersionInfo& offer) {
  SetUpgradeStatus("downloading", std::string(msg::kUpgradeDownloadingStart), 0);
  // What an earlier start left (one cut short by a stop of the server, or
  // whose installing script failed) goes before a new archive arrives.
  removeWorkFolders();
  // A fresh private folder for every start: nobody else can place or swap
  // what the script installs as root.
  std::string work = opts_.tempDir + "/" + std::string(kWorkPrefix) + "XXXXXX";
  (void)comm::EnsureDir(opts_.tempDir);
  // mkdtemp replaces the X's in place, so from here on work holds the real folder name. It also
  // reports a missing temp folder, which is why the result of EnsureDir can be ignored.
  if (::mkdtemp(work.data()) == nullptr) {
    std::string e = comm::PathError("mkdtemp", work, errno);
    SetUpgradeError(std::string(msg::kDownloadFailed) + e);
    return e;
  }
  return upgradeIn(offer, work);
}

void Upgrader::failIn(const std::string& work, std::string text) {
  // Once started, the script owns the work folder and removes it last; a
  // start that failed before takes its folder, and any partial archive, with
  // it, before its status says so.
  std::error_code ec;
  // Removal errors are dropped, so that the status reports the failure that ended the upgrade.
  fs::remove_all(work, ec);
  SetUpgradeError(std::move(text));
}

void Upgrader::removeWorkFolders() {
  std::vector<fs::path> left;
  std::error_code ec;
  // Paths are collected first and deleted afterwards, because removing entries during the walk
  // could disturb it. If the temp folder does not exist, the loop simply does not run.
  for (fs::directory_iterator it(opts_.tempDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    // symlink_status does not follow links, so a link with a matching name is not taken for a work
    // folder.
    if (it->path().filename().string().starts_with(kWorkPrefix) &&
        it->symlink_status(one).type() == fs::file_type::directory) {
      left.push_back(it->path());
    }
  }
  for (const fs::path& p : left) fs::remove_all(p, ec);
}

// Each failing step goes through failIn, which drops the work folder and sets the error, before
// returning. The order matters: nothing is unpacked until the digest has matched.
comm::Error Upgrader::upgradeIn(const VersionInfo& offer, const std::string& work) {
  const std::string archive = work + "/kestrovasvr_release.tar.gz";
  const std::string extract = work + "/extract";
  if (comm::Error err = downloadFile(offer.downloadUrl, archive)) {
    failIn(work, std::string(msg::kDownloadFailed) + err.Text());
    return err;
  }

  SetUpgradeStatus("verifying", std::string(msg::kUpgradeVerifying), 50);
  // A document without a digest fails the upgrade instead of skipping the check.
  comm::Error bad = offer.sha256.empty() ? comm::Error("no SHA-256 digest in the update document")
                                         : verifySHA256(archive, offer.sha256);
  if (bad) {
    failIn(work, std::string(msg::kVerificationFailed) + bad.Text());
    return bad;
  }

  SetUpgradeStatus("extracting", std::string(msg::kUpgradeExtracting), 55);
  std::error_code ec;
  fs::create_directories(extract, ec);
  if (comm::Error err = extractTarGz(archive, extract)) {
    failIn(work, std::string(msg::kExtractionFailed) + err.Text());
    return err;
  }

  SetUpgradeStatus("installing", std::string(msg::kUpgradeInstalling), 70);
  // No failIn here: performLinuxUpgrade has already cleaned up and set the error on its failing
  // paths.
  if (comm::Error err = performLinuxUpgrade(extract, archive, work)) return err;
  SetUpgradeStatus("completed", std::string(msg::kUpgradeSuccessful), 100);
  return {};
}

comm::Error Upgrader::performLinuxUpgrade(const std::string& extractDir, const std::string& archive,
                                          const std::string& workDir) {
  auto exe = opts_.executablePath();
  if (!exe) {
    failIn(workDir, std::string(msg::kProgramPathFailed) + exe.error().Text());
    return exe.error();
  }
  const std::string dir = Folder(*exe);
  UpgradeScriptPaths p;
  // The target is the service's name in the folder of the running program, whatever that program's
  // own file is called.
  p.installed = dir + "/" + std::string(kServiceName);
  p.fresh = extractDir + "/" + std::string(kServiceName);
  p.backup = p.installed + ".backup." + LocalStamp(opts_.now());
  // Checked before the script starts, while the service still runs: an archive without the program
  // fails here and causes no stop.
  if (!comm::FileExist(p.fresh)) {
    failIn(workDir, std::string(msg::kExecutableMissing));
    return std::string(msg::kExecutableMissing);
  }
  p.updaterSource = extractDir + "/bin/kvupdater";
  // The updater is looked for in bin first, then at the top of the archive. If neither has it, the
  // path is emptied and the script leaves the installed updater alone.
  if (!comm::FileExist(p.updaterSource)) p.updaterSource = extractDir + "/kvupdater";
  if (!comm::FileExist(p.updaterSource)) p.updaterSource.clear();
  p.updaterDir = dir + "/bin";
  p.archive = archive;
  p.workDir = workDir;
  const std::string script = buildUpgradeScript(p);
  // Its own transient scope, so that the script outlives the stop of this
  // service.
  comm::SpawnResult r = comm::Spawn(
      {"systemd-run", "--scope", "--unit=kestrovasvr-upgrade-temp", "bash", "-c", script}, {.detach = true});
  if (r.err) {
    std::string e = fmt::format("Failed to start upgrade process: {}", r.err.Text());
    failIn(workDir, e);
    return e;
  }
  writeLog("INFO", kModule, std::string(msg::kUpgradeScriptStarted));
  // Set before the wait, because the script stops this service and the process may end during the
  // sleep.
  SetUpgradeStatus("installing", std::string(msg::kUpgradeScriptStarted), 95);
  std::this_thread::sleep_for(opts_.settle);
  return {};
}

// The one upgrader of the process, built on first use. Its settings are read at that moment only,
// so a changed update address takes effect after a restart.
Upgrader& Upgrades() {
  static Upgrader u([] {
    Upgrader::Options o;
    o.updateBase = config::GetStringDefault("manager", "update_base", KESTROVA_UPDATE_BASE);
    o.caFile = config::GetString("manager", "update_ca_file");
    o.tempDir = comm::GetTempPath();
    o.executablePath = [] { return comm::GetExecutablePath(); };
    o.now = [] { return std::chrono::system_clock::now(); };
    return o;
  }());
  return u;
}

}  // namespace manager
