/*
 * Exercises the repeater from its text parsers up to whole connections over loopback. The parser
 * and policy tests are tables run through plain calls. The others start a Running repeater inside
 * the test process, connect Peer sockets as desktop or viewer, and compare what goes in at one end
 * with what comes out at the other. The repeater works concurrently with the test body, so tests
 * poll r.manager through Eventually before a step that depends on a session waiting, being linked
 * or being gone. Both ends share one descriptor table, which the pipe test makes use of.
 */
#include "server/repeater/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/io.h"
#include "server/repeater/relay.h"
#include "server/repeater/repeater_test_util.h"

namespace repeater {
namespace {

using namespace repeater::testing;

// ---- parsing ----

TEST(ParseDisplay, Table) {
  struct Case {
    std::string text;
    std::optional<Display> want;  // end is checked only for ID mode
  };
  // The expected end is the offset just past the last digit. In "xxID: 77abc" the marker starts at
  // 2, its colon is at 4, one space is skipped, and the digits at 6 and 7 give end 8. The largest
  // 64-bit number has 19 digits, so end is 3 + 19 = 22, and one more is refused rather than
  // wrapped. The marker is case-sensitive: "id:5" is read as host "id".
  const Case cases[] = {
      {"ID:1234", Display{true, "ID", 1234, 7}},
      {"ID:0012", Display{true, "ID", 12, 7}},
      {"xxID: 77abc", Display{true, "ID", 77, 8}},
      {"  \tID:5\r\n", Display{true, "ID", 5, 7}},
      {"ID:9223372036854775807", Display{true, "ID", INT64_MAX, 22}},
      {"ID:9223372036854775808", std::nullopt},
      {"ID:abc", std::nullopt},
      {"ID:", std::nullopt},
      {"id:5", Display{false, "id", 5, 0}},
      {"10.0.0.5:5900", Display{false, "10.0.0.5", 5900, 0}},
      {"10.0.0.5:59a00", Display{false, "10.0.0.5", 59, 0}},
      {":5900", Display{false, "", 5900, 0}},
      {"10.0.0.5", std::nullopt},
      {"host:", std::nullopt},
      {std::string("ab\0ID:5", 7), std::nullopt},  // nothing behind the first NUL counts
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDisplay(Block(c.text));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The assertion above has shown that both sides agree, so here a refusal was expected too and
    // there are no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->idMode, c.want->idMode);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->number, c.want->number);
    if (got->idMode) {
      EXPECT_EQ(got->end, c.want->end);
    }
  }
}

// Filler is NUL, CR, LF and space in these rows. Whatever follows it belongs to the partner, so a
// block with nothing but filler behind the ID must give an empty span, while "ID:55x" gives data
// from offset 5, right behind the last digit.
TEST(PrePairData, StartsAtTheFirstByteThatIsNoFillerAfterTheID) {
  const std::string version = "RFB 003.008\n";
  struct Case {
    std::string block;
    std::string want;
  };
  // The explicit length 10 keeps the two NULs, at which a plain literal would end. Five bytes of
  // ID and five of filler put the version text at offset 10.
  std::string withVersion = Block(std::string("ID:55\0\0\r\n ", 10) + version);
  const Case cases[] = {
      {Block("ID:55"), ""},
      {withVersion, withVersion.substr(10)},  // up to the end of the block, NULs included
      {Block("ID:55x"), Block("ID:55x").substr(5)},
  };
  for (const auto& c : cases) {
    auto block = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.block.data()), c.block.size());
    auto d = ParseDisplay(block);
    ASSERT_TRUE(d);
    auto data = PrePairData(block, *d);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), c.want);
  }
}

// A port counts only behind a colon, so "7000" falls back to the default 6898 while ":7000" gives
// 7000. Missing or non-numeric digits fall back as well. The range is not checked here: ":-5"
// comes back as -5, so a caller can't take the result for a valid port number.
TEST(PortFromAddr, Table) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 6898}, {"7000", 6898}, {":abc", 6898}, {":", 6898}, {":7000", 7000}, {":0", 0}, {":-5", -5},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(PortFromAddr(addr), want) << addr;
}

