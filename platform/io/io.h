// The process-wide I/O core.
//
// One io_context, run by one thread per core, does all socket I/O (HTTP
// servers, Kernel connections, the repeater); nothing may block on it.
// Blocking work (database, files, images, external programs) goes to the
// worker pool. Both start on first use and live until the process ends.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace platform::io {

// The shared I/O context; its threads are started on first call.
boost::asio::io_context& Context();

// The worker pool for blocking work.
boost::asio::thread_pool& Workers();

// Runs fn on the worker pool.
void PostWork(std::function<void()> fn);

// Number of I/O threads (default: hardware concurrency, at least 2) and
// workers (default 64). Takes effect only before the first use.
void Configure(std::size_t ioThreads, std::size_t workerThreads);

}  // namespace platform::io
