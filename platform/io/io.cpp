#include "platform/io/io.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::io {
namespace {

std::mutex gMu;
std::size_t gIoThreads = 0;
std::size_t gWorkers = 64;

struct IoCore {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};

  explicit IoCore(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Detached: the process ends through _exit, never by joining these.
      std::thread([this] {
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (...) {
            // A handler that throws must not take the I/O thread down.
          }
        }
      }).detach();
    }
  }
};

IoCore& Core() {
  // Never destroyed: I/O threads may still run while static destructors would.
  static IoCore* core = [] {
    std::lock_guard lock(gMu);
    std::size_t n = gIoThreads ? gIoThreads : std::max<std::size_t>(2, std::thread::hardware_concurrency());
    return new IoCore(n);
  }();
  return *core;
}

}  // namespace

boost::asio::io_context& Context() { return Core().ctx; }

boost::asio::thread_pool& Workers() {
  static boost::asio::thread_pool* pool = [] {
    std::lock_guard lock(gMu);
    return new boost::asio::thread_pool(gWorkers);
  }();
  return *pool;
}

void PostWork(std::function<void()> fn) { boost::asio::post(Workers(), std::move(fn)); }

void Configure(std::size_t ioThreads, std::size_t workerThreads) {
  std::lock_guard lock(gMu);
  gIoThreads = ioThreads;
  if (workerThreads) gWorkers = workerThreads;
}

}  // namespace platform::io
