/*
 * Moves channels between database rows and the console's ChannelInfo, and stores uploaded icons as
 * PNG files in one folder. Reads turn rows into ChannelInfo; writes copy the fields back onto a
 * row, a fresh one for a create and the stored one for an update. An icon upload is checked for
 * size and signature, gets a cleaned name and takes the first file name still free. The caller
 * receives that name without ".png", the form the listing also uses.
 */
#include "server/manager/utils/utils_channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_json.h"
#include "server/db/dao_channel.h"
#include "server/manager/messages.h"
#include "server/manager/utils/utils_values.h"

namespace manager {

namespace {

// The casts undo the narrowing in Fill: a switch of 200 is stored as -56 and read back here as
// 200.
ChannelInfo FromRow(const db::Channel& c) {
  return ChannelInfo{c.RID,   c.RName, c.RUrl, c.RIcon, c.ROrder, static_cast<uint8_t>(c.RPswd),
                     static_cast<uint8_t>(c.RUid), static_cast<uint8_t>(c.ROutLink)};
}

// Leaves RID and RTime alone, so an update keeps the row's id and creation time; a create has to
// set RTime itself.
void Fill(db::Channel& row, const ChannelInfo& p) {
  row.RName = p.name;
  row.RUrl = p.url;
  row.RIcon = p.icon;
  row.ROrder = p.order;
  row.RPswd = static_cast<int8_t>(p.pswd);
  row.RUid = static_cast<int8_t>(p.uid);
  row.ROutLink = static_cast<int8_t>(p.out_link);
}

constexpr std::string_view kPNGSignature{"\x89PNG\r\n\x1a\n", 8};

}  // namespace

comm::Any ChannelJSON(const ChannelInfo& c) {
  return comm::Any::Record({{"id", comm::Any::I64(c.id)},
                            {"name", c.name},
                            {"url", c.url},
                            {"icon", c.icon},
                            {"order", comm::Any::Int(c.order)},
                            {"pswd", static_cast<uint8_t>(c.pswd)},
                            {"uid", static_cast<uint8_t>(c.uid)},
                            {"out_link", static_cast<uint8_t>(c.out_link)}});
}

comm::Result<std::vector<ChannelInfo>> GetChannelList() {
  auto rows = db::GetChannelList();
  if (!rows) return std::unexpected(rows.error());
  std::vector<ChannelInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

comm::Result<ChannelInfo> GetChannelByID(int64_t id) {
  auto row = db::GetChannelByID(id);
  if (!row) return std::unexpected(row.error());
  return FromRow(*row);
}

comm::Result<int64_t> CreateChannel(const ChannelInfo& params) {
  db::Channel row;
  Fill(row, params);
  if (row.ROrder == 0) {
    auto highest = db::GetMaxChannelOrder();
    row.ROrder = highest ? *highest + 1 : 1;
  }
  row.RTime = platform::sql::DateTime::Now();
  if (auto err = db::CreateChannel(row)) return std::unexpected(err);
  return row.RID;
}

comm::Error UpdateChannel(const ChannelInfo& params) {
  // Loading the stored row first turns an unknown id into an error and keeps the columns that Fill
  // does not touch.
  auto row = db::GetChannelByID(params.id);
  if (!row) return row.error();
  Fill(*row, params);
  return db::UpdateChannel(*row);
}

std::string sanitizeChannelIconName(std::string_view fileName, comm::TimePoint now) {
  std::string_view base = fileName;
  // Cutting at the last "/" keeps a name from choosing a folder: "dir/sub/portal.png" becomes
  // "portal.png".
  if (auto slash = base.find_last_of('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  // The extension as the uploaded name gives it (after its last "/").
  std::string_view ext;
  // The last dot decides. "a.b.png" loses ".png" and its other dot becomes a dash, giving "a-b";
  // "...png" leaves only "..", which cleans to nothing.
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) ext = base.substr(dot);
  if (!ext.empty() && base.ends_with(ext)) base.remove_suffix(ext.size());
  std::string name(base);
  RE2::GlobalReplace(&name, *Values().iconNameUnsafe, "-");
  std::size_t first = name.find_first_not_of('-');
  if (first == std::string::npos) {
    name.clear();
  } else {
    // For "--x__y--" the first kept position is 2 and the last is 5, so 5 - 2 + 1 = 4 characters
    // stay: "x__y".
    name = name.substr(first, name.find_last_not_of('-') - first + 1);
  }
  // Only ASCII is left by now, so cutting by bytes cannot split a character.
  if (name.size() > 48) name.resize(48);
  if (name.empty()) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    name = std::string("icon-") + stamp;
  }
  return name;
}

ChannelIconStore::ChannelIconStore(std::string dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}

comm::Result<std::string> ChannelIconStore::Save(std::string_view fileName, std::string_view bytes) {
  if (bytes.size() > kPictureLimit) return comm::Fail(comm::ErrorKind::Invalid, std::string(msg::kFileTooLarge));
  // The leading bytes decide, not the uploaded extension: a JPEG named photo.png is refused.
  if (!bytes.starts_with(kPNGSignature)) return comm::Fail(comm::ErrorKind::Invalid, std::string(msg::kOnlyPNG));
  if (auto err = comm::EnsureDir(dir_)) return std::unexpected(err);
  const std::string base = sanitizeChannelIconName(fileName, now_());
  // O_EXCL makes the test for a free name and the creation one step. A taken name gives EEXIST and
  // the next number is tried; other open errors end the save.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    std::string path = dir_ + "/" + name + ".png";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return comm::Fail(comm::PathError("open", path, errno));
    }
    std::string_view rest = bytes;
    // write may accept fewer bytes than offered, so the loop goes on with the remainder, and it
    // repeats a call interrupted by a signal.
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // errno is kept before close and unlink can change it. The partial file is removed so that
        // it neither shows up in List nor occupies the name.
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return comm::Fail(comm::PathError("write", path, e));
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
    if (::close(fd) != 0) return comm::Fail(comm::PathError("close", path, errno));
    return name;
  }
}

std::optional<std::vector<std::string>> ChannelIconStore::List() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return std::vector<std::string>{};
  // Sorted by file name, as the folder lists them, before ".png" goes.
  std::vector<std::string> files;
  for (const auto& entry : it) {
    std::error_code dec;
    // A folder called "x.png" is no icon. If the check itself fails it gives false, and the entry
    // is judged by its name alone.
    if (entry.is_directory(dec)) continue;
    std::string name = entry.path().filename().string();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.ends_with(".png")) files.push_back(std::move(name));
  }
  if (files.empty()) return std::nullopt;
  std::sort(files.begin(), files.end());
  for (auto& name : files) {
    if (name.ends_with(".png")) name.resize(name.size() - 4);
  }
  return files;
}

ChannelIconStore& ChannelIcons() {
  // The clock supplies the time for the "icon-" fallback name; tests pass a fixed one instead.
  static ChannelIconStore store(comm::GetPublicPath() + "/channel", [] { return std::chrono::system_clock::now(); });
  return store;
}

comm::Result<std::string> SaveChannelIcon(std::string_view fileName, std::string_view bytes) {
  return ChannelIcons().Save(fileName, bytes);
}

std::optional<std::vector<std::string>> GetChannelIcons() { return ChannelIcons().List(); }

}  // namespace manager
