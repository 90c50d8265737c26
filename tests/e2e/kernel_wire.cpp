/*
 * Turns command bodies into frames and a received byte stream back into bodies. On the way out, an
 * Encode method writes its fields through a Writer and hands the bytes to EncodeFrame. On the way
 * in, bytes go to FrameSplitter::Feed, whole frames come out of Next, and the caller picks the
 * Decode that fits the command. Decoders read their fields in a row with few checks between,
 * because a Reader that has failed once stays failed and yields zeros; Finish gives the verdict at
 * the end. The order of the calls is the wire layout, so Encode and Decode of a type must change
 * together.
 */
#include "tests/e2e/kernel_wire.h"

#include <cstring>

namespace e2e::wire {
namespace {

// Compared and written as raw bytes, so the byte order of the host plays no part. The footer is
// the header mark reversed.
constexpr unsigned char kHeadMark[4] = {0x1C, 0x1D, 0x1E, 0x1F};
constexpr unsigned char kFootMark[4] = {0x1F, 0x1E, 0x1D, 0x1C};

// Starts at the highest byte and shifts it up as lower ones join: 34 12 with n = 2 gives 0x12,
// then 0x1234. The cast keeps a byte of 0x80 or more from being sign-extended over the others. The
// caller makes sure that n bytes are there, and n is at most 8.
uint64_t LoadLE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Callers pass std::move of a local, so T is the body struct itself and not a reference to it.
template <class T>
std::optional<T> Finish(const Reader& r, T&& v) {
  // Done() asks for no failed read and no byte left over, so this one test refuses both short and
  // overlong bodies, and half-filled fields never get out.
  if (!r.Done()) return std::nullopt;
  return std::move(v);
}

}  // namespace

std::string EncodeFrame(uint32_t cmd, std::string_view body) {
  Writer w;
  // The length counts the whole frame, its own two bytes included: an empty body gives 14. The
  // largest body that FrameSplitter takes is 32767 - 14 = 32753 bytes.
  w.U16(static_cast<uint16_t>(kHeaderSize + body.size() + kFooterSize));
  w.Raw(std::string_view(reinterpret_cast<const char*>(kHeadMark), 4));
  w.U32(cmd);
  w.Raw(body);
  w.Raw(std::string_view(reinterpret_cast<const char*>(kFootMark), 4));
  return w.Take();
}

// Pieces may be cut anywhere, even inside a header; Next() waits until a frame is whole.
void FrameSplitter::Feed(const char* data, std::size_t n) {
  // With everything consumed, the buffer can start over without moving a byte.
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  buf_.append(data, n);
}

// Call it until it returns nullopt, since one Feed may bring several frames. nullopt means either
// that more bytes are needed or that the stream is broken; Error() tells which.
std::optional<Frame> FrameSplitter::Next() {
  if (!error_.empty() || buf_.size() - off_ < kHeaderSize) return std::nullopt;
  const char* p = buf_.data() + off_;
  std::size_t total = LoadLE(p, 2);
  if (std::memcmp(p + 2, kHeadMark, 4) != 0) {
    error_ = "bad header mark";
    return std::nullopt;
  }
  // Checked before waiting for the rest, so a bad length fails at once. The lower bound of 14 also
  // keeps the body size computed below from wrapping around.
  if (total < kHeaderSize + kFooterSize || total > kMaxFrame) {
    error_ = "frame length " + std::to_string(total) + " out of range";
    return std::nullopt;
  }
  // off_ has not moved, so the next call looks at the same header again with more bytes behind it.
  if (buf_.size() - off_ < total) return std::nullopt;
  if (std::memcmp(p + total - kFooterSize, kFootMark, 4) != 0) {
    error_ = "bad footer mark";
    return std::nullopt;
  }
  Frame f;
  f.cmd = static_cast<uint32_t>(LoadLE(p + 6, 4));
  // A total of 20 leaves 6 body bytes, from offset 10. They are copied out before the erase below,
  // which would leave p dangling.
  f.body.assign(p + kHeaderSize, total - kHeaderSize - kFooterSize);
  off_ += total;
  // Drops consumed bytes only when they exceed 64 KiB and half the buffer, so an erase moves fewer
  // bytes than it frees: with 70000 of 100000 consumed, 30000 move.
  if (off_ > (1u << 16) && off_ * 2 > buf_.size()) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  return f;
}

Writer& Writer::U8(uint8_t v) {
  b_.push_back(static_cast<char>(v));
  return *this;
}
Writer& Writer::U16(uint16_t v) {
  // Low byte first, whatever the host order: 0x1234 becomes 34 12.
  for (int i = 0; i < 2; ++i) b_.push_back(static_cast<char>(v >> (8 * i)));
  return *this;
}
Writer& Writer::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) b_.push_back(static_cast<char>(v >> (8 * i)));
  return *this;
}
Writer& Writer::U64(uint64_t v) {
  for (int i = 0; i < 8; ++i) b_.push_back(static_cast<char>(v >> (8 * i)));
  return *this;
}
// The 0x00 is the only end mark, so a 0x00 inside s would make the reader stop there and take the
// rest for the next field.
Writer& Writer::Str(std::string_view s) {
  b_.append(s);
  b_.push_back('\0');
  return *this;
}
Writer& Writer::Raw(std::string_view s) {
  b_.append(s);
  return *this;
}

