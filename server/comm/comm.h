// Hashing, salted passwords, random texts, Brotli and small text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "server/comm/comm_error.h"

namespace comm {

class Any;

inline constexpr std::size_t kBrotliMaxOutput = std::size_t{64} << 20;

// Lower-case hexadecimal MD5 of the bytes (32 characters).
std::string MD5(std::string_view text);

// n characters drawn uniformly from A-Z, a-z, 0-9 by the cryptographic random
// source.
std::string GetRandString(int n);

// The stored form of a password: hash = MD5(password + salt), salt of 6.
struct SaltedPassword {
  std::string hash;
  std::string salt;
};
SaltedPassword EncryptPassword(std::string_view password);

// True when MD5(input + salt) equals the stored 32-character hash, compared in
// constant time. A stored hash of another length never matches.
bool VerifySaltedMD5(std::string_view input, std::string_view hash, std::string_view salt);

// One complete Brotli stream (default window). Empty input comes back empty.
inline constexpr int kBrotliQuality = 4;
Result<std::string> BrotliCompress(std::string_view data, int quality = kBrotliQuality);
Result<std::string> BrotliCompress(std::span<const uint8_t> data, int quality = kBrotliQuality);

// Decodes one Brotli stream. Empty input comes back empty; corrupt or
// truncated input is an error, and so is output above maxOutput. Bytes after
// a finished stream are ignored.
Result<std::string> BrotliDecompress(std::string_view data, std::size_t maxOutput = kBrotliMaxOutput);

// At most maxBytes bytes of text, cut before a UTF-8 continuation byte so
// that no character is split.
std::string TruncateString(std::string_view text, int maxBytes);

// Trims Unicode white space at both ends (platform/base/text.h).
using platform::base::TrimSpace;

// The text with every occurrence of each non-empty secret replaced by "***",
// for error texts that may echo a password before they are logged, replied
// or sent as an event.
std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets);
// Lower-cases UTF-8 text one code point at a time with the simple Unicode
// mapping (U+0130 becomes "i"); bytes that are no valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);

// The caller's address travels inside a decoded request object under
// "__client_ip". SetMetaIP does nothing to a value that is no object.
inline constexpr std::string_view kMetaIPKey = "__client_ip";
void SetMetaIP(Any& request, std::string_view ip);
// "" when request is null, the key is missing or its value is no text.
std::string GetMetaIP(const Any* request);

}  // namespace comm
