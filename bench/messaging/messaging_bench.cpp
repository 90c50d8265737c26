// Messaging load generator: a whole kestrovasvr under chat load, driven the
// way clients drive it.
//
// The generator starts `kestrovasvr run` (the one beside this program, or
// --server PATH) in a temporary folder, on SQLite or (--db mysql|postgres) on
// a fresh database of the test servers (KV_TEST_MYSQL_* / KV_TEST_PG_*), and
// then, from worker processes forked before anything else starts:
//   1. registers --users users (register/new) and logs every one in with
//      login/full (a reply file is fetched as a client does): logins per second;
//   2. connects every user to the Kernel and logs the connection in, spread
//      over the Kernel-client processes (each within 20 000 descriptors) and
//      over 127.0.0.2 ... 127.0.0.9 as source addresses;
//   3. sends group messages to one group of up to 500 online members:
//      deliveries per second;
//   4. sends one-to-one messages between random pairs of online users over
//      kept-alive HTTP at an offered open-loop rate: each content carries its
//      planned send time, and the latency is taken when the receiver's
//      connection reads it (a message that waits for a free connection waits
//      on the clock). The rate starts at --start-rate and rises by 25% every
//      --step-seconds until p99 passes 100 ms, fewer than 99.9% of the
//      accepted messages arrive within 1 s, or --max-steps is reached.
// Per step it prints offered, accepted and delivered msg/s, p50, p99 and max,
// and the server's CPU seconds per 1 000 messages (from /proc; the figure
// stays comparable when the generator shares the cores). A message answered
// 200 that never arrives counts as lost, and any loss makes the exit status 1.
// --set section.key=value (repeatable) adds a setting to the server's
// configuration, e.g. --set database.max_idle_conns=100.
//   5. creates --create-groups groups (and 200 more, measured with that
//      many existing) over group/create from 4 clients, within
//      --create-seconds; latencies per band of 1 000 existing groups.
// The last line reads
//   messaging: sustained <X> msg/s (p50 <a> ms, p99 <b> ms) with <N> online clients; logins <L>/s;
//   group/create p99 <c> ms at <G> groups; lost <n>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/child_process.h"
#include "tests/e2e/http_wire.h"
#include "tests/e2e/kernel_wire.h"
#include "tests/e2e/login_api.h"
#include "tests/e2e/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace wire = e2e::wire;

// Sizes the uid and connId arrays in the shared mapping. Parse rejects a larger --users, so a user
// index below sh->users stays inside both arrays.
constexpr int kMaxUsers = 200000;
// Sizes the per-step statistics. Parse holds --max-steps to this, and OnFrame checks the step
// number it reads from a message against it before indexing.
constexpr int kMaxSteps = 40;
constexpr int kSourceAddrs = 8;          // 127.0.0.2 ... 127.0.0.9
// A slot is taken when a connect starts and given back when the login is answered or the
// connection is dropped, so this bounds unfinished logins as well as unfinished connects.
constexpr int kConnectsInFlight = 200;   // per Kernel-client process
// main compares this with the users per Kernel-client process, rounded up, and exits before the
// fork if one process would need more.
constexpr int kMaxFdsPerProcess = 19000; // under the 20 000 hard limit
constexpr int64_t kSecond = 1000000000;
constexpr double kP99Limit = 100.0;      // ms
constexpr double kWithin1sShare = 0.999;

// Latency histogram: 50 µs buckets up to 100 ms, then 1 ms buckets up to
// 10 s, then one bucket for everything later.
constexpr int kFineBuckets = 2000;
// One bucket for each millisecond from 100 ms to 10 000 ms.
constexpr int kCoarseBuckets = 9900;
constexpr int kBuckets = kFineBuckets + kCoarseBuckets + 1;

// Maps a latency to its bucket and takes a negative one as 0. For example 120 µs gives 120 / 50 =
// bucket 2, 250 ms gives 2000 + 150 = bucket 2150, and 10 s or more gives the last bucket, 11900.
int Bucket(int64_t ns) {
  int64_t us = std::max<int64_t>(0, ns / 1000);
  if (us < 100000) return int(us / 50);
  if (us < 10000000) return kFineBuckets + int((us - 100000) / 1000);
  return kBuckets - 1;
}
// The upper edge of a bucket, so percentiles are rounded up and never down within the range:
// bucket 2 reads as 0.15 ms and bucket 2150 as 251 ms. The last bucket has no upper edge and reads
// as 10 000 ms; only Hist::maxNs shows how late such a message really was.
double BucketUpperMs(int b) {
  if (b < kFineBuckets) return (b + 1) * 0.05;
  if (b < kBuckets - 1) return 100.0 + (b - kFineBuckets + 1);
  return 10000.0;
}

// CLOCK_MONOTONIC is one clock for the whole machine, so a time that an HTTP worker writes into a
// message can be subtracted from the time at which another process reads it.
int64_t MonoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// Many processes or threads add to one histogram without a lock. It has to start zeroed: the
// instances in Shared rely on the zero-filled mapping, and RunGroupCreation gets its own from
// make_unique.
struct Hist {
  std::atomic<uint64_t> n[kBuckets];
  std::atomic<int64_t> maxNs;
  void Add(int64_t ns) {
    n[Bucket(ns)].fetch_add(1, std::memory_order_relaxed);
    int64_t cur = maxNs.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends either with ns stored or with a larger
    // maximum that somebody else stored first.
    while (ns > cur && !maxNs.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
    }
  }
  uint64_t Total() const {
    uint64_t t = 0;
    for (const auto& x : n) t += x.load(std::memory_order_relaxed);
    return t;
  }
  // Walks the buckets until the wanted rank is covered. With 250 samples, p99 asks for rank
  // ceil(247.5) = 248 and returns the upper edge of the bucket that holds the 248th smallest. An
  // empty histogram gives 0.
  double Percentile(double p) const {
    uint64_t total = Total();
    if (total == 0) return 0;
    uint64_t want = uint64_t(std::ceil(p / 100.0 * double(total)));
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
      seen += n[b].load(std::memory_order_relaxed);
      // The rank is at least 1; a rank of 0 would be met by the first bucket even when that bucket
      // is empty.
      if (seen >= std::max<uint64_t>(want, 1)) return BucketUpperMs(b);
    }
    return BucketUpperMs(kBuckets - 1);
  }
};

struct StepStats {
  std::atomic<uint64_t> offered, accepted, refused, delivered, within1s;
  Hist latency;
};

// kIdle is 0, so the zero-filled mapping starts with no command.
enum Cmd : int { kIdle = 0, kRegister, kLogin, kConnect, kGroupSend, kSendStep, kQuit };