TEST(DirectPolicy, Table) {
  struct Case {
    std::string policy;
    std::string addr;
    uint16_t port;
    bool want;
  };
  const std::string def(kDefaultDirectAllow);
  const Case cases[] = {
      {def, "10.0.0.5", 5900, true},
      {def, "203.0.113.9", 5999, true},
      {def, "10.0.0.5", 22, false},
      {def, "2001:db8::5", 5901, true},
      {def, "::ffff:10.0.0.5", 5900, true},
      // Special ranges need an entry of their own.
      {def, "127.0.0.1", 5900, false},
      {def, "::ffff:127.0.0.1", 5900, false},
      {def, "0.0.0.0", 5900, false},
      {def, "169.254.1.1", 5900, false},
      {def, "224.0.0.1", 5900, false},
      {def, "::1", 5900, false},
      {def, "::", 5900, false},
      {def, "fe80::1", 5900, false},
      {def, "ff02::1", 5900, false},
      {"0.0.0.0/0", "127.0.0.1", 5900, false},
      {"127.0.0.0/8", "127.0.0.1", 22, true},
      {"127.0.0.1/32:5900", "127.0.0.1", 5900, true},
      {"127.0.0.1/32:5900", "127.0.0.2", 5900, false},
      {"127.0.0.0/8:5900-5999", "127.0.0.1", 6000, false},
      {"::1/128", "::1", 5900, true},
      {"10.1.0.0/16", "10.2.0.1", 5900, false},
      // Bad entries are left out; the good ones still count.
      {"nonsense, 10.0.0.0/8:6000-5900, 10.0.0.0/33, 10.0.0.0, 10.0.0.0/8:5900", "10.0.0.1", 5900, true},
      {"10.0.0.0/8:6000-5900, 10.0.0.0/33, 10.0.0.0", "10.0.0.1", 5950, false},
      {"off", "10.0.0.5", 5900, false},
      // This machine's own addresses, like loopback, only through an entry naming them.
      {def, "198.51.100.7", 5900, false},
      {def, "::ffff:198.51.100.7", 5900, false},
      {"198.51.100.0/24", "198.51.100.7", 5900, false},
      {"198.51.100.7/32:5900", "198.51.100.7", 5900, true},
      {"198.51.100.0/24", "198.51.100.8", 5900, true},
      {def, "2001:db8::7", 5900, false},
      {"2001:db8::7/128", "2001:db8::7", 5900, true},
  };
  // As the system lists them: loopback too, which keeps its own rule.
  const std::vector<asio::ip::address> own = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1"),
                                              asio::ip::make_address("198.51.100.7"),
                                              asio::ip::make_address("2001:db8::7")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.addr);
    // The own addresses are passed in rather than looked up, so the results don't depend on the
    // machine that runs the test.
    EXPECT_EQ(DirectPolicy::Parse(c.policy).Allows(asio::ip::make_address(c.addr), c.port, own), c.want);
  }
  EXPECT_FALSE(DirectPolicy::Parse("off").Enabled());
  EXPECT_TRUE(DirectPolicy::Parse(def).Enabled());
}

// ---- pairing and relay over loopback ----

struct PairCase {
  // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  bool desktopFirst;
  std::string desktopBlock;  // the desktop's first 250 bytes, sent in `split` writes
  bool split;
  std::string desktopLater;  // sent after the block (while waiting when the desktop is first)
  std::string viewerBlock;
  std::string toViewerFirst;   // what the viewer receives before anything else
  std::string toDesktopFirst;  // what the desktop receives before anything else
};

// Without this GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class Pairing : public ::testing::TestWithParam<PairCase> {};

