/*
 * Builds stored messages the way a chat client would and checks what decoding makes of them:
 * deciphered fields, a plain-text reading or a refusal. Fields joins the parts, Encode wraps them
 * in compression, padding, encryption and Base64, and the result goes through
 * DecryptMessageContent or DecodeStoredMessage. The content key is process-wide state, so the
 * fixture installs it before a test and clears it afterwards. Attachment descriptions need no key
 * and are tested outside the fixture.
 */
#include "server/comm/msgcrypt.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"

namespace comm {
namespace {

constexpr std::string_view kSecret = "test secret, not the one any install uses";

// What a chat client stores: Base64(AES-128-ECB(PKCS#7(Brotli(text)))) under
// SHA-256(secret)[0:16]. padByte replaces every padding byte when set, to
// damage the padding.
std::string Encode(std::string_view text, std::string_view secret = kSecret, int padByte = -1) {
  auto packed = BrotliCompress(text);
  EXPECT_TRUE(packed);
  std::string plain = *packed;
  // Runs from 1 to 16, never 0: a length that is already a multiple of 16 gains a whole block, so
  // the last byte can always tell how many to drop. With 30 bytes the pad is 2.
  const size_t pad = 16 - plain.size() % 16;
  plain.append(pad, static_cast<char>(padByte < 0 ? pad : padByte));
  auto digest = platform::crypto::Sha256(secret);
  auto cipher =
      platform::crypto::Aes128EcbEncrypt(std::string_view(reinterpret_cast<const char*>(digest.data()), 16), plain);
  EXPECT_TRUE(cipher);
  return platform::crypto::Base64Encode(*cipher);
}

std::string Fields(std::initializer_list<std::string_view> f) {
  std::string s;
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (it != f.begin()) s += '\x01';
    s += *it;
  }
  return s;
}

class MessageContent : public ::testing::Test {
 protected:
  void SetUp() override { SetMessageContentSecret(kSecret); }
  void TearDown() override { SetMessageContentSecret(""); }
};

TEST_F(MessageContent, DecodeStoredMessageTable) {
  const std::string six = Fields({"3", "1", "0", "hello 世界", "12", "34"});
  std::string wrapped = "  " + Encode(six) + "\n";
  for (size_t at = 10; at < wrapped.size() - 4; at += 12) wrapped.insert(at, at % 24 ? "\n" : "\r\n");
  // In want the inner braces are the MessagePayload part, ending in ok, and the last value is
  // plain; {} stands for a refusal. Content that deciphers to fewer than six fields is refused,
  // whereas text under another key is valid UTF-8 and comes back whole as type 1. "4294967296" is
  // one above the 32-bit limit and gives 4294967295, "-1" gives 0, and a sixth field of 8, 0x01, 9
  // is no number and reads as 0.
  struct Case {
    const char* name;
    std::string content;
    StoredMessage want;
  } cases[] = {
      {"encrypted", Encode(six), {{3, 1, 0, "hello 世界", 12, 34, true}, false}},
      {"line breaks inside and blanks around", wrapped, {{3, 1, 0, "hello 世界", 12, 34, true}, false}},
      {"damaged padding over a whole stream",
       Encode(six, kSecret, 0x00),
       {{3, 1, 0, "hello 世界", 12, 34, true}, false}},
      {"encrypted, fewer than six fields",
       Encode("1\x01"
              "2\x01"
              "3"),
       {}},
      {"plain words",
       "ordinary words, not ciphertext",
       {{0, 1, 0, "ordinary words, not ciphertext", 0, 0, true}, true}},
      {"plain six fields",
       Fields({"9", "6", "2", "abc||10||a.txt", "5", "6"}),
       {{9, 6, 2, "abc||10||a.txt", 5, 6, true}, true}},
      {"sixth field holds a further separator",
       Fields({"1", "1", "1", "x", "7",
               "8\x01"
               "9"}),
       {{1, 1, 1, "x", 7, 0, true}, true}},
      {"numbers clamp to their field",
       Fields({"99999999999999999999", "-99999999999999999999", "+5", "", "4294967296", "-1"}),
       {{INT64_MAX, INT64_MIN, 5, "", 4294967295u, 0, true}, true}},
      {"not numbers read as 0", Fields({"x", " 1", "1.5", "", "0x10", "12a"}), {{0, 0, 0, "", 0, 0, true}, true}},
      {"another key's ciphertext shows as plain text",
       Encode(six, "another secret"),
       {{0, 1, 0, Encode(six, "another secret"), 0, 0, true}, true}},
      {"empty", "", {}},
      {"invalid UTF-8", "abc\xff\xfe", {}},
  };
  for (const auto& c : cases) {
    StoredMessage got = DecodeStoredMessage(c.content);
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
    EXPECT_EQ(got.plain, c.want.plain) << c.name;
    EXPECT_EQ(got.first, c.want.first) << c.name;
    EXPECT_EQ(got.type, c.want.type) << c.name;
    EXPECT_EQ(got.action, c.want.action) << c.name;
    EXPECT_EQ(got.content, c.want.content) << c.name;
    EXPECT_EQ(got.fifth, c.want.fifth) << c.name;
    EXPECT_EQ(got.sixth, c.want.sixth) << c.name;
  }
}

TEST_F(MessageContent, DecryptErrors) {
  EXPECT_EQ(DecryptMessageContent("").value(), "");
  const std::string six = Fields({"1", "1", "0", "hi", "0", "0"});
  EXPECT_EQ(DecryptMessageContent(Encode(six)).value(), six);
  std::string cipher = Encode(six);
  // The first two fail as Base64, by their characters and by a missing last character. The third
  // is valid Base64 but holds 15 bytes, which is no whole number of 16-byte cipher blocks.
  for (std::string bad : {std::string("not base64!"), cipher.substr(0, cipher.size() - 1),  // padding required
                          platform::crypto::Base64Encode("fifteen bytes..")}) {
    auto r = DecryptMessageContent(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), kErrNotCiphertext);
  }
}

