// The ZIP export of a cloud-drive selection: a preparation that resolves the
// selection into archive entries, applies the limits and stores a ticket for
// 10 minutes, and the stream that writes the archive of a ticket, reading
// the stored files as it goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/zip_stream.h"
#include "server/comm/comm_error.h"
#include "server/db/dao_cloud_admin.h"
#include "server/manager/utils/utils_cloud_admin.h"

namespace manager {

inline constexpr int64_t kExportMaxFiles = 10000;
inline constexpr int64_t kExportMaxBytes = 21474836480;  // 20 GiB

struct CloudExportEntry {
  std::string Path;  // inside the archive; a folder entry ends with "/"
  std::string Hash;  // "" for a folder entry
  int64_t Size = 0;
};

struct CloudExportTicket {
  std::vector<CloudExportEntry> Entries;  // folders and files found, in walk order
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::vector<std::string> Missing;  // archive paths of files not found at preparation
  std::string FileName;              // the download name
  std::string MissingName;           // the name of the missing-files text in the root
  db::CloudScope Scope;
};

struct CloudExportInfo {
  std::string url;
  int64_t files = 0, bytes = 0, missing = 0;
};

// Errors: kind Invalid "invalid request"; kind Invalid with the texts
// "empty", "too_many" and "too_large" for the refusals (IsExportRefusal);
// any other error is a failed read or a failed random source.
comm::Result<CloudExportInfo> CloudPrepareExport(int64_t dtype, uint32_t owner,
                                                 const std::vector<CloudSelectItem>& items);
bool IsExportRefusal(const comm::Error& err);
// The ticket of a live token, else null. A token serves any number of
// downloads until it expires.
std::shared_ptr<const CloudExportTicket> CloudExportLookup(std::string_view token);

// Names made unique per archive folder, case-insensitively: a name taken
// already becomes "base (n).ext".
class ExportNames {
 public:
  // The name placed in the folder path ("" is the root).
  std::string Place(const std::string& folder, std::string_view name);

 private:
  std::map<std::string, std::map<std::string, int64_t>> tables_;
};
// The entries of a selection: the selected folders walked in request order
// (at most 64 levels deep; a folder with neither files nor sub-folders as a
// folder entry of its own), then the selected files in the root. names keeps
// the folders' name tables for names placed later.
std::vector<CloudExportEntry> CloudBuildExportEntries(const std::vector<db::CloudDirRow>& dirs,
                                                      const std::vector<uint64_t>& selectedDirs,
                                                      const std::vector<db::CloudFileRow>& subtreeFiles,
                                                      const std::vector<db::CloudFileRow>& selectedFiles,
                                                      ExportNames* names);
// Control characters dropped, / \ : * ? " < > | as "_", white space trimmed,
// trailing dots and blanks removed; "_" when nothing is left.
std::string cloudSafeName(std::string_view name);

// Writes the archive of a ticket into sink: folders, files read from the
// stores, and the list of files that could not be found. An error when the
// archive could not be completed (the sink failed or a file could not be
// read): the output then ends without its central directory.
comm::Error CloudWriteExport(const CloudExportTicket& ticket, const platform::archive::ZipStream::Sink& sink);

}  // namespace manager
