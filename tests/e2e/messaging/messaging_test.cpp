// Messaging end to end: a started kestrovasvr on each database engine, used
// by real clients of its HTTP API and its Kernel connections. Every wait is
// for a reply or a packet, with a bound; "nothing arrived" is shown by a
// heartbeat echo that the server queues after anything sent before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/chat_user.h"
#include "tests/e2e/kernel_client.h"
#include "tests/e2e/login_api.h"
#include "tests/e2e/test_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr auto kWait = 10s;

// The reply keys of a stored message.
struct Sent {
  uint64_t mid = 0;
  uint32_t sendPost = 0, recvPost = 0;
};

// One entry of a sync reply's message or action list.
struct Listed {
  uint64_t mid = 0;
  uint32_t post = 0, status = 0;
  std::string content;
};

std::vector<Listed> ListOf(const ApiReply& r, std::string_view key, std::string_view postKey) {
  std::vector<Listed> out;
  const json::value* v = r.Get(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    Listed l;
    if (const auto* x = JGet(e, "server_mid")) l.mid = JU64(*x);
    if (const auto* x = JGet(e, postKey)) l.post = static_cast<uint32_t>(JU64(*x));
    if (const auto* x = JGet(e, "status")) l.status = static_cast<uint32_t>(JU64(*x));
    if (const auto* x = JGet(e, "content"); x && x->is_string()) l.content = std::string(x->get_string());
    out.push_back(std::move(l));
  }
  return out;
}

class Messaging : public ::testing::TestWithParam<DbEngine> {
 protected:
  void SetUp() override {
    if (auto why = TestServer::Unavailable(GetParam())) GTEST_SKIP() << *why;
    ServerOptions o;
    o.engine = GetParam();
    o.ini["feature"]["edit_msg"] = "true";
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_EQ(server_->Start(), "");
  }
  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(server_->Stop(), "");
    }
  }

  // A user registered and logged in with the full login; nullptr (and a
  // failure) when either did not work.
  std::unique_ptr<User> NewUser(const std::string& account) {
    auto u = std::make_unique<User>(*server_, account);
    if (auto err = u->RegisterAndLogin(); !err.empty()) {
      ADD_FAILURE() << account << ": " << err;
      return nullptr;
    }
    return u;
  }

  KernelClient* Connect(User& u, uint8_t state = 1) {
    std::string err;
    KernelClient* c = u.Connect(state, &err);
    EXPECT_NE(c, nullptr) << u.Account() << ": " << err;
    return c;
  }

  // kernel/data as a client sends it.
  static json::object Chat(const User& from, uint32_t to, uint32_t gid, std::string_view content, uint32_t clientMid,
                           uint32_t socketId, std::string_view mention = "") {
    return {{"action", 31},     {"client_mid", clientMid}, {"socket_id", socketId}, {"group_gid", gid},
            {"send_uid", from.Uid()}, {"recv_uid", to}, {"ref_mid", 0},         {"content", content},
            {"mention_uids", mention}};
  }

  // A send that must be stored; the ids of its reply.
  static Sent Send(User& from, const json::object& body) {
    ApiReply r = from.Call("kernel/data", body);
    Sent s;
    EXPECT_TRUE(r.Ok()) << r.fault;
    EXPECT_EQ(r.Int("code"), 200) << json::serialize(r.json);
    EXPECT_EQ(r.Int("action"), 31);
    s.mid = r.U64("server_mid");
    s.sendPost = static_cast<uint32_t>(r.U64("send_post"));
    s.recvPost = static_cast<uint32_t>(r.U64("recv_post"));
    EXPECT_NE(s.mid, 0u);
    return s;
  }

  static std::optional<wire::NewMessage> Delivery(KernelClient* c, uint64_t mid) {
    return c->WaitFor<wire::NewMessage>(
        wire::kCmdNewMessage, [&](const wire::NewMessage& m) { return m.serverMid == mid; }, kWait);
  }

  static ApiReply SyncUser(User& u, uint32_t localPost) {
    ApiReply r = u.Call("sync/user", {{"action", 51},
                                      {"flag_id", u.Uid()},
                                      {"local_postmid", localPost},
                                      {"server_postmid", 0},
                                      {"local_hid", 0}});
    EXPECT_TRUE(r.Ok()) << r.fault;
    EXPECT_EQ(r.Int("code"), 200) << json::serialize(r.json);
    EXPECT_FALSE(r.Bool("file_mode"));
    return r;
  }

  // Unread one-to-one messages from `from`, as the statistics count them.
  static int64_t Unread(User& u, const User& from) {
    ApiReply r = u.Call("statistic", {{"action", 61}, {"uid", u.Uid()}, {"gid_list", json::array()}});
    EXPECT_TRUE(r.Ok()) << r.fault;
    EXPECT_EQ(r.Int("code"), 200) << json::serialize(r.json);
    const json::value* list = r.Get("user_message_stat_list");
    const json::value* entry = list ? JGet(*list, std::to_string(from.Uid())) : nullptr;
    const json::value* count = entry ? JGet(*entry, "count") : nullptr;
    return count ? JInt(*count) : 0;
  }

  // The status of each listed message that has a status row, as its sender
  // reads it.
  static std::map<uint64_t, uint64_t> Statuses(User& sender, const User& receiver, const std::vector<uint64_t>& mids) {
    json::array list;
    for (uint64_t m : mids) list.emplace_back(m);
    ApiReply r = sender.Call("sync/status/get", {{"action", 82},
                                                 {"uid", sender.Uid()},
                                                 {"flag_type", 0},
                                                 {"flag_id", receiver.Uid()},
                                                 {"mids", list}});
    EXPECT_TRUE(r.Ok()) << r.fault;
    EXPECT_EQ(r.Int("code"), 200) << json::serialize(r.json);
    std::map<uint64_t, uint64_t> out;
    const json::value* ids = r.Get("mids");
    const json::value* st = r.Get("statuses");
    if (!ids || !st || !ids->is_array() || !st->is_array()) return out;
    for (std::size_t i = 0; i < ids->get_array().size() && i < st->get_array().size(); ++i) {
      out[JU64(ids->get_array()[i])] = JU64(st->get_array()[i]);
    }
    return out;
  }

  std::unique_ptr<TestServer> server_;
};

