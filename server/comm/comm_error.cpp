/*
 * Captures the call stack as raw return addresses when a Fault is built, and turns them into
 * readable, demangled lines only when FormatStack is called.
 */
#include "server/comm/comm_error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace comm {

// Skips two frames, CaptureStack and this constructor, so that the list starts at the throw site.
Fault::Fault(const std::string& what) : std::runtime_error(what), frames_(CaptureStack(2)) {}

std::vector<void*> CaptureStack(int skip) {
  void* buf[64];
  // On a stack deeper than 64 frames the outermost callers are lost.
  int n = ::backtrace(buf, 64);
  std::vector<void*> out;
  for (int i = skip; i < n; ++i) out.push_back(buf[i]);
  return out;
}

std::string FormatStack(const std::vector<void*>& frames) {
  std::string out;
  if (frames.empty()) return out;
  // backtrace_symbols returns one allocated block, so only the outer pointer is freed.
  std::unique_ptr<char*, decltype(&std::free)> syms(
      ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string line = syms ? syms.get()[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0xaddr]": demangle the symbol part
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // Frames without a symbol name, such as "app(+0x1f)", stay unchanged; "app(_Z3foov+0x1f)"
    // becomes "app(foo()+0x1f)".
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += fmt::format("#{} {}\n", i, line);
  }
  return out;
}

}  // namespace comm
