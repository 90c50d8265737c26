#include "server/login/utils/utils_replyfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "platform/io/io.h"

#include "platform/crypto/crypto.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/login/utils/utils_jobs.h"

namespace login {
namespace {

std::atomic<std::chrono::milliseconds::rep> gRemoveDelayMs{5000};

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx
bool IsUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsLowerHex(s[i])) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

}  // namespace

comm::Result<std::string> WriteReplyFile(std::string_view prefix, std::string_view bytes) {
  std::string name = std::string(prefix) + "_" + platform::crypto::RandomUUID() + ".dat";
  // Not synced: a reply file is fetched within seconds and then removed, and
  // one lost in a crash of the machine loses nothing the client cannot ask
  // for again; a sync would cost each login about a millisecond.
  if (comm::Error err = comm::WriteFileAtomic(comm::JoinClean(comm::GetTempPath(), name), bytes, 0600, false)) {
    return std::unexpected(err);
  }
  return name;
}

bool IsReplyFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".dat";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  for (std::string_view prefix : {kReplyFileLogin, kReplyFileAppFast, kReplyFileSync}) {
    if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '_') {
      return IsUUIDv4(name.substr(prefix.size() + 1));
    }
  }
  return false;
}

std::optional<std::string> ReplyFilePath(std::string_view name) {
  if (!IsReplyFileName(name)) return std::nullopt;
  std::string path = comm::JoinClean(comm::GetTempPath(), name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

void RemoveReplyFileLater(std::string path) {
  // A timer rather than a sleeping job, so that waiting removals hold no
  // thread of the pool.
  auto timer = std::make_shared<boost::asio::steady_timer>(platform::io::Context(),
                                                          std::chrono::milliseconds(gRemoveDelayMs.load()));
  timer->async_wait([timer, path = std::move(path)](const boost::system::error_code& ec) {
    if (ec) return;
    SubmitChatJob([path] { ::unlink(path.c_str()); }, comm::WhenFull::kDrop);
  });
}

void SetReplyFileRemoveDelayForTest(std::chrono::milliseconds delay) { gRemoveDelayMs = delay.count(); }

}  // namespace login