// The test route answers its configuration in form J and the Kernel the test
// command; a restart keeps the ports and ends the old connections.
TEST_P(Messaging, ClientsReachTheTestRouteAndTheKernel) {
  LoginApi api(server_->Ports().login);
  ApiReply t = api.Call("test", {{"action", 42}});
  ASSERT_TRUE(t.Ok()) << t.fault;
  EXPECT_EQ(t.Int("code"), 200);
  EXPECT_EQ(t.Int("action"), 42);
  const json::value* cfg = t.Get("config");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(JInt(*JGet(*cfg, "kernel_port")), server_->Ports().kernel);
  EXPECT_EQ(JInt(*JGet(*cfg, "data_port")), server_->Ports().storage);

  auto a = KernelClient::Connect(server_->Ports().kernel);
  ASSERT_TRUE(a);
  wire::Test probe;
  probe.kind = 7;
  ASSERT_TRUE(a->Send(probe.Encode()));
  auto answer = a->WaitFor<wire::Test>(wire::kCmdTest, [](const wire::Test&) { return true; }, kWait);
  ASSERT_TRUE(answer) << a->DecodeFaults();
  EXPECT_EQ(answer->code, 201);
  EXPECT_EQ(answer->result, 1);
  EXPECT_EQ(answer->kind, 7);
  EXPECT_EQ(a->DecodeFaults(), "");

  // The same data and ports after a restart; the old connections are gone.
  ASSERT_EQ(server_->Restart(), "");
  EXPECT_TRUE(a->WaitClosed(kWait));
  ApiReply again = api.Call("test", {{"action", 43}});
  ASSERT_TRUE(again.Ok()) << again.fault;
  EXPECT_EQ(again.Int("action"), 43);
}