// pos_ never passes the end, so the subtraction cannot wrap. After one failure even a read that
// would fit is refused, which keeps later fields from being taken from a wrong position.
bool Reader::Need(std::size_t n) {
  if (ok_ && s_.size() - pos_ >= n) return true;
  ok_ = false;
  return false;
}
uint8_t Reader::U8() { return Need(1) ? static_cast<uint8_t>(LoadLE(s_.data() + pos_++, 1)) : 0; }
uint16_t Reader::U16() {
  if (!Need(2)) return 0;
  pos_ += 2;
  return static_cast<uint16_t>(LoadLE(s_.data() + pos_ - 2, 2));
}
uint32_t Reader::U32() {
  if (!Need(4)) return 0;
  pos_ += 4;
  return static_cast<uint32_t>(LoadLE(s_.data() + pos_ - 4, 4));
}
uint64_t Reader::U64() {
  if (!Need(8)) return 0;
  pos_ += 8;
  return LoadLE(s_.data() + pos_ - 8, 8);
}
bool Reader::Bool() {
  uint8_t b = U8();
  // A failed U8 gives 0 and so reads as false, with ok_ already cleared.
  if (b > 1) ok_ = false;
  return b == 1;
}
std::string Reader::Str() {
  if (!ok_) return {};
  std::size_t nul = s_.find('\0', pos_);
  if (nul == std::string_view::npos) {
    ok_ = false;
    return {};
  }
  std::string out(s_.substr(pos_, nul - pos_));
  // Steps over the 0x00 too, so an empty string still uses one byte.
  pos_ = nul + 1;
  return out;
}
// Taking nothing is no failure: at the end of the body it returns an empty string and Ok() stays
// true.
std::string Reader::Rest() {
  if (!ok_) return {};
  std::string out(s_.substr(pos_));
  pos_ = s_.size();
  return out;
}

std::string Test::Encode() const {
  // The temporary Writer and the string taken from it live until the full expression ends, so the
  // view passed to EncodeFrame stays valid.
  return EncodeFrame(kCmdTest, Writer().U16(code).U8(result).U8(kind).U8(0).U32(0).U16(0).Take());
}
std::optional<Test> Test::Decode(std::string_view body) {
  Reader r(body);
  Test t;
  t.code = r.U16();
  t.result = r.U8();
  t.kind = r.U8();
  // The three spare fields come back as zeros.
  if (r.U8() != 0 || r.U32() != 0 || r.U16() != 0) return std::nullopt;
  // Failed reads give zeros as well, so a short body can pass the test above and is refused here.
  return Finish(r, std::move(t));
}

std::string LoginRequest::Encode() const {
  return EncodeFrame(kCmdLogin,
                     Writer().U16(code).U32(spare4).U8(kind).U8(spare1).U32(uid).U8(state).U64(spare8).Take());
}

// The 21 bytes of the request come first, then 7 of the answer's own, 28 in all. Spare fields are
// stored as received, not checked, so a test can compare them with what it sent.
std::optional<LoginAnswer> LoginAnswer::Decode(std::string_view body) {
  Reader r(body);
  LoginAnswer a;
  a.echo.code = r.U16();
  a.echo.spare4 = r.U32();
  a.echo.kind = r.U8();
  a.echo.spare1 = r.U8();
  a.echo.uid = r.U32();
  a.echo.state = r.U8();
  a.echo.spare8 = r.U64();
  a.result = r.U8();
  a.spare2 = r.U16();
  a.connId = r.U32();
  return Finish(r, std::move(a));
}

