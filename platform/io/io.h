// The process-wide I/O core.
//
// Socket I/O (HTTP servers, Kernel connections, the repeater) runs on I/O
// threads; nothing may block on them. Blocking work (database, files,
// images, external programs) goes to the worker pool. Everything starts on
// first use and lives until the process ends.
//
// Two kinds of I/O context:
//  - Context(): one io_context run by all I/O threads; work on it that must
//    not overlap goes through a strand.
//  - NextContext(): a pool of io_contexts with one thread each. A
//    connection placed on one of them (accept it with that context) has all
//    its handlers run by that one thread, in order, and shares no event loop
//    with connections on the others, which is what lets many busy
//    connections scale across cores.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace platform::io {

// The shared I/O context; its threads are started on first call.
boost::asio::io_context& Context();

// The next context of the pool, in turn; the pool starts on first call.
boost::asio::io_context& NextContext();

// Number of contexts in the pool.
std::size_t PoolSize();

// Runs fn on the worker pool.
void PostWork(std::function<void()> fn);

// Number of I/O threads (default: hardware concurrency, at least 2; the same
// number of single-thread contexts make the pool) and workers (default 64).
// Takes effect only before the first use.
void Configure(std::size_t ioThreads, std::size_t workerThreads);

}  // namespace platform::io
