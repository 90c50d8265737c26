// The Kernel's client protocol as a client sees it: frames and the bodies of
// the commands a chat client sends and receives, each written from the byte
// layout clients are given and sharing no code with the server's packers, so
// that a fault on either side shows as a mismatch.
//
// Frame: u16 total length (little-endian) | 1C 1D 1E 1F | u32 command | body |
// 1F 1E 1D 1C. Numbers are little-endian, a string is its bytes and one 0x00,
// a bool one byte 0 or 1. The decoders are strict: a body shorter or longer
// than its layout, a bool other than 0 or 1, or a string without its 0x00 is
// no body at all (nullopt).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e::wire {

constexpr uint32_t kCmdTest = 20230602;
constexpr uint32_t kCmdLogin = 20230603;
constexpr uint32_t kCmdOffline = 20230604;
constexpr uint32_t kCmdNewMessage = 20230605;
constexpr uint32_t kCmdUserSync = 20230606;
constexpr uint32_t kCmdGroupSync = 20230607;
constexpr uint32_t kCmdDeptSync = 20230608;
constexpr uint32_t kCmdAction = 20230609;
constexpr uint32_t kCmdStates = 20230610;
constexpr uint32_t kCmdFriendRequest = 20230611;
constexpr uint32_t kCmdFriendAnswer = 20230612;
constexpr uint32_t kCmdHeartbeat = 20230613;
constexpr uint32_t kCmdStatusReport = 20230615;
constexpr uint32_t kCmdOwnerTransfer = 20230616;

constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kFooterSize = 4;
constexpr std::size_t kMaxFrame = 32767;

// One received frame: the command and the body between header and footer.
struct Frame {
  uint32_t cmd = 0;
  std::string body;
};

// A whole frame around a body.
std::string EncodeFrame(uint32_t cmd, std::string_view body);

// Cuts a byte stream into frames. A header with a wrong mark, a length out of
// range or a wrong footer is a broken stream: Error() says why and no further
// frame comes out.
class FrameSplitter {
 public:
  void Feed(const char* data, std::size_t n);
  std::optional<Frame> Next();
  const std::string& Error() const { return error_; }
  std::size_t Buffered() const { return buf_.size() - off_; }

 private:
  std::string buf_;
  std::size_t off_ = 0;
  std::string error_;
};

// Little-endian body writer.
class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& Str(std::string_view s);
  Writer& Raw(std::string_view s);
  const std::string& Bytes() const { return b_; }
  std::string Take() { return std::move(b_); }

 private:
  std::string b_;
};

// Little-endian body reader; any read past the end, a bool other than 0 or 1
// or a string without its 0x00 makes Ok() false for good.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  bool Bool();
  std::string Str();
  std::string Rest();
  bool Ok() const { return ok_; }
  // Read exactly to the end.
  bool Done() const { return ok_ && pos_ == s_.size(); }
  std::size_t Left() const { return ok_ ? s_.size() - pos_ : 0; }

 private:
  bool Need(std::size_t n);
  std::string_view s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// 20230602, both ways.
struct Test {
  uint16_t code = 200;
  uint8_t result = 0;
  uint8_t kind = 1;
  std::string Encode() const;
  static std::optional<Test> Decode(std::string_view body);
};

// 20230603 from the client.
struct LoginRequest {
  uint16_t code = 200;
  uint32_t spare4 = 0;
  uint8_t kind = 1;
  uint8_t spare1 = 0;
  uint32_t uid = 0;
  uint8_t state = 1;
  uint64_t spare8 = 0;
  std::string Encode() const;
};

// 20230603 from the server: the request echoed, then result, a zero u16 and
// the connection id.
struct LoginAnswer {
  LoginRequest echo;
  uint8_t result = 0;
  uint16_t spare2 = 0;
  uint32_t connId = 0;
  static std::optional<LoginAnswer> Decode(std::string_view body);
};

// 20230604, both ways.
struct Offline {
  uint16_t code = 200;
  uint32_t field = 0;
  uint8_t reason = 0;
  std::string Encode() const;
  static std::optional<Offline> Decode(std::string_view body);
};

