/*
 * Drives an HTTP server over real loopback sockets, both through hand-written request bytes and
 * through curl and the project's own client, and checks what comes back. Raw tests go down one
 * path: Connect opens a socket, SendAll writes the request, ReadAll collects bytes until the peer
 * closes or time runs out, and Parse cuts them into replies. TestServer listens on a port the
 * kernel picks and shuts the server down when it leaves scope. Handlers run on the server's
 * threads and capture test locals by reference, so those locals have to be declared before the
 * TestServer that uses them. Latches and bounded polling loops stand in for fixed sleeps where a
 * test must meet the server at a certain moment.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/text.h"
#include "platform/http/files.h"
#include "platform/http/middleware.h"
#include "platform/httpclient/httpclient.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns a fresh directory under /tmp and removes the whole tree on destruction. Tests that hand its
// path to a route declare it before the TestServer, so the server has been shut down by the time
// the directory goes.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv-http-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The stream is closed when the function returns, so the bytes are in the file before a following
// curl or request opens it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Opens a TCP connection to the given port on 127.0.0.1. The caller owns the returned descriptor;
// a refused connection gives -1, which GracefulStop relies on to see that the listener is gone.
int Connect(uint16_t port) {
  // Close-on-exec keeps the socket out of the children that Shell starts. A curl process that
  // inherited it would hold the connection open after the test closed its own end.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives up silently on an error, because several tests provoke a server that answers and closes
// before it has taken the whole request. What matters to them is the reply, which is checked
// afterwards.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes, `until` appears, or the time runs out.
std::string ReadAll(int fd, std::chrono::milliseconds limit = 10s, std::string_view until = {}) {
  std::string out;
  // One deadline for the whole call. The time left is worked out again on each pass, so a peer
  // that sends a byte now and then can't stretch the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast to milliseconds truncates, so less than one millisecond left counts as nothing
    // left.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close, a negative value an error such as a reset. Either way the bytes
    // gathered so far are returned, so a caller can't tell a close from a timeout by the result
    // alone and has to measure the time if it matters.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The search covers all of `out` and not just the newest piece, so a marker split over two
    // reads is found. The result may hold bytes past the marker.
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// One request/response exchange over a fresh connection.
std::string Exchange(uint16_t port, std::string_view request, std::chrono::milliseconds limit = 10s) {
  int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  // With no marker to stop at, this lasts until the server closes or the limit passes. That is why
  // most requests passed here carry "Connection: close" on their last or only request.
  std::string out = ReadAll(fd, limit);
  ::close(fd);
  return out;
}

// A status of 0 means that no complete answer was parsed; One returns such a Reply when the server
// sent nothing.
struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
};

// Splits raw bytes into responses (Content-Length or chunked bodies; HEAD
// answers carry none).
std::vector<Reply> Parse(std::string raw, bool head = false) {
  // `raw` is a private copy that is eaten from the front, one response per pass, so whatever is
  // left always starts where the next status line should be.
  std::vector<Reply> out;
  while (!raw.empty()) {
    std::size_t end = raw.find("\r\n\r\n");
    // A header block without its blank line ends the parsing, so an answer cut off within its
    // headers is not counted as a reply.
    if (end == std::string::npos) break;
    Reply r;
    std::string head_block = raw.substr(0, end);
    raw.erase(0, end + 4);
    std::size_t eol = head_block.find("\r\n");
    std::string statusLine = head_block.substr(0, eol);
    // "HTTP/1.1 " is nine characters, so the three digits of the code start at offset 9. A line
    // shorter than that would make substr throw.
    r.status = std::atoi(statusLine.substr(9, 3).c_str());
    while (eol != std::string::npos) {
      std::size_t next = head_block.find("\r\n", eol + 2);
      // `eol` points at the CR before the line, hence the +2 and -2. In "HTTP/1.1 200 OK\r\nA:
      // b\r\nC: d" eol is 15 and next is 21, which gives four characters from offset 17, "A: b".
      // The last line has no CRLF after it, because the block was cut before the blank line, so it
      // runs to the end.
      std::string line = head_block.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
      std::size_t colon = line.find(':');
      // Splits at the first colon, so a value with colons of its own, such as the time in Date,
      // stays whole.
      if (colon != std::string::npos) r.headers.AddRaw(line.substr(0, colon), std::string(base::Trim(line.substr(colon + 1), base::kBlanks)));
      eol = next;
    }
    // An interim 100 has no body and is followed by the real answer to the same request. Counting
    // it would shift each later reply by one.
    if (r.status == 100) continue;
    // The HEAD flag matters because such an answer may announce a length that no bytes follow.
    // Read as a normal answer, it would swallow the start of the next response as its body.
    if (!head && EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::size_t le = raw.find("\r\n");
        if (le == std::string::npos) break;
        // Chunk sizes are hexadecimal: "3e8" is 1000. stoul stops at the first character that is
        // no hex digit.
        std::size_t n = std::stoul(raw.substr(0, le), nullptr, 16);
        raw.erase(0, le + 2);
        if (n == 0) {
          // Takes off the blank line that ends a chunked body. Trailer fields are not handled, so
          // answers under test must not carry them.
          raw.erase(0, std::min<std::size_t>(2, raw.size()));
          break;
        }
        // substr stops at the end of the data, so a transfer cut off within a chunk still yields a
        // reply, only with a shorter body. Tests therefore compare bodies and not just the number
        // of replies.
        r.body += raw.substr(0, n);
        // The extra two bytes are the CRLF that closes each chunk and is not part of the data.
        raw.erase(0, n + 2);
      }
    } else if (!head && r.headers.Has("Content-Length")) {
      std::size_t n = std::stoul(std::string(r.headers.Get("Content-Length")));
      r.body = raw.substr(0, n);
      raw.erase(0, std::min(n, raw.size()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps only the first reply on the connection, so it can't notice surplus answers; tests that
// care about those call Parse themselves and check the count.
Reply One(uint16_t port, std::string_view request, bool head = false) {
  auto v = Parse(Exchange(port, request), head);
  return v.empty() ? Reply{} : v.front();
}

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// so callers that need a verdict make the command print it, with curl's -w or with "echo $?".
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A listening server bound to one test's scope. Listen alone is enough for requests to be
// answered; Serve is used only by the tests that check how it returns.
struct TestServer {
  std::shared_ptr<Router> router;
  std::unique_ptr<Server> srv;
  uint16_t port = 0;
  explicit TestServer(std::shared_ptr<Router> r, ServerOptions o = {}) : router(std::move(r)) {
    srv = std::make_unique<Server>(router, std::move(o));
    // Port 0 lets the kernel choose a free port, so tests can run side by side. The real number is
    // known only after Listen, which is why Port() is read below it.
    auto ok = srv->Listen("127.0.0.1:0");
    // An EXPECT and not an ASSERT, since googletest's fatal assertions return from the function
    // and can't be used in a constructor.
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    port = srv->Port();
  }
  // Runs before the locals declared ahead of the TestServer are destroyed. The five seconds keep a
  // stuck connection from holding up the test run without end.
  ~TestServer() { srv->Shutdown(5s); }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

// A one-shot gate that handlers can wait on, bounded so a failed test never hangs.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    // Set under the mutex, so a waiter can't check the flag, miss the change and then sleep
    // through the notification.
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    // The predicate covers an Open that came before the Wait, as well as spurious wakeups. The
    // result is false if the limit passed with the gate still shut; since nothing closes the gate
    // again, any number of threads can pass once it is open.
    return cv.wait_for(l, limit, [&] { return open; });
  }
};

TEST(Server, RequestsOverOneConnection) {
  auto r = std::make_shared<Router>();
  std::string panicked;
  // Recover turns an exception from a handler into an answer and passes the request and the
  // exception's text to this callback. The bare router at the end of the test goes without it to
  // show the difference.
  r->Use(Recover([&](Request& req, std::exception_ptr, const std::string& what) { panicked = req.Path() + " " + what; }));
  r->Get("/echo", [](Request& req) {
    // Joins the parts with "|" so that one string comparison covers address, query, cookie and
    // body, and an empty part still shows as two bars side by side.
    return Response::Text(200, std::string(req.RemoteIP()) + "|" + std::string(req.Query("q")) + "|" +
                                   std::string(req.Cookie("sid")) + "|" + req.Body());
  });
  r->Post("/echo", [](Request& req) { return Response::Text(200, "posted:" + req.Body()); });
  r->Get("/boom", [](Request&) -> Response { throw std::runtime_error("nil map"); });
  r->Get("/br", [](Request&) {
    Response resp = Response::Json(std::string(5000, 'x'));
    resp.CompressBody();
    return resp;
  });
  static constexpr std::string_view kStatic = "compiled-in bytes\0with a NUL";
  r->Get("/static", [](Request&) { return Response::View(200, "application/octet-stream", kStatic); });
  r->Head("/static", [](Request&) { return Response::View(200, "application/octet-stream", kStatic); });
  TestServer ts(r);
  // Static bytes go out as they are, and HEAD announces their length.
  Reply view = One(ts.port, "GET /static HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(view.body, kStatic);
  EXPECT_EQ(view.headers.Get("Content-Type"), "application/octet-stream");
  int hfd = Connect(ts.port);
  SendAll(hfd, "HEAD /static HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Returns at the server's close. That the bytes then end in a blank line shows that no body
  // followed the headers.
  std::string headRaw = ReadAll(hfd);
  ::close(hfd);
  EXPECT_TRUE(headRaw.ends_with("\r\n\r\n")) << headRaw;
  EXPECT_NE(headRaw.find("Content-Length: " + std::to_string(kStatic.size()) + "\r\n"), std::string::npos);
  // A compressed body arrives whole through a client that decodes it.
  EXPECT_EQ(Shell("curl -s --compressed --max-time 10 " + ts.Url("/br")), std::string(5000, 'x'));
  // This request names no Accept-Encoding and the answer is still expected in br: the handler
  // asked for compression by calling CompressBody.
  Reply br = One(ts.port, "GET /br HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(br.headers.Get("Content-Encoding"), "br");
  // 5000 equal characters shrink to almost nothing, so a body near its full size here would mean
  // that the header was set without compressing.
  EXPECT_LT(br.body.size(), 100u);

  // Four requests written in one go. Only the last asks for a close, so the three before it also
  // show that the connection outlives a chunked body and a handler that threw.
  std::string pipelined =
      "GET /echo?q=a+b HTTP/1.1\r\nHost: x\r\nCookie: a=1; sid=s1\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto replies = Parse(Exchange(ts.port, pipelined));
  ASSERT_EQ(replies.size(), 4u);
  // "a+b" in the query decodes to "a b", and sid is found as the second pair of the Cookie header.
  // Nothing follows the last bar because the GET has no body.
  EXPECT_EQ(replies[0].body, "127.0.0.1|a b|s1|");
  EXPECT_FALSE(replies[0].headers.Get("Date").empty());
  // The chunks "abc" and "de" reach the handler joined, without their size lines.
  EXPECT_EQ(replies[1].body, "posted:abcde");
  EXPECT_EQ(replies[2].status, 500);
  EXPECT_EQ(replies[2].body, "nil map");
  EXPECT_EQ(panicked, "/boom nil map");
  EXPECT_EQ(replies[3].status, 404);
  EXPECT_EQ(replies[3].headers.Get("Connection"), "close");

  // HEAD: the length of the GET answer, no body.
  int fd = Connect(ts.port);
  // /echo has no Head route of its own, so the GET route has to supply the headers. The GET sent
  // behind it would come back garbled if any body bytes followed the HEAD answer.
  SendAll(fd, "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?q=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = ReadAll(fd);
  ::close(fd);
  // Split by hand at the first blank line, because Parse applies its HEAD flag to everything it is
  // given and the second answer does have a body.
  auto head = Parse(raw.substr(0, raw.find("\r\n\r\n") + 4), true);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].headers.Get("Content-Length"), "12");
  auto rest = Parse(raw.substr(raw.find("\r\n\r\n") + 4));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].body, "127.0.0.1|2||");

  // An exception that no middleware catches still fails only its request.
  auto bare = std::make_shared<Router>();
  bare->Get("/boom", [](Request&) -> Response { throw std::runtime_error("x"); });
  TestServer ts2(bare);
  Reply b = One(ts2.port, "GET /boom HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(b.status, 500);
  // Without Recover the client gets a fixed text, and the exception's own message, "x", stays out
  // of the answer.
  EXPECT_EQ(b.body, "Internal Server Error\n");
}

// One connection keeps its read buffers between requests and writes each
// answer at once when the socket takes it: bodies of every size, in memory
// and on disk, must still arrive whole and in order, and an answer larger
// than the socket's buffer, which the client reads only later, must go out
// whole before the next answer.
TEST(Server, PipelinedBodiesOfEverySizeOverOneConnection) {
  TempDir spool;
  auto r = std::make_shared<Router>();
  // The size and a digest of the body, so that a byte from a neighbouring
  // request or a stale buffer shows.
  auto digest = [](std::string_view b) {
    uint64_t h = 1469598103934665603ULL;
    // Each step depends on the value so far, so swapped bytes change the result as well as wrong
    // ones. Reading the bytes as unsigned keeps values above 127 from being sign-extended over the
    // upper bits.
    for (unsigned char c : b) h = (h ^ c) * 1099511628211ULL;
    return std::to_string(b.size()) + ":" + std::to_string(h);
  };
  r->Post("/mem", [&](Request& req) { return Response::Text(200, digest(req.Body())); });
  RouteOptions up;
  // With `upload` set the body goes to a file under spoolDir, and the handler reads it through
  // BodyFile instead of Body.
  up.upload = true;
  up.spoolDir = spool.path;
  r->Put("/disk", [&](Request& req) {
    std::ifstream in(req.BodyFile(), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Response::Text(200, digest(b));
  }, up);
  // 8 MiB, meant to be more than the socket takes at once. It is declared before the server
  // because the handler refers to it.
  const std::string big(8 << 20, 'b');
  r->Get("/big", [&](Request&) { return Response::Bytes(200, "application/octet-stream", big); });
  TestServer ts(r);

  struct Case {
    std::string method, path;
    std::size_t size;
    bool chunked;
  };
  // Long and short bodies alternate, so that leftovers of a long one would show in the short one
  // after it. The big GET sits in the middle with more requests behind it, and the sizes 16384 and
  // 16385 fall on either side of a 16 KiB boundary.
  const std::vector<Case> cases = {
      {"POST", "/mem", 10, false},       {"POST", "/mem", 20000, false}, {"POST", "/mem", 0, false},
      {"PUT", "/disk", 300000, false},   {"POST", "/mem", 5, false},     {"POST", "/mem", 70000, true},
      {"GET", "/big", 0, false},         {"POST", "/mem", 3, false},     {"PUT", "/disk", 7, false},
      {"POST", "/mem", 16384, false},    {"POST", "/mem", 16385, false},
  };
  std::string pipelined;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string body;
    // The request's index shifts the pattern: request 0 starts "aho", request 1 "bip". Bytes taken
    // from the request before or after would therefore change the digest, even where the lengths
    // agree.
    for (std::size_t k = 0; k < c.size; ++k) body.push_back(static_cast<char>('a' + (k * 7 + i) % 26));
    pipelined += c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n";
    if (i + 1 == cases.size()) pipelined += "Connection: close\r\n";
    if (c.method == "GET") {
      pipelined += "\r\n";
      // /big answers with the bytes themselves, so the expected value is the body and not a
      // digest.
      want.push_back(big);
    } else if (c.chunked) {
      pipelined += "Transfer-Encoding: chunked\r\n\r\n";
      // The 70000-byte body becomes 17 chunks of 4096, each announced as "1000", and a last one of
      // 368, announced as "170".
      for (std::size_t at = 0; at < body.size(); at += 4096) {
        std::string piece = body.substr(at, 4096);
        char len[16];
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        pipelined += len + piece + "\r\n";
      }
      pipelined += "0\r\n\r\n";
      want.push_back(digest(body));
    } else {
      pipelined += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      want.push_back(digest(body));
    }
  }
  int fd = Connect(ts.port);
  ASSERT_GE(fd, 0);
  // Sent from a thread: the server stops reading while its large answer
  // waits for this client, which reads only after a pause.
  std::thread sender([&] { SendAll(fd, pipelined); });
  // Gives the server time to fill the socket buffers with the large answer and get stuck before
  // anything is read.
  std::this_thread::sleep_for(300ms);
  std::string raw = ReadAll(fd, 30s);
  // Joined only after reading: the sender may itself be blocked until the server reads again, and
  // that depends on this thread draining the answers.
  sender.join();
  ::close(fd);
  auto replies = Parse(raw);
  // Fatal, because the loop below indexes replies by case number.
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[i].status, 200) << i;
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of body; the message
    // gives the sizes instead.
    EXPECT_TRUE(replies[i].body == want[i]) << "request " << i << " (" << cases[i].path << ", " << cases[i].size
                                            << " bytes): " << replies[i].body.size() << " bytes back";
  }
}

// A connection refills one request object for each of its requests and
// builds each answer in memory it keeps: what a handler sees (request line,
// query, headers, cookies, path parameters, body, form, values left by
// middleware) and what the client gets back (status, headers, body) must be
// that request's alone, the one before it long or short, with a body or
// files or not, answered with bytes, static bytes or no body.
TEST(Server, EachRequestOfAConnectionSeesOnlyItsOwnParts) {
  TempDir spool;
  auto r = std::make_shared<Router>();
  // The value is set only when the header is present and not cleared otherwise. A "mark" left over
  // from the request before would therefore show up in an echo that expects "-".
  r->Use([](Request& req, const Next& next) {
    if (req.AllHeaders().Has("X-Mark")) req.SetLocal("mark", std::string(req.Header("X-Mark")));
    return next(req);
  });
  // Everything the handler can read, one line each.
  auto echo = [](Request& req) {
    std::string out = req.Method() + " " + req.Target() + "\npath=" + req.Path() + "\nquery=" + req.RawQuery() +
                      "\nq=" + std::string(req.Query("q")) + "\nsid=" + std::string(req.Cookie("sid")) +
                      "\nid=" + std::string(req.Param("id")) + "\nmark=" + req.LocalOr<std::string>("mark", "-") +
                      "\nbody=" + req.Body() + "\nheaders=";
    for (const auto& [k, v] : req.AllHeaders().Items()) out += k + ":" + v + ";";
    // For a body that isn't a form this gives an error, and its text goes into the echo. A form
    // kept from an earlier request would print counts such as "1/1" instead.
    auto form = req.MultipartForm();
    out += "\nform=" + (form ? std::to_string((*form)->values.size()) + "/" + std::to_string((*form)->files.size())
                             : form.error());
    // Empty for bodies held in memory, so a path left from an upload would be visible here.
    out += "\nfile=" + req.BodyFile();
    return Response::Text(200, out);
  };
  // Every answer names its request; some carry one more header.
  r->Use([](Request& req, const Next& next) {
    // Runs the rest of the chain first and then adds to its answer. This way the handlers with no
    // body and with static bytes get the extra headers as well, and headers left from an earlier
    // answer can be told apart by the id.
    Response resp = next(req);
    resp.SetHeader("X-Id", req.Param("id"));
    if (req.HasQuery("extra")) resp.SetHeader("X-Extra", std::string(200, 'e'));
    return resp;
  });
  // An empty method string registers the route for any method; the cases below reach it with GET,
  // POST and DELETE.
  r->Handle("", "/see/:id", echo);
  r->Get("/none/:id", [](Request&) { return Response::Empty(204); });
  static constexpr std::string_view kStatic = "static bytes";
  r->Get("/view/:id", [](Request&) { return Response::View(200, "application/octet-stream", kStatic); });
  RouteOptions up;
  up.upload = true;
  up.spoolDir = spool.path;
  r->Put("/up/:id", echo, up);
  TestServer ts(r);

  const std::string longValue(300, 'v');
  // One plain field and one file part, which the echo reports as "form=1/1".
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nfield value\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\n\r\nfile bytes\r\n--b--\r\n";
  // `want` also selects the check: "none" stands for a 204, "view" for the static bytes, an empty
  // string for the spooled upload, and anything else is the exact body.
  struct Case {
    std::string request;  // without Host and the blank line
    std::string body;
    std::string want;  // the echo, the headers line holding only those sent
  };
  const std::string notForm(kNotMultipart);
  const std::vector<Case> cases = {
      {"GET /see/1?q=first+one&x=1&extra HTTP/1.1\r\nCookie: a=1; sid=session-one-long-value\r\nX-Long: " + longValue +
           "\r\nX-Mark: m1",
       "",
       "GET /see/1?q=first+one&x=1&extra\npath=/see/1\nquery=q=first+one&x=1&extra\nq=first one\nsid=session-one-long-value\n"
       "id=1\nmark=m1\nbody=\nheaders=Host:x;Cookie:a=1; sid=session-one-long-value;X-Long:" +
           longValue + ";X-Mark:m1;\nform=" + notForm + "\nfile="},
      // Fewer, shorter headers than the request before.
      {"GET /see/2 HTTP/1.1", "",
       "GET /see/2\npath=/see/2\nquery=\nq=\nsid=\nid=2\nmark=-\nbody=\nheaders=Host:x;\nform=" + notForm + "\nfile="},
      {"POST /see/three-a-longer-parameter?q=p HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 22",
       "a body of 22 bytes....",
       "POST /see/three-a-longer-parameter?q=p\npath=/see/three-a-longer-parameter\nquery=q=p\nq=p\nsid=\n"
       "id=three-a-longer-parameter\nmark=-\nbody=a body of 22 bytes....\nheaders=Host:x;Content-Type:text/plain;"
       "Content-Length:22;\nform=" + notForm + "\nfile="},
      // A shorter body than the one before, then none.
      {"POST /see/4 HTTP/1.1\r\nContent-Length: 3", "abc",
       "POST /see/4\npath=/see/4\nquery=\nq=\nsid=\nid=4\nmark=-\nbody=abc\nheaders=Host:x;Content-Length:3;\nform=" +
           notForm + "\nfile="},
      {"DELETE /see/5 HTTP/1.1", "",
       "DELETE /see/5\npath=/see/5\nquery=\nq=\nsid=\nid=5\nmark=-\nbody=\nheaders=Host:x;\nform=" + notForm +
           "\nfile="},
      // A form parsed from the body (its file part goes to a temporary
      // file), then a request without one.
      {"POST /see/6 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nX-Mark: m6\r\nContent-Length: " +
           std::to_string(multipart.size()),
       multipart,
       "POST /see/6\npath=/see/6\nquery=\nq=\nsid=\nid=6\nmark=m6\nbody=" + multipart +
           "\nheaders=Host:x;Content-Type:multipart/form-data; boundary=b;X-Mark:m6;Content-Length:" +
           std::to_string(multipart.size()) + ";\nform=1/1\nfile="},
      {"GET /see/7 HTTP/1.1\r\nCookie: other=1", "",
       "GET /see/7\npath=/see/7\nquery=\nq=\nsid=\nid=7\nmark=-\nbody=\nheaders=Host:x;Cookie:other=1;\nform=" +
           notForm + "\nfile="},
      // Answers without a body and with static bytes between the others.
      {"GET /none/n1?extra HTTP/1.1", "", "none"},
      {"GET /view/v1 HTTP/1.1", "", "view"},
      {"GET /none/n2 HTTP/1.1", "", "none"},
      {"GET /view/v2?extra HTTP/1.1", "", "view"},
      // A body spooled to a file, then an in-memory one.
      {"PUT /up/8 HTTP/1.1\r\nContent-Length: 5", "12345", ""},
      {"GET /see/9?q=last HTTP/1.1\r\nConnection: close", "",
       "GET /see/9?q=last\npath=/see/9\nquery=q=last\nq=last\nsid=\nid=9\nmark=-\nbody=\nheaders=Host:x;Connection:close;"
       "\nform=" +
           notForm + "\nfile="},
  };
  std::string pipelined;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string req = cases[i].request;
    std::size_t eol = req.find("\r\n");
    // Host first, so the echoed order is fixed.
    req.insert(eol == std::string::npos ? req.size() : eol, "\r\nHost: x");
    pipelined += req + "\r\n\r\n" + cases[i].body;
  }
  auto replies = Parse(Exchange(ts.port, pipelined));
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& req = cases[i].request;
    // The first slash opens the path and the second one precedes the id. In "GET /see/1?q=..."
    // they are at 4 and 8, so the id starts at 9 and ends before the "?" at 10.
    std::size_t idAt = req.find('/', req.find('/') + 1) + 1;
    std::string id = req.substr(idAt, req.find_first_of("? ", idAt) - idAt);
    // Compares the full list of values, so a second X-Id left from an earlier answer fails even if
    // the first one is right.
    EXPECT_EQ(replies[i].headers.Values("X-Id"), std::vector<std::string_view>{id}) << "request " << i;
    // True only if "extra" stands in the request line. When it is absent find returns npos, the
    // largest value, and the comparison is false.
    EXPECT_EQ(replies[i].headers.Has("X-Extra"), req.find("extra") < req.find(" HTTP/")) << "request " << i;
    EXPECT_EQ(replies[i].headers.Values("Content-Type").size(), cases[i].want == "none" ? 0u : 1u) << i;
    if (cases[i].want == "none") {
      EXPECT_EQ(replies[i].status, 204) << i;
      // A 204 has no body, so neither a length nor a content type may remain from the answer
      // before it.
      EXPECT_FALSE(replies[i].headers.Has("Content-Length")) << i;
      continue;
    }
    EXPECT_EQ(replies[i].status, 200) << i;
    if (cases[i].want == "view") {
      EXPECT_EQ(replies[i].body, kStatic) << i;
      EXPECT_EQ(replies[i].headers.Get("Content-Length"), std::to_string(kStatic.size())) << i;
      continue;
    }
    if (cases[i].want.empty()) {
      // The spooled body: its own file, its own length, no in-memory body.
      EXPECT_NE(replies[i].body.find("\nbody=\n"), std::string::npos) << replies[i].body;
      // The spool file's name isn't known beforehand, so only its folder is checked, together with
      // the pieces of the echo around it.
      EXPECT_NE(replies[i].body.find("\nfile=" + spool.path + "/"), std::string::npos) << replies[i].body;
      EXPECT_NE(replies[i].body.find("Content-Length:5;"), std::string::npos) << replies[i].body;
      continue;
    }
    EXPECT_EQ(replies[i].body, cases[i].want) << "request " << i;
  }
}

TEST(Server, SlowHandlerDoesNotStallOthers) {
  // Declared before the server, so they outlive a handler that is still waiting while the server
  // shuts down.
  Latch release, slowStarted;
  auto r = std::make_shared<Router>();
  r->Get("/slow", [&](Request&) {
    slowStarted.Open();
    release.Wait();
    return Response::Text(200, "slow");
  });
  r->Get("/fast", [](Request&) { return Response::Text(200, "fast"); });
  TestServer ts(r);

  // The async policy forces a thread of its own. A deferred future would send nothing until get(),
  // and slowStarted would never open.
  auto slow = std::async(std::launch::async, [&] {
    return One(ts.port, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  // From here on the slow handler is known to be running, so the requests below really do overlap
  // with it.
  ASSERT_TRUE(slowStarted.Wait());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(One(ts.port, "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body, "fast");
  }
  // Proves the overlap from the other side: the slow request is still unanswered after twenty fast
  // ones.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  release.Open();
  EXPECT_EQ(slow.get().body, "slow");
}

TEST(Server, Limits) {
  auto r = std::make_shared<Router>();
  RouteOptions small;
  // The limit is inclusive: 1000 bytes pass and 1001 are refused. It belongs to the route, while
  // the header limit below belongs to the server.
  small.bodyLimit = 1000;
  std::atomic<int> reached{0};
  r->Post("/small", [&](Request& req) {
    ++reached;
    return Response::Text(200, std::to_string(req.Body().size()));
  }, small);
  ServerOptions o;
  o.headerLimit = 4096;
  TestServer ts(r, o);

  // The 413 cases reach the limit in different ways. A declared length of 1001 or 5000 can be
  // refused from the headers; the chunked body declares none, so its size shows only when a chunk
  // of 3e8 (1000) bytes is followed by one more byte.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"fits", "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), 200},
      {"declared too large", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'),
       413},
      {"chunked past the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"100-continue refused", "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       413},
      {"headers too large", "GET /small HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    int before = reached;
    Reply rep = One(ts.port, c.request);
    EXPECT_EQ(rep.status, c.status) << c.name;
    // The counter tells a refusal by the server from a handler that ran and had its answer
    // replaced.
    if (c.status != 200) EXPECT_EQ(reached, before) << c.name << ": no handler may run";
  }

  // A real client sending a body past the limit reads the 413.
  std::string big(5 * 1024 * 1024, 'z');
  TempDir dir;
  WriteFile(dir.path + "/big", big);
  // 5 MiB is far more than the route takes, so curl may still be sending when the answer comes. A
  // server that closed too abruptly could lose the 413, and curl would then not print that code.
  std::string out = Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 30 --data-binary @" + dir.path + "/big " +
            ts.Url("/small"));
  EXPECT_EQ(out, "413");
}

// A route can refuse a request from its headers alone, before a byte of the
// body is read; and a route can take an over-limit body itself.
TEST(Server, RoutesAnswerBeforeTheBody) {
  TempDir spool;
  auto r = std::make_shared<Router>();
  std::atomic<int> handled{0};
  std::string formError;
  RouteOptions o;
  o.upload = true;
  o.spoolDir = spool.path;
  o.bodyLimit = 1000;
  // Instead of the server's own 413, the handler runs and finds the error in MultipartForm, so it
  // can word the refusal itself.
  o.tooLargeToHandler = true;
  // Called once the headers are in. Returning a response ends the request without running the
  // handler; nullopt lets the body be read.
  o.beforeBody = [](Request& req) -> std::optional<Response> {
    if (req.Header("X-Busy") == "1") return Response::Text(409, "busy");
    return std::nullopt;
  };
  r->Post("/up", [&](Request& req) {
    ++handled;
    auto form = req.MultipartForm();
    formError = form ? "" : form.error();
    return Response::Text(200, form ? "read" : "refused");
  }, o);
  TestServer ts(r);

  // The head of a file part, up to its blank line. The case that is let through adds
  // "zz\r\n--b--\r\n", 11 bytes, hence the +11 in its length. The chunked case pads it with "a" to
  // exactly 1000 bytes and then sends 8 more to cross the limit.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    std::string answer;
    int handled;
    std::string formError;
  } cases[] = {
      // Nothing of the announced gigabyte is sent: the answer must come anyway.
      {"refused from headers", "X-Busy: 1\r\nContent-Length: 1073741824\r\n", "", 409, "busy", 0, ""},
      {"refused, client waits for 100-continue", "X-Busy: 1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n", "",
       409, "busy", 0, ""},
      {"let through", "Content-Length: " + std::to_string(part.size() + 11) + "\r\n", part + "zz\r\n--b--\r\n", 200,
       "read", 1, ""},
      {"declared over the limit", "Content-Length: 5000\r\n", "", 200, "refused", 1, std::string(kBodyTooLarge)},
      {"chunked past the limit", "Transfer-Encoding: chunked\r\n",
       "3e8\r\n" + part + std::string(1000 - part.size(), 'a') + "\r\n8\r\nbbbbbbbb\r\n0\r\n\r\n", 200, "refused", 1,
       std::string(kBodyTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so the count expected below is that of a single request.
    handled = 0;
    formError.clear();
    int fd = Connect(ts.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=b\r\n" +
                    c.headers +
                    "\r\n" + c.body);
    // The announced body is often missing, so the answer has to come from the headers alone; a
    // server that waited for the bytes would use up the ten seconds and give no reply.
    auto replies = Parse(ReadAll(fd, 10s));
    ::close(fd);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].body, c.answer);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(formError, c.formError);
  }
  // Removing the spool files may finish after the client has its answer, so this polls for up to
  // two seconds before the check.
  for (int i = 0; i < 100 && !fs::is_empty(spool.path); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::is_empty(spool.path));
}

// A body the server does not read as a body would be parsed as a second
// request that no front proxy has seen.
TEST(Server, TransferCodingsThatCannotBeReadEndTheConnection) {
  auto r = std::make_shared<Router>();
  std::atomic<int> reached{0};
  r->Post("/p", [&](Request& req) {
    ++reached;
    return Response::Text(200, "p:" + req.Body());
  });
  r->Get("/smuggled", [&](Request&) {
    ++reached;
    return Response::Text(200, "smuggled");
  });
  TestServer ts(r);
  // A complete request of its own, placed where the body would be. If the server misjudges where
  // the body ends, this gets answered and counted.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // A well-formed chunked body holding "hello", followed by the hidden request.
  const std::string chunkedHidden = "5\r\nhello\r\n0\r\n\r\n" + hidden;
  // In the accepted cases "Connection: close" means that the trailing request must go unanswered.
  // The refused ones don't ask for a close, so the server has to end the connection by its own
  // decision. Where gzip stands beside a length, the length covers one copy of the hidden request
  // and the second copy would be the next request if the coding were ignored.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // of the one reply
  } cases[] = {
      {"chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunkedHidden,
       200, "p:hello"},
      {"Chunked in capitals",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunkedHidden, 200,
       "p:hello"},
      {"xchunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + hidden, 400, "Bad Request\n"},
      {"chunked, identity", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + hidden, 400,
       "Bad Request\n"},
      {"identity", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + hidden, 400, "Bad Request\n"},
      {"gzip", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + hidden, 400, "Bad Request\n"},
      {"chunked twice", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunkedHidden, 400,
       "Bad Request\n"},
      {"gzip beside a length",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: " + std::to_string(hidden.size()) +
           "\r\n\r\n" + hidden + hidden,
       400, "Bad Request\n"},
      {"HTTP/1.0 chunked", "POST /p HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHidden, 400,
       "Bad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = reached;
    auto replies = Parse(Exchange(ts.port, c.request));
    ASSERT_EQ(replies.size(), 1u) << "the connection ends after one answer";
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].body, c.body);
    // Counts both handlers: one run for an accepted body, none for a refused one, so neither /p
    // nor the hidden route may have run unnoticed.
    EXPECT_EQ(reached - before, c.status == 200 ? 1 : 0);
  }
}

// Peak resident memory of this process in KiB, or -1 if the line isn't there. The server runs
// inside the test process and curl outside it, so growth of this number is the server's cost and
// not the client's.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a starts-with test. stol skips the blanks before the number and stops
    // at the unit behind it.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Server, UploadsStreamToDiskWithSmallMemory) {
  TempDir spool, src;
  auto r = std::make_shared<Router>();
  RouteOptions up;
  up.upload = true;
  // 2 GiB, which leaves room for the 1 GiB file and the multipart framing around it.
  up.bodyLimit = 2ULL * 1024 * 1024 * 1024;
  up.spoolDir = spool.path;
  // Written on a worker and read here once the answer is in: the connection
  // orders the two, but only a lock shows that to a race detector.
  std::mutex seenMu;
  std::string seen;
  std::atomic<uint64_t> rawSize{0};
  r->Post("/upload", [&](Request& req) {
    auto form = req.MultipartForm();
    if (!form) return Response::Text(400, form.error());
    const FormFile* f = (*form)->File("file");
    if (!f) return Response::Text(400, "no file");
    struct stat st {};
    ::stat(f->path.c_str(), &st);
    std::lock_guard l(seenMu);
    // Puts the size the form reports next to the size on disk, so one comparison shows that both
    // agree and that the name and the plain field came through. The file is looked up while the
    // handler runs, since it is only temporary.
    seen = f->fileName + " " + std::to_string(f->size) + " " + std::to_string(st.st_size) + " " +
           std::string((*form)->Value("note"));
    return Response::Text(200, "ok");
  }, up);
  RouteOptions capped = up;
  // A limit of 1 MiB on a single file part, well below the body limit, which is copied from `up`
  // and stays in force.
  capped.maxFileBytes = 1 << 20;
  r->Post("/capped", [&](Request& req) {
    auto form = req.MultipartForm();
    return Response::Text(200, form ? "accepted" : form.error());
  }, capped);
  r->Put("/raw", [&](Request& req) {
    rawSize = req.BodySize();
    struct stat st {};
    ::stat(req.BodyFile().c_str(), &st);
    return Response::Text(200, std::to_string(st.st_size));
  }, up);
  TestServer ts(r);

  const uint64_t size = 1ULL << 30;
  std::string file = src.path + "/big.bin";
  {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: cheap to make, 1 GiB to send
    ::close(fd);
  }
  // A peak doesn't fall again, so the difference to a later reading shows only what the upload
  // added. The attribute is there because sanitizer builds leave out the comparison that uses it.
  [[maybe_unused]] long before = PeakRssKiB();
  std::string code = Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 300 -F note=hi -F 'file=@" + file +
                         ";filename=big.bin' " + ts.Url("/upload"));
  EXPECT_EQ(code, "200");
  {
    std::lock_guard l(seenMu);
    EXPECT_EQ(seen, "big.bin 1073741824 1073741824 hi");
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's shadow memory and held-back blocks would count here.)
  long grown = PeakRssKiB() - before;
  // 64 MiB is a small fraction of the 1 GiB sent, so a server that held the body in memory would
  // exceed it many times over.
  EXPECT_LT(grown, 64 * 1024) << "peak RSS grew by " << grown << " KiB";
#endif

  // A file part over its own limit is answered at once, without the client
  // having to send the rest of the gigabyte.
  auto t0 = std::chrono::steady_clock::now();
  code = Shell("curl -s -w ' %{http_code}' --max-time 120 -F 'file=@" + file + "' " + ts.Url("/capped"));
  // curl prints the body and then, from -w, a space and the status. The status is 200 because the
  // handler answers with the error's text.
  EXPECT_EQ(code, "multipart: file too large 200");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  // -T sends the file as the plain body of a PUT, so here the whole body is the spooled file, with
  // no multipart parsing.
  code = Shell("curl -s -w ' %{http_code}' --max-time 120 -T " + file + " " + ts.Url("/raw"));
  EXPECT_EQ(code, "1073741824 200");
  EXPECT_EQ(rawSize.load(), size);

  // The temporary files go once the answers are out.
  for (int i = 0; i < 100 && !fs::is_empty(spool.path); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::is_empty(spool.path));
}

// A route that places its file part itself: into a file named by the query,
// chosen while the body is still arriving.
TEST(Server, RoutePlacesUploadParts) {
  TempDir dest, spool, src;
  // Writes a part straight to its destination and records how it ended. Close marks the part as
  // complete; destruction without Close means that the transfer broke off, and the two counters
  // let the test tell these apart.
  struct FileSink : PartSink {
    // Owned by the sink and closed in its destructor, so it stays open as long as anyone shares
    // the sink.
    int fd;
    std::atomic<int>* closedCount;
    std::atomic<int>* droppedOpen;
    bool closed = false;
    ~FileSink() override {
      ::close(fd);
      if (!closed) ++*droppedOpen;
    }
    // A short write counts as a failure, so a file that is missing bytes isn't taken for a good
    // one.
    bool Write(std::string_view b) override { return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
    bool Close() override {
      closed = true;
      ++*closedCount;
      return true;
    }
  };
  // Sinks may be destroyed on the server's threads, and they update these through pointers, so the
  // counters come before the server and are atomic.
  std::atomic<int> chooserCalls{0}, closedCount{0}, droppedOpen{0};
  RouteOptions opts;
  opts.bodyLimit = 1ULL << 40;
  opts.spoolDir = spool.path;
  // Decides the fate of each part from its headers: skip it, refuse it with an error that the form
  // then reports, or give it a sink.
  opts.parts = [&](Request& req, const PartInfo& part) -> PartTarget {
    ++chooserCalls;
    if (part.formName != "f") return PartTarget::Skip();
    std::string to(req.Query("to"));
    // Refuses a name with a slash, so a target such as "a/b" can't lead out of the destination
    // folder or below it.
    if (to.empty() || to.find('/') != std::string::npos) return PartTarget::Refuse("bad target");
    auto sink = std::make_shared<FileSink>();
    sink->fd = ::open((dest.path + "/" + to).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    sink->closedCount = &closedCount;
    sink->droppedOpen = &droppedOpen;
    // Leaves a mark on the request, by which the handler later tells "stored" from "no file part".
    req.SetLocal("sink", std::shared_ptr<PartSink>(sink));
    // The second argument marks this as the last part wanted. In the first case below a second "f"
    // part follows, and it opens no sink of its own.
    return PartTarget::Sink(sink, true);
  };
  auto r = std::make_shared<Router>();
  std::atomic<int> handled{0};
  r->Post("/put", [&](Request& req) {
    ++handled;
    auto form = req.MultipartForm();
    if (!form) return Response::Text(200, form.error());
    return Response::Text(200, req.Local("sink") ? "stored" : "no file part");
  }, opts);
  TestServer ts(r);

  std::string file = src.path + "/in.bin";
  std::string bytes;
  // Runs through all 256 byte values, as 7 and 256 share no factor, so NUL bytes and line ends are
  // part of the stored file.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(file, bytes);
  struct Case {
    std::string args;
    const char* want;
  } cases[] = {
      {"-F a=1 -F 'f=@" + file + "' -F 'f=@" + file + "' '" + ts.Url("/put?to=x") + "'", "stored 200"},
      {"-F a=1 '" + ts.Url("/put?to=y") + "'", "no file part 200"},
      {"-F 'f=@" + file + "' '" + ts.Url("/put?to=a/b") + "'", "bad target 200"},
      // Not multipart: read and dropped, never spooled.
      {"-T '" + file + "' -X POST '" + ts.Url("/put?to=z") + "'", "request Content-Type isn't multipart/form-data 200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shell("curl -s -w ' %{http_code}' --max-time 60 " + c.args), c.want) << c.args;
  }
  std::ifstream in(dest.path + "/x", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  EXPECT_EQ(closedCount.load(), 1);  // the second "f" part came after the last one
  EXPECT_TRUE(fs::is_empty(spool.path));

  // A client gone in the middle of the part: the sink is dropped unclosed
  // and no handler runs.
  int before = handled;
  int fd = Connect(ts.port);
  ASSERT_GE(fd, 0);
  // Announces ten million bytes but sends a little over 600000, so the part is still open when the
  // socket is closed.
  SendAll(fd, "POST /put?to=cut HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
              "Content-Length: 10000000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"c\"\r\n\r\n" +
                  std::string(600000, 'c'));
  // The chosen file appears once the sink has been opened. Closing the socket earlier could end
  // the request before there was a sink to drop.
  for (int i = 0; i < 500 && !fs::exists(dest.path + "/cut"); ++i) std::this_thread::sleep_for(10ms);
  ::close(fd);
  for (int i = 0; i < 500 && droppedOpen.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The total for the whole test, so it also shows that none of the curl cases above left a sink
  // unclosed.
  EXPECT_EQ(droppedOpen.load(), 1);
  EXPECT_EQ(handled.load(), before);
}

TEST(Server, FileAnswers) {
  TempDir dir;
  std::string body;
  for (int i = 0; i < 1000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  WriteFile(dir.path + "/v.bin", body);
  // Access and modification time, in seconds since 1970. Fixing them makes Last-Modified
  // predictable; it is the same instant as the `lm` text below.
  timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ::utimensat(AT_FDCWD, (dir.path + "/v.bin").c_str(), times, 0);
  auto r = std::make_shared<Router>();
  r->Get("/f", [&](Request& req) { return ServeFile(req, dir.path + "/v.bin"); });
  r->Get("/named", [&](Request& req) {
    FileReplyOptions o;
    o.attachmentName = "视频 1.mp4";
    o.contentType = "video/mp4";
    return ServeFile(req, dir.path + "/v.bin", o);
  });
  TestServer ts(r);
  const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";

  // Range ends are inclusive: 0-99 is 100 bytes, "900-" and the suffix "-100" both give 900-999 of
  // the 1000. A request for several ranges is answered with the whole file. If-Range honours the
  // range only if the date still matches and otherwise sends everything, so a client can't join
  // pieces of two versions.
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string body;
    const char* contentRange;
  } cases[] = {
      {"whole", "", 200, body, ""},
      {"range", "Range: bytes=0-99\r\n", 206, body.substr(0, 100), "bytes 0-99/1000"},
      {"open range", "Range: bytes=900-\r\n", 206, body.substr(900), "bytes 900-999/1000"},
      {"suffix", "Range: bytes=-100\r\n", 206, body.substr(900), "bytes 900-999/1000"},
      {"past the end", "Range: bytes=1500-\r\n", 416, "invalid range: failed to overlap\n", "bytes */1000"},
      {"several ranges", "Range: bytes=0-1,5-6\r\n", 200, body, ""},
      {"not modified", "If-Modified-Since: " + lm + "\r\n", 304, "", ""},
      {"modified since", "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 200, body, ""},
      {"unmodified since fails", "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 412, "", ""},
      {"if-range matches", "Range: bytes=0-9\r\nIf-Range: " + lm + "\r\n", 206, body.substr(0, 10), "bytes 0-9/1000"},
      {"if-range stale", "Range: bytes=0-9\r\nIf-Range: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 200, body, ""},
  };
  for (const auto& c : cases) {
    Reply rep = One(ts.port, "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.headers + "\r\n");
    EXPECT_EQ(rep.status, c.status) << c.name;
    EXPECT_EQ(rep.body, c.body) << c.name;
    EXPECT_EQ(rep.headers.Get("Content-Range"), c.contentRange) << c.name;
    // The 304, 412 and 416 answers don't carry the file, so its length and date are checked only
    // where bytes of it are sent.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(rep.headers.Get("Last-Modified"), lm) << c.name;
      EXPECT_EQ(rep.headers.Get("Content-Length"), std::to_string(c.body.size())) << c.name;
      EXPECT_EQ(rep.headers.Get("Accept-Ranges"), "bytes") << c.name;
    }
  }
  Reply named = One(ts.port, "GET /named HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(named.headers.Get("Content-Type"), "video/mp4");
  // The plain name replaces each of the two non-ASCII characters with one underscore. The second
  // form carries the real name as percent-encoded UTF-8, three bytes for each of them, and the
  // space as %20.
  EXPECT_EQ(named.headers.Get("Content-Disposition"),
            "attachment; filename=\"__ 1.mp4\"; filename*=UTF-8''%E8%A7%86%E9%A2%91%201.mp4");
  // Parse has to know that this is a HEAD answer: 1000 bytes are announced and none follow.
  Reply head = One(ts.port, "HEAD /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.headers.Get("Content-Length"), "1000");

  // Both clients agree on the answers.
  EXPECT_EQ(Shell("curl -s --max-time 10 -r 10-14 " + ts.Url("/f")), body.substr(10, 5));
  httpclient::Request get;
  get.url = ts.Url("/f");
  // From offset 990 to the end, so the last ten bytes of the file.
  get.headers = {{"Range", "bytes=990-"}};
  get.options.timeout = 10s;
  auto part = httpclient::Do(get);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, body.substr(990));
  TempDir out;
  // The same request object is used again, and a Range header left in it would make the download a
  // part of the file.
  get.headers.clear();
  auto dl = httpclient::Download(get, out.path + "/copy");
  ASSERT_TRUE(dl);
  std::ifstream in(out.path + "/copy", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
}

TEST(Server, StaticFolderStaysInside) {
  TempDir root;
  fs::create_directories(root.path + "/pub/sub");
  fs::create_directories(root.path + "/pub/empty");
  WriteFile(root.path + "/pub/a.txt", "inside");
  WriteFile(root.path + "/pub/sub/index.html", "<p>index</p>");
  WriteFile(root.path + "/pub/page.svg", "<svg/>");
  // Lies next to the served folder, one level up. A path that escapes would return the word
  // "secret", so the body comparison catches it whatever the status.
  WriteFile(root.path + "/secret.txt", "secret");
  fs::create_symlink(root.path + "/secret.txt", root.path + "/pub/link");
  auto r = std::make_shared<Router>();
  StaticOptions so;
  so.extraHeaders.Add("Cache-Control", "no-cache, no-store, must-revalidate");
  // SVG can carry script, so with this on it is sent as a download instead of being shown on the
  // page's origin.
  so.attachActive = true;
  r->Static("/static/", root.path + "/pub", so);
  TestServer ts(r);

  // Dot segments and an encoded NUL are refused as invalid with 400, whether the dots are plain or
  // percent-encoded. Names that lead to nothing servable (a backslash, an absolute path, a link
  // out of the folder, a folder without an index) get 404, the same answer as for a missing file.
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/static/a.txt", 200, "inside"},
      {"/static/sub/", 200, "<p>index</p>"},
      {"/static/sub", 200, "<p>index</p>"},
      {"/static/../secret.txt", 400, "invalid URL path\n"},
      {"/static/sub/../../secret.txt", 400, "invalid URL path\n"},
      {"/static/%2e%2e/secret.txt", 400, "invalid URL path\n"},
      {"/static/%2E%2E%2Fsecret.txt", 400, "invalid URL path\n"},
      {"/static/..%5csecret.txt", 404, "404 page not found\n"},
      {"/static//etc/passwd", 404, "404 page not found\n"},
      {"/static/%2Fetc%2Fpasswd", 404, "404 page not found\n"},
      {"/static/link", 404, "404 page not found\n"},
      {"/static/empty/", 404, "404 page not found\n"},  // no listings
      {"/static/a.txt%00.png", 400, "invalid URL path\n"},
  };
  for (const auto& c : cases) {
    // Written by hand because ordinary clients tidy up ".." before sending, and the server would
    // then not see it.
    Reply rep = One(ts.port, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(rep.status, c.status) << c.target;
    EXPECT_EQ(rep.body, c.body) << c.target;
    // Checked on the refusals too, not just on the files.
    EXPECT_EQ(rep.headers.Get("X-Content-Type-Options"), "nosniff") << c.target;
  }
  Reply ok = One(ts.port, "GET /static/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  Reply svg = One(ts.port, "GET /static/page.svg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(svg.headers.Get("Content-Disposition"), "attachment; filename=\"page.svg\"");
  // --path-as-is stops curl from resolving the "..", so a real client sends the same target.
  EXPECT_EQ(Shell("curl -s --path-as-is --max-time 10 " + ts.Url("/static/../secret.txt")), "invalid URL path\n");
}

// With listing on, a folder without index.html answers a page of links to
// its entries, names escaped for the page and the link; a folder named
// without its "/" is sent to the address its relative links need.
TEST(Server, StaticFolderListing) {
  TempDir root;
  fs::create_directories(root.path + "/pub/empty");
  fs::create_directories(root.path + "/pub/sub dir");
  fs::create_directories(root.path + "/pub/withindex");
  // Holds the characters that need escaping in markup and in links, so the two forms of escaping
  // can be told apart in the page.
  WriteFile(root.path + "/pub/b <x>&\"y\".exe", "b");
  WriteFile(root.path + "/pub/a.apk", "a");
  WriteFile(root.path + "/pub/withindex/index.html", "<p>index</p>");
  auto r = std::make_shared<Router>();
  StaticOptions so;
  so.listing = true;
  so.extraHeaders.Add("Cache-Control", "no-cache");
  r->Static("/dl/", root.path + "/pub", so);
  // The same folder with default options, to compare against below.
  StaticOptions plain;
  r->Static("/plain/", root.path + "/pub", plain);
  TestServer ts(r);
  auto get = [&](const std::string& target) {
    return One(ts.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  const std::string head = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

  Reply all = get("/dl/");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(all.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(all.headers.Get("X-Content-Type-Options"), "nosniff");
  // Files and folders are listed together in name order, folders with a slash at the end. The odd
  // name appears twice: percent-encoded in the link, where "&" is %26, and as character references
  // in the text, where it is &amp;.
  EXPECT_EQ(all.body, head +
                          "<a href=\"a.apk\">a.apk</a>\n"
                          "<a href=\"b%20%3Cx%3E%26%22y%22.exe\">b &lt;x&gt;&amp;&#34;y&#34;.exe</a>\n"
                          "<a href=\"empty/\">empty/</a>\n"
                          "<a href=\"sub%20dir/\">sub dir/</a>\n"
                          "<a href=\"withindex/\">withindex/</a>\n"
                          "</pre>\n");
  EXPECT_EQ(get("/dl/empty/").body, head + "</pre>\n");
  EXPECT_EQ(get("/dl/withindex/").body, "<p>index</p>");
  // A folder that has an index is answered directly even without its slash; the redirect below is
  // for folders that get a listing.
  EXPECT_EQ(get("/dl/withindex").body, "<p>index</p>");
  EXPECT_EQ(get("/dl/a.apk").body, "a");
  Reply moved = get("/dl/sub%20dir?x=1");
  EXPECT_EQ(moved.status, 301);
  // The slash goes at the end of the path, before the query, and the space stays encoded.
  EXPECT_EQ(moved.headers.Get("Location"), "/dl/sub%20dir/?x=1");
  // Off by default.
  EXPECT_EQ(get("/plain/empty/").status, 404);
  EXPECT_EQ(get("/plain/").status, 404);
}

TEST(Server, Https) {
  TempDir dir;
  std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
  // Makes a self-signed certificate for 127.0.0.1. -nodes leaves the key unencrypted, so the
  // server can load it without a passphrase.
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key + " -out " + cert +
      " 2>/dev/null");
  // Stops here if openssl is missing or failed, since the checks below would otherwise fail for
  // unclear reasons.
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key));
  auto r = std::make_shared<Router>();
  r->Get("/ping", [](Request& req) { return Response::Text(200, req.Tls() ? "pong tls" : "pong"); });
  r->Post("/echo", [](Request& req) { return Response::Text(200, std::to_string(req.Body().size())); });
  ServerOptions o;
  o.certFile = cert;
  o.keyFile = key;
  TestServer ts(r, o);
  EXPECT_TRUE(ts.srv->Tls());
  std::string base = "https://127.0.0.1:" + std::to_string(ts.port);
  // One curl run fetches both URLs, and the two bodies are printed with nothing between them.
  EXPECT_EQ(Shell("curl -s --max-time 10 --cacert " + cert + " " + base + "/ping " + base + "/ping"), "pong tlspong tls");
  httpclient::Options trust;
  // The certificate signed itself, so it is also the authority the client has to trust.
  trust.caFile = cert;
  trust.timeout = 10s;
  auto viaClient = httpclient::PostJson(base + "/echo", "{\"a\":1}", {}, trust);
  ASSERT_TRUE(viaClient) << viaClient.error().message;
  // The JSON {"a":1} is seven bytes long, and the handler answers with the size it received.
  EXPECT_EQ(viaClient->body, "7");
  TempDir src;
  WriteFile(src.path + "/b", std::string(3 * 1024 * 1024, 'q'));
  // 3 MiB is 3145728 bytes, many TLS records, so the body has to be put together from numerous
  // reads.
  EXPECT_EQ(Shell("curl -s -k --max-time 20 --data-binary @" + src.path + "/b " + base + "/echo"), "3145728");
  // Plain HTTP on the TLS port gets nothing useful.
  EXPECT_EQ(Shell("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(ts.port) + "/ping"), "");

  // Unusable key material is a listen error, not a silent plain server.
  WriteFile(dir.path + "/bad.pem", "not a key");
  ServerOptions bad = o;
  bad.keyFile = dir.path + "/bad.pem";
  Server s(r, bad);
  auto res = s.Listen("127.0.0.1:0");
  ASSERT_FALSE(res);
  // Tests the start of the message only; the text after the prefix may vary.
  EXPECT_EQ(res.error().rfind("tls: ", 0), 0u) << res.error();
}

TEST(Server, TimeLimitsCloseStalledConnections) {
  auto r = std::make_shared<Router>();
  r->Post("/p", [](Request& req) { return Response::Text(200, req.Body()); });
  r->Get("/g", [](Request&) { return Response::Text(200, "g"); });
  ServerOptions o;
  // All three limits are short, so whichever applies to a case ends it well within the three
  // seconds allowed below.
  o.headerTimeout = 300ms;
  o.idleTimeout = 300ms;
  o.readTimeout = 300ms;
  TestServer ts(r, o);
  // Each case falls silent at a different stage: before the first byte, inside the headers with no
  // blank line, after 10 of 100 body bytes, and after a complete exchange on a connection kept
  // open.
  struct Case {
    const char* name;
    std::string send;
    const char* answer;  // what arrives before the close
  } cases[] = {
      {"silent client", "", ""},
      {"slow header", "GET /g HTTP/1.1\r\nHost: x\r\n", ""},
      {"stalled body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", ""},
      {"idle after an answer", "GET /g HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    int fd = Connect(ts.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.send);
    auto t0 = std::chrono::steady_clock::now();
    std::string got = ReadAll(fd, 5s);
    ::close(fd);
    // ReadAll would go on for five seconds if the connection stayed open, so returning within
    // three shows that the server closed it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.name;
    // Compares only as many characters as the case names, because the rest of the answer holds
    // headers such as Date that change.
    EXPECT_EQ(got.substr(0, std::string_view(c.answer).size()), c.answer) << c.name;
  }
  // The count drops once the closing handlers have run.
  for (int i = 0; i < 200 && ts.srv->Connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ts.srv->Connections(), 0u);
}

TEST(Server, ManyConnectionsAtOnce) {
  auto r = std::make_shared<Router>();
  r->Get("/n", [](Request& req) { return Response::Text(200, std::string(req.Query("i"))); });
  TestServer ts(r);
  std::vector<int> fds;
  // The connections are opened before the first request is sent, so all of them exist at the same
  // time. Both ends belong to this process, which therefore needs around a thousand descriptors.
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(ts.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    SendAll(fds[i], "GET /n?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  int good = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Read in the order of opening. Answers that finish sooner wait in their socket buffers, and
    // the index in each body shows if one went to the wrong connection.
    auto rep = Parse(ReadAll(fds[i], 10s));
    if (!rep.empty() && rep[0].body == std::to_string(i)) ++good;
    ::close(fds[i]);
  }
  EXPECT_EQ(good, 500);
}

TEST(Server, ListenErrors) {
  auto r = std::make_shared<Router>();
  TestServer ts(r);
  // Not a TestServer, whose constructor expects Listen to succeed; here it has to fail because the
  // port is taken.
  Server second(r);
  std::string addr = "127.0.0.1:" + std::to_string(ts.port);
  auto res = second.Listen(addr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "listen tcp " + addr + ": bind: address already in use");
  Server third(r);
  // Above 65535, the highest port number; the next address has no port part.
  EXPECT_FALSE(third.Listen("127.0.0.1:99999"));
  EXPECT_FALSE(third.Listen("no-port"));

  // ":port" takes IPv4 and IPv6 clients on one socket; an IPv4 client is
  // reported in plain form, as every address rule expects.
  auto peer = std::make_shared<Router>();
  peer->Get("/peer", [](Request& req) { return Response::Text(200, req.RemoteIP()); });
  Server any(peer);
  ASSERT_TRUE(any.Listen(":0"));
  Reply rep = One(any.Port(), "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "127.0.0.1");
  any.Shutdown();
}

TEST(Server, GracefulStop) {
  Latch started, release;
  auto r = std::make_shared<Router>();
  r->Get("/work", [&](Request&) {
    started.Open();
    release.Wait();
    return Response::Text(200, "finished");
  });
  r->Get("/quick", [](Request&) { return Response::Text(200, "q"); });
  // A bare Server, because this test calls Shutdown itself and looks at what it returns.
  auto srv = std::make_unique<Server>(r);
  ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
  uint16_t port = srv->Port();

  // An idle kept-alive connection, and one request in flight.
  int idle = Connect(port);
  SendAll(idle, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  // The marker is the end of the headers plus the one-byte body, so this returns as soon as the
  // answer is complete and leaves the connection open and idle.
  ASSERT_NE(ReadAll(idle, 5s, "\r\n\r\nq").find("\r\n\r\nq"), std::string::npos);
  // Doesn't ask for a close, so the "Connection: close" expected in its answer must come from the
  // server's stop.
  auto inflight = std::async(std::launch::async, [&] { return One(port, "GET /work HTTP/1.1\r\nHost: x\r\n\r\n"); });
  ASSERT_TRUE(started.Wait());
  // Serve blocks until the server has stopped, so it gets its own thread; the join further down
  // would hang if Shutdown failed to release it.
  std::thread serving([&] { srv->Serve(); });
  // The stop says it waits, for the one connection with a request in
  // progress (the idle one is closed without waiting).
  std::mutex waitMu;
  std::vector<std::size_t> waitedFor;
  auto stopped = std::async(std::launch::async, [&] {
    // Without a deadline the stop waits as long as it takes. The callback is told how many
    // connections are being waited for, on the server's terms, hence the lock around the list.
    return srv->Shutdown(std::nullopt, [&](std::size_t open) {
      std::lock_guard l(waitMu);
      waitedFor.push_back(open);
    });
  });
  // The idle connection is closed, new ones are refused, the request goes on.
  EXPECT_EQ(ReadAll(idle, 5s), "");
  ::close(idle);
  // The stop runs on another thread, so the listener may still accept for a moment. Polls until a
  // connection is refused, for about a second at most.
  for (int i = 0; i < 100 && Connect(port) >= 0; ++i) std::this_thread::sleep_for(10ms);
  int late = Connect(port);
  EXPECT_LT(late, 0);
  if (late >= 0) ::close(late);
  // Still waiting at this point, because the handler is held back by the latch that opens on the
  // next line.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  release.Open();
  Reply rep = inflight.get();
  EXPECT_EQ(rep.body, "finished");
  EXPECT_EQ(rep.headers.Get("Connection"), "close");
  EXPECT_TRUE(stopped.get());
  serving.join();
  {
    std::lock_guard l(waitMu);
    // One report naming one connection: the idle one isn't counted.
    EXPECT_EQ(waitedFor, std::vector<std::size_t>{1});
  }

  // A stop with idle connections only has nothing to wait for.
  auto r1 = std::make_shared<Router>();
  r1->Get("/quick", [](Request&) { return Response::Text(200, "q"); });
  Server s1(r1);
  ASSERT_TRUE(s1.Listen("127.0.0.1:0"));
  int idle1 = Connect(s1.Port());
  SendAll(idle1, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadAll(idle1, 5s, "\r\n\r\nq").find("\r\n\r\nq"), std::string::npos);
  bool told = false;
  EXPECT_TRUE(s1.Shutdown(5s, [&](std::size_t) { told = true; }));
  // The callback stands for actual waiting, so closing idle connections must not trigger it.
  EXPECT_FALSE(told);
  ::close(idle1);

  // With a deadline a stuck request is cut off.
  Latch never, started2;
  auto r2 = std::make_shared<Router>();
  r2->Get("/stuck", [&](Request&) {
    started2.Open();
    // Bounded, so the handler ends by itself even if the test stops early at an assertion and
    // doesn't reach the Open at the end.
    never.Wait(3s);
    return Response::Text(200, "late");
  });
  Server s2(r2);
  ASSERT_TRUE(s2.Listen("127.0.0.1:0"));
  auto stuck = std::async(std::launch::async, [&] { return Exchange(s2.Port(), "GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"); });
  ASSERT_TRUE(started2.Wait());
  auto t0 = std::chrono::steady_clock::now();
  // False says that the deadline passed with a request still open, as opposed to the true results
  // above.
  EXPECT_FALSE(s2.Shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(stuck.get(), "");
  // Lets the handler finish, so that destroying the server at the end of the scope needn't wait
  // out the three seconds.
  never.Open();
}

// A deadline cuts a connection off, not its handler: the handler (or a
// stream's end callback) goes on with what the server's owner holds, so the
// owner may tear that down only once the server says it is done.
TEST(Server, StopWaitsForCutOffHandlers) {
  // The three ways an owner can learn that the server is done: its destructor returns, Serve
  // returns, or the last handle is dropped from within a handler.
  enum class End { kDestroy, kServe, kInsideHandler };
  struct Case {
    const char* name;
    End end;
    bool stream;  // the work left is a stream's end callback
  };
  const Case cases[] = {
      {"destroyed after a deadline", End::kDestroy, false},
      {"serve returns after a deadline", End::kServe, false},
      {"stream callback, destroyed", End::kDestroy, true},
      {"stream callback, serve returns", End::kServe, true},
      {"handler drops the last handle", End::kInsideHandler, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Latch started, never, ended;
    // Set as the work left over ends. Finding it true right after a wait returns is the proof that
    // the wait covered that work.
    std::atomic<bool> returned{false};
    std::shared_ptr<Server> holder;
    auto r = std::make_shared<Router>();
    r->Get("/slow", [&](Request&) {
      started.Open();
      if (c.end == End::kInsideHandler) {
        // Takes the only handle out of the shared variable, so the reset destroys the server on
        // one of its own threads. Waiting for its own job as well would be a deadlock.
        auto srv = std::move(holder);
        srv.reset();  // waits for every job of the server but this one
      } else {
        // Nobody opens this latch; it serves as a pause of 400 ms, much longer than the 20 ms
        // deadline, so the handler is still running when its connection is cut.
        never.Wait(400ms);
      }
      returned = true;
      ended.Open();
      return Response::Text(200, "late");
    });
    r->Get("/events", [&](Request&) {
      return Response::Stream(200, "text/event-stream", [&](std::shared_ptr<StreamWriter> w) {
        // The callback runs when the stream ends, here because the deadline cuts off the
        // connection, and it is then the work that has to be waited for.
        w->OnDone([&] {
          never.Wait(400ms);
          returned = true;
        });
        // Opened after the callback is in place, so the stop can't come before there is one to
        // wait for.
        started.Open();
      });
    });
    holder = std::make_shared<Server>(r);
    ASSERT_TRUE(holder->Listen("127.0.0.1:0"));
    uint16_t port = holder->Port();
    std::thread serving;
    // The thread holds a handle of its own and gives it up when it ends. After the join, `holder`
    // is the last one again and its reset destroys the server.
    if (c.end == End::kServe) serving = std::thread([srv = holder] { srv->Serve(); });
    auto client = std::async(std::launch::async, [&] {
      return Exchange(port, c.stream ? "GET /events HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    ASSERT_TRUE(started.Wait());
    if (c.end == End::kInsideHandler) {
      EXPECT_TRUE(ended.Wait());
      EXPECT_TRUE(returned);
      EXPECT_EQ(client.get(), "");
      continue;
    }
    // The deadline is shorter than the pause in the handler or callback, so the stop reports
    // failure while that work still goes on.
    EXPECT_FALSE(holder->Shutdown(20ms));
    EXPECT_EQ(client.get(), "");
    if (c.end == End::kServe) {
      serving.join();
      // Checked before the handle is dropped, so Serve alone must have waited and the destructor
      // can't have covered for it.
      EXPECT_TRUE(returned);
    }
    holder.reset();
    EXPECT_TRUE(returned);
  }
}

TEST(Server, StreamedBodies) {
  auto r = std::make_shared<Router>();
  std::atomic<bool> eventsEnded{false};
  std::shared_ptr<StreamWriter> events;
  std::mutex mu;
  r->Get("/events", [&](Request&) {
    Response resp = Response::Stream(200, "text/event-stream", [&](std::shared_ptr<StreamWriter> w) {
      w->OnDone([&] { eventsEnded = true; });
      // The handler's callback runs on a server thread while the test polls `events`, so both
      // sides take the lock.
      std::lock_guard l(mu);
      events = w;  // fed later by another thread, as a subscription would
    });
    resp.SetHeader("Cache-Control", "no-cache");
    resp.SetHeader("Connection", "keep-alive");
    return resp;
  });
  r->Get("/export", [](Request&) {
    return Response::Stream(200, "application/zip", [](std::shared_ptr<StreamWriter> w) {
      for (int i = 0; i < 200; ++i) {
        // Write gives false when the client is gone, and the producer then has no reason to go on.
        if (!w->Write(std::string(64 * 1024, static_cast<char>('A' + i % 26)))) return;
      }
      w->Close();
    });
  });
  r->Get("/broken", [](Request&) {
    return Response::Stream(200, "application/zip", [](std::shared_ptr<StreamWriter> w) {
      w->Write("partial");
      w->Abort();
    });
  });
  TestServer ts(r);

  int fd = Connect(ts.port);
  SendAll(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing at all is sent before the first event.
  EXPECT_EQ(ReadAll(fd, 300ms), "");
  std::shared_ptr<StreamWriter> w;
  // Polls for up to a second, since the writer is handed over on the server's side at some point
  // after the request was sent. Copying it keeps the writer valid for the checks after the client
  // has left.
  for (int i = 0; i < 200 && !w; ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard l(mu);
    w = events;
  }
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->TryWrite("data: {\"phase\":\"backup_db\"}\n\n"));
  // The event ends in two newlines and its chunk in CRLF, so this marker appears only once the
  // whole chunk has arrived.
  std::string got = ReadAll(fd, 5s, "\n\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Connection: keep-alive"), std::string::npos);
  EXPECT_NE(got.find("data: {\"phase\":\"backup_db\"}\n\n"), std::string::npos);
  EXPECT_FALSE(eventsEnded);
  ::close(fd);  // the client leaves
  // The server learns of the close on its own threads, so the end callback is awaited for up to
  // two seconds.
  for (int i = 0; i < 200 && !eventsEnded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(eventsEnded);
  EXPECT_TRUE(w->Done());
  // A producer that is late must get a plain false, not a crash, although the connection behind
  // the writer is gone.
  EXPECT_FALSE(w->TryWrite("data: late\n\n"));

  std::string zip = Shell("curl -s --max-time 30 " + ts.Url("/export") + " | wc -c");
  // 200 pieces of 64 KiB are 13107200 bytes, counted after curl has removed the chunk framing.
  EXPECT_EQ(std::stoul(zip), 200u * 64 * 1024);
  // A producer that gives up leaves the client with a broken transfer, not a short "complete" body.
  std::string code = Shell("curl -s -o /dev/null --max-time 10 " + ts.Url("/broken") + "; echo $?");
  // The status line had already gone out as 200, so only curl's exit code can show that the body
  // was cut short.
  EXPECT_NE(code, "0\n");
}

}  // namespace
}  // namespace platform::http