// A one-to-one message reaches every connection of the receiver and the
// sender's other connection, with the ids of the reply, and not the
// connection it was sent from; both users see each other's online state.
TEST_P(Messaging, OneToOneReachesReceiverAndSendersOtherConnections) {
  auto alice = NewUser("alice");
  auto bob = NewUser("bob");
  ASSERT_TRUE(alice && bob);
  KernelClient* a1 = Connect(*alice);
  KernelClient* a2 = Connect(*alice);
  KernelClient* b1 = Connect(*bob, 3);
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_NE(a1->ConnId(), a2->ConnId());

  // Alice's connections hear of Bob's login; Bob hears of Alice's change.
  EXPECT_TRUE(a1->WaitFor<wire::States>(
      wire::kCmdStates, [&](const wire::States& s) { return s.Of(bob->Uid()) == uint8_t{3}; }, kWait))
      << a1->DecodeFaults();
  wire::UserSync busy;
  busy.uid = alice->Uid();
  busy.kind = 0;
  busy.value = 2;
  ASSERT_TRUE(a1->Send(busy.Encode()));
  EXPECT_TRUE(b1->WaitFor<wire::States>(
      wire::kCmdStates, [&](const wire::States& s) { return s.Of(alice->Uid()) == uint8_t{2}; }, kWait))
      << b1->DecodeFaults();

  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  Sent s = Send(*alice, Chat(*alice, bob->Uid(), 0, "hello bob", 101, a1->ConnId(), "7+8"));
  uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_EQ(s.sendPost, 1u);
  EXPECT_EQ(s.recvPost, 1u);

  for (KernelClient* c : {b1, a2}) {
    auto m = Delivery(c, s.mid);
    ASSERT_TRUE(m) << c->DecodeFaults();
    EXPECT_EQ(m->code, 200);
    EXPECT_EQ(m->clientMid, 101u);
    EXPECT_EQ(m->groupGid, 0u);
    EXPECT_EQ(m->sendUid, alice->Uid());
    EXPECT_EQ(m->recvUid, bob->Uid());
    EXPECT_EQ(m->refMid, 0u);
    EXPECT_EQ(m->sendPost, s.sendPost);
    EXPECT_EQ(m->recvPost, s.recvPost);
    EXPECT_GE(m->sendTime, before);
    EXPECT_LE(m->sendTime, after);
    EXPECT_EQ(m->content, "hello bob");
    EXPECT_EQ(m->mention, "7+8");  // one-to-one: as sent
  }
  EXPECT_TRUE(a1->NothingQueued(wire::kCmdNewMessage));
  EXPECT_TRUE(b1->NothingQueued(wire::kCmdNewMessage));  // one copy per connection

  // The answer takes the next number on each side.
  Sent back = Send(*bob, Chat(*bob, alice->Uid(), 0, "hi alice", 0, b1->ConnId()));
  EXPECT_EQ(back.sendPost, 2u);
  EXPECT_EQ(back.recvPost, 2u);
  EXPECT_GT(back.mid, s.mid);
  for (KernelClient* c : {a1, a2}) EXPECT_TRUE(Delivery(c, back.mid)) << c->DecodeFaults();
  EXPECT_EQ(a1->DecodeFaults() + a2->DecodeFaults() + b1->DecodeFaults(), "");
}

