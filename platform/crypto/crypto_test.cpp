/*
 * Checks the crypto functions against fixed expected strings and against each other. The tests
 * share no state and can run in any order. Unhex turns hexadecimal literals into the raw byte
 * strings the functions take, and HexEncode turns raw results back into text for comparison.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace platform::crypto {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  // Writing the bound as i + 1 < size keeps an empty string out of the loop, where size - 1 would
  // wrap, and drops an odd last digit. "7f" becomes the single byte 127.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Digest256 d = Sha256("abc");
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), Sha256Hex("abc"));
  Digest256 mac = HmacSha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Fed in pieces, the stream gives the digest of the whole.
  std::string big(100000, 'k');
  Sha256Stream stream;
  // 100000 bytes in steps of 32768 make four updates; substr cuts the last one to the 1696 bytes
  // left.
  for (std::size_t at = 0; at < big.size(); at += 32768) stream.Update(std::string_view(big).substr(at, 32768));
  EXPECT_EQ(stream.FinalHex(), Sha256Hex(big));
  EXPECT_EQ(Sha256Stream().FinalHex(), Sha256Hex(""));
}

TEST(Crypto, Base64) {
  struct Row {
    std::string plain, encoded;
  };
  for (const Row& r : std::vector<Row>{{"", ""},
                                       {"f", "Zg=="},
                                       {"fo", "Zm8="},
                                       {"foo", "Zm9v"},
                                       {"foob", "Zm9vYg=="},
                                       {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(Base64Encode(r.plain), r.encoded);
    EXPECT_EQ(Base64Decode(r.encoded), r.plain) << r.encoded;
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg=="), "foob");  // line-wrapped input
  // Wrong lengths, foreign characters, and padding that comes first or is followed by more text.
  // Unlike CR and LF, a space is not skipped.
  for (const char* bad : {"Zg=", "Zm9v!===", "=Zm9", "Zg==Zg==", "Z===", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Crypto, RandomValues) {
  std::set<std::string> seen;
  // The fixed 4 is the version digit; [89ab] are the digits whose top two bits are the variant
  // bits 10.
  static const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 20; ++i) {
    std::string u = RandomUUID();
    EXPECT_TRUE(std::regex_match(u, kUuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 20u);
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_TRUE(RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
}

TEST(Crypto, Aes128Ecb) {
  std::string key = Unhex("000102030405060708090a0b0c0d0e0f");
  std::string plain = Unhex("00112233445566778899aabbccddeeff");
  // ECB encrypts each block on its own, so two equal plain blocks must give the same 16 cipher
  // bytes twice, with no padding block after them.
  auto enc = Aes128EcbEncrypt(key, plain + plain);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(HexEncode(*enc), "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(Aes128EcbDecrypt(key, *enc), plain + plain);
  EXPECT_FALSE(Aes128EcbDecrypt(key, "short").has_value());
  EXPECT_FALSE(Aes128EcbEncrypt("short key", plain).has_value());
}

}  // namespace
}  // namespace platform::crypto