std::string Offline::Encode() const {
  return EncodeFrame(kCmdOffline, Writer().U16(code).U32(field).U8(reason).Take());
}
std::optional<Offline> Offline::Decode(std::string_view body) {
  Reader r(body);
  Offline o;
  o.code = r.U16();
  o.field = r.U32();
  o.reason = r.U8();
  return Finish(r, std::move(o));
}

// 50 bytes of numbers and two strings, so the shortest body is 52 bytes, with both strings empty.
std::optional<NewMessage> NewMessage::Decode(std::string_view body) {
  Reader r(body);
  NewMessage m;
  m.code = r.U16();
  m.clientMid = r.U32();
  m.groupGid = r.U32();
  m.sendUid = r.U32();
  m.recvUid = r.U32();
  m.refMid = r.U64();
  m.serverMid = r.U64();
  m.sendTime = r.U64();
  m.sendPost = r.U32();
  m.recvPost = r.U32();
  m.content = r.Str();
  m.mention = r.Str();
  return Finish(r, std::move(m));
}

std::string UserSync::Encode() const {
  Writer w;
  w.U16(code).U32(uid).U32(peerId).U32(sessionId).Bool(spareBool).U16(spare2).U8(kind).U8(value);
  w.Str(spareText1).Str(spareText2).Raw(tail);
  return EncodeFrame(kCmdUserSync, w.Bytes());
}
std::optional<UserSync> UserSync::Decode(std::string_view body) {
  Reader r(body);
  UserSync u;
  u.code = r.U16();
  u.uid = r.U32();
  u.peerId = r.U32();
  u.sessionId = r.U32();
  u.spareBool = r.Bool();
  u.spare2 = r.U16();
  u.kind = r.U8();
  u.value = r.U8();
  u.spareText1 = r.Str();
  u.spareText2 = r.Str();
  // Takes all that is left, so extra bytes are no fault for this type; Finish can fail only
  // because of an earlier read. What the tail means for a kind is left to the caller.
  u.tail = r.Rest();
  return Finish(r, std::move(u));
}

std::string GroupSync::Encode() const {
  Writer w;
  w.U16(code).U32(operatorUid).U32(gid).U32(ownerUid).U64(firstMid).Str(name).U8(kind);
  // The kind alone decides what follows, and Decode branches the same way; a kind not named here
  // ends after its own byte.
  if (kind == 0 || kind == 1 || kind == 5) {
    w.U16(static_cast<uint16_t>(members.size()));
    for (uint32_t m : members) w.U32(m);
  } else if (kind == 6) {
    w.U32(muteUid).U8(muteFlag);
  } else if (kind == 2) {
    // No count is written: the run of edits ends where the body ends.
    for (const auto& [type, text] : edits) w.U8(type).Str(text);
  }
  return EncodeFrame(kCmdGroupSync, w.Bytes());
}
std::optional<GroupSync> GroupSync::Decode(std::string_view body) {
  Reader r(body);
  GroupSync g;
  g.code = r.U16();
  g.operatorUid = r.U32();
  g.gid = r.U32();
  g.ownerUid = r.U32();
  g.firstMid = r.U64();
  g.name = r.Str();
  g.kind = r.U8();
  if (g.kind == 0 || g.kind == 1 || g.kind == 5) {
    uint16_t n = r.U16();
    // Ok() ends the loop early when the count promises more members than the body holds; Finish
    // then refuses the whole body.
    for (uint16_t i = 0; i < n && r.Ok(); ++i) g.members.push_back(r.U32());
  } else if (g.kind == 6) {
    g.muteUid = r.U32();
    g.muteFlag = r.U8();
  } else if (g.kind == 2) {
    while (r.Ok() && r.Left() > 0) {
      // Read in a statement of its own, because the order in which two arguments of one call are
      // evaluated is not fixed.
      uint8_t type = r.U8();
      g.edits.emplace_back(type, r.Str());
    }
  }
  return Finish(r, std::move(g));
}