// Runs one arrival order per parameter: bytes received before the link must come out first and
// unchanged, then bulk data must pass both ways, and closing one end must end the pair.
TEST_P(Pairing, RelaysPrePairDataThenBytesBothWaysByteExact) {
  const PairCase& c = GetParam();
  Running r;
  std::unique_ptr<Peer> desktop;
  std::unique_ptr<Peer> viewer;
  auto startDesktop = [&] {
    desktop = std::make_unique<Peer>(r.Port());
    if (c.split) {
      ASSERT_TRUE(desktop->Send(c.desktopBlock.substr(0, 100)));
      // The pause makes it likely that the first 100 bytes arrive alone, so the repeater has to
      // put the block together from more than one read.
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(desktop->Send(c.desktopBlock.substr(100)));
    } else {
      // With the viewer already waiting, block and later bytes leave in one write, so the repeater
      // must find the block's end itself and pass on what lies behind it.
      ASSERT_TRUE(desktop->Send(c.desktopBlock + (c.desktopFirst ? "" : c.desktopLater)));
    }
  };
  if (c.desktopFirst) {
    startDesktop();
    // Sending the later bytes before the desktop is registered would not test the storing of data
    // during the wait.
    ASSERT_TRUE(Eventually([&] { return r.manager->IsWaiting(1234, true); }));
    ASSERT_TRUE(desktop->Send(c.desktopLater));
    ASSERT_TRUE(desktop->Silent(50ms)) << "a waiting desktop gets nothing before its keep-alive";
    viewer = r.Viewer(c.viewerBlock);
  } else {
    viewer = r.Viewer(c.viewerBlock);
    ASSERT_TRUE(Eventually([&] { return r.manager->IsWaiting(1234, false); }));
    startDesktop();
  }
  EXPECT_EQ(viewer->Read(c.toViewerFirst.size()), c.toViewerFirst);
  EXPECT_EQ(desktop->Read(c.toDesktopFirst.size()), c.toDesktopFirst);
  // Linked sessions have left the waiting maps but still count, one for each side.
  EXPECT_EQ(r.manager->ActiveCount(), 2);

  // 3 MiB and 2 MiB are far more than one read returns, and the different contents would show a
  // mix-up of the two directions.
  ExpectExchange(*desktop, *viewer, RandomBytes(3 << 20, 1), RandomBytes(2 << 20, 2));

  viewer->CloseNow();
  EXPECT_TRUE(desktop->Closed());
  EXPECT_TRUE(Eventually([&] { return r.manager->ActiveCount() == 0; }));
}

const std::string kVersion = "RFB 003.008\n";