// A group message reaches the other members but not one whose mute rule is
// 2, and a mention of everyone goes out as "all".
TEST_P(Messaging, GroupMessageSkipsTheMutedMemberAndNormalisesMentionAll) {
  auto owner = NewUser("owner");
  auto bea = NewUser("bea");
  auto cai = NewUser("cai");
  ASSERT_TRUE(owner && bea && cai);
  KernelClient* o1 = Connect(*owner);
  KernelClient* o2 = Connect(*owner);
  KernelClient* b1 = Connect(*bea);
  KernelClient* c1 = Connect(*cai);
  ASSERT_TRUE(o1 && o2 && b1 && c1);

  std::string members = std::to_string(bea->Uid()) + "+" + std::to_string(cai->Uid());
  ApiReply g = owner->Call("group/create",
                           {{"action", 71}, {"root_uid", owner->Uid()}, {"group_name", "three"}, {"group_member", members}});
  ASSERT_TRUE(g.Ok()) << g.fault;
  ASSERT_EQ(g.Int("code"), 200) << json::serialize(g.json);
  auto gid = static_cast<uint32_t>(g.U64("gid"));
  ASSERT_NE(gid, 0u);

  // The creator's client tells the members over the Kernel.
  wire::GroupSync created;
  created.operatorUid = owner->Uid();
  created.gid = gid;
  created.ownerUid = owner->Uid();
  created.name = "three";
  created.kind = 5;
  created.members = {owner->Uid(), bea->Uid(), cai->Uid()};
  ASSERT_TRUE(o1->Send(created.Encode()));
  for (KernelClient* c : {b1, c1}) {
    auto n = c->WaitFor<wire::GroupSync>(
        wire::kCmdGroupSync, [&](const wire::GroupSync& s) { return s.gid == gid && s.kind == 5; }, kWait);
    ASSERT_TRUE(n) << c->DecodeFaults();
    EXPECT_EQ(n->members, created.members);
  }

  // Cai mutes the group: the rule is stored, and its client tells the Kernel.
  ApiReply m = cai->Call("group/mute",
                         {{"action", 72}, {"uid", cai->Uid()}, {"flag_type", 1}, {"flag_id", gid}, {"rule", 2}});
  ASSERT_TRUE(m.Ok()) << m.fault;
  EXPECT_EQ(m.Int("code"), 200);
  wire::GroupSync mute;
  mute.operatorUid = cai->Uid();
  mute.gid = gid;
  mute.ownerUid = owner->Uid();
  mute.kind = 6;
  mute.muteUid = cai->Uid();
  mute.muteFlag = 2;
  ASSERT_TRUE(c1->Send(mute.Encode()));
  ASSERT_TRUE(c1->Heartbeat());  // read after the mute notice

  std::string mention = "4294967295+" + std::to_string(bea->Uid());
  Sent s = Send(*owner, Chat(*owner, 0, gid, "hello group", 201, o1->ConnId(), mention));
  EXPECT_EQ(s.sendPost, 0u);
  EXPECT_EQ(s.recvPost, 0u);
  for (KernelClient* c : {b1, o2}) {
    auto d = Delivery(c, s.mid);
    ASSERT_TRUE(d) << c->DecodeFaults();
    EXPECT_EQ(d->groupGid, gid);
    EXPECT_EQ(d->sendUid, owner->Uid());
    EXPECT_EQ(d->clientMid, 201u);
    EXPECT_EQ(d->sendPost, 0u);
    EXPECT_EQ(d->recvPost, 0u);
    EXPECT_EQ(d->content, "hello group");
    EXPECT_EQ(d->mention, "all");
  }
  EXPECT_TRUE(c1->NothingQueued(wire::kCmdNewMessage));
  EXPECT_TRUE(o1->NothingQueued(wire::kCmdNewMessage));

  // A list of members is kept as numbers joined by "+".
  std::string two = std::to_string(bea->Uid()) + "," + std::to_string(cai->Uid());
  Sent s2 = Send(*bea, Chat(*bea, 0, gid, "you two", 202, b1->ConnId(), two));
  EXPECT_GT(s2.mid, s.mid);
  auto d2 = Delivery(o1, s2.mid);
  ASSERT_TRUE(d2) << o1->DecodeFaults();
  EXPECT_EQ(d2->mention, std::to_string(bea->Uid()) + "+" + std::to_string(cai->Uid()));
  EXPECT_TRUE(c1->NothingQueued(wire::kCmdNewMessage));

  // The muted member still reads the messages through sync.
  ApiReply sync = cai->Call("sync/group", {{"action", 73},
                                           {"flag_id", gid},
                                           {"recv_uid", cai->Uid()},
                                           {"local_postmid", 0},
                                           {"local_hid", 0}});
  ASSERT_TRUE(sync.Ok()) << sync.fault;
  auto list = ListOf(sync, "message_list", "server_mid");
  ASSERT_EQ(list.size(), 2u) << json::serialize(sync.json);
  EXPECT_EQ(list[0].mid, s2.mid);  // newest first
  EXPECT_EQ(list[1].mid, s.mid);
  EXPECT_EQ(o1->DecodeFaults() + b1->DecodeFaults() + c1->DecodeFaults(), "");
}