std::optional<Action> Action::Decode(std::string_view body) {
  Reader r(body);
  Action a;
  a.code = r.U16();
  a.userUid = r.U32();
  a.groupGid = r.U32();
  a.serverMid = r.U64();
  a.sendUid = r.U32();
  a.recvUid = r.U32();
  a.sendPost = r.U32();
  a.recvPost = r.U32();
  a.status = r.U32();
  a.bothSides = r.Bool();
  a.content = r.Str();
  return Finish(r, std::move(a));
}

std::optional<States> States::Decode(std::string_view body) {
  Reader r(body);
  States s;
  s.code = r.U16();
  uint16_t length = r.U16();
  uint16_t count = r.U16();
  // The length covers the count field and 5 bytes per entry: 3 entries make 17. The sum is done in
  // unsigned int, so a large count does not wrap at 16 bits.
  if (!r.Ok() || length != 5u * count + 2) return std::nullopt;
  for (uint16_t i = 0; i < count && r.Ok(); ++i) {
    uint32_t uid = r.U32();
    s.entries.emplace_back(uid, r.U8());
  }
  return Finish(r, std::move(s));
}

// The first entry wins if a uid is listed twice. nullopt means not listed, which differs from a
// listed state of 0.
std::optional<uint8_t> States::Of(uint32_t uid) const {
  for (const auto& [u, st] : entries) {
    if (u == uid) return st;
  }
  return std::nullopt;
}

// answerUid goes before requestUid here, but after it in FriendAnswer. Both are u32, so a swap
// would still decode and only show as wrong values.
std::string FriendRequest::Encode() const {
  return EncodeFrame(kCmdFriendRequest, Writer()
                                            .U16(code)
                                            .U32(spare4)
                                            .U32(eventId)
                                            .U32(answerUid)
                                            .U32(requestUid)
                                            .Str(requestName)
                                            .Str(requestMessage)
                                            .Take());
}
std::optional<FriendRequest> FriendRequest::Decode(std::string_view body) {
  Reader r(body);
  FriendRequest f;
  f.code = r.U16();
  f.spare4 = r.U32();
  f.eventId = r.U32();
  f.answerUid = r.U32();
  f.requestUid = r.U32();
  f.requestName = r.Str();
  f.requestMessage = r.Str();
  return Finish(r, std::move(f));
}

std::string FriendAnswer::Encode() const {
  return EncodeFrame(kCmdFriendAnswer, Writer()
                                           .U16(code)
                                           .U32(spare4)
                                           .U32(requestUid)
                                           .U32(answerUid)
                                           .U8(answerState)
                                           .Bool(allow)
                                           .Str(answerName)
                                           .Take());
}
std::optional<FriendAnswer> FriendAnswer::Decode(std::string_view body) {
  Reader r(body);
  FriendAnswer f;
  f.code = r.U16();
  f.spare4 = r.U32();
  f.requestUid = r.U32();
  f.answerUid = r.U32();
  f.answerState = r.U8();
  f.allow = r.Bool();
  f.answerName = r.Str();
  return Finish(r, std::move(f));
}

std::string Heartbeat::Encode() const {
  return EncodeFrame(kCmdHeartbeat, Writer().U16(code).U32(uid).U64(nonce).Take());
}
// Exactly 14 bytes; the nonce lets a caller tell the echo of one heartbeat from that of another.
std::optional<Heartbeat> Heartbeat::Decode(std::string_view body) {
  Reader r(body);
  Heartbeat h;
  h.code = r.U16();
  h.uid = r.U32();
  h.nonce = r.U64();
  return Finish(r, std::move(h));
}

std::string OwnerTransfer::Encode() const {
  return EncodeFrame(kCmdOwnerTransfer, Writer().U16(code).U32(uid).U32(gid).U32(oldOwner).U32(newOwner).Take());
}
// Four u32 fields in a row after the code, 18 bytes: only their order tells the old owner from the
// new one.
std::optional<OwnerTransfer> OwnerTransfer::Decode(std::string_view body) {
  Reader r(body);
  OwnerTransfer o;
  o.code = r.U16();
  o.uid = r.U32();
  o.gid = r.U32();
  o.oldOwner = r.U32();
  o.newOwner = r.U32();
  return Finish(r, std::move(o));
}

}  // namespace e2e::wire