TEST_F(MessageContent, SecretForms) {
  const std::string six = Fields({"1", "7", "0", "hex key", "0", "0"});
  // "hex:" + 18 digits stands for 9 raw bytes; other text is used as it is.
  SetMessageContentSecret("hex:4b657374526f7661AB");
  // Encode hashes the secret it is given as raw bytes, so this side passes the nine bytes that the
  // digit pairs from 4b to AB stand for. Digits of either case count.
  EXPECT_EQ(DecryptMessageContent(Encode(six,
                                         "Kest"
                                         "Rova\xab"))
                .value(),
            six);
  // Four digits are not the 18 that the form requires, so the key comes from the whole text with
  // its "hex:" prefix.
  SetMessageContentSecret("hex:4b65");
  EXPECT_EQ(DecryptMessageContent(Encode(six, "hex:4b65")).value(), six);

  // Without a secret nothing is deciphered, and text shaped like ciphertext
  // is not passed off as a typed message; other text still reads as plain.
  SetMessageContentSecret("");
  EXPECT_EQ(DecryptMessageContent(Encode(six, "hex:4b65")).error().Text(), kErrNotCiphertext);
  // Unlike content under a wrong key, which the table above expects as plain text, this must come
  // back refused.
  StoredMessage hidden = DecodeStoredMessage(Encode(six, "hex:4b65"));
  EXPECT_FALSE(hidden.ok);
  EXPECT_EQ(hidden.content, "");
  StoredMessage words = DecodeStoredMessage("plain words");
  EXPECT_TRUE(words.ok);
  EXPECT_TRUE(words.plain);
  EXPECT_EQ(words.content, "plain words");
}

TEST(Attachment, ParseAttachmentTable) {
  // want follows the member order of Attachment (hash, name, size, width, height, seconds,
  // fileCount), not that of the description: "abc123||640||480||20480||cat.png" puts the name
  // second and 20480 third. A single "|" stays part of a name while "||" ends it, so "a||b.txt"
  // yields just "a".
  struct Case {
    int64_t type;
    const char* desc;
    Attachment want;
  } cases[] = {
      {2, "abc123||640||480||20480||cat.png", {"abc123", "cat.png", 20480, 640, 480, 0, 0}},
      {3, "abc123||640", {"abc123", "", 0, 640, 0, 0, 0}},
      {5, "v1||1920||1080||99999999999999999999||clip.mp4", {"v1", "clip.mp4", INT64_MAX, 1920, 1080, 0, 0}},
      {4, "voicehash", {"voicehash", "", 0, 0, 0, 0, 0}},
      {4, "voicehash||3000||7", {"voicehash", "", 3000, 0, 0, 7, 0}},
      {6, "h6||12||a|b.txt", {"h6", "a|b.txt", 12, 0, 0, 0, 0}},
      {6, "h6||12||a||b.txt", {"h6", "a", 12, 0, 0, 0, 0}},
      {6, "h6||x12||name", {"h6", "name", 0, 0, 0, 0, 0}},
      {6, "h6|||12", {"h6", "", 0, 0, 0, 0, 0}},  // parts "h6", "|12": the size is no number
      {8, "folder||4096||3", {"", "folder", 4096, 0, 0, 0, 3}},
      {1, "a||1||2", {}},
      {7, "a||1||2", {}},
  };
  for (const auto& c : cases) {
    Attachment got = ParseAttachment(c.type, c.desc);
    const std::string where = std::to_string(c.type) + " " + c.desc;
    EXPECT_EQ(got.hash, c.want.hash) << where;
    EXPECT_EQ(got.name, c.want.name) << where;
    EXPECT_EQ(got.size, c.want.size) << where;
    EXPECT_EQ(got.width, c.want.width) << where;
    EXPECT_EQ(got.height, c.want.height) << where;
    EXPECT_EQ(got.seconds, c.want.seconds) << where;
    EXPECT_EQ(got.fileCount, c.want.fileCount) << where;
  }
}

}  // namespace
}  // namespace comm