// A recall and an edit reach the receiver's connections and the sender's
// other connection; the receiver's sync then shows the new content, the
// status bits and both actions, newest first.
TEST_P(Messaging, RecallAndEditReachTheRightConnectionsAndShowInSync) {
  auto alice = NewUser("alice");
  auto bob = NewUser("bob");
  ASSERT_TRUE(alice && bob);
  KernelClient* a1 = Connect(*alice);
  KernelClient* a2 = Connect(*alice);
  KernelClient* b1 = Connect(*bob);
  ASSERT_TRUE(a1 && a2 && b1);

  Sent first = Send(*alice, Chat(*alice, bob->Uid(), 0, "to recall", 301, a1->ConnId()));
  Sent second = Send(*alice, Chat(*alice, bob->Uid(), 0, "to edit", 302, a1->ConnId()));
  ASSERT_TRUE(Delivery(b1, second.mid)) << b1->DecodeFaults();
  // The sent-status rows are written after the reply; an action changes only
  // rows that exist, so wait (asking, within a bound) until both are there.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (Statuses(*alice, *bob, {first.mid, second.mid}).size() < 2 && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_EQ(Statuses(*alice, *bob, {first.mid, second.mid}).size(), 2u);

  auto act = [&](const Sent& s, uint32_t status, std::string_view content) {
    ApiReply r = alice->Call("kernel/message/action", {{"action", 81},
                                                      {"socket_id", a1->ConnId()},
                                                      {"user_uid", alice->Uid()},
                                                      {"group_gid", 0},
                                                      {"server_mid", s.mid},
                                                      {"send_uid", alice->Uid()},
                                                      {"recv_uid", bob->Uid()},
                                                      {"send_post", s.sendPost},
                                                      {"recv_post", s.recvPost},
                                                      {"sync_status", status},
                                                      {"content", content}});
    EXPECT_TRUE(r.Ok()) << r.fault;
    EXPECT_EQ(r.Int("code"), 200) << json::serialize(r.json);
    EXPECT_EQ(r.U64("server_mid"), s.mid);
    for (KernelClient* c : {b1, a2}) {
      auto p = c->WaitFor<wire::Action>(
          wire::kCmdAction, [&](const wire::Action& x) { return x.serverMid == s.mid && x.status == status; }, kWait);
      ASSERT_TRUE(p) << c->DecodeFaults();
      EXPECT_EQ(p->code, 200);
      EXPECT_EQ(p->userUid, alice->Uid());
      EXPECT_EQ(p->groupGid, 0u);
      EXPECT_EQ(p->sendUid, alice->Uid());
      EXPECT_EQ(p->recvUid, bob->Uid());
      EXPECT_EQ(p->sendPost, s.sendPost);
      EXPECT_EQ(p->recvPost, s.recvPost);
      EXPECT_EQ(p->bothSides, status == 64);  // a recall is for both sides; an edit carries other_side
      EXPECT_EQ(p->content, content);
    }
    EXPECT_TRUE(a1->NothingQueued(wire::kCmdAction));
  };
  act(first, 64, "");
  act(second, 128, "edited text");

  ApiReply sync = SyncUser(*bob, 0);
  auto messages = ListOf(sync, "message_list", "post_mid");
  ASSERT_EQ(messages.size(), 2u) << json::serialize(sync.json);
  EXPECT_EQ(messages[0].mid, second.mid);
  EXPECT_EQ(messages[0].post, second.recvPost);
  EXPECT_EQ(messages[0].content, "edited text");
  EXPECT_EQ(messages[1].mid, first.mid);
  EXPECT_EQ(messages[1].content, "to recall");
  auto actions = ListOf(sync, "action_list", "post_mid");
  ASSERT_EQ(actions.size(), 2u) << json::serialize(sync.json);
  EXPECT_EQ(actions[0].status, 128u);
  EXPECT_EQ(actions[0].post, second.recvPost);
  EXPECT_EQ(actions[0].content, "edited text");
  EXPECT_EQ(actions[1].status, 64u);
  EXPECT_EQ(actions[1].post, first.recvPost);

  // The status rows carry the action bits.
  auto st = Statuses(*alice, *bob, {first.mid, second.mid});
  EXPECT_NE(st[first.mid] & 64u, 0u) << st[first.mid];
  EXPECT_NE(st[second.mid] & 128u, 0u) << st[second.mid];
  EXPECT_EQ(a1->DecodeFaults() + a2->DecodeFaults() + b1->DecodeFaults(), "");
}

