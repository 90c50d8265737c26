// Byte-exact tests of every body: what the server packs, and what it reads
// from client frames, including short and odd frames.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/kernel/ptl/ptl.h"

namespace kernel::ptl {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns hex text into bytes. Characters that are not hex digits are dropped first, so expected
// bodies can be spaced by field; an odd last digit is ignored.
Bytes Hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Failures are compared as text in this form, so a mismatch prints readable bytes.
std::string ToHex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

// Checks the frame around a body and returns the body.
Bytes BodyOf(const protocol::Frame& f, uint32_t cmd) {
  EXPECT_TRUE(f);
  // EXPECT_TRUE does not stop the test, so an empty frame must leave here before it is
  // dereferenced.
  if (!f) return {};
  const Bytes& b = *f;
  EXPECT_GE(b.size(), 14u);
  // The length is little-endian and counts the whole frame, header and footer included.
  EXPECT_EQ(b[0] | (b[1] << 8), static_cast<int>(b.size()));
  EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 6), Hex("1C 1D 1E 1F"));
  EXPECT_EQ(static_cast<uint32_t>(b[6] | b[7] << 8 | b[8] << 16 | b[9] << 24), cmd);
  EXPECT_EQ(Bytes(b.end() - 4, b.end()), Hex("1F 1E 1D 1C"));
  // Cuts off the 10 header bytes (length, marker, command) and the 4 footer bytes; a 14-byte frame
  // therefore has an empty body.
  return Bytes(b.begin() + 10, b.end() - 4);
}

// A received frame carrying the given body.
protocol::Packet Received(uint32_t cmd, const Bytes& body) {
  // The two leading zeros hold the place of the length, which is filled in once the frame is
  // complete.
  Bytes f = Hex("00 00 1C 1D 1E 1F");
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(cmd >> (8 * i)));
  f.insert(f.end(), body.begin(), body.end());
  for (uint8_t b : Hex("1F 1E 1D 1C")) f.push_back(b);
  f[0] = static_cast<uint8_t>(f.size());
  f[1] = static_cast<uint8_t>(f.size() >> 8);
  return protocol::NewPacketFromBytes(std::move(f));
}

// A group head with a different value in each field that is set, so that swapped fields show up.
// FirstMID has two different bytes to reveal its byte order: 0x0102 must appear as 02 01 followed
// by six zeros.
PtlSyncGroup GroupHead(uint8_t kind) {
  PtlSyncGroup g;
  g.GroupID = 9;
  g.OwnerUID = 7;
  g.FirstMID = 0x0102;
  g.Name = "g";
  g.Kind = kind;
  return g;
}

// Group head bytes for GroupHead(kind).
std::string GroupHeadHex(const char* kind) {
  // The kind comes last in the head, so callers append the bytes that depend on it, such as a
  // member count and list.
  return std::string("C8 00 00000000 09000000 07000000 0201000000000000 67 00 ") + kind;
}

// User-sync head from the server: uid, kind, value, two empty strings.
std::string UserHeadHex(const char* uid, const char* kind, const char* value) {
  // The arguments are wire bytes already: uid 7 is passed as "07000000", low byte first.
  return std::string("C8 00 ") + uid + " 00000000 00000000 00 0000 " + kind + " " + value + " 00 00";
}

// Packing is a callable so that it runs inside the loop, where the trace names the failing case.
struct PackCase {
  const char* name;
  std::function<protocol::Frame()> pack;
  uint32_t cmd;
  std::string body;
};

