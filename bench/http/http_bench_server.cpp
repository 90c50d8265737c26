// The server side of bench/http/run.sh: a trivial JSON route and one file
// route on the framework, on a loopback port chosen by the kernel.
//   kv_http_bench_server <file>     prints "port <n>", serves until SIGINT/SIGTERM
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/http/files.h"
#include "platform/http/server.h"

using namespace platform::http;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file to serve at /file>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  signal(SIGPIPE, SIG_IGN);

  std::string file = argv[1];
  auto router = std::make_shared<Router>();
  router->Get("/json", [](Request&) { return Response::Json(R"({"code":200,"message":"ok"})"); });
  router->Get("/file", [file](Request& req) { return ServeFile(req, file); });
  Server server(router);
  if (auto r = server.Listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("port %u\n", server.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown(std::chrono::seconds(2));
  return 0;
}
