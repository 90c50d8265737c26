/*
 * Keeps the self-registration settings, works through the registrations awaiting approval and
 * builds the picture and signature samples. The settings go straight to and from the
 * configuration, with no copy held here. Approving and rejecting take the uids one by one, log a
 * failing user and go on, and clear the pending rows last. What an approval sends out depends on
 * the mode: office mode announces the user with a department, the other mode pushes new friend
 * relations. The two previews read files and come back empty when their source cannot be read.
 */
#include "server/manager/utils/utils_register.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_operlog.h"
#include "server/db/dao_reg_pending.h"
#include "server/db/dao_user.h"
#include "server/kernel/kernel_push.h"
#include "server/manager/utils/utils_user.h"

namespace manager {

namespace {

// created_at in the zone it was read in.
std::string ApplyTime(const db::OptTime& t) {
  if (!t) return {};
  time_t secs = static_cast<time_t>(t->sec);
  struct tm tm {};
  if (t->utc) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

bool EndsWith(std::string_view s, std::string_view tail) {
  // The length is tested first because the subtraction would wrap for a shorter s and substr would
  // then throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for most negative values, and
  // bytes of UTF-8 names can be negative as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

}  // namespace

comm::Any RegisterConfigJSON(const RegisterConfig& c) {
  return comm::Any::Record({{"allow_register", c.AllowRegister},
                            {"require_approval", c.RequireApproval},
                            {"default_dept_id", comm::Any::Int(c.DefaultDeptID)},
                            {"random_avatar", c.RandomAvatar},
                            {"random_signature", c.RandomSignature}});
}

comm::Any PendingUserItemJSON(const PendingUserItem& p) {
  return comm::Any::Record({{"uid", p.UID},
                            {"account", p.Account},
                            {"name", p.Name},
                            {"dept_name", p.DeptName},
                            {"apply_time", p.ApplyTime}});
}

comm::Any PreviewJSON(const Preview& p) {
  comm::Any list = comm::Any::Array();
  for (const auto& s : p.Previews) list.push_back(s);
  return comm::Any::Record({{"total", comm::Any::Int(p.Total)}, {"previews", std::move(list)}});
}

RegisterConfig GetRegisterConfig() {
  // The fallbacks equal the initial values in RegisterConfig, so a changed default belongs in both
  // places.
  RegisterConfig c;
  c.AllowRegister = config::GetBoolDefault("register", "enabled", false);
  c.RequireApproval = config::GetBoolDefault("register", "require_approval", false);
  c.DefaultDeptID = config::GetIntDefault("register", "default_dept", 0);
  c.RandomAvatar = config::GetBoolDefault("register", "random_avatar", true);
  c.RandomSignature = config::GetBoolDefault("register", "random_signature", true);
  return c;
}

comm::Error UpdateRegisterConfig(const RegisterConfigUpdate& u) {
  // Tests presence, not value: an optional holding false is written as false, an empty one leaves
  // the key alone. Keys written before a failure are not rolled back.
  if (u.allowRegister) {
    if (auto err = config::Set("register", "enabled", *u.allowRegister)) return err;
  }
  if (u.requireApproval) {
    if (auto err = config::Set("register", "require_approval", *u.requireApproval)) return err;
  }
  if (u.defaultDeptID) {
    if (auto err = config::Set("register", "default_dept", *u.defaultDeptID)) return err;
  }
  if (u.randomAvatar) {
    if (auto err = config::Set("register", "random_avatar", *u.randomAvatar)) return err;
  }
  if (u.randomSignature) {
    if (auto err = config::Set("register", "random_signature", *u.randomSignature)) return err;
  }
  return {};
}

comm::Result<std::vector<PendingUserItem>> GetPendingUsers() {
  auto rows = db::GetRegPendingList();
  if (!rows) return std::unexpected(rows.error());
  const bool office = config::IsOfficeMode();
  db::OpConn c(nullptr);
  std::vector<PendingUserItem> out;
  for (const auto& r : *rows) {
    PendingUserItem item{r.UID, r.Account, r.Name, "", ApplyTime(r.CreatedAt)};
    if (office && c) {
      // A user may have several department links; the smallest iid picks one, so each pending
      // entry names a single department.
      auto dept = c->QueryRow(
          "SELECT d.name FROM vorn_deptuser du JOIN vorn_dept d ON d.did = du.did WHERE du.uid = ? AND du.iid = "
          "(SELECT MIN(iid) FROM vorn_deptuser WHERE uid = ?)",
          {r.UID, r.UID});
      if (dept) item.DeptName = dept->Text(size_t{0});
    }
    out.push_back(std::move(item));
  }
  return out;
}

comm::Error ApprovePendingUsers(const std::vector<uint32_t>& uids) {
  // A uid without a user row gets no rights row and no announcement.
  auto existing = db::ExistingUserIDs(uids);
  // Returning here leaves rights and pending rows untouched, so the approval can be repeated.
  if (!existing) return existing.error();
  const bool office = config::IsOfficeMode();
  for (uint32_t uid : *existing) {
    if (comm::Error err = db::SetUserLoginLogin(uid, 1)) {
      comm::LogWarn("register", fmt::format("ApprovePendingUsers: SetUserLoginLogin failed uid={}: {}", uid, err.Text()));
    }
    if (!office) {
      // Outside office mode no department is announced; the friend relations are pushed instead
      // and the rest of the loop body is skipped.
      std::vector<uint32_t> friends = db::AutoAddFriendsForNewUser(uid);
      if (!friends.empty()) kernel::UpdateFriendRelation(uid, friends, true, true, db::GetUserNameForLog(uid));
      continue;
    }
    std::string name, signature;
    int64_t did = 0, order = 0;
    {
      db::OpConn c(nullptr);
      if (c) {
        if (auto row = c->QueryRow("SELECT name, shows FROM vorn_user WHERE uid = ?", {uid})) {
          name = row->Text(size_t{0});
          signature = row->Text(size_t{1});
        }
        // Ordering by iid puts first the link that the pending list shows. If a read fails, the
        // values stay empty or 0 and the announcement still goes out.
        if (auto link = c->QueryRow("SELECT did, rorder FROM vorn_deptuser WHERE uid = ? ORDER BY iid", {uid})) {
          did = link->I64(size_t{0});
          order = link->I64(size_t{1});
        }
      }
    }
    kernel::NotifyUserChange(4, uid, static_cast<uint32_t>(did), name, signature, static_cast<uint16_t>(order));
  }
  if (office) (void)config::IncrAttrVer();
  // Takes uids, not *existing, so that pending rows whose user is gone are cleared as well.
  return db::DeleteRegPendingByUIDs(uids);
}

comm::Error RejectPendingUsers(const std::vector<uint32_t>& uids) {
  for (uint32_t uid : uids) {
    if (comm::Error err = deleteUserCore(uid, true)) {
      comm::LogWarn("register", fmt::format("RejectPendingUsers: DeleteUser failed uid={}: {}", uid, err.Text()));
    }
  }
  return db::DeleteRegPendingByUIDs(uids);
}

std::string_view detectImageMime(std::string_view name) {
  const std::string lower = Lower(name);
  if (EndsWith(lower, ".jpg") || EndsWith(lower, ".jpeg")) return "image/jpeg";
  if (EndsWith(lower, ".gif")) return "image/gif";
  return "image/png";
}

Preview GetAvatarPreview() {
  Preview out;
  std::vector<std::filesystem::path> pictures;
  std::error_code ec;
  // The error_code form reports failure without throwing; a missing folder gives total 0 and no
  // pictures.
  std::filesystem::directory_iterator it(comm::GetPhotoPath(), ec);
  if (ec) return out;
  // A read error midway ends the walk, and the pictures found up to then are used.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec)) continue;
    const std::string lower = Lower(it->path().filename().string());
    if (EndsWith(lower, ".png") || EndsWith(lower, ".jpg") || EndsWith(lower, ".jpeg") || EndsWith(lower, ".gif")) {
      pictures.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting by name makes the same files give the same sample.
  std::sort(pictures.begin(), pictures.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  out.Total = static_cast<int64_t>(pictures.size());
  const size_t k = std::min<size_t>(pictures.size(), 12);
  for (size_t j = 0; j < k; ++j) {
    // Spreads the picks over the sorted list: 30 pictures with k = 12 give indexes 0, 2, 5, 7 and
    // so on up to 27, while 5 pictures give all five. With no pictures k is 0, so the loop and its
    // division do not run.
    const auto& path = pictures[pictures.size() * j / k];
    auto bytes = comm::ReadFile(path.string());
    // An unreadable picture is left out of the samples but still counted in Total.
    if (!bytes) continue;
    out.Previews.push_back(fmt::format("data:{};base64,{}", detectImageMime(path.filename().string()),
                                       platform::crypto::Base64Encode(*bytes)));
  }
  return out;
}

Preview GetSignaturePreview() {
  Preview out;
  auto text = comm::ReadFile(comm::JoinClean(comm::GetSignaturePath(), "sign.txt"));
  if (!text) return out;
  std::vector<std::string> lines;
  std::string_view rest = comm::TrimSpace(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // On the last line nl is npos and substr takes all that remains. Lines that trim to nothing
    // are not counted in Total.
    std::string_view line = comm::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  out.Total = static_cast<int64_t>(lines.size());
  const size_t k = std::min<size_t>(lines.size(), 3);
  // Ten lines with k = 3 give indexes 0, 3 and 6.
  for (size_t j = 0; j < k; ++j) out.Previews.push_back(lines[j * lines.size() / k]);
  return out;
}

}  // namespace manager
