#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/comm/comm_log.h"
#include "server/comm/service.h"
#include "server/server.h"
#include "server/wiring.h"
#include "server/version.h"

namespace {

bool AnyWord(const std::vector<std::string>& words, std::string_view a, std::string_view b) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == a || w == b; });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: a closed peer must not kill the process, and
  // SIGINT/SIGTERM are taken by sigwait, never by a handler on a random thread.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocks of a megabyte and more (request bodies up to the 10 MiB cap and
  // their JSON text) come from the system and go back to it when freed.
  // With the allocator's moving threshold they would be kept in each worker
  // thread's arena after the request: hundreds of megabytes that stay after
  // a few large bodies.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  server::CommandLine cl = server::ParseCommandLine(args);
  if (!cl.Error.empty()) {
    std::string text = cl.Error + "\n" + server::OptionUsage(argc > 0 ? argv[0] : "");
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
    }
    comm::Exit(2);
  }
  if (cl.Version || AnyWord(cl.Positional, "version", "v")) {
    comm::WriteStdout(std::string(server::kVersion) + "\n");
    comm::Exit(0);
  }
  if (cl.Help || AnyWord(cl.Positional, "help", "h")) {
    server::printHelp("kestrovasvr");
    comm::Exit(0);
  }

  comm::ServiceConfig config{"kestrovasvr", "Kestrova Server 13", "Kestrova Enterprise Messaging Server",
                             std::string(server::kVersion)};
  server::KestrovaServer srv(server::WireServices());
  comm::RunService(config, srv, args);
  comm::Exit(0);
}
