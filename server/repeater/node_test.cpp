/*
 * Checks the session registry's pairing, counting and shutdown rules, the limit on pre-pair data,
 * and the hand-over when the waiting side has already gone. The registry and buffer tests call the
 * objects directly and look at return values, peer links, closed flags and counts. The hand-over
 * test uses loopback connections: the wait runs on the session's strand while the test thread
 * links the partner and polls the registry's count.
 */
#include "server/repeater/node.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <vector>

#include "platform/io/io.h"
#include "server/repeater/relay.h"
#include "server/repeater/repeater_test_util.h"

namespace repeater {
namespace {

using namespace repeater::testing;

Strand NewStrand() { return asio::make_strand(platform::io::Context()); }

// A session whose socket was never opened: enough for the registry's rules.
std::shared_ptr<Session> Bare(int64_t id, bool server) {
  return NewSession(id, tcp::socket(platform::io::Context()), NewStrand(), server);
}

TEST(SessionManager, ReplacesWaitingLinksOnceAndNeverBreaksAPair) {
  SessionManager m;
  auto s1 = Bare(7, true);
  auto s2 = Bare(7, true);
  EXPECT_EQ(m.RegisterServer(s1), nullptr);
  EXPECT_EQ(m.RegisterServer(s2), nullptr);
  EXPECT_TRUE(s1->IsClosed()) << "a newcomer replaces the session waiting under its ID";
  EXPECT_FALSE(s2->IsClosed());
  EXPECT_EQ(m.ActiveCount(), 1);

  // The later unregister of the replaced session leaves the newcomer alone.
  m.Unregister(s1.get());
  EXPECT_EQ(m.ActiveCount(), 1);
  EXPECT_TRUE(m.IsWaiting(7, true));

  auto c = Bare(7, false);
  EXPECT_EQ(m.RegisterClient(c), s2);
  EXPECT_EQ(c->Peer.lock(), s2);
  EXPECT_EQ(s2->Peer.lock(), c);
  EXPECT_FALSE(m.IsWaiting(7, true));
  EXPECT_EQ(m.ActiveCount(), 2) << "a linked pair stays counted";

  // Newcomers with the ID of a live pair wait for partners of their own.
  auto s3 = Bare(7, true);
  auto c2 = Bare(7, false);
  EXPECT_EQ(m.RegisterServer(s3), nullptr);
  EXPECT_FALSE(s2->IsClosed());
  EXPECT_EQ(m.RegisterClient(c2), s3);
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(m.ActiveCount(), 4);

  m.Unregister(s2.get());
  m.Unregister(c.get());
  // Repeating an unregister must not count down twice: 4 becomes 2 here, not 1.
  m.Unregister(c.get());
  EXPECT_EQ(m.ActiveCount(), 2);
}

TEST(SessionManager, CleanClosesEverySessionAndRefusesLaterOnes) {
  // With a limit of 2, one session leaves room and the second fills it, although the two have
  // different IDs.
  SessionManager m(2);
  auto waiting = Bare(1, true);
  auto paired = Bare(2, false);
  auto partner = Bare(2, true);
  m.RegisterServer(waiting);
  EXPECT_TRUE(m.CanAccept());
  m.RegisterClient(paired);
  EXPECT_FALSE(m.CanAccept());
  m.RegisterServer(partner);

  m.Clean();
  for (auto& s : {waiting, paired, partner}) EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(m.ActiveCount(), 0);
  m.Unregister(waiting.get());
  EXPECT_EQ(m.ActiveCount(), 0);

  // A handshake that completes after the stop must not wait in a dead registry.
  auto late = Bare(3, true);
  EXPECT_EQ(m.RegisterServer(late), nullptr);
  EXPECT_TRUE(late->IsClosed());
  EXPECT_EQ(m.ActiveCount(), 0);
}

TEST(Session, PrePairDataKeepsOnlyChunksThatFitWhole) {
  auto s = Bare(1, true);
  // 1000 + 30 would pass 1024, so that chunk is dropped whole; 1000 + 24 then fills the buffer
  // exactly.
  std::vector<uint8_t> big(1000, 'a'), tooBig(30, 'b'), fits(24, 'c');
  s->AddPrePair(big);
  s->AddPrePair(tooBig);
  s->AddPrePair(fits);
  ASSERT_EQ(s->BufferLen, 1024u);
  EXPECT_EQ(s->Buffer[999], 'a');
  EXPECT_EQ(s->Buffer[1000], 'c');
  s->AddPrePair(std::vector<uint8_t>(1, 'd'));
  EXPECT_EQ(s->BufferLen, 1024u);
}

struct Connected {
  std::unique_ptr<Peer> remote;
  tcp::socket local;
};

Connected Connect() {
  // Port 0 lets the kernel pick a free port. The remote's blocking connect can finish before
  // accept runs, because the listening socket queues it.
  tcp::acceptor acc(platform::io::Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto remote = std::make_unique<Peer>(acc.local_endpoint().port());
  tcp::socket s(platform::io::Context());
  acc.accept(s);
  return {std::move(remote), std::move(s)};
}

TEST(HandOver, WaitingSideGoneBeforeTheHandOverReleasesTheLaterSide) {
  auto m = NewSessionManager();
  auto w = Connect();
  auto l = Connect();
  auto waiting = NewSession(7, std::move(w.local), NewStrand(), true);
  auto later = NewSession(7, std::move(l.local), NewStrand(), false);

  std::promise<void> registered;
  // Registers and starts the wait in one handler, as WaitForPair requires. Capturing by reference
  // works because the test thread blocks until the promise is set.
  asio::post(waiting->strand, [&] {
    EXPECT_EQ(m->RegisterServer(waiting), nullptr);
    WaitForPair(waiting, m, FastTiming());
    registered.set_value();
  });
  registered.get_future().wait();
  ASSERT_EQ(m->RegisterClient(later), waiting);

  // The desktop vanishes after the link but before the hand-over request.
  w.remote->CloseNow();
  // The failed read ends the wait, which clears the session's waiter before unregistering it, so a
  // count of 1 means PairWith will find no wait.
  ASSERT_TRUE(Eventually([&] { return m->ActiveCount() == 1; }));

  // With no waiter left the reply is false, so later is unregistered and released instead of
  // relayed.
  PairWith(waiting, later, m);
  EXPECT_TRUE(l.remote->Closed());
  EXPECT_TRUE(Eventually([&] { return m->ActiveCount() == 0; }));
}

}  // namespace
}  // namespace repeater
