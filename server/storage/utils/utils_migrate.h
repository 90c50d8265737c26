// The one-time copy of cloud-drive content from the chat store into the
// cloud store, for data trees from before the two stores were apart. A
// marker file in the cloud store root (".migrated") records that it ran.
#pragma once

#include <cstdint>
#include <string>

namespace storage {

// Outcomes of copyIfNeeded.
inline constexpr int kCopied = 0;
inline constexpr int kSameSize = 1;
inline constexpr int kNoSource = 2;
inline constexpr int kCopyFailed = 3;

// Copies src over dst unless dst already has src's size. The copy is
// written beside dst and renamed over it, so dst is never seen half-written.
int copyIfNeeded(const std::string& src, const std::string& dst);
// "migrated_at=<local time>\ntotal=N\ncopied=M\n", mode 0644; a failure is ignored.
void writeMarker(const std::string& path, int64_t total, int64_t copied);
// The migration; does nothing when the marker exists or another run is
// under way. A hash list that cannot be read leaves no marker, so the next
// start tries again.
void migrateCloudFiles();
// Runs migrateCloudFiles on a thread of its own.
void StartCloudMigration();

}  // namespace storage
