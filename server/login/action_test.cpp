// Message actions over the real path: POST kernel/message/action (and its
// content sync) to the Login server on each engine; stored statuses,
// contents and history rows read back; action packets read by Kernel
// clients on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "server/db/dao_group.h"
#include "server/db/dao_message_group.h"
#include "server/kernel/ptl/ptl_imp_cmd.h"
#include "server/login/chat_test_env.h"
#include "server/login/utils/utils_chat.h"
#include "server/login/utils/utils_jobs.h"

namespace login {
namespace {

using namespace login::testing;
using comm::Any;
using kernel::ptl::kCmdAction;

// Turns on both switches that the refusal cases below also try switched off: editing, and deleting
// for everyone.
constexpr const char* kSwitchesOn = "[feature]\nedit_msg = true\ndelete_both = true\n";

// History rows of one conversation as "flag_id/recv_uid/post_mid/status/content", in insertion order.
class ActionTest : public ChatDB {
 protected:
  // Jobs that wait on it are released also when a check fails, so the pool
  // can stop.
  struct Release {
    std::promise<void> p;
    ~Release() {
      // A test that has already released its jobs makes this second set_value throw, and an
      // exception must not leave a destructor.
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  };
  // Queries the ids one by one, so rows come out grouped by flag id in the order given, and by hid
  // within each. The tests pass flag type 1 for a group and 0 for the two users of a one-to-one
  // message. A recall in group 7 with post 31 reads "7/0/31/64/", the content after the last slash
  // being empty.
  std::vector<std::string> History(uint32_t flagType, std::vector<uint32_t> flagIDs) {
    std::vector<std::string> out;
    for (uint32_t id : flagIDs) {
      auto rows = h_->Query(
          "SELECT flag_id, recv_uid, post_mid, status, content FROM vorn_msg_action_history WHERE flag_type = ? AND "
          "flag_id = ? ORDER BY hid",
          {flagType, id});
      EXPECT_TRUE(rows) << rows.error().Text();
      // The failure is already recorded above; going on with the next id avoids reading rows from
      // a failed result.
      if (!rows) continue;
      for (const auto& r : *rows) {
        out.push_back(fmt::format("{}/{}/{}/{}/{}", r.U64(size_t{0}), r.U64(size_t{1}), r.U64(size_t{2}),
                                  r.U64(size_t{3}), r.Text(size_t{4})));
      }
    }
    return out;
  }
  // Run before each case, so that the rows compared afterwards come from that case alone.
  void ClearHistory() { Exec("DELETE FROM vorn_msg_action_history"); }
  int64_t UserStatus(uint64_t mid) {
    return Count("SELECT status FROM vorn_msg_status_user WHERE mid = ?", {mid});
  }
};

// One group (owner, manager, two plain members, one who muted the group)
// and one message of the first plain member.
class GroupActionTest : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    // Returning from the base SetUp does not end this one, so a skip or fatal failure there has to
    // be checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = AddUser("owner");
    manager_ = AddUser("manager");
    sender_ = AddUser("sender");
    other_ = AddUser("other");
    muted_ = AddUser("muted");
    gid_ = AddGroup(owner_, {manager_, sender_, other_, muted_});
    ASSERT_FALSE(db::SetGroupMemberManager(gid_, manager_, true).err);
    // This member stays in the group, but RecipientsAndHistory expects no action packet on its
    // connection.
    ASSERT_FALSE(db::UpdateMuteRule(muted_, 1, gid_, 2));
    Any sent = Send(Any::Map({{"group_gid", gid_}, {"send_uid", sender_}, {"content", "first"}}));
    ASSERT_EQ(comm::GetIntValue(sent, "code"), 200);
    mid_ = U64(sent, "server_mid");
  }
  // Since send_uid is the actor, a recall by another member claims to come from the sender, and
  // its refusal shows that the claim is not believed. The send_post value 31 turns up again in the
  // history rows, while the packet is expected to carry mid_ in both number fields.
  Any Action(uint32_t actor, uint32_t status, bool otherSide, uint32_t socketID = 0, std::string content = "new") {
    // The request names the request's own sender; the stored one wins.
    return Act(Any::Map({{"action", 11}, {"socket_id", socketID}, {"user_uid", actor}, {"group_gid", gid_},
                         {"server_mid", mid_}, {"send_uid", actor}, {"recv_uid", 0}, {"send_post", 31},
                         {"recv_post", 0}, {"sync_status", status}, {"other_side", otherSide},
                         {"content", content}}));
  }
  uint32_t owner_ = 0, manager_ = 0, sender_ = 0, other_ = 0, muted_ = 0, gid_ = 0;
  uint64_t mid_ = 0;
};

// The cases share one message, so a case that is carried out changes it before the next one runs.
// The refusals depend on the actor, the switches and the ban, not on what earlier cases did to the
// message.
TEST_P(GroupActionTest, RulesRefusalsAndSwitches) {
  const std::string onlySender = "only the sender can recall or edit";
  const std::string banSpeak = R"({"action":11,"code":403,"error":"This group is muted","reason":"ban_speak"})";
  // In these cases 64 is a recall, 128 an edit and 256 a delete; 32 is a status that none of the
  // rules refuses. The order of checks is pinned too: with edits off, another member still gets
  // the sender error and only the sender hears of the switch. A muted group stops the edit but not
  // the recall. With group_delete_manager_only, even the message's own sender may not delete it
  // for themselves.
  struct Case {
    const char* name;
    std::string switches;
    bool banned;
    uint32_t actor;
    uint32_t status;
    bool otherSide;
    std::string error;  // "" = carried out; a JSON text = the whole reply
  } cases[] = {
      {"recall by another member", kSwitchesOn, false, other_, 64, false, onlySender},
      {"edit by another member", kSwitchesOn, false, other_, 128, false, onlySender},
      {"edit by another member, edits off", "", false, other_, 128, false, onlySender},
      {"edit by the sender, edits off", "", false, sender_, 128, false, "feature edit_msg disabled"},
      {"edit in a muted group", kSwitchesOn, true, sender_, 128, false, banSpeak},
      {"recall in a muted group", "", true, sender_, 64, false, ""},
      {"delete for all by a plain member", kSwitchesOn, false, other_, 256, true,
       "only the sender, group owner or managers can delete for everyone"},
      {"delete for all, switch off", "", false, sender_, 256, true, "feature delete_both disabled"},
      {"delete for all by a manager", kSwitchesOn, false, manager_, 256, true, ""},
      {"delete for oneself", "", false, other_, 256, false, ""},
      {"managers only: a plain member", "[feature]\ngroup_delete_manager_only = true\n", false, sender_, 256, false,
       "only group owner or managers can delete group messages"},
      {"managers only: the owner", "[feature]\ngroup_delete_manager_only = true\n", false, owner_, 256, false, ""},
      {"another status", kSwitchesOn, false, sender_, 32, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches and ban are both set anew for each case, so nothing carries over from the case
    // before.
    Configure(c.switches);
    ASSERT_FALSE(db::UpdateGroupBanSpeak(gid_, c.banned));
    Any reply = Action(c.actor, c.status, c.otherSide);
    const std::string text = *comm::json::Encode(reply);
    // Picks one of three expected replies: success with the message id, a whole JSON text as
    // given, or a plain error wrapped in a 403. Doubled braces are literal ones in fmt, so mid 12
    // gives {"action":11,"code":200,"server_mid":12}. Comparing the full text also catches an
    // added or missing field.
    if (c.error.empty()) {
      EXPECT_EQ(text, fmt::format(R"({{"action":11,"code":200,"server_mid":{}}})", mid_));
    } else if (c.error.front() == '{') {
      EXPECT_EQ(text, c.error);
    } else {
      EXPECT_EQ(text, fmt::format(R"({{"action":11,"code":403,"error":"{}"}})", c.error));
    }
  }
}

// Who gets the action packet, what it carries, and the history rows.
TEST_P(GroupActionTest, RecipientsAndHistory) {
  // The id of the acting connection goes into the request as socket_id. That connection must not
  // get the packet back, while the same user's other connection must: when s1 recalls, s2 is
  // reached and s1 is not.
  uint32_t s1id = 0, o2id = 0, m1id = 0;
  TestClient& o1 = Connect(owner_);
  TestClient& o2 = Connect(owner_, &o2id);
  TestClient& m1 = Connect(manager_, &m1id);
  TestClient& s1 = Connect(sender_, &s1id);
  TestClient& s2 = Connect(sender_);
  TestClient& t1 = Connect(other_);
  TestClient& x1 = Connect(muted_);
  // x1 is here but in none of the reached lists, so each case also checks that the member who
  // muted the group gets nothing.
  const std::vector<TestClient*> all = {&o1, &o2, &m1, &s1, &s2, &t1, &x1};
  // A delete for oneself stays with the actor: it reaches just the actor's other connection, and
  // its history row names the actor as recv_uid, where the other cases have 0. The recall sends
  // the request's text in the packet but leaves it out of the history. The manager's delete, asked
  // for with other_side false, still goes to the whole group, and "mgrdel:" with the manager's id
  // replaces the request's text in both places.
  struct Case {
    const char* name;
    std::string switches;
    uint32_t actor, socketID, status;
    bool otherSide;
    std::vector<TestClient*> reached;
    bool bothSides;
    std::string content;  // of the packet
    std::string history;  // "recv_uid/status/content" of the one new history row
  } cases[] = {
      {"recall", "", sender_, s1id, 64, false, {&o1, &o2, &m1, &s2, &t1}, true, "new", "0/64/"},
      {"delete for oneself", "", owner_, o2id, 256, false, {&o1}, false, "", fmt::format("{}/256/", owner_)},
      {"edit", kSwitchesOn, sender_, s1id, 128, false, {&o1, &o2, &m1, &s2, &t1}, false, "new", "0/128/new"},
      {"manager's delete, managers only", "[feature]\ngroup_delete_manager_only = true\n", manager_, m1id, 256,
       false, {&o1, &o2, &s1, &s2, &t1}, true, fmt::format("mgrdel:{}", manager_),
       fmt::format("0/256/mgrdel:{}", manager_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.switches);
    ClearHistory();
    ASSERT_EQ(comm::GetIntValue(Action(c.actor, c.status, c.otherSide, c.socketID), "code"), 200);
    auto frames = Frames(kCmdAction);
    // The sender field holds the stored sender, even when the owner or manager acts and names
    // themselves in the request.
    protocol::Frame want = BuildMessageActionPacket(c.actor, gid_, mid_, sender_, 0, static_cast<uint32_t>(mid_),
                                                    static_cast<uint32_t>(mid_), c.status, c.bothSides, c.content);
    for (TestClient* t : all) {
      bool reached = std::find(c.reached.begin(), c.reached.end(), t) != c.reached.end();
      // Has to be an ASSERT: the next check reads element 0, which an empty list does not have.
      ASSERT_EQ(frames[t].size(), reached ? 1u : 0u);
      if (reached) {
        EXPECT_EQ(frames[t][0], *want);
      }
    }
    // Group history rows carry the request's send post.
    auto rows = History(1, {gid_});
    ASSERT_EQ(rows.size(), 1u);
    // The expected text is cut at its first slash because the post number belongs between the two
    // parts. For group 7, "0/64/" is cut into "0" and "64/" and becomes "7/0/31/64/".
    const size_t cut = c.history.find('/');
    EXPECT_EQ(rows[0], fmt::format("{}/{}/31/{}", gid_, c.history.substr(0, cut), c.history.substr(cut + 1)));
  }
  // The edit reached the stored content, the recall and edit the status row
  // of the stored sender.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + db::GetGroupMessageTableName(gid_) + " WHERE mid = ? AND content = 'new'",
                  {mid_}),
            1);
}

KV_LOGIN_ALL_ENGINES(GroupActionTest);

// One one-to-one message from alice to bob, with two connections each.
class UserActionTest : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    // Earlier messages, so that the two sides' numbers differ.
    for (int i = 0; i < 2; ++i) Send(Any::Map({{"send_uid", alice_}, {"recv_uid", alice_ + 100}, {"content", "x"}}));
    Any sent = Send(Any::Map({{"send_uid", alice_}, {"recv_uid", bob_}, {"content", "first"}}));
    ASSERT_EQ(comm::GetIntValue(sent, "code"), 200);
    mid_ = U64(sent, "server_mid");
    sendPost_ = static_cast<uint32_t>(U64(sent, "send_post"));
    recvPost_ = static_cast<uint32_t>(U64(sent, "recv_post"));
    // With equal numbers a mix-up of the two sides would go unnoticed by the tests below.
    ASSERT_NE(sendPost_, recvPost_);
    // The tests read and reset this row directly, so it has to exist before they begin.
    WaitChatJobsIdle();  // the status row
  }
  // The actor sends the numbers as its client holds them: its own first.
  Any Action(uint32_t actor, uint32_t status, bool otherSide, uint32_t socketID, std::string content = "new") {
    // With sendPost_ 3 and recvPost_ 1, bob's request has send_post 1 and recv_post 3, while
    // alice's has 3 and 1. The expected packets carry 3 and then 1 whoever acts.
    const bool receiver = actor == bob_;
    return Act(Any::Map({{"action", 12}, {"socket_id", socketID}, {"user_uid", actor}, {"group_gid", 0},
                         {"server_mid", mid_}, {"send_uid", alice_}, {"recv_uid", bob_},
                         {"send_post", receiver ? recvPost_ : sendPost_}, {"recv_post", receiver ? sendPost_ : recvPost_},
                         {"sync_status", status}, {"other_side", otherSide}, {"content", content}}));
  }
  uint32_t alice_ = 0, bob_ = 0, sendPost_ = 0, recvPost_ = 0;
  uint64_t mid_ = 0;
};

