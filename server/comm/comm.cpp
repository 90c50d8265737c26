#include "server/comm/comm.h"
#include "server/comm/comm_utf8.h"

#include <locale.h>
#include <wctype.h>

#include "platform/brotli/brotli.h"
#include "platform/crypto/crypto.h"
#include "server/comm/comm_json.h"

namespace comm {
namespace {

constexpr std::string_view kRandAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

// One code point decoded from the front of s: (code point, bytes used).
// Invalid or truncated sequences, overlong forms and surrogates give
// (U+FFFD, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || n > 4 || s.size() < n) return {0xFFFD, 1};
  char32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// The C library's Unicode case tables (C.UTF-8), independent of the
// process locale; null when the system has no such locale.
locale_t UnicodeCType() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string MD5(std::string_view text) { return platform::crypto::Md5Hex(text); }

std::string GetRandString(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // 248 = 4 * 62: bytes at or above it are dropped so every character is equally likely.
  unsigned char buf[64];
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
  if (text.size() <= cut) return std::string(text);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string Redact(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = UnicodeCType();
  while (!s.empty()) {
    auto [cp, n] = DecodeRune(s);
    s.remove_prefix(n);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    AppendRune(out, cp);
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