// Everything the processes share: made before the fork (MAP_SHARED).
struct Shared {
  // Set before gen is raised. The Kernel-client loop reads it directly and not through gen, so it
  // keeps serving through the later send commands and leaves only on kQuit.
  std::atomic<int> cmd;
  // Each worker compares this with the last value it saw; a change is its signal to read cmd and
  // the parameters.
  std::atomic<int> gen;        // raised with every new command
  // Reset for each command. HTTP workers raise it; Kernel workers do not, because their connect
  // command runs until the end.
  std::atomic<int> done;       // workers that finished the current command
  std::atomic<int> failed;     // a worker gave up (set once)
  // Plain fields like these and the parameters below are written by the parent before it raises
  // gen, and the workers read them after seeing the new gen. Changing one while a command runs
  // would break that order.
  int loginPort, kernelPort;
  int users;
  // The current command's parameters.
  int step;
  double ratePerWorker;        // msg/s of one HTTP worker
  int64_t startNs, stepNs;
  uint32_t gid;
  int groupMembers;            // the group's members are users 0 .. groupMembers-1
  int groupMessagesPerWorker;

  std::atomic<uint64_t> registered, registerFailed, loggedIn, loginFailed, connected, connectFailed, offline,
      closed, httpErrors;
  // One sequence for group and one-to-one messages of all workers, so a number is handed out once
  // in a run and can index the two ledgers.
  std::atomic<uint64_t> nextSeq;
  std::atomic<uint64_t> groupAccepted, groupDelivered;
  // Arrival time of the latest group message at any member; main ends the delivery-rate interval
  // here, so its own waiting time is not counted.
  std::atomic<int64_t> groupLastNs;
  Hist groupLatency;
  StepStats steps[kMaxSteps];
  // Indexed by the generator's user number. RunAccounts fills it at login; the Kernel login, the
  // chat bodies and the group creation read it afterwards, so login has to complete first.
  uint32_t uid[kMaxUsers];
  // The connection id from the Kernel's login answer, which RunSend passes on as the sender's
  // socket_id.
  std::atomic<uint32_t> connId[kMaxUsers];
  char failure[512];
};

// Mapped before the fork, so the pointer has the same value and reaches the same memory in every
// process.
Shared* sh = nullptr;
// A worker sets the byte to 1 when a one-to-one message is accepted. Together with arrived it lets
// main find lost messages one by one, where two totals could hide a loss behind a duplicate.
uint8_t* answered = nullptr;  // per message sequence number
uint8_t* arrived = nullptr;
// Length of both ledgers in bytes. It is an ordinary global, so it must be final before the fork
// for the workers to inherit it.
uint64_t seqCap = 0;

// The first caller wins: only the exchange that finds 0 writes the text, so later errors, often
// consequences of the first, do not overwrite it. The raised flag also ends RunCommand, WaitUntil
// and RunAccounts early.
void Fail(const std::string& why) {
  if (sh->failed.exchange(1) == 0) std::snprintf(sh->failure, sizeof sh->failure, "%s", why.c_str());
}

// ---------------------------------------------------------------- HTTP workers

// A kept-alive HTTP connection of a worker, one request at a time.
struct HttpConn {
  // -1 means not connected; Idle and Poll pass over such an entry.
  int fd = -1;
  // Set by Request and cleared when a whole reply was read or the connection is reopened. One
  // request at a time is what lets the fields below describe the reply that comes next.
  bool busy = false;
  // Made new for each request, so nothing of an earlier reply carries over.
  std::unique_ptr<e2e::HttpReplyParser> parser;
  int kind = 0;       // what the request was (a Cmd)
  int user = 0;
  uint64_t seq = 0;
  int step = 0;
  // Tells the reply handler of RunAccounts that this reply is the fetched login file, which is
  // decoded in another form than the login/full answer.
  bool fileFetch = false;
};