// 20230605 from the server: a new message.
struct NewMessage {
  uint16_t code = 0;
  uint32_t clientMid = 0;
  uint32_t groupGid = 0;
  uint32_t sendUid = 0;
  uint32_t recvUid = 0;
  uint64_t refMid = 0;
  uint64_t serverMid = 0;
  uint64_t sendTime = 0;
  uint32_t sendPost = 0;
  uint32_t recvPost = 0;
  std::string content;
  std::string mention;
  static std::optional<NewMessage> Decode(std::string_view body);
};

// 20230606 (user notices) and 20230608 (department notices): the common head
// and whatever follows it.
struct UserSync {
  uint16_t code = 200;
  uint32_t uid = 0;
  uint32_t peerId = 0;
  uint32_t sessionId = 0;
  bool spareBool = false;
  uint16_t spare2 = 0;
  uint8_t kind = 0;
  uint8_t value = 0;
  std::string spareText1;
  std::string spareText2;
  std::string tail;
  std::string Encode() const;
  static std::optional<UserSync> Decode(std::string_view body);
};

// 20230607, both ways. Kinds 0, 1 and 5 carry members; kind 6 a user and a
// flag; kind 2 from the server nothing or a run of (type, text) edits.
struct GroupSync {
  uint16_t code = 200;
  uint32_t operatorUid = 0;
  uint32_t gid = 0;
  uint32_t ownerUid = 0;
  uint64_t firstMid = 0;
  std::string name;
  uint8_t kind = 0;
  std::vector<uint32_t> members;
  uint32_t muteUid = 0;
  uint8_t muteFlag = 0;
  std::vector<std::pair<uint8_t, std::string>> edits;
  std::string Encode() const;
  static std::optional<GroupSync> Decode(std::string_view body);
};

// 20230609 from the server: a recall, edit or delete.
struct Action {
  uint16_t code = 0;
  uint32_t userUid = 0;
  uint32_t groupGid = 0;
  uint64_t serverMid = 0;
  uint32_t sendUid = 0;
  uint32_t recvUid = 0;
  uint32_t sendPost = 0;
  uint32_t recvPost = 0;
  uint32_t status = 0;
  bool bothSides = false;
  std::string content;
  static std::optional<Action> Decode(std::string_view body);
};

// 20230610 from the server: online states.
struct States {
  uint16_t code = 0;
  std::vector<std::pair<uint32_t, uint8_t>> entries;
  static std::optional<States> Decode(std::string_view body);
  // The state listed for uid, if any.
  std::optional<uint8_t> Of(uint32_t uid) const;
};

// 20230611, both ways.
struct FriendRequest {
  uint16_t code = 200;
  uint32_t spare4 = 0;
  uint32_t eventId = 0;
  uint32_t answerUid = 0;
  uint32_t requestUid = 0;
  std::string requestName;
  std::string requestMessage;
  std::string Encode() const;
  static std::optional<FriendRequest> Decode(std::string_view body);
};

// 20230612, both ways.
struct FriendAnswer {
  uint16_t code = 200;
  uint32_t spare4 = 0;
  uint32_t requestUid = 0;
  uint32_t answerUid = 0;
  uint8_t answerState = 0;
  bool allow = false;
  std::string answerName;
  std::string Encode() const;
  static std::optional<FriendAnswer> Decode(std::string_view body);
};

// 20230613, both ways (echoed unchanged): code, uid, then a nonce of ours.
struct Heartbeat {
  uint16_t code = 200;
  uint32_t uid = 0;
  uint64_t nonce = 0;
  std::string Encode() const;
  static std::optional<Heartbeat> Decode(std::string_view body);
};

// 20230616, both ways.
struct OwnerTransfer {
  uint16_t code = 200;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t oldOwner = 0;
  uint32_t newOwner = 0;
  std::string Encode() const;
  static std::optional<OwnerTransfer> Decode(std::string_view body);
};

}  // namespace e2e::wire