// Bytes behind the ID inside a block go to the partner up to the block's end. In "ID:1234 hello"
// the ID ends at 7 and the space is skipped, so the desktop receives the block from offset 8 on,
// its padding included. When only the ID is in the block, nothing of it travels and the first
// bytes are those sent later.
INSTANTIATE_TEST_SUITE_P(
    Orders, Pairing,
    ::testing::Values(
        PairCase{"DesktopFirstGreetsWhileWaiting", true, Block("ID:1234"), false, kVersion, "ID:1234", kVersion, ""},
        PairCase{"ViewerFirstDesktopSendsAllAtOnce", false, Block("ID:1234"), false, kVersion, "ID:1234", kVersion, ""},
        PairCase{"VersionInsideTheDesktopBlock", false, Block(std::string("ID:1234\0", 8) + kVersion), false, "",
                 "ID:1234", Block(std::string("ID:1234\0", 8) + kVersion).substr(8), ""},
        PairCase{"DesktopBlockInTwoPieces", true, Block("ID:1234"), true, kVersion, "ID:1234", kVersion, ""},
        PairCase{"ViewerDataBehindItsID", true, Block("ID:1234"), false, "", "ID:1234 hello", "",
                 Block("ID:1234 hello").substr(8)}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of one direction ends the whole relay, but only after the bytes ahead of it have been
// delivered.
TEST(Relay, HalfClosedPeerForwardsItsLastBytesAndClosesBothSides) {
  Running r;
  auto desktop = r.WaitingDesktop(5);
  auto viewer = r.Viewer("ID:5");
  // Two counted sessions with none waiting under 5 on the desktop side means the pair is linked.
  ASSERT_TRUE(Eventually([&] { return r.manager->ActiveCount() == 2 && !r.manager->IsWaiting(5, true); }));
  ASSERT_TRUE(desktop->Send("last words"));
  desktop->ShutdownWrite();
  EXPECT_EQ(viewer->Read(10), "last words");
  EXPECT_TRUE(viewer->Closed());
  EXPECT_TRUE(desktop->Closed());
  EXPECT_TRUE(Eventually([&] { return r.manager->ActiveCount() == 0; }));
}

TEST(Relay, ASlowViewerHoldsBackTheDesktop) {
  Running r;
  auto desktop = r.WaitingDesktop(6);
  auto viewer = r.Viewer("ID:6");
  // Small socket buffers keep the amount that can be under way well below the 8 MiB bound checked
  // further down.
  desktop->ShrinkBuffers(65536);
  viewer->ShrinkBuffers(65536);
  ASSERT_TRUE(Eventually([&] { return r.manager->ActiveCount() == 2 && !r.manager->IsWaiting(6, true); }));

  // The viewer reads nothing: the repeater must stop taking bytes once the
  // buffers on the way are full, rather than queue them.
  const std::string data = RandomBytes(64 << 20, 6);
  // Of the 64 MiB on offer only what fits into the buffers on the way may be accepted. Reading
  // back exactly that many bytes then shows that holding back loses nothing.
  std::size_t sent = desktop->SendUntilStalled(data, 300ms);
  EXPECT_LT(sent, std::size_t{8} << 20);
  EXPECT_GT(sent, 0u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and they
  // can be megabytes long.
  EXPECT_TRUE(viewer->Read(sent) == data.substr(0, sent));
}

// Open pipes of this process.
int CountPipes() {
  // Counts pipe ends, not pipes: a pipe with both ends open in this process adds two. The links
  // under /proc/self/fd read "pipe:[number]" for them.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between listing and reading. The error then leaves an empty path,
    // which matches nothing, instead of throwing.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:")) ++n;
  }
  return n;
}

// Leaves no descriptor free while it lives: the soft limit drops to just
// above the highest one in use and the free ones below it are taken.
class DescriptorTableFull {
 public:
  DescriptorTableFull() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    }
    rlimit low = saved_;
    // The limit is one above the highest usable descriptor number: with 20 as the highest in use
    // it becomes 21. It has to drop before the loop below, which would otherwise open files up to
    // the old limit.
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &low);
    // open returns the lowest free number, so this fills the gaps one by one and stops at the
    // first failure.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorTableFull() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Full() const {
    int fds[2];
    // EMFILE is this process's own limit. Another failure, such as the system-wide one, doesn't
    // prove that the table is full.
    if (::pipe(fds) != 0) return errno == EMFILE;
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Relays normally move bytes through kernel pipes; when descriptors run out
// the pooled buffers carry them instead, with the same flow control.
TEST(Relay, WithoutPipesThePooledBuffersCarryTheBytes) {
  Running r;
  auto desktop = r.WaitingDesktop(8);
  desktop->ShrinkBuffers(65536);
  // The viewer connects before the table fills up, because its socket and the repeater's accepted
  // one both need a descriptor. Reading the greeting proves that the repeater has accepted it.
  Peer viewer(r.Port());
  ASSERT_EQ(viewer.Read(kGreetingText.size()), kGreetingText);
  viewer.ShrinkBuffers(65536);
  const int pipesBefore = CountPipes();
  {
    DescriptorTableFull full;
    ASSERT_TRUE(full.Full());
    // The block completes the pair while no descriptor is free, so the relay has to start without
    // pipes.
    ASSERT_TRUE(viewer.Send(Block("ID:8")));
    ExpectExchange(*desktop, viewer, RandomBytes(3 << 20, 8), RandomBytes(2 << 20, 9));
  }
  // Descriptors are free again by now, so an unchanged count also shows that the running relay has
  // not switched to pipes.
  EXPECT_EQ(CountPipes(), pipesBefore) << "the relay holds no pipe";

  // The viewer reads nothing: the desktop is held back, not buffered for.
  const std::string data = RandomBytes(64 << 20, 10);
  std::size_t sent = desktop->SendUntilStalled(data, 300ms);
  EXPECT_LT(sent, std::size_t{8} << 20);
  EXPECT_GT(sent, 0u);
  EXPECT_TRUE(viewer.Read(sent) == data.substr(0, sent));

  viewer.CloseNow();
  EXPECT_TRUE(desktop->Closed());
  EXPECT_TRUE(Eventually([&] { return r.manager->ActiveCount() == 0; }));
}

// ---- duplicate IDs ----

TEST(DuplicateID, NewcomerReplacesTheWaitingSessionOnEitherSide) {
  for (bool desktops : {true, false}) {
    SCOPED_TRACE(desktops ? "desktops" : "viewers");
    Running r;
    auto first = desktops ? r.WaitingDesktop(7) : r.Viewer("ID:7");
    ASSERT_TRUE(Eventually([&] { return r.manager->IsWaiting(7, desktops); }));
    auto second = desktops ? r.WaitingDesktop(7) : r.Viewer("ID:7");
    EXPECT_TRUE(first->Closed());
    // Replacing takes one session out of the count and puts one in, so the total stays 1, not 2.
    EXPECT_TRUE(Eventually([&] { return r.manager->ActiveCount() == 1 && r.manager->IsWaiting(7, desktops); }));

    std::unique_ptr<Peer> partner = desktops ? r.Viewer("ID:7") : r.Desktop(7);
    ExpectExchange(*second, *partner, "to partner", "to second");
  }
}

// A linked pair is no longer in the waiting maps, so a second desktop with ID 7 finds nothing to
// replace. It waits, and the next viewer with ID 7 is linked to it, not to the first pair.
TEST(DuplicateID, NewcomerWithTheIDOfALivePairWaitsWithoutBreakingIt) {
  Running r;
  auto desktopA = r.WaitingDesktop(7);
  auto viewerA = r.Viewer("ID:7");
  // Bytes passing both ways prove that the first pair is linked before the second desktop arrives;
  // a desktop still waiting would be replaced.
  ExpectExchange(*desktopA, *viewerA, "a1", "a2");

  auto desktopB = r.WaitingDesktop(7);
  EXPECT_EQ(r.manager->ActiveCount(), 3);
  ExpectExchange(*desktopA, *viewerA, "a3", "a4");

  auto viewerB = r.Viewer("ID:7");
  ExpectExchange(*desktopB, *viewerB, "b1", "b2");
  ExpectExchange(*desktopA, *viewerA, "a5", "a6");
  EXPECT_EQ(r.manager->ActiveCount(), 4);
}

// ---- waits that end ----

TEST(Waiting, DesktopGetsKeepAlivesAndViewerNone) {
  Options o{FastTiming()};
  o.timing.keepAliveEvery = 40ms;
  Running r(o);
  auto desktop = r.WaitingDesktop(3);
  // A different ID keeps the two from being linked, so both go on waiting.
  auto viewer = r.Viewer("ID:4");
  std::string two = std::string(kKeepAliveText) + std::string(kKeepAliveText);
  EXPECT_EQ(desktop->Read(two.size()), two);
  // At one text every 40 ms, 150 ms would be long enough for three.
  EXPECT_TRUE(viewer->Silent(150ms));
}

TEST(Waiting, TimeOutsCloseTheConnection) {
  // Each case shortens a single wait, so the close can be put down to that one.
  struct Case {
    const char* name;
    std::function<void(Timing&)> shorten;
    std::function<std::unique_ptr<Peer>(Running&)> start;
  };
  const Case cases[] = {
      {"viewer sends no block", [](Timing& t) { t.blockRead = 100ms; },
       [](Running& r) {
         // A viewer is recognised by its silence and greeted before it sends anything. It is built
         // by hand here because the block must stay incomplete.
         auto p = std::make_unique<Peer>(r.Port());
         EXPECT_EQ(p->Read(kGreetingText.size()), kGreetingText);
         EXPECT_TRUE(p->Send("ID:1"));  // a part of a block only
         return p;
       }},
      {"desktop block stays incomplete", [](Timing& t) { t.blockRead = 100ms; },
       [](Running& r) {
         auto p = std::make_unique<Peer>(r.Port());
         EXPECT_TRUE(p->Send(Block("ID:1").substr(0, 200)));
         return p;
       }},
      {"desktop waits past the limit", [](Timing& t) { t.waitLimit = 150ms; },
       [](Running& r) { return r.WaitingDesktop(1); }},
      {"viewer waits past the limit", [](Timing& t) { t.waitLimit = 150ms; },
       [](Running& r) { return r.Viewer("ID:1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o{FastTiming()};
    c.shorten(o.timing);
    Running r(o);
    auto p = c.start(r);
    EXPECT_TRUE(p->Closed());
    EXPECT_TRUE(Eventually([&] { return r.manager->ActiveCount() == 0; }));
  }
}

TEST(Limit, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  Running r({FastTiming()}, 2);
  auto d1 = r.WaitingDesktop(1);
  auto d2 = r.WaitingDesktop(2);
  Peer refused(r.Port());
  EXPECT_TRUE(refused.Closed()) << "not even the version text";
  d1->CloseNow();
  // The place becomes free only when the repeater has noticed the close and unregistered the
  // session; connecting earlier could still be refused.
  ASSERT_TRUE(Eventually([&] { return r.manager->ActiveCount() == 1; }));
  auto d3 = r.WaitingDesktop(3);
  EXPECT_EQ(r.manager->ActiveCount(), 2);
}

TEST(Handshake, DesktopBlocksThatNameNoIDAreRefused) {
  Running r;
  // The first text is a valid host and port, but that form serves viewers only. The other two
  // don't parse at all.
  for (std::string text : {"10.0.0.5:5900", "no id here", "ID:"}) {
    SCOPED_TRACE(text);
    Peer p(r.Port());
    ASSERT_TRUE(p.Send(Block(text)));
    EXPECT_TRUE(p.Closed());
  }
  EXPECT_EQ(r.manager->ActiveCount(), 0);
}

// ---- direct mode ----

// Echoes one connection (on loopback unless told) until either side ends it.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which Port() reports. The blocking calls run on a
  // thread of their own, for a single connection.
  explicit EchoServer(const char* bindAddr = "127.0.0.1")
      : acc_(platform::io::Context(), tcp::endpoint(asio::ip::make_address(bindAddr), 0)) {
    thread_ = std::thread([this] {
      tcp::socket s(platform::io::Context());
      boost::system::error_code ec;
      acc_.accept(s, ec);
      if (ec) return;
      // Stored before accepted_ is set, so a destructor that sees accepted_ true also finds the
      // descriptor.
      conn_ = s.native_handle();
      accepted_ = true;
      char buf[4096];
      for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec || asio::write(s, asio::buffer(buf, n), ec) != n) break;
      }
    });
  }
  // Ends the connection (or the wait for one): a shut-down wakes the blocked call.
  ~EchoServer() {
    if (accepted_) {
      ::shutdown(conn_, SHUT_RDWR);
    } else {
      ::shutdown(acc_.native_handle(), SHUT_RDWR);
    }
    // The thread uses acc_ and the atomics, so it must have ended before the members are
    // destroyed.
    thread_.join();
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }
  bool Accepted() const { return accepted_; }

 private:
  tcp::acceptor acc_;
  std::atomic<int> conn_{-1};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

TEST(Direct, ConnectsOnlyToAllowedTargets) {
  struct Case {
    const char* policy;
    bool emptyHost;
    bool want;
  };
  // The echo server's port is chosen by the system, normally far above 5999, which is why the
  // loopback entry with a port range refuses it. An empty host is refused even where loopback is
  // allowed.
  const Case cases[] = {
      {"127.0.0.0/8", false, true}, {"::/0:5900-5999,0.0.0.0/0:5900-5999", false, false},  // the default: no loopback
      {"0.0.0.0/0", false, false},  {"127.0.0.0/8:5900-5999", false, false},
      {"off", false, false},        {"127.0.0.0/8", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} empty host {}", c.policy, c.emptyHost));
    Options o{FastTiming()};
    o.direct = DirectPolicy::Parse(c.policy);
    Running r(o);
    auto echo = std::make_unique<EchoServer>();
    // Direct-mode sessions carry ID 0 and the viewer side too. This waiting viewer shows, further
    // down, that their end doesn't remove a registered session with the same ID.
    auto waitingViewer = r.Viewer("ID:0");
    ASSERT_TRUE(Eventually([&] { return r.manager->IsWaiting(0, false); }));

    auto viewer = r.Viewer(fmt::format("{}:{}", c.emptyHost ? "" : "127.0.0.1", echo->Port()));
    if (!c.want) {
      EXPECT_TRUE(viewer->Closed());
      // The refusal must come before the dial: the target never sees a connection.
      EXPECT_FALSE(echo->Accepted());
      continue;
    }
    ASSERT_TRUE(viewer->Send("ping"));
    EXPECT_EQ(viewer->Read(4), "ping") << "only bytes after the block travel";
    EXPECT_EQ(r.manager->ActiveCount(), 1) << "direct mode is never counted";

    echo.reset();  // the target ends: the viewer is closed, the registry left alone
    EXPECT_TRUE(viewer->Closed());
    EXPECT_TRUE(r.manager->IsWaiting(0, false));
    EXPECT_EQ(r.manager->ActiveCount(), 1);
  }
}

// A service listening on all interfaces is reached through the machine's LAN
// address as well as through loopback, around any firewall in front of it.
TEST(Direct, OwnAddressesOnlyThroughAnEntryNamingThem) {
  auto own = HostAddresses();
  ASSERT_TRUE(own);
  std::string lan;
  for (const auto& a : *own) {
    if (a.is_v4() && !a.to_v4().is_loopback()) lan = a.to_string();
  }
  if (lan.empty()) GTEST_SKIP() << "no IPv4 interface besides loopback";
  for (const std::string& policy : {std::string("0.0.0.0/0"), lan.substr(0, lan.rfind('.')) + ".0/24", lan + "/32"}) {
    SCOPED_TRACE(policy);
    const bool want = policy == lan + "/32";
    Options o{FastTiming()};
    o.direct = DirectPolicy::Parse(policy);
    Running r(o);
    // Listening on every interface makes the target reachable at the LAN address, so a refusal can
    // only come from the policy.
    EchoServer echo("0.0.0.0");
    auto viewer = r.Viewer(fmt::format("{}:{}", lan, echo.Port()));
    if (!want) {
      EXPECT_TRUE(viewer->Closed());
      EXPECT_FALSE(echo.Accepted());
      continue;
    }
    ASSERT_TRUE(viewer->Send("ping"));
    EXPECT_EQ(viewer->Read(4), "ping");
  }
}

// Names are looked up one thread each: a name whose lookup hangs holds up
// neither an address (which needs no lookup) nor another name, and ends at
// the dial limit.
TEST(Direct, ASlowLookupHoldsUpNoOtherViewer) {
  struct Lookups {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> names;
  };
  // The lookup function holds its own reference, so the state outlives this test body if a lookup
  // is still running then.
  auto state = std::make_shared<Lookups>();
  Options o{FastTiming()};
  o.timing.dialTimeout = 1500ms;
  o.direct = DirectPolicy::Parse("127.0.0.0/8");
  o.lookup = [state](const std::string& host) -> std::vector<asio::ip::address> {
    std::unique_lock lock(state->mu);
    state->names.push_back(host);
    state->cv.notify_all();
    if (host == "fast.test") return {asio::ip::make_address("127.0.0.1")};
    // Waiting gives up the mutex, so the lookup of fast.test can take it meanwhile. The 10 s cap
    // ends the lookup even if the test fails before it sets release.
    state->cv.wait_for(lock, 10s, [&] { return state->release; });
    return {asio::ip::make_address("127.0.0.1")};
  };
  Running r(o);
  EchoServer slowTarget, literalTarget, fastTarget;
  auto t0 = std::chrono::steady_clock::now();
  auto slow = r.Viewer(fmt::format("slow.test:{}", slowTarget.Port()));
  {
    // The other viewers start only once the lookup of slow.test is known to be hanging.
    std::unique_lock lock(state->mu);
    ASSERT_TRUE(state->cv.wait_for(lock, 5s, [&] { return !state->names.empty(); }));
  }
  auto literal = r.Viewer(fmt::format("127.0.0.1:{}", literalTarget.Port()));
  ASSERT_TRUE(literal->Send("one"));
  EXPECT_EQ(literal->Read(3), "one");
  auto fast = r.Viewer(fmt::format("fast.test:{}", fastTarget.Port()));
  ASSERT_TRUE(fast->Send("two"));
  EXPECT_EQ(fast->Read(3), "two");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, o.timing.dialTimeout) << "both went through while slow.test hung";

  EXPECT_TRUE(slow->Closed());
  // Closed by the dial limit and not by an earlier error: at least 1400 of the 1500 ms must have
  // passed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, o.timing.dialTimeout - 100ms);
  EXPECT_FALSE(slowTarget.Accepted());
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->names, (std::vector<std::string>{"slow.test", "fast.test"}));
  state->release = true;
  state->cv.notify_all();
}

TEST(Direct, DialWithoutAnswerEndsAtTheTimeOut) {
  Options o{FastTiming()};
  o.timing.dialTimeout = 200ms;
  o.direct = DirectPolicy::Parse("127.0.0.0/8");
  Running r(o);
  // A listener whose accept queue is full drops further connection attempts
  // without an answer.
  tcp::acceptor silent(platform::io::Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The constructor already listens with the default queue; this call shrinks it so that Linux
  // holds a single unaccepted connection, which the filler takes.
  silent.listen(0);
  Peer filler(silent.local_endpoint().port());
  auto viewer = r.Viewer(fmt::format("127.0.0.1:{}", silent.local_endpoint().port()));
  EXPECT_TRUE(viewer->Closed());
}

}  // namespace
}  // namespace repeater