// Returns once the kernel has taken every byte, or false on an error that waiting cannot cure. The
// caller's loop stands still meanwhile, so its other connections are not read.
bool SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n > 0) {
      b.remove_prefix(size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The sockets are non-blocking: a full send buffer gives EAGAIN, and poll waits for room
      // instead of spinning.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

// The HTTP connections of one worker and the loop that reads their replies.
class HttpPool {
 public:
  // Opens all connections at once. One that fails keeps fd -1 and is left out by Idle, so the pool
  // may work with fewer than n.
  HttpPool(int port, int n) : port_(port), conns_(size_t(n)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < conns_.size(); ++i) Open(i);
  }
  ~HttpPool() {
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep_);
  }
  // An idle connection, or nullptr.
  HttpConn* Idle() {
    // Searches from the entry after the last one handed out, so requests rotate over the pool.
    // With 4 connections and next_ = 3 the order is 3, 0, 1, 2. The entry is not reserved: it
    // stays idle until Post or Get marks it busy.
    for (size_t k = 0; k < conns_.size(); ++k) {
      size_t i = (next_ + k) % conns_.size();
      if (!conns_[i].busy && conns_[i].fd >= 0) {
        next_ = i + 1;
        return &conns_[i];
      }
    }
    return nullptr;
  }
  // RunSend uses this to stay in its loop until the last replies are in.
  bool AnyBusy() const {
    return std::any_of(conns_.begin(), conns_.end(), [](const HttpConn& c) { return c.busy; });
  }
  void Post(HttpConn* c, std::string_view route, std::string_view json) {
    Request(c, e2e::HttpRequestBytes("POST", "/api/v12/" + std::string(route), "127.0.0.1", "application/json", json));
  }
  void Get(HttpConn* c, std::string_view path) { Request(c, e2e::HttpRequestBytes("GET", path, "127.0.0.1", "", "")); }
  // Reads replies for at most timeoutMs; calls done(conn, reply) for each,
  // or done(conn, nullopt) when the connection failed.
  void Poll(int timeoutMs, const std::function<void(HttpConn&, std::optional<e2e::HttpReply>)>& done) {
    // At most 256 events are taken per call. The registration is level-triggered, so sockets left
    // over are reported by the next call.
    epoll_event evs[256];
    int n = ::epoll_wait(ep_, evs, 256, timeoutMs);
    for (int k = 0; k < n; ++k) {
      HttpConn& c = conns_[evs[k].data.u32];
      if (c.fd < 0) continue;
      for (;;) {
        ssize_t got = ::recv(c.fd, buf_, sizeof buf_, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (got <= 0) {
          // Read before Reopen, which clears the flag. An idle connection that the server closed
          // is replaced silently; only one with a request outstanding reports a failure.
          bool wasBusy = c.busy;
          Reopen(c);
          if (wasBusy) done(c, std::nullopt);
          break;
        }
        if (!c.busy || !c.parser) continue;  // nothing was asked: ignore
        c.parser->Feed(buf_, size_t(got));
        if (!c.parser->Error().empty()) {
          Reopen(c);
          done(c, std::nullopt);
          break;
        }
        if (c.parser->Done()) {
          // Closes() and Take() must run before the parser is released.
          bool closes = c.parser->Closes();
          e2e::HttpReply r = c.parser->Take();
          c.parser.reset();
          // The connection is free again before done runs, so the callback may start the next
          // request on it at once, as RunAccounts does to fetch a reply file.
          c.busy = false;
          // Reopened before the callback, so that a request made inside it goes out on a live
          // connection and not on the one the server is closing.
          if (closes) Reopen(c);
          done(c, std::move(r));
        }
      }
    }
  }

 private:
  // Also used to replace a connection. On failure fd stays -1 and nothing is registered with
  // epoll.
  void Open(size_t i) {
    HttpConn& c = conns_[i];
    c.fd = e2e::ConnectClient(port_);
    if (c.fd < 0) return;
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index, from which Poll finds the entry again.
    ev.data.u32 = uint32_t(i);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }
  // Closing the socket also takes it out of the epoll set. The request state is cleared before
  // Open, so even when the new connect fails the entry is not left marked busy.
  void Reopen(HttpConn& c) {
    ::close(c.fd);
    c.fd = -1;
    c.busy = false;
    c.parser.reset();
    // The index is recovered from the entry's position, which holds because conns_ is sized in the
    // constructor and never grows.
    Open(size_t(&c - conns_.data()));
  }
  // Marks the connection busy even if the send fails. The failure is only counted here; the
  // callback runs later, when Poll reads the end of the connection or an error from it.
  void Request(HttpConn* c, const std::string& bytes) {
    c->busy = true;
    c->parser = std::make_unique<e2e::HttpReplyParser>();
    if (!SendAll(c->fd, bytes)) sh->httpErrors.fetch_add(1);
  }

  int port_;
  int ep_;
  std::vector<HttpConn> conns_;
  size_t next_ = 0;
  // One buffer serves all connections, since each chunk is fed to its parser before the next recv.
  char buf_[65536];
};

// The name follows from the user number alone, so the login command can rebuild what the
// registration command created, whichever worker handles the user.
std::string Account(int i) { return "bench" + std::to_string(i); }

// Registration or login of users [lo, hi), as many at once as the pool has
// connections.
void RunAccounts(int kind, int lo, int hi, int conns) {
  // The pool belongs to this one command: its connections are opened here and closed on return.
  HttpPool pool(sh->loginPort, conns);
  // pending counts requests without a handled reply; the loop may end only when it is back at 0
  // and every user was asked.
  int next = lo, pending = 0;
  auto done = [&](HttpConn& c, std::optional<e2e::HttpReply> r) {
    --pending;
    // Without a reply the empty ApiReply stands in, and the test on r comes first so that it
    // counts as a failure.
    if (kind == kRegister) {
      e2e::ApiReply a = r ? e2e::DecodeReply(*r, *e2e::FormOf("register/new")) : e2e::ApiReply{};
      if (r && a.Ok() && a.Int("result") == 1) {
        sh->registered.fetch_add(1);
      } else {
        sh->registerFailed.fetch_add(1);
        // One failed account stops the whole run, because the later phases need the uid of every
        // user.
        Fail(fmt::format("register/new {}: {} {}", Account(c.user), a.fault, r ? r->body.substr(0, 200) : ""));
      }
      return;
    }
    // Three cases: no reply, the body of a reply file, or the direct answer of login/full.
    e2e::ApiReply a = !r ? e2e::ApiReply{}
                         : c.fileFetch ? e2e::DecodeReply(*r, {e2e::Form::B, false})
                                       : e2e::DecodeReply(*r, *e2e::FormOf("login/full"));
    if (r && a.Ok() && a.asJ && a.Bool("fileMode")) {
      // The reply lies in a reply file: fetched on the same connection.
      int user = c.user;
      // Must be set before the Get, so that the next reply on this connection is decoded as the
      // file. The sending loop clears it when it reuses the connection.
      c.fileFetch = true;
      c.user = user;
      // Makes up for the decrement at the top of the handler: the login is still open until the
      // file has been read. With 3 pending the count goes 3, 2, 3.
      ++pending;
      pool.Get(&c, "/api/v12/login/filename/" + a.Str("fileName"));
      return;
    }
    if (r && a.Ok() && a.Int("iLoginResult") == 0 && a.U64("iUserUID") != 0) {
      // Stored under the generator's user number, which c.user still holds from the request.
      sh->uid[c.user] = uint32_t(a.U64("iUserUID"));
      sh->loggedIn.fetch_add(1);
    } else {
      sh->loginFailed.fetch_add(1);
      Fail(fmt::format("login/full {}: {} {}", Account(c.user), a.fault, r ? r->body.substr(0, 200) : ""));
    }
  };
  // Fill the idle connections, then read replies. A failure raised by any process ends the loop
  // even with requests outstanding.
  while ((next < hi || pending > 0) && !sh->failed.load()) {
    while (next < hi) {
      HttpConn* c = pool.Idle();
      // All connections are in use; only replies can free one, so go on to Poll.
      if (!c) break;
      c->kind = kind;
      c->user = next;
      c->fileFetch = false;
      std::string acc = Account(next++);
      ++pending;
      if (kind == kRegister) {
        pool.Post(c, "register/new",
                  fmt::format(R"({{"action":7,"account":"{}","nickname":"{}","password":"Pw-bench-1","deptid":0}})", acc,
                              acc));
      } else {
        pool.Post(c, "login/full",
                  fmt::format(R"({{"action":11,"account":"{}","password":"Pw-bench-1","DeviceType":1,)"
                              R"("ClientVersion":"13.1.0","ptlver":"13.1.3","PCInfo":"messaging_bench"}})",
                              acc));
      }
    }
    // The time-out bounds how long a failure in another worker goes unnoticed.
    pool.Poll(100, done);
  }
}

// For a group message the caller passes gid and to = 0; for a one-to-one message gid is 0. The
// content goes in unescaped, so it must not need JSON escaping; the digits and colons of RunSend
// do not.
std::string ChatBody(uint32_t clientMid, uint32_t socketId, uint32_t gid, uint32_t from, uint32_t to,
                     std::string_view content) {
  return fmt::format(R"({{"action":1,"client_mid":{},"socket_id":{},"group_gid":{},"send_uid":{},"recv_uid":{},)"
                     R"("ref_mid":0,"content":"{}","mention_uids":""}})",
                     clientMid, socketId, gid, from, to, content);
}

// Both the HTTP status and the code in the body must say 200. The body is searched as text, so the
// match depends on there being no space after the colon.
bool Accepted(const std::optional<e2e::HttpReply>& r) {
  return r && r->status == 200 && r->body.find("\"code\":200") != std::string::npos;
}

// Open-loop sending: messages planned at the rate, each sent on the next
// free connection (waiting in order when none is free); the planned time is
// the send time the content carries.
void RunSend(int worker, int conns, bool group) {
  HttpPool pool(sh->loginPort, conns);
  // The worker number in the seed gives each worker its own stream even if two of them read the
  // same clock value.
  std::mt19937_64 rng(uint64_t(MonoNs()) ^ (uint64_t(worker) << 32));
  int users = sh->users;
  int step = sh->step;
  double rate = sh->ratePerWorker;
  int64_t start = sh->startNs;
  // A group run is bounded by its message count and a ramp step by its time; the bound that does
  // not apply is set to INT64_MAX.
  int64_t end = group ? INT64_MAX : start + sh->stepNs;
  int64_t total = group ? sh->groupMessagesPerWorker : INT64_MAX;
  std::deque<int64_t> backlog;  // planned times not yet sent
  int64_t planned = 0;
  // The starting value has the worker number in the top 8 bits and the step in the next 8: worker
  // 2 in step 3 starts at 0x02030000, and its first message carries 0x02030001.
  uint32_t clientMid = uint32_t(worker) << 24 | uint32_t(step) << 16;
  auto done = [&](HttpConn& c, std::optional<e2e::HttpReply> r) {
    bool ok = Accepted(r);
    if (group) {
      if (ok) sh->groupAccepted.fetch_add(1);
      else sh->httpErrors.fetch_add(1);
      return;
    }
    StepStats& st = sh->steps[c.step];
    if (ok) {
      st.accepted.fetch_add(1, std::memory_order_relaxed);
      // Group messages returned above and never reach the ledger; main accounts for them by count.
      // A number past the end of the ledger is left out, and so is not examined for loss.
      if (c.seq < seqCap) answered[c.seq] = 1;
    } else {
      st.refused.fetch_add(1, std::memory_order_relaxed);
      // A broken connection counts as refused and as an HTTP error, an unwelcome answer only as
      // refused.
      if (!r) sh->httpErrors.fetch_add(1);
    }
  };
  for (;;) {
    int64_t now = MonoNs();
    // Plan every message whose time has come.
    while (planned < total) {
      // Computed from the message's index and not from the previous send, so delays and rounding
      // do not add up. At 500 msg/s, message 3 is due 6 ms after start, however late message 2
      // went out.
      int64_t at = start + int64_t(double(planned) * 1e9 / rate);
      if (at > now || at >= end) break;
      backlog.push_back(at);
      ++planned;
    }
    // Oldest first. A message that waited here keeps its planned time, so a server that falls
    // behind shows up as latency and not as a lower offered rate.
    while (!backlog.empty()) {
      HttpConn* c = pool.Idle();
      if (!c) break;
      int64_t at = backlog.front();
      backlog.pop_front();
      int from = 0, to = 0;
      if (group) {
        from = int(rng() % uint64_t(sh->groupMembers));
      } else {
        from = int(rng() % uint64_t(users));
        to = int(rng() % uint64_t(users - 1));
        // Draws a receiver other than the sender without retrying. With 5 users and sender 2 the
        // draw is 0 to 3; 0 and 1 stay, 2 and 3 become 3 and 4. This needs at least 2 users, which
        // Parse ensures.
        if (to >= from) ++to;
      }
      // Taken when the message is sent, not when it is planned, so the numbers in use have no gaps
      // for messages still in the backlog.
      uint64_t seq = sh->nextSeq.fetch_add(1);
      c->seq = seq;
      c->step = step;
      // The receiver learns everything it needs from this text: the step is included so that a
      // late message is charged to the step that sent it.
      std::string content = group ? fmt::format("g:{}:{}", seq, at) : fmt::format("b:{}:{}:{}", step, seq, at);
      // Counts messages handed to a connection, not those merely planned.
      if (!group) sh->steps[step].offered.fetch_add(1, std::memory_order_relaxed);
      pool.Post(c, "kernel/data",
                ChatBody(++clientMid, sh->connId[from].load(), group ? sh->gid : 0, sh->uid[from],
                         group ? 0 : sh->uid[to], content));
    }
    bool planning = planned < total && (group || now < end);
    // Ends only when nothing more will be planned, the backlog is empty and every request has its
    // outcome, so the worker reports done with its counters complete.
    if (!planning && backlog.empty() && !pool.AnyBusy()) break;
    int64_t nextAt = start + int64_t(double(planned) * 1e9 / rate);
    // Sleeps until the next message is due, between 0 and 5 ms; a reply wakes it sooner. Once
    // planning is over it only waits for replies.
    int wait = planning ? int(std::clamp<int64_t>((nextAt - MonoNs()) / 1000000, 0, 5)) : 5;
    // A backlog means that no connection was free, so look again soon.
    if (!backlog.empty()) wait = 1;
    pool.Poll(wait, done);
  }
}

// ---------------------------------------------------------------- Kernel clients

struct KConn {
  int fd = -1;
  int user = 0;
  bool connected = false;
  bool loggedIn = false;
  // Keeps an incomplete frame between reads, since one recv can end in the middle of a frame.
  wire::FrameSplitter in;
};

// Parses "b:<step>:<seq>:<ns>" or "g:<seq>:<ns>".
bool ParseContent(std::string_view s, bool* group, int* step, uint64_t* seq, int64_t* at) {
  // "b:3:120:987" gives step 3, sequence 120 and time 987; "g:120:987" gives the last two and
  // leaves *step alone. Returns false if a number is missing or does not parse.
  if (s.size() < 3 || s[1] != ':') return false;
  *group = s[0] == 'g';
  s.remove_prefix(2);
  // Reads one number and the colon after it, if there is one, so the same code also serves the
  // last field.
  auto field = [&](auto* v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    if (ec != std::errc()) return false;
    s.remove_prefix(size_t(p - s.data()));
    if (!s.empty() && s[0] == ':') s.remove_prefix(1);
    return true;
  };
  if (!*group && !field(step)) return false;
  return field(seq) && field(at);
}

// Handles one frame from the server. inFlight is the caller's count of unfinished logins, lowered
// here when a login is answered well.
void OnFrame(KConn& k, const wire::Frame& f, int* inFlight) {
  if (f.cmd == wire::kCmdLogin) {
    auto a = wire::LoginAnswer::Decode(f.body);
    // The answer must name the uid this connection logged in with; anything else ends the run
    // through Fail.
    if (!a || a->echo.uid != sh->uid[k.user] || a->result != 0) {
      sh->connectFailed.fetch_add(1);
      Fail(fmt::format("Kernel login of {} answered wrongly", Account(k.user)));
      return;
    }
    // A repeated login answer must not give back the slot or count the user twice.
    if (!k.loggedIn) {
      k.loggedIn = true;
      --*inFlight;
      sh->connId[k.user].store(a->connId);
      sh->connected.fetch_add(1);
    }
  } else if (f.cmd == wire::kCmdNewMessage) {
    // Taken before decoding, so the generator's own parsing is not part of the latency.
    int64_t now = MonoNs();
    auto m = wire::NewMessage::Decode(f.body);
    bool group = false;
    int step = 0;
    uint64_t seq = 0;
    int64_t at = 0;
    if (!m || !ParseContent(m->content, &group, &step, &seq, &at)) {
      Fail("a new-message packet that does not decode");
      return;
    }
    if (group) {
      sh->groupDelivered.fetch_add(1, std::memory_order_relaxed);
      sh->groupLatency.Add(now - at);
      int64_t cur = sh->groupLastNs.load(std::memory_order_relaxed);
      while (now > cur && !sh->groupLastNs.compare_exchange_weak(cur, now, std::memory_order_relaxed)) {
      }
      return;
    }
    // The step comes from message text, so it is checked before it indexes the shared statistics.
    if (step < 0 || step >= kMaxSteps) return;
    StepStats& st = sh->steps[step];
    st.delivered.fetch_add(1, std::memory_order_relaxed);
    if (now - at < kSecond) st.within1s.fetch_add(1, std::memory_order_relaxed);
    st.latency.Add(now - at);
    // A message delivered twice raises the delivered count twice but sets the same byte, so a
    // duplicate cannot cover for a lost message.
    if (seq < seqCap) arrived[seq] = 1;
  } else if (f.cmd == wire::kCmdOffline) {
    sh->offline.fetch_add(1);
  }
}

void RunKernelClients(int index, int lo, int hi) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // Sized once and never resized: the event data and the user numbers both depend on an entry's
  // position.
  std::vector<KConn> conns(size_t(hi - lo));
  int next = 0, inFlight = 0;
  std::vector<epoll_event> evs(1024);
  static char buf[1 << 16];
  auto lastBeat = Clock::now();
  auto drop = [&](KConn& k) {
    if (k.fd >= 0) ::close(k.fd);
    k.fd = -1;
    // After a login OnFrame has already given the slot back; doing it again would let more
    // connects start than the limit allows.
    if (!k.loggedIn) --inFlight;
    sh->closed.fetch_add(1);
  };
  // Watches cmd itself, as this function does not return to the worker's command loop.
  while (sh->cmd.load() != kQuit) {
    while (next < int(conns.size()) && inFlight < kConnectsInFlight) {
      KConn& k = conns[size_t(next)];
      k.user = lo + next;
      uint32_t src = 0x7F000002u + uint32_t((index + next) % kSourceAddrs);
      ++next;
      k.fd = e2e::ConnectClient(sh->kernelPort, src, true);
      ++inFlight;
      if (k.fd < 0) {
        sh->connectFailed.fetch_add(1);
        Fail("Kernel connect failed: " + std::string(std::strerror(errno)));
        --inFlight;
        continue;
      }
      epoll_event ev{};
      // Writability is the sign that the connect has finished.
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u32 = uint32_t(&k - conns.data());
      ::epoll_ctl(ep, EPOLL_CTL_ADD, k.fd, &ev);
    }
    int n = ::epoll_wait(ep, evs.data(), int(evs.size()), 20);
    for (int e = 0; e < n; ++e) {
      KConn& k = conns[evs[size_t(e)].data.u32];
      if (k.fd < 0) continue;
      if (!k.connected && (evs[size_t(e)].events & EPOLLOUT)) {
        k.connected = true;
        epoll_event ev{};
        // From here on only input matters. An idle socket is nearly always writable, so with
        // EPOLLOUT left in, epoll_wait would return at once every time.
        ev.events = EPOLLIN;
        ev.data.u32 = evs[size_t(e)].data.u32;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, k.fd, &ev);
        wire::LoginRequest req;
        req.kind = 1;
        // Filled by the login phase, which must be over before kConnect is issued.
        req.uid = sh->uid[k.user];
        req.state = 1;
        if (!SendAll(k.fd, req.Encode())) {
          drop(k);
          continue;
        }
      }
      if (!(evs[size_t(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      for (;;) {
        ssize_t got = ::recv(k.fd, buf, sizeof buf, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (got <= 0) {
          drop(k);
          break;
        }
        k.in.Feed(buf, size_t(got));
        while (auto f = k.in.Next()) OnFrame(k, *f, &inFlight);
        // Checked after the complete frames were handled. Once the splitter reports an error the
        // frame boundaries are lost, so the connection cannot be used further.
        if (!k.in.Error().empty()) {
          Fail("broken Kernel stream: " + k.in.Error());
          drop(k);
          break;
        }
      }
    }
    if (Clock::now() - lastBeat > 20s) {
      lastBeat = Clock::now();
      for (auto& k : conns) {
        // Only logged-in connections send heartbeats. The result of the send is not used; a dead
        // connection is noticed when it is read.
        if (k.fd < 0 || !k.loggedIn) continue;
        wire::Heartbeat hb;
        hb.uid = sh->uid[k.user];
        SendAll(k.fd, hb.Encode());
      }
    }
  }
  ::_exit(0);
}

// ---------------------------------------------------------------- workers

struct Slice {
  int lo, hi;
};
// Neighbouring slices share a bound, so they cover all users without gap or overlap even when the
// division leaves a remainder: 10 users over 3 workers give [0,3), [3,6) and [6,10).
Slice SliceOf(int index, int count, int users) {
  return {int(int64_t(users) * index / count), int(int64_t(users) * (index + 1) / count)};
}

// Waits for a new gen, runs the command on this worker's slice and reports done. A command meant
// for the Kernel workers does nothing here but still raises done; main does not wait on done for
// that one.
[[noreturn]] void HttpWorkerMain(int index, int workers, int conns) {
  int seen = 0;
  for (;;) {
    while (sh->gen.load() == seen) std::this_thread::sleep_for(1ms);
    seen = sh->gen.load();
    int cmd = sh->cmd.load();
    if (cmd == kQuit) ::_exit(0);
    Slice s = SliceOf(index, workers, sh->users);
    if (cmd == kRegister || cmd == kLogin) RunAccounts(cmd, s.lo, s.hi, conns);
    if (cmd == kSendStep) RunSend(index, conns, false);
    if (cmd == kGroupSend) RunSend(index, conns, true);
    sh->done.fetch_add(1);
  }
}

// Acts on kConnect and kQuit only. After kConnect it stays in RunKernelClients, which ends the
// process itself.
[[noreturn]] void KernelWorkerMain(int index, int workers) {
  int seen = 0;
  for (;;) {
    while (sh->gen.load() == seen) std::this_thread::sleep_for(1ms);
    seen = sh->gen.load();
    int cmd = sh->cmd.load();
    if (cmd == kQuit) ::_exit(0);
    if (cmd == kConnect) {
      Slice s = SliceOf(index, workers, sh->users);
      RunKernelClients(index, s.lo, s.hi);  // serves until kQuit
    }
  }
}

// ---------------------------------------------------------------- parent

struct Options {
  // Empty means the kestrovasvr beside this program.
  std::string server;
  std::string db = "sqlite";
  int users = 5000;
  double startRate = 2000;
  int stepSeconds = 10;
  int maxSteps = 20;
  int httpWorkers = 4;
  int httpConns = 64;
  int kernelWorkers = 4;
  int groupSize = 500;
  int groupMessages = 200;
  double groupRate = 100;
  int createGroups = 5000;   // groups made before the measured creations
  int createSeconds = 300;   // bound on the whole group-creation phase
  std::vector<std::string> settings;  // section.key=value
};

void Usage() {
  std::fprintf(stderr,
               "usage: messaging_bench [--server PATH] [--db sqlite|mysql|postgres] [--users N] [--start-rate R]\n"
               "       [--step-seconds S] [--max-steps M] [--http-workers P] [--http-conns C] [--kernel-workers K]\n"
               "       [--group-size G] [--group-messages M] [--group-rate R] [--create-groups N] [--create-seconds S]\n"
               "       [--set section.key=value ...]\n");
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a last argument standing alone is an error.
    if (i + 1 >= argc) return std::nullopt;
    std::string v = argv[++i];
    if (a == "--server") o.server = v;
    else if (a == "--db") o.db = v;
    else if (a == "--users") o.users = std::atoi(v.c_str());
    else if (a == "--start-rate") o.startRate = std::atof(v.c_str());
    else if (a == "--step-seconds") o.stepSeconds = std::atoi(v.c_str());
    else if (a == "--max-steps") o.maxSteps = std::atoi(v.c_str());
    else if (a == "--http-workers") o.httpWorkers = std::atoi(v.c_str());
    else if (a == "--http-conns") o.httpConns = std::atoi(v.c_str());
    else if (a == "--kernel-workers") o.kernelWorkers = std::atoi(v.c_str());
    else if (a == "--group-size") o.groupSize = std::atoi(v.c_str());
    else if (a == "--group-messages") o.groupMessages = std::atoi(v.c_str());
    else if (a == "--group-rate") o.groupRate = std::atof(v.c_str());
    else if (a == "--create-groups") o.createGroups = std::atoi(v.c_str());
    else if (a == "--create-seconds") o.createSeconds = std::atoi(v.c_str());
    else if (a == "--set" && v.find('.') < v.find('=') && v.find('=') != std::string::npos) o.settings.push_back(v);
    else return std::nullopt;
  }
  // Text that is not a number becomes 0 in atoi and atof, and most of these bounds turn it away.
  // Where 0 is allowed, for group messages and created groups, it skips that phase. Two users are
  // the least from which a sender and a different receiver can be drawn.
  if (o.users < 2 || o.users > kMaxUsers || o.startRate <= 0 || o.stepSeconds < 1 || o.maxSteps < 1 ||
      o.maxSteps > kMaxSteps || o.httpWorkers < 1 || o.httpConns < 1 || o.kernelWorkers < 1 || o.groupSize < 2 ||
      o.groupMessages < 0 || o.groupRate <= 0 || o.createGroups < 0 || o.createSeconds < 1 || (o.db != "sqlite" && o.db != "mysql" && o.db != "postgres")) {
    return std::nullopt;
  }
  return o;
}

// CPU seconds (user + system) the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so counting
  // fields is only reliable after the last one.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  // The text after the name starts with field 3. Fields 14 and 15 are user and system time in
  // clock ticks; 250 ticks at 100 per second make 2.5 s.
  for (int field = 3; field <= 15 && rest >> f; ++field) {
    if (field == 14) utime = std::atof(f.c_str());
    if (field == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs a command on the workers and waits until `count` of them are done.
bool RunCommand(Cmd cmd, int count, std::chrono::seconds limit) {
  // The order matters: done is cleared and cmd set before gen is raised, as workers start the
  // moment gen changes. Callers must have written the command's parameters before this call for
  // the same reason.
  sh->done = 0;
  sh->cmd = cmd;
  sh->gen.fetch_add(1);
  auto end = Clock::now() + limit;
  while (sh->done.load() < count) {
    // False means a failure or a time-out; bail tells them apart by sh->failed.
    if (sh->failed.load() || Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

template <class P>
bool WaitUntil(P pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  // The condition is tested before the failure flag and the clock, so one that already holds
  // succeeds even with a limit that has passed.
  while (!pred()) {
    if (sh->failed.load() || Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// group/create by kCreateClients clients, each over its own kept-alive
// connection, until `total` groups were made or `seconds` passed; the
// latency of each creation goes to the band of the groups that existed
// when it started (bands of 1000).
constexpr int kCreateClients = 4;
constexpr int kCreateBand = 1000;
// Added on top of --create-groups, so that the last band has creations made with that many groups
// in place.
constexpr int kMeasuredCreations = 200;

struct CreateBands {
  std::vector<std::unique_ptr<Hist>> bands;
  std::atomic<int> made{0};
  // Any failure stops all clients before their next creation.
  std::atomic<int> failed{0};
};

void RunGroupCreation(int total, int seconds, CreateBands& out) {
  // With 5000 groups there are 6 bands, and the last takes the creations that start with 5000 or
  // more in place.
  const int nBands = total / kCreateBand + 1;
  for (int b = 0; b < nBands; ++b) out.bands.push_back(std::make_unique<Hist>());
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kCreateClients; ++c) {
    clients.emplace_back([&, c] {
      e2e::LoginApi api(sh->loginPort);
      for (;;) {
        // Hands out each creation once, whichever client is free.
        int i = next.fetch_add(1);
        if (i >= total + kMeasuredCreations || Clock::now() > end || out.failed.load() > 0) return;
        // Read before the request, so groups that the other clients finish meanwhile do not move
        // this creation to a later band.
        int existing = out.made.load();
        uint32_t root = sh->uid[(i * 7 + c) % sh->users];
        uint32_t member = sh->uid[(i * 13 + 1) % sh->users];
        int64_t t = MonoNs();
        e2e::ApiReply g = api.Call("group/create", {{"action", 71},
                                                    {"root_uid", root},
                                                    {"group_name", "g" + std::to_string(i)},
                                                    {"group_member", std::to_string(member)}});
        int64_t took = MonoNs() - t;
        if (!g.Ok() || g.U64("gid") == 0) {
          // Only the client that fails first prints.
          if (out.failed.fetch_add(1) == 0) {
            std::printf("messaging_bench: group/create failed: %s %s\n", g.fault.c_str(),
                        boost::json::serialize(g.json).c_str());
          }
          return;
        }
        // The min keeps the extra creations in the last band: with 5000 groups asked and 5150
        // existing, 5150 / 1000 = 5.
        out.bands[size_t(std::min(existing / kCreateBand, nBands - 1))]->Add(took);
        out.made.fetch_add(1);
      }
    });
  }
  // The threads hold references to locals of this function, so it may not return before they have
  // ended.
  for (auto& t : clients) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto parsed = Parse(argc, argv);
  if (!parsed) {
    Usage();
    return 2;
  }
  Options o = *parsed;
  if (o.server.empty()) {
    o.server = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kestrovasvr").string();
  }
  e2e::DbEngine engine = o.db == "mysql" ? e2e::DbEngine::MariaDB
                         : o.db == "postgres" ? e2e::DbEngine::PostgreSQL
                                              : e2e::DbEngine::SQLite;
  if (auto why = e2e::TestServer::Unavailable(engine)) {
    std::fprintf(stderr, "messaging_bench: %s\n", why->c_str());
    return 2;
  }
  // Rounded up, as SliceOf gives some workers one user more when the division is not even.
  int perKernelWorker = (o.users + o.kernelWorkers - 1) / o.kernelWorkers;
  if (perKernelWorker > kMaxFdsPerProcess) {
    std::fprintf(stderr, "messaging_bench: %d connections per Kernel-client process; use more --kernel-workers\n",
                 perKernelWorker);
    return 2;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raised to the hard limit before the fork, so that the worker processes inherit it.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  // The message ledger: room for every step at its rate, 10% over.
  double planned = 0;
  // The rate grows by a quarter each step, as in the ramp below: 2000 msg/s with 10 s steps needs
  // 20 000 entries for the first step and 25 000 for the second.
  for (int s = 0; s < o.maxSteps; ++s) planned += o.startRate * std::pow(1.25, s) * o.stepSeconds;
  // The fixed 100 000 leaves room for short runs, and the cap of 2^28 keeps each ledger within 256
  // MiB.
  seqCap = std::min<uint64_t>(uint64_t(planned * 1.1) + uint64_t(o.groupMessages) + 100000, uint64_t(1) << 28);
  // Anonymous mappings start zero-filled, which is the initial state that all counters, histograms
  // and ledgers rely on.
  sh = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  answered = static_cast<uint8_t*>(::mmap(nullptr, seqCap, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  arrived = static_cast<uint8_t*>(::mmap(nullptr, seqCap, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED || answered == MAP_FAILED || arrived == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  sh->users = o.users;

  // Workers first, before any thread exists.
  std::vector<pid_t> pids;
  for (int i = 0; i < o.httpWorkers; ++i) {
    pid_t pid = ::fork();
    // Does not return, so the child never goes on to fork workers of its own or start a server.
    if (pid == 0) HttpWorkerMain(i, o.httpWorkers, o.httpConns);
    pids.push_back(pid);
  }
  for (int i = 0; i < o.kernelWorkers; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) KernelWorkerMain(i, o.kernelWorkers);
    pids.push_back(pid);
  }
  auto finish = [&](int code) {
    // Both are needed: connected Kernel clients watch cmd, while workers waiting for a command
    // watch gen. Every return after the fork goes through here, so that the children end and are
    // reaped.
    sh->cmd = kQuit;
    sh->gen.fetch_add(1);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    return code;
  };

  e2e::ServerOptions so;
  so.engine = engine;
  so.program = o.server;
  for (const std::string& kv : o.settings) {
    std::size_t dot = kv.find('.'), eq = kv.find('=');
    // "database.max_idle_conns=100" sets key max_idle_conns in section database to 100. Parse made
    // sure that the first dot comes before the first equals sign; further equals signs belong to
    // the value, and a repeated key takes its last value.
    so.ini[kv.substr(0, dot)][kv.substr(dot + 1, eq - dot - 1)] = kv.substr(eq + 1);
  }
  e2e::TestServer server(so);
  if (auto err = server.Start(); !err.empty()) {
    std::fprintf(stderr, "messaging_bench: the server did not start: %s\n", err.c_str());
    return finish(1);
  }
  // The workers were forked before the ports were known, so they get them through the shared
  // mapping, ahead of the first command.
  sh->loginPort = server.Ports().login;
  sh->kernelPort = server.Ports().kernel;
  std::printf("messaging_bench: %s on %s, %d users, %d HTTP worker processes x %d connections, %d Kernel-client "
              "processes; server pid %d; %u cores, load average %s\n",
              o.server.c_str(), e2e::EngineName(engine), o.users, o.httpWorkers, o.httpConns, o.kernelWorkers,
              int(server.Pid()), std::thread::hardware_concurrency(), LoadAverage().c_str());
  // Prints the closing summary line with zeros even on failure, so that a reader of the last line
  // finds the usual form.
  auto bail = [&](const char* what) {
    std::printf("messaging_bench: %s failed: %s\n", what, sh->failed.load() ? sh->failure : "time-out");
    std::printf("messaging: sustained 0 msg/s (p50 0 ms, p99 0 ms) with %lu online clients; logins 0/s; lost 0\n",
                static_cast<unsigned long>(sh->connected.load()));
    return finish(1);
  };

  auto t0 = Clock::now();
  if (!RunCommand(kRegister, o.httpWorkers, 600s)) return bail("registration");
  double regSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("registered %lu users in %.1f s: %.0f registrations/s\n",
              static_cast<unsigned long>(sh->registered.load()), regSecs, double(sh->registered.load()) / regSecs);

  double cpu0 = CpuSeconds(server.Pid());
  t0 = Clock::now();
  if (!RunCommand(kLogin, o.httpWorkers, 600s)) return bail("login");
  double loginSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  double loginsPerSec = double(sh->loggedIn.load()) / loginSecs;
  std::printf("logged in %lu users with login/full in %.2f s: %.0f logins/s (server CPU %.2f ms per login)\n",
              static_cast<unsigned long>(sh->loggedIn.load()), loginSecs, loginsPerSec,
              (CpuSeconds(server.Pid()) - cpu0) * 1000 / double(std::max<uint64_t>(1, sh->loggedIn.load())));

  t0 = Clock::now();
  // Done by hand and not with RunCommand, because the Kernel workers stay in this command and
  // never report done; the count of connected users shows completion instead.
  sh->done = 0;
  sh->cmd = kConnect;
  sh->gen.fetch_add(1);
  if (!WaitUntil([&] { return sh->connected.load() >= uint64_t(o.users); }, 300s)) return bail("Kernel connections");
  std::printf("connected %lu users to the Kernel in %.2f s\n", static_cast<unsigned long>(sh->connected.load()),
              std::chrono::duration<double>(Clock::now() - t0).count());

  // The group: the first members of the user list, created by the first.
  int members = std::min(o.groupSize, o.users);
  {
    e2e::LoginApi api(sh->loginPort);
    std::string list;
    // User 0 is the creator, so the list starts at user 1; the uids are joined with plus signs, as
    // in 12+13+14.
    for (int i = 1; i < members; ++i) list += (i > 1 ? "+" : "") + std::to_string(sh->uid[i]);
    e2e::ApiReply g = api.Call("group/create", {{"action", 71},
                                                {"root_uid", sh->uid[0]},
                                                {"group_name", "bench group"},
                                                {"group_member", list}});
    if (!g.Ok() || g.U64("gid") == 0) {
      std::printf("messaging_bench: group/create failed: %s %s\n", g.fault.c_str(),
                  boost::json::serialize(g.json).c_str());
      return finish(1);
    }
    sh->gid = uint32_t(g.U64("gid"));
  }
  sh->groupMembers = members;
  uint64_t groupLost = 0;
  if (o.groupMessages > 0) {
    // Whole messages per worker, at least one: 200 over 4 workers gives 50 each, while 3 over 4
    // workers sends 4 in all.
    sh->groupMessagesPerWorker = std::max(1, o.groupMessages / o.httpWorkers);
    sh->ratePerWorker = o.groupRate / o.httpWorkers;
    sh->startNs = MonoNs();
    double cpuG = CpuSeconds(server.Pid());
    if (!RunCommand(kGroupSend, o.httpWorkers, 600s)) return bail("group messages");
    // The sender is not counted as a receiver: 200 accepted messages in a group of 500 make 200 x
    // 499 = 99 800 deliveries.
    uint64_t want = sh->groupAccepted.load() * uint64_t(members - 1);
    WaitUntil([&] { return sh->groupDelivered.load() >= want; }, 10s);
    double secs = double(sh->groupLastNs.load() - sh->startNs) / 1e9;
    // The min keeps the unsigned difference at 0 when more deliveries came than were wanted.
    groupLost = want - std::min(want, sh->groupDelivered.load());
    std::printf("group of %d online members: %lu messages, %lu deliveries in %.2f s: %.0f deliveries/s "
                "(p50 %.2f ms, p99 %.2f ms, max %.2f ms to each member; server CPU %.2f s per 1000 messages); lost %lu\n",
                members, static_cast<unsigned long>(sh->groupAccepted.load()),
                static_cast<unsigned long>(sh->groupDelivered.load()), secs,
                secs > 0 ? double(sh->groupDelivered.load()) / secs : 0.0, sh->groupLatency.Percentile(50),
                sh->groupLatency.Percentile(99), double(sh->groupLatency.maxNs.load()) / 1e6,
                (CpuSeconds(server.Pid()) - cpuG) * 1000 / double(std::max<uint64_t>(1, sh->groupAccepted.load())),
                static_cast<unsigned long>(groupLost));
  }

  // The server's own background work with every client connected and no
  // messages (heartbeats, state batches, sweeps): taken off the figures per
  // message below, so that they count only what messages cost.
  double idleA = CpuSeconds(server.Pid());
  auto idleT = Clock::now();
  std::this_thread::sleep_for(5s);
  double idlePerSec = (CpuSeconds(server.Pid()) - idleA) / std::chrono::duration<double>(Clock::now() - idleT).count();
  std::printf("server CPU with %lu clients connected and no messages: %.3f s per second\n",
              static_cast<unsigned long>(sh->connected.load()), idlePerSec);

  // The one-to-one ramp.
  double rate = o.startRate;
  double sustained = 0, susP50 = 0, susP99 = 0;
  double cpuTotal = 0, cpuNetTotal = 0;
  uint64_t acceptedTotal = 0;
  for (int step = 0; step < o.maxSteps; ++step) {
    sh->step = step;
    sh->ratePerWorker = rate / o.httpWorkers;
    sh->stepNs = int64_t(o.stepSeconds) * kSecond;
    // Starts 20 ms ahead, so that the workers, which look for a command every millisecond, are
    // ready when the first message is due.
    sh->startNs = MonoNs() + 20000000;
    double cpuA = CpuSeconds(server.Pid());
    auto stepT = Clock::now();
    // The extra 120 s let the workers drain their backlog when the server was slower than the
    // offered rate.
    if (!RunCommand(kSendStep, o.httpWorkers, std::chrono::seconds(o.stepSeconds + 120))) return bail("sending");
    double sent = double(MonoNs() - sh->startNs) / 1e9;
    StepStats& st = sh->steps[step];
    // Late deliveries: up to 1 s after the last reply.
    WaitUntil([&] { return st.delivered.load() >= st.accepted.load(); }, 1s);
    double cpu = CpuSeconds(server.Pid()) - cpuA;
    // Idle cost is taken off for the real length of the step, draining and late deliveries
    // included; noise in the idle figure could push a short step below 0, hence the max.
    double cpuNet = std::max(0.0, cpu - idlePerSec * std::chrono::duration<double>(Clock::now() - stepT).count());
    cpuTotal += cpu;
    cpuNetTotal += cpuNet;
    acceptedTotal += st.accepted.load();
    // The rates are per second of the planned step, not of the time it took; the latter is printed
    // separately.
    double secs = double(o.stepSeconds);
    double p50 = st.latency.Percentile(50), p99 = st.latency.Percentile(99);
    double maxMs = double(st.latency.maxNs.load()) / 1e6;
    double within = st.accepted.load() ? double(st.within1s.load()) / double(st.accepted.load()) : 0;
    std::printf("step %2d: offered %7.0f msg/s, accepted %7.0f msg/s, delivered %7.0f msg/s (%lu refused); "
                "p50 %.2f ms, p99 %.2f ms, max %.1f ms; %.2f%% within 1 s; server CPU %.3f s per 1000 messages "
                "(%.3f s above idle; step took %.1f s)\n",
                step + 1, double(st.offered.load()) / secs, double(st.accepted.load()) / secs,
                double(st.delivered.load()) / secs, static_cast<unsigned long>(st.refused.load()), p50, p99, maxMs,
                within * 100, cpu * 1000 / double(std::max<uint64_t>(1, st.accepted.load())),
                cpuNet * 1000 / double(std::max<uint64_t>(1, st.accepted.load())), sent);
    // A step that misses a limit, or has any message refused, ends the ramp before its figures are
    // kept. The summary thus shows the last step that passed, or zeros if the first one failed.
    if (p99 > kP99Limit || within < kWithin1sShare || st.refused.load() > 0) break;
    sustained = double(st.delivered.load()) / secs;
    susP50 = p50;
    susP99 = p99;
    rate *= 1.25;
  }

  // Group creation with many groups already made (after the messages, so
  // that their figures are not taken among thousands of group tables).
  int createdGroups = 0;
  double createP99 = 0;
  if (o.createGroups > 0) {
    auto createT = Clock::now();
    double cpuC = CpuSeconds(server.Pid());
    CreateBands bands;
    RunGroupCreation(o.createGroups, o.createSeconds, bands);
    createdGroups = bands.made.load();
    double secs = std::chrono::duration<double>(Clock::now() - createT).count();
    std::printf("group/create: %d groups made by %d clients in %.1f s (server CPU %.2f ms per group)%s\n", createdGroups,
                kCreateClients, secs, (CpuSeconds(server.Pid()) - cpuC) * 1000 / std::max(1, createdGroups),
                createdGroups < o.createGroups + kMeasuredCreations ? " (time bound reached)" : "");
    for (size_t b = 0; b < bands.bands.size(); ++b) {
      const Hist& h = *bands.bands[b];
      // Bands can stay empty when the time bound cuts the phase short.
      if (h.Total() == 0) continue;
      std::printf("  with %5zu..%5zu existing groups: %5lu creations, p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
                  b * kCreateBand, b + 1 == bands.bands.size() ? size_t(createdGroups) : (b + 1) * kCreateBand - 1,
                  static_cast<unsigned long>(h.Total()), h.Percentile(50), h.Percentile(99),
                  double(h.maxNs.load()) / 1e6);
      // Overwritten by each band in turn, so the summary gets the p99 of the highest band that has
      // samples.
      createP99 = h.Percentile(99);
    }
  }

  // Every message answered 200 must have arrived.
  auto countLost = [&] {
    // Only numbers that were handed out and fit in the ledger are examined. Group messages never
    // set answered, so they add nothing here and come in through groupLost.
    uint64_t lost = 0, top = std::min<uint64_t>(sh->nextSeq.load(), seqCap);
    for (uint64_t s = 0; s < top; ++s) lost += answered[s] && !arrived[s];
    return lost;
  };
  // Gives messages still under way up to 5 s more; the ledger is scanned again on each try.
  WaitUntil([&] { return countLost() == 0; }, 5s);
  uint64_t lost = countLost() + groupLost;
  std::printf("server CPU over the ramp: %.3f s per 1000 messages (%.3f s above idle); connections closed %lu, "
              "offline notices %lu, HTTP errors %lu; load average %s\n",
              cpuTotal * 1000 / double(std::max<uint64_t>(1, acceptedTotal)),
              cpuNetTotal * 1000 / double(std::max<uint64_t>(1, acceptedTotal)),
              static_cast<unsigned long>(sh->closed.load()), static_cast<unsigned long>(sh->offline.load()),
              static_cast<unsigned long>(sh->httpErrors.load()), LoadAverage().c_str());
  // Stopped only after the line above was printed, so connections closed by the shutdown are not
  // in its count. The Kernel clients are still running at this point and end in finish.
  std::string stopErr = server.Stop();
  if (!stopErr.empty()) std::printf("messaging_bench: the server did not stop cleanly: %s\n", stopErr.substr(0, 400).c_str());
  std::printf("messaging: sustained %.0f msg/s (p50 %.2f ms, p99 %.2f ms) with %lu online clients; logins %.0f/s; "
              "group/create p99 %.2f ms at %d groups; lost %lu\n",
              sustained, susP50, susP99, static_cast<unsigned long>(sh->connected.load()), loginsPerSec, createP99,
              createdGroups, static_cast<unsigned long>(lost));
  return finish(lost > 0 ? 1 : 0);
}