// Messages sent while the receiver is away are counted as unread, and the
// sync from the receiver's last number returns exactly those, newest first;
// afterwards nothing is unread.
TEST_P(Messaging, OfflineReceiverCatchesUpThroughStatisticAndSync) {
  auto alice = NewUser("alice");
  auto bob = NewUser("bob");
  ASSERT_TRUE(alice && bob);
  KernelClient* a1 = Connect(*alice);
  KernelClient* b1 = Connect(*bob);
  ASSERT_TRUE(a1 && b1);

  Sent seen = Send(*alice, Chat(*alice, bob->Uid(), 0, "while online", 0, a1->ConnId()));
  ASSERT_TRUE(Delivery(b1, seen.mid)) << b1->DecodeFaults();
  ApiReply caughtUp = SyncUser(*bob, 0);
  ASSERT_EQ(ListOf(caughtUp, "message_list", "post_mid").size(), 1u) << json::serialize(caughtUp.json);
  uint32_t last = seen.recvPost;
  EXPECT_EQ(Unread(*bob, *alice), 0);

  b1->Close();
  std::vector<Sent> away;
  for (int i = 0; i < 3; ++i) {
    away.push_back(Send(*alice, Chat(*alice, bob->Uid(), 0, "away " + std::to_string(i), 0, a1->ConnId())));
  }
  EXPECT_EQ(Unread(*bob, *alice), 3);

  KernelClient* b2 = Connect(*bob);
  ASSERT_TRUE(b2);
  EXPECT_TRUE(b2->NothingQueued(wire::kCmdNewMessage));  // no replay over the Kernel
  ApiReply sync = SyncUser(*bob, last);
  auto list = ListOf(sync, "message_list", "post_mid");
  ASSERT_EQ(list.size(), 3u) << json::serialize(sync.json);
  for (int i = 0; i < 3; ++i) {
    const Sent& want = away[2 - i];
    EXPECT_EQ(list[i].mid, want.mid);
    EXPECT_EQ(list[i].post, want.recvPost);
    EXPECT_EQ(list[i].content, "away " + std::to_string(2 - i));
  }
  EXPECT_EQ(Unread(*bob, *alice), 0);
}

