// Channels (web addresses published to every client) and their PNG icons.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_textfmt.h"

namespace comm {
class Any;
}

namespace manager {

// The console's view of a vorn_channel row; the three switches are stored
// and handed to clients as given.
struct ChannelInfo {
  int64_t id = 0;
  std::string name, url, icon;
  int64_t order = 0;
  int64_t pswd = 0, uid = 0, out_link = 0;
};
// {"id","name","url","icon","order","pswd","uid","out_link"}
comm::Any ChannelJSON(const ChannelInfo& c);

// Every row, by order then id.
comm::Result<std::vector<ChannelInfo>> GetChannelList();
// Not found when there is no such row.
comm::Result<ChannelInfo> GetChannelByID(int64_t id);
// An order of 0 becomes the highest stored order + 1 (1 for an empty table
// or when that cannot be read). The new row's id.
comm::Result<int64_t> CreateChannel(const ChannelInfo& params);
// Every field of the row is replaced (empty texts and zeros too); the
// creation time stays.
comm::Error UpdateChannel(const ChannelInfo& params);

// Icons above this many bytes are refused (the logo has the same limit).
inline constexpr size_t kPictureLimit = 524288;

// An uploaded file's name as an icon name: the base name without the
// extension it was given, each run of characters other than ASCII letters,
// digits, "_" and "-" as one "-", no "-" at either end, at most 48 bytes;
// "icon-YYYYMMDDHHMMSS" (local time `now`) when nothing is left.
std::string sanitizeChannelIconName(std::string_view fileName, comm::TimePoint now);

// The PNG icons of one folder, <name>.png.
class ChannelIconStore {
 public:
  using Clock = std::function<comm::TimePoint()>;
  ChannelIconStore(std::string dir, Clock now);

  const std::string& Dir() const { return dir_; }
  // Saves a PNG of at most kPictureLimit bytes under the sanitised name, or
  // the first of name-2, name-3, ... that no file holds yet: the file is
  // created exclusively, so two uploads of one name never share a file.
  // Invalid with the reply text for a size or format refusal; any other
  // error is the folder's or the write's.
  comm::Result<std::string> Save(std::string_view fileName, std::string_view bytes);
  // The icon names in name order ("x.png" gives "x"; a name whose ".png" is
  // not lower case keeps its whole name). A folder that is missing or cannot
  // be read gives an empty list; one that holds no icon gives nullopt.
  std::optional<std::vector<std::string>> List() const;

 private:
  std::string dir_;
  Clock now_;
};

// The store over <public>/channel.
ChannelIconStore& ChannelIcons();
comm::Result<std::string> SaveChannelIcon(std::string_view fileName, std::string_view bytes);
std::optional<std::vector<std::string>> GetChannelIcons();

}  // namespace manager
