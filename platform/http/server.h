// The HTTP/1.1 server: plain or TLS, keep-alive, each connection on one of
// the I/O core's single-thread contexts, handlers on the worker pool,
// graceful stop.
//
//   auto router = std::make_shared<Router>();
//   router->Get("/ping", [](Request&) { return Response::Text(200, "pong"); });
//   Server srv(router, {});
//   if (auto r = srv.Listen(":8080"); !r) return r.error();
//   srv.Serve();          // blocks until Shutdown() has finished
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/router.h"

namespace platform::http {

struct ServerOptions {
  // Both set: serve HTTPS with this certificate chain and private key (PEM).
  std::string certFile;
  std::string keyFile;
  std::size_t headerLimit = 8192;                   // request line + headers; more gives 431
  uint64_t bodyLimit = 10 * 1024 * 1024;            // routes without their own limit; more gives 413
  std::string spoolDir;                             // upload files; "" = the system's temporary folder
  std::chrono::milliseconds headerTimeout{60000};   // from the first byte of a request to its last header
  std::chrono::milliseconds idleTimeout{120000};    // a kept-alive connection waiting for its next request
  std::chrono::milliseconds readTimeout{60000};     // a body read that makes no progress
  std::chrono::milliseconds writeTimeout{60000};    // a write that makes no progress
  std::size_t maxConnections = 10000;               // more are closed at once
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions opts = {});
  // Stops at once (no grace) when still serving, then waits until no
  // handler of this server runs any more (one cut off by a deadline goes on
  // until it returns; its answer is dropped).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting ("host:port", ":port", "[::1]:port"; the rule
  // of platform::io::ListenTCP). The error text reads like
  // "listen tcp :6800: bind: address already in use".
  std::expected<void, std::string> Listen(const std::string& addr);
  // The bound port (after Listen; useful with port 0).
  uint16_t Port() const;
  bool Tls() const;
  // Blocks until Shutdown() has finished and no handler of this server runs
  // any more, so what the routes use can be torn down when it returns.
  void Serve();
  std::expected<void, std::string> ListenAndServe(const std::string& addr);

  // Stops accepting, closes idle connections, lets requests in progress
  // finish (their connections close afterwards). With a deadline, whatever
  // is still open then is closed. Returns when every connection is gone:
  // true when all finished in time. A handler still running then is not
  // waited for here (Serve() and the destructor do). Safe to call more than
  // once. waiting, when given, is told how many connections have a request
  // under way when the idle ones are closed, when there are any: those are
  // what the stop waits for.
  bool Shutdown(std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                const std::function<void(std::size_t open)>& waiting = {});

  // Open connections right now.
  std::size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
