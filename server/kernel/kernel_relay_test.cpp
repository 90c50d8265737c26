// The relays of client notices, driven by real TCP clients on loopback: who
// receives each notice, what the Kernel's tables look like afterwards, and
// which hooks it calls.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "server/comm/comm_log.h"
#include "server/kernel/kernel_relay.h"
#include "server/kernel/kernel_test_client.h"

namespace kernel::testing {
namespace {

using RelayTest = KernelClientsTest;

// For kind 14 the second number is a group id rather than a user, so callers pass kGid as b. The
// value matters for kind 0, where it becomes the user's state.
Bytes UserNotice(uint32_t a, uint32_t b, uint8_t kind, uint8_t value = 0) {
  return kvtest::UserNoticeFrame(a, b, kind, value);
}

// The reporter in the body is fixed to kC, so the cases that use this send it from C1. Kind and
// group stay 0, which is why the updater hook records "status 0 0 103 ...".
Bytes StatusReport(uint32_t status, std::vector<ptl::MidSendUIDPair> entries) {
  return kvtest::StatusReportFrame(0, 0, kC, status, entries);
}

// The operator matters as much as the kind: a relay skips the sending connection only when it
// belongs to the operator (for kind 5, to the owner). The cases therefore pair op with the sender.
Bytes GroupSync(uint8_t kind, uint32_t op, std::vector<uint32_t> members = {}, uint32_t owner = kA) {
  ptl::PtlSyncGroup g;
  g.Code = 7;  // a client's own code; relayed and derived notices keep it
  g.OperatorUID = op;
  g.GroupID = kGid;
  g.OwnerUID = owner;
  g.Name = "grp";
  g.Kind = kind;
  // These three kinds carry a uid list behind the head, which the handler reads after unpacking
  // it. The other kinds built here end with the head, so `members` is ignored for them.
  if (kind == ptl::kGroupMembersAdded || kind == ptl::kGroupMembersRemoved || kind == ptl::kGroupCreated)
    return *g.PackWithMembers(members);
  return *g.Pack();
}

// Written field by field because the mute tail (uid and flag) follows the head. The order must
// match what PtlSyncGroup::Unpack and then ReadGroupMuteSwitch read; a field out of place would
// shift everything after it. Flag 2 mutes, flag 1 unmutes.
Bytes MuteSwitch(uint32_t uid, uint8_t flag) {
  auto p = protocol::NewPacket(ptl::kCmdSyncGroup);
  ptl::PtlSyncGroup g;
  p.WriteUint16(7);
  p.WriteUint32(uid);
  p.WriteUint32(kGid);
  p.WriteUint32(kA);
  p.WriteUint64(0);
  p.WriteString("grp");
  p.WriteUint8(ptl::kGroupMuteSwitch);
  // The handler mutes this second uid, the one behind the kind. The operator in the head plays no
  // part for this kind.
  p.WriteUint32(uid);
  p.WriteUint8(flag);
  return *p.PackBytes();
}

// The actor becomes the body's UID, which the relay uses as the user whose sending connection is
// skipped. It is independent of the old owner, fixed to A, and the new one, fixed to B.
Bytes OwnerTransfer(uint32_t actor) {
  ptl::PtlSyncGroupOwner o;
  o.Code = 7;
  o.UID = actor;
  o.GroupID = kGid;
  o.OldOwner = kA;
  o.NewOwner = kB;
  return *o.Pack();
}

// The body goes in as bare bytes, one at a time, so a case can send a command whose layout does
// not matter because it is expected to be refused or ignored.
Bytes Simple(uint32_t cmd, std::string_view body) {
  auto p = protocol::NewPacket(cmd);
  for (char c : body) p.WriteUint8(static_cast<uint8_t>(c));
  return *p.PackBytes();
}

// Copies the bytes out of the shared frame that Pack returns, so a case owns its own frame to send
// and compare.
template <class T>
Bytes Packed(const T& body) {
  return *body.Pack();
}

// The requester is A whatever the target is. An offline target such as 999 therefore sends the
// request back to A, on the connection it came from: a1 counts 1 and a2 counts 0.
ptl::PtlMarketRequest FriendRequest(uint32_t to) {
  ptl::PtlMarketRequest r;
  r.EventID = 9;
  r.AnswerUID = to;
  r.RequestUID = kA;
  r.RequestName = "a";
  r.RequestMessage = "hello";
  return r;
}

// Here RequestUID is the receiver, the user who once asked, and B is the one answering. Unlike a
// request, an answer to an offline user does not come back to its sender.
ptl::PtlMarketResponse FriendAnswer(uint32_t to) {
  ptl::PtlMarketResponse r;
  r.RequestUID = to;
  r.AnswerUID = kB;
  r.AnswerState = 1;
  r.Allow = true;
  r.AnswerName = "b";
  return r;
}

// Unpacks a copy, so the received frame stays whole for the byte comparison that follows.
uint8_t GroupKindOf(const Bytes& f) {
  auto p = protocol::NewPacketFromBytes(Bytes(f));
  ptl::PtlSyncGroup g;
  g.Unpack(p);
  return g.Kind;
}

// The session number is a little-endian uint32 at offset 20: bytes E8 03 00 00 give 232 + 3 * 256
// = 1000. The top byte is cast before the shift because a value of 128 or more shifted by 24 would
// not fit a signed int.
uint32_t SessionOf(const Bytes& f) { return f[20] | f[21] << 8 | f[22] << 16 | static_cast<uint32_t>(f[23]) << 24; }

struct RelayCase {
  const char* name;
  Who sender;
  std::function<Bytes()> frame;
  Counts want;  // a1 a2 b1 c1 d1 peer
  // Runs after the hooks and the group cache were emptied and before the frame goes out. Null
  // means the case needs nothing beyond the logged-in clients.
  std::function<void()> setup = nullptr;
  // Runs once the closing notice has reached the receivers, so the hooks called while the notice
  // was being handled have already recorded their calls.
  std::function<void()> check = nullptr;
};

TEST_F(RelayTest, EveryRelayReachesExactlyItsRecipients) {
  // The Kernel calls the hooks while the test thread waits on its sockets, so additions to the
  // list are locked.
  std::mutex mu;
  std::vector<std::string> calls;  // hooks called, in order
  auto record = [&](std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  };

  // Each row is one notice and the number of copies per client. A zero is a real result, because
  // the closing notice follows the frame under test. In "kind 6 with A = B" the first half sends
  // to A without a1, reaching a2, and the second half to all of B, again a1 and a2: hence 1 and 2.
  const std::vector<RelayCase> cases = {
      // user notices 20230606 (A = 101 on a1/a2, B = 102 on b1)
      {"user kind 1: everyone but the sending connection", A1, [] { return UserNotice(kA, 0, 1); }, {0, 1, 1, 1, 1, 0}},
      {"user kind 2 from another user", B1, [] { return UserNotice(kB, 0, 2); }, {1, 1, 0, 1, 1, 0}},
      {"user kind 4: the sender too, then the peer", A1, [] { return UserNotice(kA, 0, 4); }, {1, 1, 1, 1, 1, 1}},
      {"user kind 5 from the peer: no echo to the peer", P, [] { return UserNotice(kA, 0, 5); }, {1, 1, 1, 1, 1, 0}},
      {"user kind 6: A's other connections, then B", A1, [] { return UserNotice(kA, kB, 6); }, {0, 1, 1, 0, 0, 0}},
      {"user kind 6 with A = B", A1, [] { return UserNotice(kA, kA, 6); }, {1, 2, 0, 0, 0, 0}},
      {"user kind 11 sent by a third user", C1, [] { return UserNotice(kA, kB, 11); }, {1, 1, 1, 0, 0, 0}},
      {"user kind 200 from an unbound connection", U, [] { return UserNotice(kA, kB, 200); }, {1, 1, 1, 0, 0, 0}},
      {"user kind 15 goes nowhere", A1, [] { return UserNotice(kA, kB, 15, 3); }, {0, 0, 0, 0, 0, 0}},
      {"user kind 0 is not relayed but sets the state", A1, [] { return UserNotice(kA, 0, 0, 5); }, {0, 0, 0, 0, 0, 0},
       nullptr, [] { EXPECT_EQ(UserList().GetUserState(kA), 5); }},
      {"user kind 3 raises the avatar version", B1, [] { return UserNotice(kA, 0, 3); }, {1, 1, 0, 1, 1, 0},
       [&] {
         // The updater must be asked for the user named in the notice, 101, and not for the
         // sender, 102. The 42 it returns has to end up as that user's version in the list.
         RegisterUserAverUpdater([&](uint32_t uid) {
           record("aver " + std::to_string(uid));
           return 42u;
         });
       },
       [&] {
         EXPECT_EQ(calls, std::vector<std::string>{"aver 101"});
         EXPECT_EQ(UserList().GetUserStatesBatchWithAver({kA})[kA].aver, 42u);
       }},
      {"user kind 3 with a failing updater sets version 0", B1, [] { return UserNotice(kA, 0, 3); }, {1, 1, 0, 1, 1, 0},
       [] {
         // Starts from 9 because the loop has just set the version to 0; without this a version
         // left untouched could not be told from one overwritten with the failed result.
         UserList().UpdateUserAver(kA, 9);
         RegisterUserAverUpdater([](uint32_t) { return 0u; });
       },
       [] { EXPECT_EQ(UserList().GetUserStatesBatchWithAver({kA})[kA].aver, 0u); }},
      {"user kind 3 without updater keeps versions", B1, [] { return UserNotice(kA, 0, 3); }, {1, 1, 0, 1, 1, 0},
       [] { UserList().UpdateUserAver(kA, 9); },
       [] { EXPECT_EQ(UserList().GetUserStatesBatchWithAver({kA})[kA].aver, 9u); }},
      {"user kind 14: unmuted group members but the sending connection", B1, [] { return UserNotice(kB, kGid, 14); },
       {1, 1, 0, 0, 0, 0},
       [&] {
         // C is cached but muted, and B sends from its single connection, so of the three members
         // only A's two connections remain: 1, 1, 0, 0, 0, 0. The avatar hook gets the group id,
         // 500.
         SetGroupMembersToCache(kGid, {kA, kB, kC}, {kC});
         RegisterGroupAverUpdater([&](uint32_t gid) {
           record("group aver " + std::to_string(gid));
           return 3u;
         });
       },
       [&] { EXPECT_EQ(calls, std::vector<std::string>{"group aver 500"}); }},
      {"user kind 14 for an uncached group goes to the loader", A1, [] { return UserNotice(kA, kGid, 14); },
       {0, 0, 0, 0, 0, 0},
       [&] {
         // With nothing cached the Kernel hands the frame over instead of sending it. This loader
         // only records its arguments, so the counts stay zero. Muted-out is true here, while
         // group notices pass false.
         RegisterGroupMemberLoader([&](uint32_t gid, const protocol::Frame& f, uint32_t skipUID, uint32_t skipConn,
                                       bool excludeMuted) {
           // Byte 27 of a user notice is its kind. Connection ids are assigned at run time, so the
           // skipped one is compared with a1's id and recorded as true or false.
           record(fmt::format("load {} {} {} {} kind {}", gid, skipUID, skipConn == id_[A1], excludeMuted, (*f)[27]));
         });
       },
       [&] { EXPECT_EQ(calls, std::vector<std::string>{"load 500 101 true true kind 14"}); }},

      // department notices 20230608
      {"department notice from a user: everyone and the peer", A1,
       [] { return *ptl::PackDeptNotify(1, 7, 0, "d", 1); }, {1, 1, 1, 1, 1, 1}},
      {"department notice from the peer: not back to it", P, [] { return *ptl::PackDeptNotify(1, 7, 0, "d", 1); },
       {1, 1, 1, 1, 1, 0}},

      // friend requests and answers
      {"friend request to an online user", A1, [] { return Packed(FriendRequest(kB)); }, {0, 0, 1, 0, 0, 0}},
      {"friend request to an offline user comes back", A1, [] { return Packed(FriendRequest(999)); }, {1, 0, 0, 0, 0, 0}},
      {"friend answer to an online user", B1, [] { return Packed(FriendAnswer(kA)); }, {1, 1, 0, 0, 0, 0}},
      {"friend answer to an offline user goes nowhere", B1, [] { return Packed(FriendAnswer(999)); }, {0, 0, 0, 0, 0, 0}},

      // status reports
      {"read report: each sender once", C1, [] { return StatusReport(32, {{1, kA}, {2, kB}, {3, kA}}); },
       {1, 1, 1, 0, 0, 0},
       [&] {
         // The hook gets the three entries as reported, while the relay merges them by sender: A
         // is named twice, yet a1 and a2 receive one frame each.
         RegisterMessageStatusUpdater([&](uint8_t kind, uint32_t gid, uint32_t reporter, uint32_t status,
                                          const std::vector<MidSendUIDPair>& e) {
           record(fmt::format("status {} {} {} {} n={} last={}/{}", kind, gid, reporter, status, e.size(), e.back().MID,
                              e.back().SendUID));
         });
       },
       [&] {
         // The hook runs from a job queue, so the closing notice does not prove that it has run.
         // Without the drain the list could still be empty here.
         DrainStatusJobsForTest();
         EXPECT_EQ(calls, std::vector<std::string>{"status 0 0 103 32 n=3 last=3/101"});
       }},
      {"delivered report: stored, not relayed", C1, [] { return StatusReport(4, {{1, kA}}); }, {0, 0, 0, 0, 0, 0},
       [&] {
         // Status 4 must reach the hook but no client, whereas status 32 does both.
         RegisterMessageStatusUpdater([&](uint8_t, uint32_t, uint32_t, uint32_t status, const std::vector<MidSendUIDPair>&) {
           record("status " + std::to_string(status));
         });
       },
       [&] {
         DrainStatusJobsForTest();
         EXPECT_EQ(calls, std::vector<std::string>{"status 4"});
       }},
      {"read report without hook is still relayed", C1, [] { return StatusReport(32, {{1, kB}}); }, {0, 0, 1, 0, 0, 0}},

      // commands a client may not use, and unknown ones
      {"chat data over TCP is refused", A1, [] { return Simple(ptl::kCmdData, std::string(40, '\1')); },
       {0, 0, 0, 0, 0, 0}},
      {"server-only action command is ignored", A1, [] { return Simple(ptl::kCmdAction, "abc"); }, {0, 0, 0, 0, 0, 0}},
      {"unknown command is ignored", A1, [] { return Simple(20230699, ""); }, {0, 0, 0, 0, 0, 0}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one Kernel and one set of logins, so whatever a case left behind, such as
    // calls, hooks or a cached group, would leak into the next.
    calls.clear();
    ResetHooksForTest();
    GroupList().ResetForTest();
    // Only this version is put back. The user list as a whole is left alone, as the clients stay
    // logged in from case to case.
    UserList().UpdateUserAver(kA, 0);
    if (c.setup) c.setup();
    Bytes sent = c.frame();
    // Department cases share their command with the closing notice, but they use department id 7
    // and the markers start above 1000000, so the two cannot be confused.
    auto got = Exchange(c.sender, sent, CmdOf(sent));
    EXPECT_EQ(CountsOf(got), c.want);
    // Byte equality can be asked for here because no row uses kinds 7 or 8, whose session number
    // the Kernel fills in.
    for (const auto& frames : got)
      for (const auto& f : frames) EXPECT_EQ(f, sent) << "relayed frames are forwarded unchanged";
    if (c.check) c.check();
  }
}

TEST_F(RelayTest, RefusedChatDataIsLoggedAndTheConnectionStays) {
  LogCapture log;
  auto p = protocol::NewPacket(ptl::kCmdData);
  p.WriteUint16(1);
  // The values named in the log are distinct, so a field read from the wrong place would show up
  // in the text: 44 is the group, 55 the sender and 66 the receiver.
  for (uint32_t v : {1u, 2u, 3u, 44u, 55u, 66u}) p.WriteUint32(v);
  for (uint64_t v : {1ull, 777ull, 3ull}) p.WriteUint64(v);
  // Exchange sends its closing notice over the same a1 connection, so its arrival at every client
  // also shows that the refusal did not close it.
  auto got = Exchange(A1, *p.PackBytes(), ptl::kCmdData);
  EXPECT_EQ(CountsOf(got), (Counts{}));
  // The uid logged here is the login's, 101, although the packet claims 55. The search text stops
  // at the colon because the client's port differs from run to run.
  EXPECT_NE(log.Text().find(fmt::format("[kernel] WARN: 已拒绝 TCP 通道 PTL_DATA（该入口已停用）: connID={} 连接UID=101 "
                                        "remote=127.0.0.1:",
                                        id_[A1])),
            std::string::npos)
      << log.Text();
  // 777 is the second of the three 64-bit values; the first and third do not appear in this part
  // of the line.
  EXPECT_NE(log.Text().find("包内 send_uid=55 group_gid=44 recv_uid=66 server_mid=777"), std::string::npos);
}

TEST_F(RelayTest, SessionNumbersAreConsecutiveAndEchoed) {
  // The same notice is sent twice, so any difference between the two rounds comes from the number
  // the Kernel puts in.
  auto first = Exchange(A1, UserNotice(kA, kB, 7), ptl::kCmdSyncUser);
  auto second = Exchange(A1, UserNotice(kA, kB, 7), ptl::kCmdSyncUser);
  ASSERT_EQ(CountsOf(first), (Counts{0, 1, 1, 0, 0, 0}));
  ASSERT_EQ(CountsOf(second), (Counts{0, 1, 1, 0, 0, 0}));
  // The start of the counter is not fixed beyond being above 1000, so the later numbers are
  // checked relative to this one.
  uint32_t n = SessionOf(first[B1][0]);
  EXPECT_GT(n, 1000u);
  // A notice takes one number for all its receivers, not one per connection.
  EXPECT_EQ(SessionOf(first[A2][0]), n);
  EXPECT_EQ(SessionOf(second[B1][0]), n + 1);

  // Kind 8: the sender gets a kind-9 echo with the same number, A and B kind 8.
  Bytes sent = UserNotice(kA, kB, 8);
  // Here a1 gets a frame although it is the sender: that one is the echo. With a2 and b1 as the
  // receivers this makes one frame each.
  auto echo = Exchange(A1, sent, ptl::kCmdSyncUser);
  ASSERT_EQ(CountsOf(echo), (Counts{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(echo[A1][0][27], 9);
  EXPECT_EQ(echo[B1][0][27], 8);
  EXPECT_EQ(echo[A2][0][27], 8);
  // The third notice takes n + 2, and the echo shares that number instead of using up one of its
  // own.
  EXPECT_EQ(SessionOf(echo[A1][0]), n + 2);
  EXPECT_EQ(SessionOf(echo[B1][0]), n + 2);
  // Apart from the number (and the echo's kind) the bytes are the client's.
  Bytes relayed = echo[B1][0];
  // Only bytes 20 to 23 are taken over from the sent frame, so a change anywhere else, the kind at
  // byte 27 included, still fails the comparison.
  std::copy(sent.begin() + 20, sent.begin() + 24, relayed.begin() + 20);
  EXPECT_EQ(relayed, sent);
}

TEST_F(RelayTest, StateNoticeOfAnOfflineUserStillGoesIntoTheNextBatch) {
  // Sent without Exchange: the state arrives in a later batch of its own, which a closing notice
  // could overtake.
  c_[A1]->Send(UserNotice(999, 0, 0, 4));
  bool seen = false;
  // Earlier batches may hold other users' states, so up to 20 are read. A read that times out ends
  // the loop early and leaves `seen` false.
  for (int i = 0; i < 20 && !seen; ++i) {
    auto f = c_[C1]->ReadCmd(ptl::kCmdBroadcastState);
    if (!f) break;
    for (auto [uid, state] : kvtest::StateEntries(*f)) seen = seen || (uid == 999 && state == 4);
  }
  EXPECT_TRUE(seen);
}

// Group notices 20230607 and owner transfers 20230616. Each case starts from
// the cache its setup builds; `want` lists the group kinds each client gets.
struct GroupCase {
  const char* name;
  Who sender;
  std::function<Bytes()> frame;
  // Kinds are joined in order of arrival, so two kind-2 notices would read "22", and a case that
  // gives {} expects nothing at any client.
  std::array<std::string, 6> want;  // a1 a2 b1 c1 d1 peer: kinds received, e.g. "2" or "0"
  // Called without a null check, so a case that needs no preparation passes `nothing`; an empty
  // function would throw.
  std::function<void()> setup;
  // Listed in ascending order, because the cached set is sorted before the comparison.
  std::optional<std::vector<uint32_t>> cacheAfter;  // nullopt: not cached afterwards
  std::function<void()> check = nullptr;
};

// Gives the set a fixed order, so comparisons do not depend on how it iterates.
std::vector<uint32_t> Sorted(const UIDSet& s) {
  std::vector<uint32_t> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(RelayTest, GroupNoticesKeepTheCacheAndReachTheMembers) {
  LogCapture log;
  std::mutex mu;
  std::vector<std::string> calls;
  auto record = [&](std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  };
  // Returns the setup instead of running it. The lists are captured by value because they are gone
  // by the time the loop calls it.
  auto cached = [](std::vector<uint32_t> members, std::vector<uint32_t> muted = {}) {
    return [=] { SetGroupMembersToCache(kGid, members, muted); };
  };
  // Used as a setup itself. The loader it registers sends nothing, so a client's kinds show only
  // what the Kernel sent directly.
  auto loader = [&] {
    RegisterGroupMemberLoader([&](uint32_t gid, const protocol::Frame& f, uint32_t skipUID, uint32_t skipConn, bool ex) {
      record(fmt::format("load {} kind {} skip {} {} muted-out {}", gid, GroupKindOf(*f), skipUID,
                         skipConn == id_[A1] ? "a1" : std::to_string(skipConn), ex));
    });
  };
  auto nothing = [] {};
  using V = std::vector<uint32_t>;

  // In "kind 0: added members" A and B are cached and the list is C, D, C. The set {C, D} joins
  // the cache and gets the original; {A, B, C, D} less {C, D} leaves A and B for the kind-2
  // notice, minus a1, the operator's sending connection. Hence "", "2", "2", "0", "0", "".
  const std::vector<GroupCase> cases = {
      {"kind 2 to cached members, muted included, not the sending connection", A1, [] { return GroupSync(2, kA); },
       {"", "2", "2", "2", "", ""}, cached({kA, kB, kC}, {kC}), V{kA, kB, kC}},
      {"kind 2 for an uncached group goes to the loader", A1, [] { return GroupSync(2, kA); }, {}, loader,
       std::nullopt, [&] { EXPECT_EQ(calls, std::vector<std::string>{"load 500 kind 2 skip 101 a1 muted-out false"}); }},
      {"kind 2 for an uncached group without loader reaches nobody", A1, [] { return GroupSync(2, kA); }, {}, nothing,
       std::nullopt},
      {"kind 3 relays, then drops the group", A1, [] { return GroupSync(3, kA); }, {"", "3", "3", "", "", ""},
       cached({kA, kB}), std::nullopt},
      {"kind 4 relays to all, the leaver's other connections too, then removes it", A2, [] { return GroupSync(4, kA); },
       {"4", "", "4", "4", "", ""}, cached({kA, kB, kC}), V{kB, kC}},
      {"kind 6 flag 2 mutes and sends nothing", B1, [] { return MuteSwitch(kB, 2); }, {}, cached({kA, kB}),
       V{kA, kB}, [] { EXPECT_EQ(Sorted(GroupList().GetGroupInfo(kGid)->muted), V{kB}); }},
      {"kind 6 flag 1 unmutes", B1, [] { return MuteSwitch(kB, 1); }, {}, cached({kA, kB}, {kB}), V{kA, kB},
       [] { EXPECT_TRUE(GroupList().GetGroupInfo(kGid)->muted.empty()); }},
      {"kind 6 on an uncached group creates no entry", B1, [] { return MuteSwitch(kB, 2); }, {}, nothing,
       std::nullopt},
      {"kind 0: added members get it, the others a kind-2 notice", A1,
       [] { return GroupSync(0, kA, {kC, kD, kC}); }, {"", "2", "2", "0", "0", ""}, cached({kA, kB}),
       V{kA, kB, kC, kD}},
      {"kind 0 for an uncached group: only the added members, still uncached", A1,
       [] { return GroupSync(0, kA, {kC}); }, {"", "", "", "0", "", ""}, nothing, std::nullopt},
      {"kind 0 whose filter keeps nobody does nothing", A1, [] { return GroupSync(0, kA, {kC, kD}); }, {},
       [&] {
         // A and B are cached so that both effects of an empty filter result can be seen: no
         // notice reaches them, and the cache keeps its two members.
         SetGroupMembersToCache(kGid, {kA, kB}, {});
         RegisterGroupMembershipFilter([](uint32_t, const std::vector<uint32_t>&, bool) { return std::vector<uint32_t>{}; });
       },
       V{kA, kB}},
      {"kind 0 filtered to the real members", A1, [] { return GroupSync(0, kA, {kC, kD}); },
       {"", "2", "2", "", "0", ""},
       [&] {
         // The filter keeps D alone, so C is neither cached nor told, although the client's list
         // names it.
         SetGroupMembersToCache(kGid, {kA, kB}, {});
         RegisterGroupMembershipFilter([&](uint32_t gid, const std::vector<uint32_t>& ids, bool want) {
           record(fmt::format("filter {} n={} want {}", gid, ids.size(), want));
           return std::vector<uint32_t>{kD};
         });
       },
       V{kA, kB, kD}, [&] { EXPECT_EQ(calls, std::vector<std::string>{"filter 500 n=2 want true"}); }},
      {"kind 1: removed members get it, the rest a kind-2 notice", A1, [] { return GroupSync(1, kA, {kC}); },
       {"", "2", "2", "1", "", ""}, cached({kA, kB, kC}), V{kA, kB}},
      {"kind 1 asks the filter for non-members", A1, [] { return GroupSync(1, kA, {kC}); }, {"", "2", "2", "1", "", ""},
       [&] {
         // For removals the filter is asked with want false, for uids that are not members.
         // Returning the list unchanged lets the removal through as sent.
         SetGroupMembersToCache(kGid, {kA, kB, kC}, {});
         RegisterGroupMembershipFilter([&](uint32_t, const std::vector<uint32_t>& ids, bool want) {
           record(fmt::format("filter want {}", want));
           return ids;
         });
       },
       V{kA, kB}, [&] { EXPECT_EQ(calls, std::vector<std::string>{"filter want false"}); }},
      {"kind 1 removing the last members drops the group", A1, [] { return GroupSync(1, kA, {kC, kD}); },
       {"", "", "", "1", "1", ""}, cached({kC, kD}), std::nullopt},
      {"kind 1 for an uncached group hands the notice to the loader", A1, [] { return GroupSync(1, kA, {kC}); },
       {"", "", "", "1", "", ""}, loader, std::nullopt,
       [&] { EXPECT_EQ(calls, std::vector<std::string>{"load 500 kind 2 skip 101 a1 muted-out false"}); }},
      {"kind 5 creates the entry from the list, owner skipped on its sending connection", A1,
       [] { return GroupSync(5, kA, {kA, kB, kC}, kA); }, {"", "5", "5", "5", "", ""}, nothing, V{kA, kB, kC}},
      {"kind 7 is ignored", A1, [] { return GroupSync(7, kA); }, {}, cached({kA, kB}), V{kA, kB}},

      // owner transfers
      {"owner transfer without hook is relayed", A1, [] { return OwnerTransfer(kA); }, {"", "x", "x", "x", "", ""},
       cached({kA, kB, kC}), V{kA, kB, kC}},
      {"owner transfer refused by the hook reaches nobody", A1, [] { return OwnerTransfer(kA); }, {},
       [&] {
         // The group is cached so that an approved transfer would have had receivers; the empty
         // result is then due to the refusal.
         SetGroupMembersToCache(kGid, {kA, kB, kC}, {});
         RegisterGroupOwnerTransferHandler([&](uint32_t connUID, uint32_t gid, uint32_t o, uint32_t n, const std::string& r) {
           record(fmt::format("transfer {} {} {} {} {}", connUID, gid, o, n, r.rfind("127.0.0.1:", 0) == 0));
           return false;
         });
       },
       V{kA, kB, kC},
       [&] {
         EXPECT_EQ(calls, std::vector<std::string>{"transfer 101 500 101 102 true"});
         EXPECT_NE(log.Text().find("[kernel] WARN: 已拒绝群主转让（校验未通过，未落库、未广播）: connUID=101 包内UserUID=101 "
                                   "gid=500 old=101 new=102 remote=127.0.0.1:"),
                   std::string::npos);
       }},
      {"owner transfer from the peer skips the hook", P, [] { return OwnerTransfer(kA); }, {"x", "x", "x", "x", "", ""},
       [&] {
         // This hook would refuse. That all members still get the notice, and no call is recorded,
         // shows that it was not asked. a1 gets it too, because the skipped connection is the
         // peer's and not one of A's.
         SetGroupMembersToCache(kGid, {kA, kB, kC}, {});
         RegisterGroupOwnerTransferHandler([&](uint32_t, uint32_t, uint32_t, uint32_t, const std::string&) {
           record("asked");
           return false;
         });
       },
       V{kA, kB, kC}, [&] { EXPECT_TRUE(calls.empty()); }},
      {"owner transfer to an uncached group goes to the loader", A1, [] { return OwnerTransfer(kA); }, {}, loader,
       std::nullopt, [&] { EXPECT_EQ(calls.size(), 1u); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    ResetHooksForTest();
    GroupList().ResetForTest();
    c.setup();
    Bytes sent = c.frame();
    uint32_t cmd = CmdOf(sent);
    auto got = Exchange(c.sender, sent, cmd);
    // An owner transfer has no group kind, so each one counts as "x".
    for (int w = A1; w <= P; ++w) {
      std::string kinds;
      for (const auto& f : got[w]) kinds += cmd == ptl::kCmdSyncGroup ? std::to_string(GroupKindOf(f)) : "x";
      EXPECT_EQ(kinds, c.want[w]) << kWhoName[w];
      for (const auto& f : got[w]) {
        auto p = protocol::NewPacketFromBytes(Bytes(f));
        // The code is the first field of both commands, so one read checks forwarded frames and
        // derived kind-2 notices alike.
        EXPECT_EQ(p.ReadUint16(), 7) << "the client's code is kept";
        // A derived notice has another kind and no member list, so it cannot equal what was sent.
        // A frame of the sent kind was forwarded and must match byte for byte.
        if (cmd != ptl::kCmdSyncGroup || GroupKindOf(f) == GroupKindOf(sent)) {
          EXPECT_EQ(f, sent);
        }
      }
    }
    // The cache can be read now: the closing notice followed on the same connection, so its
    // arrival means the handler had finished, including removals made after the relay.
    auto after = GroupList().GetGroupInfo(kGid);
    if (c.cacheAfter) {
      // Stops the test here, since the next line would otherwise read an empty optional.
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(Sorted(after->members), *c.cacheAfter);
    } else {
      EXPECT_FALSE(after.has_value());
    }
    if (c.check) c.check();
  }
}

TEST_F(RelayTest, MuteThenGroupDeliveryLeavesTheMemberOut) {
  SetGroupMembersToCache(kGid, {kA, kB, kC}, {});
  // The mute itself sends nothing; waiting for the closing notice ensures that it is in place
  // before the deliveries below.
  Exchange(C1, MuteSwitch(kC, 2), ptl::kCmdSyncGroup);
  // Group delivery (user kind 14) leaves the muted member out; a group relay does not.
  EXPECT_EQ(CountsOf(Exchange(A1, UserNotice(kA, kGid, 14), ptl::kCmdSyncUser)), (Counts{0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(CountsOf(Exchange(A1, GroupSync(2, kA), ptl::kCmdSyncGroup)), (Counts{0, 1, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace kernel::testing
