/*
 * Pins down the behaviour of the shared helpers with fixed inputs and expected bytes: hashing,
 * random strings, text cutting and masking, lower-casing, Brotli and the client address kept in a
 * request. Most tests are small tables of input and result, while the random helpers are checked
 * by properties such as length and alphabet. The tests share only the alphabet constant.
 */
#include "server/comm/comm.h"

#include <gtest/gtest.h>

#include <set>

#include "server/comm/comm_json.h"

namespace comm {
namespace {

// The 62 characters that salts and random strings may contain.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(CommHash, MD5) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("\xe4\xbd\xa0\xe5\xa5\xbd"), "7eca689f0d3389d9dea66ae112e5cfd7");
}

TEST(CommHash, SaltedPasswords) {
  SaltedPassword a = EncryptPassword("secret");
  SaltedPassword b = EncryptPassword("secret");
  // The same password must give a new salt each time, and with it another hash.
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.hash, b.hash);
  for (const SaltedPassword& p : {a, b}) {
    ASSERT_EQ(p.salt.size(), 6u);
    EXPECT_EQ(p.salt.find_first_not_of(kAlphabet), std::string::npos) << p.salt;
    // Fixes the stored form: the salt is appended to the password, not put before it.
    EXPECT_EQ(p.hash, MD5("secret" + p.salt));
    EXPECT_TRUE(VerifySaltedMD5("secret", p.hash, p.salt));
    EXPECT_FALSE(VerifySaltedMD5("Secret", p.hash, p.salt));
    EXPECT_FALSE(VerifySaltedMD5("secret", p.hash, "other1"));
    // A hash one character short or long must fail, so a comparison of a common prefix is not
    // enough.
    EXPECT_FALSE(VerifySaltedMD5("secret", p.hash.substr(0, 31), p.salt));
    EXPECT_FALSE(VerifySaltedMD5("secret", p.hash + "0", p.salt));
  }
  // A record stored long ago keeps verifying.
  EXPECT_TRUE(VerifySaltedMD5("", "d41d8cd98f00b204e9800998ecf8427e", ""));
}

TEST(CommRandom, RandStringUsesWholeAlphabet) {
  EXPECT_EQ(GetRandString(0), "");
  EXPECT_EQ(GetRandString(-1), "");
  std::string s = GetRandString(20000);
  ASSERT_EQ(s.size(), 20000u);
  EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos);
  // With 20000 even draws from 62 characters each one comes up about 320 times, so a missing
  // character means that the generator cannot reach it.
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 62u);
}

TEST(CommText, TruncateString) {
  // Each of these characters takes three bytes in UTF-8.
  const std::string ni = "\xe4\xbd\xa0", hao = "\xe5\xa5\xbd";
  struct Row {
    std::string in;
    int max;
    std::string want;
  };
  // The limit counts bytes, but a character is never split: with 4, the first character takes 3
  // bytes and the one left over is dropped. A negative limit acts like 0.
  const Row rows[] = {
      {ni + hao, 4, ni},  {ni + hao, 6, ni + hao}, {ni + hao, 2, ""}, {"a" + ni, 3, "a"},
      {"abc", 3, "abc"},  {"abc", 2, "ab"},        {"", 0, ""},       {"abc", -5, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(TruncateString(r.in, r.max), r.want) << r.in << " " << r.max;
}

TEST(CommText, Redact) {
  struct Case {
    std::string text;
    std::string secret;
    std::string want;
  } cases[] = {
      {"Access denied for user 'kv' (using password: YES) p@ss", "p@ss", "Access denied for user 'kv' (using password: YES) ***"},
      {"x' ; @ = y and again x' ; @ = y", "x' ; @ = y", "*** and again ***"},
      {"no secret here", "", "no secret here"},
      // A secret that contains the mask does not loop.
      {"a*** b", "*", "a********* b"},
  };
  // In the last case each of the three stars becomes a mask of three, which gives nine; the
  // inserted masks are not searched again. An empty secret changes nothing.
  for (const auto& c : cases) EXPECT_EQ(comm::Redact(c.text, {c.secret}), c.want) << c.text;
}

TEST(CommText, ToLower) {
  struct Row {
    std::string in, want;
  };
  // Escapes keep the bytes independent of the source encoding. The split literals stop the
  // following letter from being read as part of the hex escape.
  const Row rows[] = {
      {"MiXeD 123 !%_", "mixed 123 !%_"},
      {"\xc3\x84RGER \xce\x91\xce\x92\xce\x93", "\xc3\xa4rger \xce\xb1\xce\xb2\xce\xb3"},  // Latin-1 and Greek capitals
      {"\xd0\x9f\xd1\x80\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8"},                      // Cyrillic
      {"\xc4\xb0", "i"},                                                            // U+0130 maps to one code point
      {"\xef\xbc\xa1\xf0\x90\x90\x80", "\xef\xbd\x81\xf0\x90\x90\xa8"},  // full-width A, Deseret (4 bytes)
      {"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xbd\xa0\xe5\xa5\xbd"},                    // no case: unchanged
      {"A\xff" "B\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},                             // invalid bytes become U+FFFD
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                 // an encoded surrogate is invalid
  };
  for (const Row& r : rows) EXPECT_EQ(ToLower(r.in), r.want) << r.in;
}

TEST(CommBrotli, RoundTripAndFailures) {
  EXPECT_EQ(BrotliCompress(std::string_view()).value(), "");
  EXPECT_EQ(BrotliDecompress("").value(), "");

  std::string big;
  // The numbers repeat after 1000 lines, so more than 1 MiB of text compresses well below the
  // quarter required here.
  for (int i = 0; big.size() < (1 << 20); ++i) big += "line " + std::to_string(i * 7919 % 1000) + "\n";
  for (int quality : {4, 6}) {
    auto c = BrotliCompress(big, quality);
    ASSERT_TRUE(c.has_value());
    EXPECT_LT(c->size(), big.size() / 4);
    auto d = BrotliDecompress(*c);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(*d, big);

    // A stream cut in half must be an error, not a short result.
    EXPECT_FALSE(BrotliDecompress(std::string_view(*c).substr(0, c->size() / 2)).has_value());
    // The second argument limits the output size; going over it fails instead of returning the
    // first 1000 bytes.
    EXPECT_EQ(BrotliDecompress(*c, 1000).error().Text(), "brotli: output too large");
  }
  EXPECT_FALSE(BrotliDecompress("plain text, not compressed").has_value());
  std::vector<uint8_t> bytes = {1, 2, 3, 0, 255};
  // The explicit length is needed because the data holds a zero byte.
  EXPECT_EQ(BrotliDecompress(*BrotliCompress(bytes)).value(), std::string("\x01\x02\x03\x00\xff", 5));
}

TEST(CommMetaIP, StoredAsTextOnly) {
  Any req = Any::Map({{"uid", Any::Int(7)}});
  EXPECT_EQ(GetMetaIP(&req), "");
  SetMetaIP(req, "10.1.2.3");
  EXPECT_EQ(GetMetaIP(&req), "10.1.2.3");
  EXPECT_EQ(req.Find("uid")->AsInt(), 7);
  // An address stored as anything but text reads as absent.
  req.Set("__client_ip", Any::Int(5));
  EXPECT_EQ(GetMetaIP(&req), "");
  EXPECT_EQ(GetMetaIP(nullptr), "");
  Any list = Any::Array({Any("x")});
  // A value that is not a map is left as it was.
  SetMetaIP(list, "10.1.2.3");
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace comm
