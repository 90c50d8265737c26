/*
 * Makes the random ticket codes and owns the process-wide store of download codes.
 */
#include "server/manager/utils/utils_tickets.h"

#include "platform/crypto/crypto.h"
#include "server/comm/comm_clock.h"

namespace manager {

comm::Result<std::string> NewTicketCode() {
  unsigned char raw[16];
  if (!platform::crypto::RandomBytes(raw, sizeof raw)) return comm::Fail("crypto/rand: read failed");
  return platform::crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

TicketStore<std::string>& DownloadCodes() {
  // Built on the first call and then shared, so one request can redeem what another issued.
  static TicketStore<std::string> store(kDownloadCodeLifetime, TicketUse::Once, comm::SteadyNow);
  return store;
}

}  // namespace manager
