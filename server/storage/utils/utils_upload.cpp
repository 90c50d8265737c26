/*
 * Takes an upload from its first byte to its place in the store. Open checks the name and creates
 * a temporary file, Write adds each piece, Close marks the part complete, and SaveFileStream then
 * commits it and queues the thumbnail. Commit refuses a sink that was not closed or had a failed
 * write.
 */
#include "server/storage/utils/utils_upload.h"

#include <unistd.h>

#include <filesystem>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_textfmt.h"
#include "server/storage/utils/utils_media.h"

namespace storage {
namespace {

std::string FolderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

int64_t atoiOrZero(std::string_view s) { return comm::Atoi(s).value_or(0); }

std::optional<uint32_t> parseUint32(std::string_view s) {
  // The 32-bit limit makes 4294967296 a failure, so the cast below never cuts a value.
  comm::UintParse p = comm::ParseUint(s, 10, 32);
  if (!p.ok) return std::nullopt;
  return static_cast<uint32_t>(p.value);
}

bool isAvatarID(std::string_view s) {
  // "007" and "7" are one number but would name two files, so a leading zero is refused, and "0"
  // with it.
  if (s.empty() || s.front() == '0') return false;
  return parseUint32(s).has_value();
}

std::string getHashPath(std::string_view hash) { return FolderOf(comm::GetHashFilePath(hash)); }

std::string getCloudHashPath(std::string_view hash) { return FolderOf(comm::GetCloudHashFilePath(hash)); }

// Names are joined unchecked here; Open tests them before it calls this.
UploadTarget getUploadPath(int ftype, std::string_view hash, std::string_view flagid, bool cloud) {
  if (ftype == kTypeUserAvatar) return {comm::GetUserAvatarDir(), std::string(flagid) + ".png"};
  if (ftype == kTypeGroupAvatar) return {comm::GetGroupAvatarDir(), std::string(flagid) + ".png"};
  return {cloud ? getCloudHashPath(hash) : getHashPath(hash), std::string(hash)};
}

comm::Result<std::shared_ptr<UploadSink>> UploadSink::Open(int ftype, std::string_view hash, std::string_view flagid,
                                                           bool cloud) {
  // Client input becomes a path only in a form that cannot leave its folder.
  if (isAvatarType(ftype) ? !isAvatarID(flagid) : !comm::IsSafeFileHash(hash)) {
    return std::unexpected(comm::Error::Invalid("invalid file name"));
  }
  UploadTarget t = getUploadPath(ftype, hash, flagid, cloud);
  // The folder must exist first, as the temporary file is created inside it.
  if (comm::Error err = comm::EnsureDir(t.folder)) return std::unexpected(err);
  std::string finalPath = comm::JoinClean(t.folder, t.name);
  auto file = comm::AtomicFile::Create(finalPath, 0666);
  if (!file) return std::unexpected(file.error());
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<UploadSink>(new UploadSink(std::move(*file), std::move(finalPath)));
}

bool UploadSink::Write(std::string_view bytes) {
  // One failed write is final: later pieces are refused, so no file with a gap can be committed.
  if (failed_) return false;
  if (file_.Write(bytes)) failed_ = true;
  return !failed_;
}

bool UploadSink::Close() {
  complete_ = !failed_;
  return complete_;
}

comm::Error UploadSink::Commit() {
  if (!complete_) return comm::Error::Invalid("upload incomplete");
  return file_.Commit();
}

comm::Error SaveFileStream(UploadSink& upload, const UploadInfo& info) {
  // Must come first: a failed commit then leaves the old avatar with its old thumbnail, and the
  // job queued below finds the new file at FinalPath.
  if (comm::Error err = upload.Commit()) return err;
  if (isAvatarType(info.ftype)) {
    // Downloads prefer the thumbnail: one of the old picture must not
    // outlive it, whether or not a new one is made.
    std::string dir = info.ftype == kTypeUserAvatar ? comm::GetUserAvatarDir() : comm::GetGroupAvatarDir();
    ::unlink(comm::JoinClean(dir, info.flagid + ".thumbnail").c_str());
  }
  createThumbnail(info.ftype, info.hash, info.flagid, info.objw, info.objh, upload.FinalPath());
  return {};
}

}  // namespace storage
