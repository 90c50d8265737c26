/*
 * Picks one of 64 mutexes by key, so different keys can share one, and a thread must not take a
 * second lock of the same kind while holding one.
 */
#include "server/storage/utils/utils_lock.h"

#include <array>
#include <functional>

namespace storage {
namespace {

constexpr std::size_t kStripes = 64;

// Each Tag has its own array; within one, keys 1 and 65 share a mutex.
template <int Tag>
std::mutex& Stripe(std::size_t key) {
  static std::array<std::mutex, kStripes> locks;
  return locks[key % kStripes];
}

std::size_t Mix(std::size_t h, uint64_t v) { return h ^ (std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

std::mutex& CloudNameLock(int dtype, uint32_t owner, int64_t folder) {
  std::size_t h = Mix(Mix(0, static_cast<uint64_t>(dtype)), owner);
  return Stripe<0>(Mix(h, static_cast<uint64_t>(folder)));
}

std::mutex& GroupAvatarLock(uint32_t gid) { return Stripe<1>(gid); }

}  // namespace storage