// The acting connection gets nothing and the actor's second one gets the packet in each case. The
// other user's two connections are reached by a recall, an edit and a delete for both, but not by
// a delete for oneself.
TEST_P(UserActionTest, RecipientsHistoryAndStoredChanges) {
  Configure(kSwitchesOn);
  uint32_t a1id = 0, b1id = 0;
  TestClient& a1 = Connect(alice_, &a1id);
  TestClient& a2 = Connect(alice_);
  TestClient& b1 = Connect(bob_, &b1id);
  TestClient& b2 = Connect(bob_);
  const std::vector<TestClient*> all = {&a1, &a2, &b1, &b2};
  // Each user's history row holds that user's own number of the message. For alice as user 7 with
  // number 3 this is "7/0/3", and the loop adds status and content, giving "7/0/3/64/" for a
  // recall.
  const std::string aliceRow = fmt::format("{}/0/{}", alice_, sendPost_);
  const std::string bobRow = fmt::format("{}/0/{}", bob_, recvPost_);
  struct Case {
    const char* name;
    uint32_t actor, socketID, status;
    bool otherSide;
    std::vector<TestClient*> reached;
    bool bothSides;
    std::vector<std::string> history;  // without the "/status/content" tail
    std::string content;               // of the packet and the history rows
    // True where the action concerns both users. A delete for oneself leaves the shared status row
    // alone and shows up just in the actor's history.
    bool statusChanged;
  } cases[] = {
      {"sender recalls", alice_, a1id, 64, false, {&a2, &b1, &b2}, true, {aliceRow, bobRow}, "", true},
      {"receiver deletes for both", bob_, b1id, 256, true, {&a1, &a2, &b2}, true, {aliceRow, bobRow}, "", true},
      {"receiver deletes for itself", bob_, b1id, 256, false, {&b2}, false, {bobRow}, "", false},
      {"sender deletes for itself", alice_, a1id, 256, false, {&a2}, false, {aliceRow}, "", false},
      {"sender edits", alice_, a1id, 128, false, {&a2, &b1, &b2}, false, {aliceRow, bobRow}, "new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearHistory();
    // Back to 2 before each case, or the bits added by earlier cases would still be set and hide a
    // missing update.
    Exec("UPDATE vorn_msg_status_user SET status = 2 WHERE mid = ?", {mid_});
    // An empty expected content stands for a request that does carry text, "req". The packet
    // repeats that text, but the history rows must have none.
    ASSERT_EQ(comm::GetIntValue(Action(c.actor, c.status, c.otherSide, c.socketID, c.content.empty() ? "req" : c.content),
                                "code"),
              200);
    auto frames = Frames(kCmdAction);
    protocol::Frame want = BuildMessageActionPacket(c.actor, 0, mid_, alice_, bob_, sendPost_, recvPost_, c.status,
                                                    c.bothSides, c.content.empty() ? "req" : c.content);
    for (TestClient* t : all) {
      bool reached = std::find(c.reached.begin(), c.reached.end(), t) != c.reached.end();
      ASSERT_EQ(frames[t].size(), reached ? 1u : 0u);
      if (reached) {
        EXPECT_EQ(frames[t][0], *want);
      }
    }
    std::vector<std::string> rows;
    for (const auto& r : c.history) rows.push_back(fmt::format("{}/{}/{}", r, c.status, c.content));
    auto got = History(0, {alice_, bob_});
    // Both lists are sorted because the check is about which rows exist, not about their order.
    std::sort(got.begin(), got.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(got, rows);
    // The action's status is added as a bit to the stored one: a recall gives 2 | 64 = 66, an edit
    // 130 and a delete for both 258.
    EXPECT_EQ(UserStatus(mid_), c.statusChanged ? 2 | c.status : 2);
  }
  // Just the edit case sends "new", the others send "req", so this text can only have come from
  // the edit.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_msg_data_user WHERE mid = ? AND content = 'new'", {mid_}), 1);
}

// The receiver acts with its own number first; the two are exchanged before
// any use.
TEST_P(UserActionTest, TheReceiversNumbersAreExchanged) {
  uint32_t b1id = 0;
  TestClient& a1 = Connect(alice_);
  Connect(bob_, &b1id);
  // Bob's own number 5 goes into send_post and alice's 9 into recv_post. After the exchange
  // alice's history row must have 9 and bob's 5. The request leaves out group, other_side and
  // content, and the expected packet has group 0 and empty content for them.
  ASSERT_EQ(comm::GetIntValue(Act(Any::Map({{"action", 1}, {"socket_id", b1id}, {"user_uid", bob_},
                                            {"server_mid", mid_}, {"send_uid", alice_}, {"recv_uid", bob_},
                                            {"send_post", 5}, {"recv_post", 9}, {"sync_status", 64}})),
                              "code"),
            200);
  EXPECT_EQ(History(0, {alice_, bob_}),
            (std::vector<std::string>{fmt::format("{}/0/9/64/", alice_), fmt::format("{}/0/5/64/", bob_)}));
  auto frames = Frames(kCmdAction);
  ASSERT_EQ(frames[&a1].size(), 1u);
  // The two numbers lie side by side in the payload, four bytes each, the sender's first. Reading
  // the bytes directly checks the layout itself; the comparison with BuildMessageActionPacket
  // below could not show a mistake made in that function.
  EXPECT_EQ(PayloadLE(frames[&a1][0], 26, 4), 9u);
  EXPECT_EQ(PayloadLE(frames[&a1][0], 30, 4), 5u);
  EXPECT_EQ(frames[&a1][0], *BuildMessageActionPacket(bob_, 0, mid_, alice_, bob_, 9, 5, 64, true, ""));
}

TEST_P(UserActionTest, ContentSyncUpdatesTheMessageFoundByItsNumber) {
  // Returns the raw reply text. post is a single number, and gid decides whose it is: the
  // receiver's when gid is 0, the sender's otherwise.
  auto sync = [&](uint32_t status, uint32_t gid, uint32_t post, const char* content) {
    return Post("kernel/message/action/sync",
                Any::Map({{"action", 3}, {"group_gid", gid}, {"send_uid", alice_}, {"recv_uid", bob_},
                          {"post_mid", post}, {"status", status}, {"content", content}}))
        .raw;
  };
  auto content = [&] {
    return h_->QueryRow("SELECT content FROM vorn_msg_data_user WHERE mid = ?", {mid_})->Text(size_t{0});
  };
  // Status 128 is answered with 200 but changes no content here, so the reply does not tell
  // whether anything was updated.
  EXPECT_EQ(sync(128, 0, recvPost_, "ignored"), R"({"action":3,"code":200})");
  // The update normally runs as a chat job. Without the wait, the unchanged content could just
  // mean that the job had not run yet.
  WaitChatJobsIdle();
  EXPECT_EQ(content(), "first");

  // By the receiver's number without a group, by the sender's with one.
  EXPECT_EQ(sync(512, 0, recvPost_, "by receiver"), R"({"action":3,"code":200})");
  WaitChatJobsIdle();
  EXPECT_EQ(content(), "by receiver");
  // The sync adds its own bit to the status row: 2 | 512 = 514.
  EXPECT_EQ(UserStatus(mid_), 2 | 512);
  // The fixture creates no group 7. The number just has to be non-zero for the post to be taken as
  // the sender's, and the one-to-one message is still the one updated.
  sync(512, 7, sendPost_, "by sender");
  WaitChatJobsIdle();
  EXPECT_EQ(content(), "by sender");

  // The capture has to start before the request, and the wait has to come before the count,
  // because the warning may be written by a job. With gid 0 the unknown number 999 is looked up as
  // recv_post, and send_post is logged as 0.
  kvtest::LogCapture log;
  sync(512, 0, 999, "nowhere");
  WaitChatJobsIdle();
  EXPECT_EQ(log.Count(fmt::format("[chat] WARN: GetUserMessageMID 未找到消息: send_uid={}, recv_uid={}, send_post=0, "
                                  "recv_post=999",
                                  alice_, bob_)),
            1u)
      << log.Text();

  // With the pool's thread busy and its queue full, the update runs on the
  // request's own thread: it is there when the answer arrives.
  StopChatJobs();
  StartChatJobs(1, 1);
  Release release;
  // Two jobs wait for the same release, which a plain future does not allow; each job holds its
  // own copy of the shared one.
  std::shared_future<void> released = release.p.get_future().share();
  // The thread takes the first job before the second fills the queue.
  auto started = std::make_shared<std::atomic<bool>>(false);
  SubmitChatJob([released, started] { *started = true; released.wait(); }, comm::WhenFull::kDrop);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return started->load(); }));
  SubmitChatJob([released] { released.wait(); }, comm::WhenFull::kDrop);
  // The count includes the job being run: one held on the thread and one waiting in the queue make
  // 2, which leaves no room for the sync's job.
  ASSERT_EQ(ChatJobCounters().pending, 2u);
  EXPECT_EQ(sync(512, 0, recvPost_, "while full"), R"({"action":3,"code":200})");
  // Read without waiting for the jobs, which could not finish anyway while the thread is held. The
  // new text can only be there if the request's own thread wrote it.
  EXPECT_EQ(content(), "while full");
  EXPECT_EQ(ChatJobCounters().ranOnCaller, 1u);
  // Must come before the wait, which would otherwise never end with both jobs still blocked.
  release.p.set_value();
  WaitChatJobsIdle();
}

