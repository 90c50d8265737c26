// Hashes, MACs, random bytes, Base64 and AES over OpenSSL 3.
//
// Byte strings travel as std::string (any bytes) so that callers can pass
// request bodies and file contents without conversions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

using Digest256 = std::array<uint8_t, 32>;

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

// Lower-case hexadecimal MD5 (32 characters).
std::string Md5Hex(std::string_view data);

Digest256 Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// SHA-256 of a stream, fed in pieces (a file read in chunks).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // Lower-case hexadecimal of everything fed so far; ends the stream.
  std::string FinalHex();

 private:
  void* ctx_;
};

Digest256 HmacSha256(std::string_view key, std::string_view data);

// Fills buf from the cryptographic random source; false when it failed.
bool RandomBytes(void* buf, std::size_t n);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Standard Base64 with padding; CR and LF anywhere in the text are skipped,
// anything else that is not canonical Base64 gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A random (version 4) UUID in its 36-character lower-case form.
std::string RandomUUID();

// AES-128 in ECB mode without padding: key must hold 16 bytes and data a
// multiple of 16 bytes, else nullopt.
std::optional<std::string> Aes128EcbEncrypt(std::string_view key, std::string_view data);
std::optional<std::string> Aes128EcbDecrypt(std::string_view key, std::string_view data);

}  // namespace platform::crypto