// Compares whole bodies, so a missing, extra or reordered field fails even when each value is
// right. The login body keeps the code it was given (34 12), while the other bodies, apart from
// the test answer's 201, start with C8 00, which is 200.
TEST(PtlCodec, ServerBodiesByteForByte) {
  PtlLoginFast login;
  login.Code = 0x1234;
  login.Kind = 1;
  login.UID = 0x01020304;
  login.State = 3;
  login.ConnID = 77;
  PtlMarketRequest req;
  req.EventID = 1;
  req.AnswerUID = 2;
  req.RequestUID = 3;
  req.RequestName = "n";
  req.RequestMessage = "hi";
  PtlMarketResponse resp;
  resp.RequestUID = 7;
  resp.AnswerUID = 8;
  resp.AnswerState = 7;
  resp.Allow = true;
  resp.AnswerName = "a";
  PtlSyncGroupOwner owner;
  owner.GroupID = 9;
  owner.OldOwner = 1;
  owner.NewOwner = 2;

  // In the state lists the second number counts the bytes from the entry count onwards: 2 for the
  // count plus 5 per entry. One state gives 7 (0700) and three give 17 (1100).
  const std::vector<PackCase> cases = {
      {"test answer kind 7", [] { return PtlTesst{201, 1, 7}.Pack(); }, kCmdTesst, "C9 00 01 07 00 00000000 0000"},
      {"login packed as given", [&] { return login.Pack(); }, kCmdLoginFast,
       "34 12 00000000 01 00 04030201 03 0000000000000000 00 0000 4D000000"},
      {"offline reason 2", [] { return PtlOffline{200, 0, kOfflineElsewhere}.Pack(); }, kCmdOffline, "C8 00 00000000 02"},
      {"user added", [] { return PackUserNotify(4, 7, 3, "ab", "s", 9); }, kCmdSyncUser,
       UserHeadHex("07000000", "04", "00") + " 0900 03000000 61 62 00 73 00"},
      {"user rename", [] { return PackUserRename(7, "x"); }, kCmdSyncUser, UserHeadHex("07000000", "01", "00") + " 78 00"},
      {"user name colour", [] { return PackUserNameColor(7, 3); }, kCmdSyncUser, UserHeadHex("07000000", "0F", "03")},
      {"department removed", [] { return PackDeptNotify(5, 10, 2, "d", 4); }, kCmdSyncDept,
       UserHeadHex("00000000", "05", "00") + " 0A000000 02000000 64 00 0400"},
      {"group head", [] { return GroupHead(2).Pack(); }, kCmdSyncGroup, GroupHeadHex("02")},
      {"group no members", [] { return GroupHead(0).PackWithMembers({}); }, kCmdSyncGroup, GroupHeadHex("00") + " 0000"},
      {"group two members", [] { return GroupHead(5).PackWithMembers({5, 6}); }, kCmdSyncGroup,
       GroupHeadHex("05") + " 0200 05000000 06000000"},
      {"group text edits", [] { return GroupHead(2).PackWithTextEdits({{1, "a"}, {2, ""}}); }, kCmdSyncGroup,
       GroupHeadHex("02") + " 01 61 00 02 00"},
      {"owner transfer", [&] { return owner.Pack(); }, kCmdSyncGroupOwner, "C8 00 00000000 09000000 01000000 02000000"},
      {"one state", [] { return PtlBroadcastState{}.Pack(0x01020304, 5); }, kCmdBroadcastState, "C8 00 0700 0100 04030201 05"},
      {"three states",
       [] { return PtlBroadcastState{}.PackBatch({{1, 0}, {2, 7}, {0x0100, 1}}).at(0); }, kCmdBroadcastState,
       "C8 00 1100 0300 01000000 00 02000000 07 00010000 01"},
      {"friend request", [&] { return req.Pack(); }, kCmdMarketRequest, "C8 00 00000000 01000000 02000000 03000000 6E 00 68 69 00"},
      {"friend answer", [&] { return resp.Pack(); }, kCmdMarketResponse, "C8 00 00000000 07000000 08000000 07 01 61 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the expected text through Hex and ToHex evens out its spacing, so only the bytes
    // matter.
    EXPECT_EQ(ToHex(BodyOf(c.pack(), c.cmd)), ToHex(Hex(c.body)));
  }
}

TEST(PtlCodec, LoginAnswerEchoesTheRequestUpToItsSpare) {
  // Every request field has its own bytes so that a shifted field shows.
  auto pkt = Received(kCmdLoginFast, Hex("34 12 DDCCBBAA 01 09 04030201 03 8877665544332211 05 0700 63000000"));
  PtlLoginFast req;
  req.Unpack(pkt);
  EXPECT_EQ(req.Kind, 1);
  EXPECT_EQ(req.UID, 0x01020304u);
  EXPECT_EQ(req.State, 3);
  EXPECT_EQ(req.ConnID, 99u);
  // The byte 05 and the pair 07 00 behind the eight-byte spare come back as zeros, and connection
  // id 99 is replaced by 0x0A0B0C0D. What stands before them must return unchanged, the spare
  // bytes included.
  EXPECT_EQ(ToHex(BodyOf(PackLoginFastResponse(req, 0, 0x0A0B0C0D), kCmdLoginFast)),
            ToHex(Hex("34 12 DDCCBBAA 01 09 04030201 03 8877665544332211 00 0000 0D0C0B0A")));
}

TEST(PtlCodec, EmptyStateListMakesNoFrame) { EXPECT_TRUE(PtlBroadcastState{}.PackBatch({}).empty()); }

TEST(PtlCodec, StateListsSplitBeforeTheLengthWraps) {
  std::vector<UserState> states;
  // One entry more than a frame holds, which is the smallest list that has to split. UIDs count
  // from 1, so an entry's position can be told from its uid.
  for (uint32_t i = 1; i <= kMaxStatesPerFrame + 1; ++i) states.push_back({i, static_cast<uint8_t>(i % 8)});
  auto frames = PtlBroadcastState{}.PackBatch(states);
  ASSERT_EQ(frames.size(), 2u);
  // The fixed 20 bytes are 10 of header, 6 for code, length and count, and 4 of footer; each state
  // adds 5.
  EXPECT_EQ(frames[0]->size(), 20 + 5 * kMaxStatesPerFrame);
  EXPECT_LE(frames[0]->size(), 32767u);
  // The second frame carries the last entry alone, and every entry arrives once in order.
  std::vector<UserState> back;
  for (const auto& f : frames) {
    auto p = protocol::NewPacketFromBytes(f);
    EXPECT_EQ(p.ReadUint16(), 200);
    uint16_t length = p.ReadUint16();
    uint16_t count = p.ReadUint16();
    // Checked in both frames, since each must describe its own entries and not the whole list.
    EXPECT_EQ(length, 5 * count + 2);
    for (uint16_t i = 0; i < count; ++i) {
      UserState s;
      s.UID = p.ReadUint32();
      s.State = p.ReadUint8();
      back.push_back(s);
    }
  }
  ASSERT_EQ(back.size(), states.size());
  EXPECT_EQ(back.back().UID, states.back().UID);
  // The last entry of the first frame; together with the size check it shows that the split
  // neither drops nor repeats an entry at the boundary.
  EXPECT_EQ(back[kMaxStatesPerFrame - 1].UID, kMaxStatesPerFrame);
}

TEST(PtlCodec, OversizedBodiesAreNeverFramed) {
  PtlSyncGroup g = GroupHead(0);
  // One member over the limit must give an empty frame rather than one with a wrapped length.
  std::vector<uint32_t> many(g.MaxMembersPerFrame() + 1, 42);
  EXPECT_FALSE(g.PackWithMembers(many));
  // Now exactly at the limit, which must still pack.
  many.pop_back();
  auto fits = g.PackWithMembers(many);
  ASSERT_TRUE(fits);
  // Members take 4 bytes each, so a list at the true limit can leave at most 3 bytes unused. A
  // limit set too low would fail here.
  EXPECT_GE(fits->size(), 32767u - 3);  // the largest list really fills the frame
  // Text has no member limit to go by, so the packed size itself has to be refused: 40000
  // characters exceed 32767 bytes on their own.
  EXPECT_FALSE(g.PackWithTextEdits({{1, std::string(40000, 'x')}}));
}

TEST(PtlCodec, LongMemberListsSpreadOverFrames) {
  PtlSyncGroup g = GroupHead(1);
  std::vector<uint32_t> uids;
  // Around its members a frame here has 41 bytes: 14 of framing, 25 of group head and 2 of count.
  // That leaves room for 8181 members in 32767 bytes, so 20000 need three frames.
  for (uint32_t i = 1; i <= 20000; ++i) uids.push_back(i);
  auto frames = g.PackWithMembersSplit(uids);
  ASSERT_EQ(frames.size(), 3u);
  std::vector<uint32_t> back;
  for (const auto& f : frames) {
    ASSERT_TRUE(f);
    EXPECT_LE(f->size(), 32767u);
    auto p = protocol::NewPacketFromBytes(f);
    PtlSyncGroup head;
    // Each frame repeats the full head and can be handled alone. The head must be unpacked first,
    // because ReadGroupMembers continues from where the packet's read index stands.
    head.Unpack(p);
    EXPECT_EQ(head.Kind, 1);
    EXPECT_EQ(head.GroupID, 9u);
    for (uint32_t id : ReadGroupMembers(p)) back.push_back(id);
  }
  // Comparing the joined lists checks order as well as completeness.
  EXPECT_EQ(back, uids);
  EXPECT_EQ(g.PackWithMembersSplit({}).size(), 1u);  // an empty list is still one notice
}

// Feeds hand-written bodies to the readers. ReadIdx counts from the start of the frame, so a body
// begins at 10; the cases that check it pin down how far a reader went, which matters to code that
// reads a tail after the head.
TEST(PtlCodec, ReceivedBodies) {
  struct Case {
    const char* name;
    uint32_t cmd;
    std::string body;
    std::function<void(protocol::Packet&)> check;
  };
  const std::vector<Case> cases = {
      {"friend answer bool byte 2 reads false", kCmdMarketResponse, "C8 00 00000000 07000000 08000000 01 02 61 00",
       [](protocol::Packet& p) {
         PtlMarketResponse r;
         r.Unpack(p);
         EXPECT_EQ(r.RequestUID, 7u);
         EXPECT_EQ(r.AnswerState, 1);
         // The odd byte is still consumed as one byte, or the name behind it would not read as
         // "a".
         EXPECT_FALSE(r.Allow);
         EXPECT_EQ(r.AnswerName, "a");
       }},
      {"three bytes as owner transfer", kCmdSyncGroupOwner, "34 12 AB",
       [](protocol::Packet& p) {
         PtlSyncGroupOwner o;
         o.Unpack(p);
         EXPECT_EQ(o.Code, 0x1234);
         EXPECT_EQ(o.UID, 0u);
         EXPECT_EQ(o.GroupID, 0u);
         EXPECT_EQ(o.OldOwner, 0u);
         EXPECT_EQ(o.NewOwner, 0u);
         // The code takes bytes 10 and 11. The single body byte left cannot fill a 32-bit field,
         // so the remaining fields read as 0 and the index stays at 12 instead of running into the
         // footer.
         EXPECT_EQ(p.ReadIdx, 12);
       }},
      {"friend request name without NUL", kCmdMarketRequest, "C8 00 00000000 01000000 02000000 03000000 6E",
       [](protocol::Packet& p) {
         PtlMarketRequest r;
         r.Unpack(p);
         EXPECT_EQ(r.AnswerUID, 2u);
         EXPECT_EQ(r.RequestName, "");
         EXPECT_EQ(r.RequestMessage, "");
         // Code and four 32-bit fields end at 10 + 2 + 16 = 28. A string without its NUL reads as
         // empty and does not move the index, so the message finds nothing either.
         EXPECT_EQ(p.ReadIdx, 28);
       }},
      {"client chat data", kCmdData,
       "C8 00 01000000 02000000 03000000 0A000000 0B000000 0C000000 "
       "0100000000000000 D204000000000000 0300000000000000 04000000 05000000 06 61 00 62 00 63 00",
       [](protocol::Packet& p) {
         PtlDataServer d;
         d.Unpack(p);
         EXPECT_EQ(d.GroupID, 10u);
         EXPECT_EQ(d.SendUID, 11u);
         EXPECT_EQ(d.RecvUID, 12u);
         // D2 04 is 0x04D2, which is 1234.
         EXPECT_EQ(d.ServerMID, 1234u);
         EXPECT_EQ(d.Spare8, 6);
         EXPECT_EQ(d.Text3, "c");
       }},
      {"user notice head leaves the tail unread", kCmdSyncUser,
       "01 00 0A000000 0B000000 0C000000 01 0200 08 05 78 00 79 00 FF FF",
       [](protocol::Packet& p) {
         PtlSyncDeptUser u;
         u.Unpack(p);
         EXPECT_EQ(u.Code, 1);
         EXPECT_EQ(u.UID, 10u);
         EXPECT_EQ(u.PeerID, 11u);
         EXPECT_EQ(u.SessionID, 12u);
         EXPECT_TRUE(u.Spare1);
         EXPECT_EQ(u.Kind, 8);
         EXPECT_EQ(u.Value, 5);
         EXPECT_EQ(u.Text2, "y");
         // The head ends at 10 + 2 + 12 + 1 + 2 + 1 + 1 + 2 + 2 = 33, leaving FF FF for whoever
         // reads or relays the tail.
         EXPECT_EQ(p.ReadIdx, 33);
       }},
      {"status report with a short last entry", kCmdMessageStatusReport,
       "01 00 01 09000000 05000000 00 20000000 0300 0100000000000000 07000000 0200000000000000 08000000 03",
       [](protocol::Packet& p) {
         PtlMessageStatusReport r;
         r.Unpack(p);
         EXPECT_EQ(r.Kind, 1);
         EXPECT_EQ(r.GroupID, 9u);
         EXPECT_EQ(r.ReporterUID, 5u);
         EXPECT_EQ(r.Status, 32u);
         // Fatal on purpose: the count drives the read that follows.
         ASSERT_EQ(r.Count, 3);
         auto e = ReadStatusEntries(p, r.Count);
         // The third entry has one of its twelve bytes. It still yields an element, with both
         // fields 0, so the result keeps the announced count and users of the list can meet zero
         // ids.
         EXPECT_EQ(e, (std::vector<MidSendUIDPair>{{1, 7}, {2, 8}, {0, 0}}));
       }},
      {"group members added with duplicates", kCmdSyncGroup,
       "C8 00 01000000 09000000 07000000 0000000000000000 67 00 00 0300 05000000 05000000 06000000",
       [](protocol::Packet& p) {
         PtlSyncGroup g;
         g.Unpack(p);
         EXPECT_EQ(g.OperatorUID, 1u);
         EXPECT_EQ(g.Name, "g");
         EXPECT_EQ(g.Kind, 0);
         // The reader keeps duplicates and order; it does not turn the list into a set.
         EXPECT_EQ(ReadGroupMembers(p), (std::vector<uint32_t>{5, 5, 6}));
       }},
      {"group member list cut short", kCmdSyncGroup, "C8 00 01000000 09000000 07000000 0000000000000000 00 01 0200 05000000",
       [](protocol::Packet& p) {
         PtlSyncGroup g;
         g.Unpack(p);
         EXPECT_EQ(g.Kind, 1);
         // Two members are announced but one is present, so the missing one reads as uid 0.
         EXPECT_EQ(ReadGroupMembers(p), (std::vector<uint32_t>{5, 0}));
       }},
      {"group mute switch", kCmdSyncGroup, "C8 00 01000000 09000000 07000000 0000000000000000 00 06 05000000 02",
       [](protocol::Packet& p) {
         PtlSyncGroup g;
         g.Unpack(p);
         EXPECT_EQ(g.Kind, 6);
         // For this kind a uid and a flag follow the head directly, with no count in front.
         auto m = ReadGroupMuteSwitch(p);
         EXPECT_EQ(m.UID, 5u);
         EXPECT_EQ(m.Flag, kGroupMuteOn);
       }},
      {"test probe", kCmdTesst, "01 00 00 66 09 01020304 0506",
       [](protocol::Packet& p) {
         PtlTesst t;
         t.Unpack(p);
         EXPECT_EQ(t.Kind, kKindPeer);
         // Bytes 01 02 03 04 read low byte first.
         EXPECT_EQ(t.Spare2, 0x04030201u);
         EXPECT_EQ(t.Spare3, 0x0605);
       }},
      {"offline from a client", kCmdOffline, "C8 00 00000000 05",
       [](protocol::Packet& p) {
         PtlOffline o;
         o.Unpack(p);
         EXPECT_EQ(o.Reason, kOfflineRefused);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh packet per case, so no read index carries over.
    auto p = Received(c.cmd, Hex(c.body));
    c.check(p);
  }
}

// The patchers write at fixed offsets in a finished frame, so each is tried at the shortest length
// that holds its field and at one byte less. The session id fills bytes 20 to 23 and needs 24
// bytes; the sync type is byte 27 and needs 28.
TEST(PtlCodec, FramePatchersRespectFrameLength) {
  struct Case {
    const char* name;
    size_t size;
    std::function<void(Bytes&)> apply;
    int changedAt;  // -1: frame unchanged
    uint8_t value;
  };
  const std::vector<Case> cases = {
      {"session id fits at 24", 24, [](Bytes& f) { SetSessionID(f, 0x11223344); }, 20, 0x44},
      {"session id too short at 23", 23, [](Bytes& f) { SetSessionID(f, 0x11223344); }, -1, 0},
      {"sync type fits at 28", 28, [](Bytes& f) { SetSyncType(f, 9); }, 27, 9},
      {"sync type too short at 27", 27, [](Bytes& f) { SetSyncType(f, 9); }, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler differs from the values written, so any write is visible.
    Bytes frame(c.size, 0xEE);
    Bytes before = frame;
    c.apply(frame);
    if (c.changedAt < 0) {
      // The whole frame is compared, so a partial write into a short frame fails too.
      EXPECT_EQ(frame, before);
    } else {
      EXPECT_EQ(frame[c.changedAt], c.value);
    }
  }
  // The table looks at the first changed byte alone; this checks all four and their order.
  Bytes f(24, 0);
  SetSessionID(f, 0x11223344);
  EXPECT_EQ(ToHex(Bytes(f.begin() + 20, f.end())), "44 33 22 11");
}

TEST(PtlCodec, HeartbeatUID) {
  // With an empty body the result must be 0, not a number made of footer bytes.
  EXPECT_EQ(GetHeartbeatUID(*Received(kCmdHeartbeat, {}).RawBytes()), 0u);  // 14-byte frame
  // The uid follows the two-byte code, at bytes 12 to 15; 2A is 42.
  EXPECT_EQ(GetHeartbeatUID(*Received(kCmdHeartbeat, Hex("C8 00 2A 00 00 00")).RawBytes()), 42u);
}

// Uses text with multi-byte characters and markup signs, which must come back byte for byte,
// without escaping or conversion.
TEST(PtlCodec, ClientBodiesSurviveARoundTrip) {
  PtlMarketRequest req;
  req.Code = 3;
  // All bits set, so a field that is narrowed or cleared on the way shows.
  req.Spare = 0xFFFFFFFF;
  req.EventID = 11;
  req.AnswerUID = 12;
  req.RequestUID = 13;
  req.RequestName = "名字";
  req.RequestMessage = "你好 & <hi>";
  auto p = protocol::NewPacketFromBytes(req.Pack());
  PtlMarketRequest back;
  back.Unpack(p);
  EXPECT_EQ(back.Spare, req.Spare);
  EXPECT_EQ(back.RequestName, req.RequestName);
  EXPECT_EQ(back.RequestMessage, req.RequestMessage);
  // After the last string the reader stands exactly at the 4-byte footer: packer and reader agree
  // on the length and nothing is left over.
  EXPECT_EQ(p.ReadIdx, static_cast<int>(p.Payload().size()) - 4);
}

}  // namespace
}  // namespace kernel::ptl
