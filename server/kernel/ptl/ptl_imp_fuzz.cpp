// Feeds arbitrary bodies to every reader of the client protocol, as the
// Kernel's handlers do with what a client sends, and checks that the read
// position never leaves the body and that what was read packs again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/kernel/ptl/ptl.h"

namespace {

using namespace kernel::ptl;

void checkPosition(const protocol::Packet& p) {
  if (p.ReadIdx < protocol::kHeaderSize || static_cast<size_t>(p.ReadIdx) > p.Payload().size() - protocol::kFooterSize)
    std::abort();
}

void checkFrame(const protocol::Frame& f) {
  if (!f) return;  // too large to frame: refused, never truncated
  if (!protocol::ParsePacketHeader(*f) || !protocol::ValidateFooter(*f)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  // The first byte picks the body; the rest is the payload of one frame.
  std::vector<uint8_t> frame = {0, 0, 0x1C, 0x1D, 0x1E, 0x1F, 0, 0, 0, 0};
  frame.insert(frame.end(), data + 1, data + size);
  frame.insert(frame.end(), {0x1F, 0x1E, 0x1D, 0x1C});
  auto p = protocol::NewPacketFromBytes(std::move(frame));

  switch (data[0] % 10) {
    case 0: {
      PtlTesst b;
      b.Unpack(p);
      checkFrame(b.Pack());
      break;
    }
    case 1: {
      PtlLoginFast b;
      b.Unpack(p);
      checkFrame(PackLoginFastResponse(b, 0, 1));
      break;
    }
    case 2: {
      PtlOffline b;
      b.Unpack(p);
      checkFrame(b.Pack());
      break;
    }
    case 3: {
      PtlDataServer b;
      b.Unpack(p);
      break;
    }
    case 4: {
      PtlSyncDeptUser b;
      b.Unpack(p);
      std::vector<uint8_t> raw = *p.RawBytes();
      SetSessionID(raw, 7);
      SetSyncType(raw, 9);
      if (raw.size() != p.Payload().size()) std::abort();
      (void)GetHeartbeatUID(raw);
      break;
    }
    case 5: {
      PtlSyncGroup b;
      b.Unpack(p);
      checkPosition(p);
      if (b.Kind == kGroupMuteSwitch) {
        (void)ReadGroupMuteSwitch(p);
      } else {
        auto members = ReadGroupMembers(p);
        for (const auto& f : b.PackWithMembersSplit(members)) checkFrame(f);
      }
      checkFrame(b.Pack());
      break;
    }
    case 6: {
      PtlSyncGroupOwner b;
      b.Unpack(p);
      checkFrame(b.Pack());
      break;
    }
    case 7: {
      PtlMarketRequest b;
      b.Unpack(p);
      checkFrame(b.Pack());
      break;
    }
    case 8: {
      PtlMarketResponse b;
      b.Unpack(p);
      checkFrame(b.Pack());
      break;
    }
    default: {
      PtlMessageStatusReport b;
      b.Unpack(p);
      checkPosition(p);
      auto entries = ReadStatusEntries(p, b.Count);
      if (entries.size() != b.Count) std::abort();
      break;
    }
  }
  checkPosition(p);
  return 0;
}
