// What the backup and restore engines share inside the package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/backup/backup.h"
#include "platform/sql/value.h"

namespace backup::detail {

// A text of the list that ends where its cause begins, followed by the
// cause (an error keeps its kind).
template <class T>
comm::Error Wrap(std::string_view prefix, const T& cause) {
  if constexpr (std::is_same_v<T, comm::Error>) {
    return comm::Errorf(cause.Kind(), "{}{}", prefix, cause);
  } else {
    return comm::Errorf("{}{}", prefix, cause);
  }
}

struct TableEntry {
  const platform::sql::TableDef* def;
  std::string name;
};

// The callback passed in, or one that does nothing.
ProgressFunc safeCallback(const ProgressFunc& progress);

// An SQLite file of the engines (a new backup file or an extracted working
// copy): created when missing (0600), write-ahead log, normal
// synchronisation, 5 s busy time-out, one connection, no statement log.
// Failure: "创建备份 SQLite 文件失败 [path]: ...".
comm::Result<std::shared_ptr<platform::sql::Handle>> openBackupSQLite(const std::string& path);

// Closes a handle's pool on every way out (and once on request).
class HandleCloser {
 public:
  explicit HandleCloser(std::shared_ptr<platform::sql::Handle> h) : h_(std::move(h)) {}
  ~HandleCloser() { Close(); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  void Close();

 private:
  std::shared_ptr<platform::sql::Handle> h_;
};

// Files removed when the owner goes out of scope, unless released.
class TempFiles {
 public:
  explicit TempFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~TempFiles() {
    if (!released_) RemoveAll();
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  void RemoveAll();
  void Release() { released_ = true; }

 private:
  std::vector<std::string> paths_;
  bool released_ = false;
};

// The size of an SQLite file with its write-ahead log: what the file holds so far.
int64_t FileSizeWithLog(const std::string& path);

platform::sql::DateTime ToDBTime(comm::TimePoint t);
comm::TimePoint FromDBTime(const platform::sql::DateTime& t);

// gid of every row of vorn_group on conn.
comm::Result<std::vector<uint32_t>> GroupIDs(platform::sql::Conn& conn);

}  // namespace backup::detail
