// The ID-block parser and the direct-mode target list on arbitrary input,
// with the invariants the handshake relies on.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "server/repeater/listener.h"

using namespace repeater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> block(data, size);
  if (auto d = ParseDisplay(block)) {
    if (d->number < 0) std::abort();
    if (d->idMode) {
      // The pre-pair data is a tail of the block.
      if (d->end > size) std::abort();
      auto rest = PrePairData(block, *d);
      if (rest.size() > size - d->end || rest.data() + rest.size() != block.data() + size) std::abort();
    }
  }

  auto policy = DirectPolicy::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Loopback is reachable only through an entry that names it.
  const boost::asio::ip::address loopback = boost::asio::ip::make_address("127.0.0.1");
  if (policy.Allows(loopback, 5900, std::span(&loopback, 1)) &&
      !std::string_view(reinterpret_cast<const char*>(data), size).contains("127.")) {
    std::abort();
  }
  return 0;
}