// The same client_mid sent twice at once is stored and delivered once; both
// replies carry the same ids.
TEST_P(Messaging, RepeatedClientMidIsDeliveredOnce) {
  auto alice = NewUser("alice");
  auto bob = NewUser("bob");
  ASSERT_TRUE(alice && bob);
  KernelClient* b1 = Connect(*bob);
  ASSERT_TRUE(b1);

  json::object body = Chat(*alice, bob->Uid(), 0, "only once", 777, 0);
  LoginApi second(server_->Ports().login);
  auto other = std::async(std::launch::async, [&] { return second.Call("kernel/data", body); });
  ApiReply r1 = alice->Call("kernel/data", body);
  ApiReply r2 = other.get();
  for (const ApiReply* r : {&r1, &r2}) {
    ASSERT_TRUE(r->Ok()) << r->fault;
    ASSERT_EQ(r->Int("code"), 200) << json::serialize(r->json);
  }
  EXPECT_EQ(r1.U64("server_mid"), r2.U64("server_mid"));
  EXPECT_EQ(r1.U64("send_post"), r2.U64("send_post"));
  EXPECT_EQ(r1.U64("recv_post"), r2.U64("recv_post"));
  ASSERT_TRUE(Delivery(b1, r1.U64("server_mid"))) << b1->DecodeFaults();
  EXPECT_TRUE(b1->NothingQueued(wire::kCmdNewMessage));
  EXPECT_EQ(ListOf(SyncUser(*bob, 0), "message_list", "post_mid").size(), 1u);

  // A new content under the same id is a new message.
  Sent other2 = Send(*alice, Chat(*alice, bob->Uid(), 0, "another", 777, 0));
  EXPECT_NE(other2.mid, r1.U64("server_mid"));
}

// After a restart on the same data the history is intact and the numbers go
// on without reuse.
TEST_P(Messaging, RestartKeepsHistoryAndNumbering) {
  auto alice = NewUser("alice");
  auto bob = NewUser("bob");
  ASSERT_TRUE(alice && bob);
  Sent s1 = Send(*alice, Chat(*alice, bob->Uid(), 0, "before 1", 0, 0));
  Sent s2 = Send(*bob, Chat(*bob, alice->Uid(), 0, "before 2", 0, 0));

  ASSERT_EQ(server_->Restart(), "");
  ASSERT_EQ(alice->LoginFull(), "");
  ASSERT_EQ(bob->LoginFull(), "");
  EXPECT_EQ(bob->LoginReply().U64("iPostmid"), 2u);
  KernelClient* b1 = Connect(*bob);
  ASSERT_TRUE(b1);

  Sent s3 = Send(*alice, Chat(*alice, bob->Uid(), 0, "after", 0, 0));
  EXPECT_GT(s3.mid, s2.mid);
  EXPECT_EQ(s3.sendPost, 3u);
  EXPECT_EQ(s3.recvPost, 3u);
  ASSERT_TRUE(Delivery(b1, s3.mid)) << b1->DecodeFaults();

  auto list = ListOf(SyncUser(*bob, 0), "message_list", "post_mid");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].mid, s3.mid);
  EXPECT_EQ(list[1].mid, s2.mid);
  EXPECT_EQ(list[1].post, s2.sendPost);  // Bob's own number of his message
  EXPECT_EQ(list[1].content, "before 2");
  EXPECT_EQ(list[2].mid, s1.mid);
  EXPECT_EQ(list[2].post, s1.recvPost);
  EXPECT_EQ(list[2].content, "before 1");
}

