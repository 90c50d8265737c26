#include "platform/base/signal_stack.h"

#include <signal.h>

#include <cstddef>
#include <cstdlib>

namespace platform::base {

namespace {

// Room for a handler that formats a report and walks the stack.
constexpr std::size_t kAltStackSize = 64 * 1024;

struct AltStack {
  void* mem = nullptr;
  ~AltStack() {
    if (mem == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    std::free(mem);
  }
};

}  // namespace

void EnsureSignalStack() {
  thread_local AltStack alt;
  if (alt.mem != nullptr) return;
  stack_t old{};
  if (::sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE)) return;  // one is set already
  void* mem = std::malloc(kAltStackSize);
  if (mem == nullptr) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return;
  }
  alt.mem = mem;
}

}  // namespace platform::base
