/*
 * Picks the member ids for a group's avatar and composes their pictures into one file, or removes
 * that file when a single id is left. The ids are settled before the group's lock is taken; the
 * files are changed under it.
 */
#include "server/storage/utils/utils_avatar.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "server/comm/comm_avatar.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/db/dao_group.h"
#include "server/storage/utils/utils_lock.h"
#include "server/storage/utils/utils_media.h"
#include "server/storage/utils/utils_upload.h"

namespace storage {
namespace {

constexpr std::size_t kMaxGroupAvatarCells = 9;

}  // namespace

std::vector<uint32_t> GroupAvatarMembers(uint32_t gid, uint32_t root, std::string_view members) {
  std::vector<uint32_t> ids;
  // "7+0+9" gives 7 and 9. The last piece has no "+" after it, which ends the loop, so an empty
  // text takes one pass.
  for (std::string_view rest = members;;) {
    std::size_t plus = rest.find('+');
    if (auto id = parseUint32(rest.substr(0, plus)); id && *id != 0) ids.push_back(*id);
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (ids.empty()) {
    if (auto users = db::GetGroupUsers(gid)) ids = std::move(*users);
  }
  // root goes in before the cut, so a root added here survives it: nine other ids become ten, and
  // the last one drops out.
  if (std::find(ids.begin(), ids.end(), root) == ids.end()) ids.insert(ids.begin(), root);
  if (ids.size() > kMaxGroupAvatarCells) ids.resize(kMaxGroupAvatarCells);
  return ids;
}

comm::Error CreateGroupAvatar(uint32_t gid, uint32_t root, std::string_view members) {
  std::vector<uint32_t> ids = GroupAvatarMembers(gid, root, members);
  const std::string avatar = comm::GetGroupAvatarPath(gid);
  std::lock_guard lock(GroupAvatarLock(gid));
  if (ids.size() == 1) {
    // The thumbnail goes too: downloads prefer it to the avatar.
    ::unlink(avatar.c_str());
    ::unlink(comm::JoinClean(comm::GetGroupAvatarDir(), std::to_string(gid) + ".thumbnail").c_str());
    return {};
  }
  std::vector<std::string> paths;
  for (uint32_t id : ids) {
    std::string p = comm::GetUserAvatarPath(id);
    paths.push_back(comm::FileExist(p) ? p : comm::GetDefaultUserAvatarPath());
  }
  if (comm::Error err = comm::CreateGroupAvatar(paths, avatar)) return err;
  // The job takes the group's lock itself and may outlive this call, hence gid is captured by
  // value.
  SubmitMediaJob([gid] {
    std::lock_guard l(GroupAvatarLock(gid));
    (void)comm::CreateSmallAvatarCore(kTypeGroupAvatar, std::to_string(gid), comm::kGroupAvatarSize,
                                      comm::kGroupAvatarSize);
  });
  return {};
}

}  // namespace storage