// The server killed with SIGKILL while eight clients send to one receiver:
// after a restart every answered message is stored with the numbers its
// reply gave, and new messages take numbers above every answered one.
TEST_P(Messaging, AKillWhileClientsSendLosesNoAnsweredMessage) {
  constexpr int kSenders = 8;
  constexpr int kMaxEach = 3000;
  auto bob = NewUser("bob");
  ASSERT_TRUE(bob);
  std::vector<std::unique_ptr<User>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(NewUser("sender" + std::to_string(i)));
    ASSERT_TRUE(senders.back());
  }

  std::atomic<int> answered{0};
  std::vector<std::vector<Sent>> got(kSenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      User& u = *senders[i];
      for (int n = 0; n < kMaxEach; ++n) {
        ApiReply r = u.Call("kernel/data", Chat(u, bob->Uid(), 0, "m" + std::to_string(n), 0, 0));
        if (!r.Ok() || r.Int("code") != 200) return;  // the server is gone
        got[i].push_back({r.U64("server_mid"), static_cast<uint32_t>(r.U64("send_post")),
                          static_cast<uint32_t>(r.U64("recv_post"))});
        ++answered;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (answered.load() < 400 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->Kill(), "");
  for (auto& t : threads) t.join();
  ASSERT_GT(answered.load(), 0);

  ASSERT_EQ(server_->Start(), "");
  auto db = server_->OpenDatabase();
  ASSERT_TRUE(db);
  uint32_t bobTop = 0;
  for (int i = 0; i < kSenders; ++i) {
    uint32_t top = 0;
    for (const Sent& s : got[i]) {
      auto n = db->QueryI64(
          "SELECT COUNT(*) FROM vorn_msg_data_user WHERE mid = ? AND send_uid = ? AND recv_uid = ? AND send_post = ? "
          "AND recv_post = ?",
          {s.mid, senders[i]->Uid(), bob->Uid(), s.sendPost, s.recvPost});
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 1) << "answered message " << s.mid << " of sender " << i << " is missing";
      auto st = db->QueryI64("SELECT COUNT(*) FROM vorn_msg_status_user WHERE mid = ?", {s.mid});
      ASSERT_TRUE(st);
      EXPECT_EQ(*st, 1) << "status row of " << s.mid;
      top = std::max(top, s.sendPost);
      bobTop = std::max(bobTop, s.recvPost);
    }
    if (HasFailure()) return;
    ASSERT_EQ(senders[i]->LoginFull(), "");
    Sent after = Send(*senders[i], Chat(*senders[i], bob->Uid(), 0, "after", 0, 0));
    EXPECT_GT(after.sendPost, top) << "sender " << i;
    EXPECT_GT(after.recvPost, bobTop);
    bobTop = after.recvPost;
  }
  db->Close();
}

// Bodies that are not JSON objects are answered 400 in the route's text key
// and store nothing.
TEST_P(Messaging, BadBodiesAreRefusedAndStoreNothing) {
  auto alice = NewUser("alice");
  auto bob = NewUser("bob");
  ASSERT_TRUE(alice && bob);
  std::string good = json::serialize(Chat(*alice, bob->Uid(), 0, "x", 0, 0));
  struct Case {
    std::string route, type, body, key;
  } cases[] = {
      {"kernel/data", "application/json", "{", "error"},
      {"kernel/data", "application/json", "[" + good + "]", "error"},
      {"kernel/data", "text/plain", good, "error"},
      {"kernel/data", "", good, "error"},
      {"kernel/message/action", "application/json", "{\"sync_status\":64", "error"},
      {"login/full", "application/json", "{", "msg"},
      {"register/new", "application/json", "\"alice\"", "msg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.type + " " + c.body.substr(0, 20));
    auto r = alice->Api().Post(c.route, c.type, c.body);
    ASSERT_TRUE(r) << r.error();
    ApiReply d = DecodeReply(*r, {Form::J});
    ASSERT_TRUE(d.Ok()) << d.fault;
    EXPECT_EQ(json::serialize(d.json), "{\"code\":400,\"" + c.key + "\":\"invalid json\"}");
  }
  EXPECT_TRUE(ListOf(SyncUser(*bob, 0), "message_list", "post_mid").empty());
  EXPECT_TRUE(ListOf(SyncUser(*alice, 0), "message_list", "post_mid").empty());
}

// A Kernel login for an account that does not exist is refused with reason 5
// and the connection closed; the account's neighbour logs in.
TEST_P(Messaging, KernelLoginOfAMissingAccountIsRefused) {
  auto bob = NewUser("bob");
  ASSERT_TRUE(bob);
  ASSERT_TRUE(Connect(*bob));
  auto k = KernelClient::Connect(server_->Ports().kernel);
  ASSERT_TRUE(k);
  auto out = k->Login(1, bob->Uid() + 1000, 1);
  EXPECT_FALSE(out.loggedIn);
  EXPECT_EQ(out.offlineReason, std::optional<uint8_t>(5)) << out.error;
  EXPECT_TRUE(out.closed);
}

INSTANTIATE_TEST_SUITE_P(On, Messaging,
                         ::testing::Values(DbEngine::SQLite, DbEngine::MariaDB, DbEngine::PostgreSQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

}  // namespace
}  // namespace e2e
