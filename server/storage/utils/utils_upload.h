// Storing uploads: where a file goes (content-hash layout in the chat or
// cloud store, avatars by id), the temporary file that receives the part as
// it arrives, and the step that puts it in place and starts its thumbnail.
//
// A stored file is written once, into a new temporary file in its own
// folder, synced and renamed over the final name: readers see the earlier
// file or the whole new one, concurrent uploads of one name never mix their
// bytes, and a failed or cut upload leaves the earlier file as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/multipart.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_file.h"

namespace storage {

// File type codes of uploads and downloads; every other value is a plain file.
inline constexpr int kTypeImage = 2;
inline constexpr int kTypeImage2 = 3;
inline constexpr int kTypeVideo = 5;
inline constexpr int kTypeUserAvatar = 101;
inline constexpr int kTypeGroupAvatar = 102;

inline bool isImageType(int t) { return t == kTypeImage || t == kTypeImage2; }
inline bool isAvatarType(int t) { return t == kTypeUserAvatar || t == kTypeGroupAvatar; }

// A decimal integer with an optional sign, else 0.
int64_t atoiOrZero(std::string_view s);
// An unsigned 32-bit decimal (digits only), else nullopt.
std::optional<uint32_t> parseUint32(std::string_view s);
// An avatar id that becomes a file name: digits only, no leading zero,
// 1 to 4294967295.
bool isAvatarID(std::string_view s);

// The folder of a content hash in the chat or cloud store.
std::string getHashPath(std::string_view hash);
std::string getCloudHashPath(std::string_view hash);

struct UploadTarget {
  std::string folder;
  std::string name;
};
// 101: (user avatar folder, flagid + ".png"); 102: the group avatar folder;
// any other code: the hash's folder in the cloud or chat store, and the hash.
UploadTarget getUploadPath(int ftype, std::string_view hash, std::string_view flagid, bool cloud);

// The upload's file part, streamed into its temporary file.
class UploadSink final : public platform::http::PartSink {
 public:
  // Checks the name that becomes a path (flagid for avatars, the hash for
  // everything else), creates the folder (0755) and the temporary file
  // beside the final one (0666). Nothing is written for a refused name.
  static comm::Result<std::shared_ptr<UploadSink>> Open(int ftype, std::string_view hash, std::string_view flagid,
                                                        bool cloud);

  bool Write(std::string_view bytes) override;
  bool Close() override;

  // The part arrived whole and was written.
  bool Complete() const { return complete_; }
  const std::string& FinalPath() const { return final_; }
  // Syncs the file and renames it over the final path.
  comm::Error Commit();

 private:
  UploadSink(comm::AtomicFile file, std::string finalPath) : file_(std::move(file)), final_(std::move(finalPath)) {}

  comm::AtomicFile file_;
  std::string final_;
  bool failed_ = false;
  bool complete_ = false;
};

struct UploadInfo {
  int ftype = 0;
  std::string hash;
  std::string flagid;
  int64_t objw = 0;
  int64_t objh = 0;
};

// Puts a complete upload in place and queues its thumbnail work. An avatar
// loses its old thumbnail at once: a new one follows from the queue when the
// picture is large enough for one.
comm::Error SaveFileStream(UploadSink& upload, const UploadInfo& info);

}  // namespace storage
