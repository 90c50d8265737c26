/*
 * Keeps the program's version string behind a mutex, so any thread may read a copy, and compares
 * dotted versions by their first four numbers.
 */
#include "server/comm/comm_version.h"

#include <mutex>

#include "server/comm/strconv.h"

namespace comm {
namespace {

std::mutex gVersionMu;
std::string gVersion;

}  // namespace

void SetVersion(std::string version) {
  std::lock_guard lock(gVersionMu);
  gVersion = std::move(version);
}

std::string GetVersion() {
  std::lock_guard lock(gVersionMu);
  return gVersion;
}

std::array<int64_t, 4> ParseVersion(std::string_view text) {
  std::array<int64_t, 4> v{};
  for (size_t i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    // A part that is no number leaves its slot at 0, so "1.x.3" gives {1, 0, 3, 0}. Without
    // another dot, substr takes the whole rest.
    if (auto n = Atoi(text.substr(0, dot))) v[i] = *n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

int64_t CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  for (size_t i = 0; i < 4; ++i) {
    // Wrapping subtraction: huge parts must not overflow into undefined behaviour.
    if (va[i] != vb[i]) return static_cast<int64_t>(static_cast<uint64_t>(va[i]) - static_cast<uint64_t>(vb[i]));
  }
  return 0;
}

}  // namespace comm