// A recall that comes while the chat jobs are still queued keeps its bit:
// the status row exists when the sender hears of the message.
TEST_P(UserActionTest, ARecallRightAfterTheSendKeepsItsBit) {
  StopChatJobs();
  // One thread, held by the job below, and a queue long enough to take the jobs of the send
  // instead of running them on the caller.
  StartChatJobs(1, 100);
  Release release;
  std::shared_future<void> released = release.p.get_future().share();
  SubmitChatJob([released] { released.wait(); }, comm::WhenFull::kDrop);
  Any sent = Send(Any::Map({{"send_uid", alice_}, {"recv_uid", bob_}, {"content", "oops"}}));
  ASSERT_EQ(comm::GetIntValue(sent, "code"), 200);
  // The fixture's message is replaced by the new one, because Action builds its request from these
  // three fields.
  mid_ = U64(sent, "server_mid");
  sendPost_ = static_cast<uint32_t>(U64(sent, "send_post"));
  recvPost_ = static_cast<uint32_t>(U64(sent, "recv_post"));
  // Sent while the thread is still held, so the recall is handled before any job that the send has
  // queued.
  ASSERT_EQ(comm::GetIntValue(Action(alice_, 64, false, 0, "req"), "code"), 200);
  release.p.set_value();
  WaitChatJobsIdle();
  // By now the queued jobs have run after the recall. 2 | 64 = 66 shows that none of them wrote
  // the row anew and lost the recall's bit.
  EXPECT_EQ(UserStatus(mid_), 2 | 64);
}

KV_LOGIN_ALL_ENGINES(UserActionTest);

}  // namespace
}  // namespace login
