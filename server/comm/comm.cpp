/*
 * Thin layers over the platform's crypto, Brotli and text code, plus a few string helpers worked
 * out here. EncryptPassword draws a salt with GetRandString and hashes password and salt through
 * MD5; VerifySaltedMD5 has to join the two in the same order to reach the same hash. The functions
 * share no state. Brotli failures come back in a Result, while GetRandString throws when the
 * random source fails.
 */
#include "server/comm/comm.h"

#include "platform/brotli/brotli.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "server/comm/comm_json.h"

namespace comm {
namespace {

constexpr std::string_view kRandAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string MD5(std::string_view text) { return platform::crypto::Md5Hex(text); }

std::string GetRandString(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // 248 = 4 * 62: bytes at or above it are dropped so every character is equally likely.
  unsigned char buf[64];
  // One round of 64 bytes is usually plenty for a salt of 6; more rounds follow while dropped
  // bytes leave the text short. The bytes 0, 62, 124 and 186 all give 'A'.
  while (out.size() < static_cast<size_t>(n)) {
    if (!platform::crypto::RandomBytes(buf, sizeof buf)) throw Fault("random source failed");
    for (unsigned char b : buf) {
      if (b >= 248) continue;
      out += kRandAlphabet[b % 62];
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

SaltedPassword EncryptPassword(std::string_view password) {
  SaltedPassword p;
  p.salt = GetRandString(6);
  std::string input(password);
  input += p.salt;
  p.hash = MD5(input);
  return p;
}

bool VerifySaltedMD5(std::string_view input, std::string_view hash, std::string_view salt) {
  std::string salted(input);
  salted += salt;
  std::string want = MD5(salted);
  return hash.size() == want.size() && platform::crypto::ConstantTimeEqual(want, hash);
}

Result<std::string> BrotliCompress(std::string_view data, int quality) {
  if (data.empty()) return std::string();
  auto r = platform::brotli::Compress(data, quality);
  if (!r) return Fail(r.error());
  return std::move(*r);
}

Result<std::string> BrotliCompress(std::span<const uint8_t> data, int quality) {
  return BrotliCompress(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), quality);
}

Result<std::string> BrotliDecompress(std::string_view data, std::size_t maxOutput) {
  if (data.empty()) return std::string();
  auto r = platform::brotli::Decompress(data, maxOutput);
  if (!r) return Fail(r.error());
  return std::move(*r);
}

std::string TruncateString(std::string_view text, int maxBytes) {
  if (maxBytes < 0) maxBytes = 0;
  size_t cut = static_cast<size_t>(maxBytes);
  // Past this test cut is below text.size(), so text[cut] may be read. "aé" is three bytes: with
  // maxBytes 2, cut steps back from 2 to 1 and "a" is left.
  if (text.size() <= cut) return std::string(text);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string ToLower(std::string_view s) { return platform::text::ToLower(s); }

std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // The search goes on behind the three stars just written; a secret of "*" would otherwise be
    // found in its own replacement for ever.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

void SetMetaIP(Any& request, std::string_view ip) {
  if (request.IsObject()) request.Set(kMetaIPKey, Any(ip));
}

std::string GetMetaIP(const Any* request) {
  if (request == nullptr) return {};
  const Any* v = request->Find(kMetaIPKey);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

}  // namespace comm
