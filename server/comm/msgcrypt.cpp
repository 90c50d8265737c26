/*
 * Turns stored message text back into its parts. DecryptMessageContent undoes the layers in order:
 * Base64, AES-128 in ECB mode, padding, Brotli, then a UTF-8 check. ParseMessagePayload splits the
 * result into six fields, and DecodeStoredMessage joins the two and falls back to text that was
 * stored plain. They share one process-wide key, which SetMessageContentSecret has to set before
 * anything but empty content decrypts. ParseAttachment needs no key and reads a description by its
 * message type.
 */
#include "server/comm/msgcrypt.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/comm_json.h"

namespace comm {
namespace {

using Key = std::array<uint8_t, 16>;
using platform::base::Split;

std::mutex keyMu;
std::optional<Key> contentKey;

// Returns a copy, so a decryption runs without the lock and keeps its key if another is set
// meanwhile.
std::optional<Key> CurrentKey() {
  std::lock_guard lock(keyMu);
  return contentKey;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 9 raw bytes behind "hex:" + 18 hexadecimal digits, else the text itself.
std::string SecretBytes(std::string_view secret) {
  // The min keeps substr from throwing on a secret shorter than the prefix.
  std::string_view hex = secret.substr(std::min<size_t>(4, secret.size()));
  if (!secret.starts_with("hex:") || hex.size() != 18 || !std::all_of(hex.begin(), hex.end(), IsHexDigit))
    return std::string(secret);
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The 0x20 bit folds capitals to small letters, so 'F' and 'f' both give 15 and "4F" becomes 4
    // << 4 | 15 = 79.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    raw += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return raw;
}

// The Base64 layer: the bytes when the text can be ciphertext at all.
std::optional<std::string> CipherBytes(std::string_view content) {
  auto bytes = platform::crypto::Base64Decode(TrimSpace(content));
  // AES works on blocks of 16 bytes, so 24 decoded bytes cannot be ciphertext. Refusing empty
  // input also lets Decipher read the last byte.
  if (!bytes || bytes->empty() || bytes->size() % 16 != 0) return std::nullopt;
  return bytes;
}

std::optional<std::string> Decipher(const std::string& cipher, const Key& key) {
  auto plain = platform::crypto::Aes128EcbDecrypt(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), cipher);
  if (!plain) return std::nullopt;
  // Damaged padding is kept: the compressed stream ends on its own.
  const size_t n = static_cast<uint8_t>(plain->back());
  // Padding of n bytes repeats the value n: a text ending in four bytes of 4 loses those four.
  if (n >= 1 && n <= 16 && n <= plain->size() &&
      std::all_of(plain->end() - static_cast<ptrdiff_t>(n), plain->end(),
                  [n](char c) { return static_cast<uint8_t>(c) == n; }))
    plain->erase(plain->size() - n);
  auto text = BrotliDecompress(*plain);
  if (!text || !json::ValidUTF8(*text)) return std::nullopt;
  return std::move(*text);
}

int64_t DecimalInt(std::string_view s) {
  IntParse p = ParseInt(s, 10, 64);
  // A malformed number becomes 0, while one out of range keeps the value the parser reports for
  // it.
  return p.ok || p.range ? p.value : 0;
}

uint32_t DecimalU32(std::string_view s) {
  UintParse p = ParseUint(s, 10, 32);
  return p.ok || p.range ? static_cast<uint32_t>(p.value) : 0;
}

}  // namespace

void SetMessageContentSecret(std::string_view secret) {
  // The key is the first 16 of the digest's 32 bytes. An empty secret leaves it unset, which
  // switches decryption off.
  std::optional<Key> key;
  if (!secret.empty()) {
    platform::crypto::Digest256 d = platform::crypto::Sha256(SecretBytes(secret));
    key.emplace();
    std::copy_n(d.begin(), key->size(), key->begin());
  }
  std::lock_guard lock(keyMu);
  contentKey = key;
}

Result<std::string> DecryptMessageContent(std::string_view content) {
  // Empty content succeeds as empty text, even without a key.
  if (content.empty()) return std::string();
  std::optional<Key> key = CurrentKey();
  std::optional<std::string> cipher = CipherBytes(content);
  if (!cipher || !key) return Fail(ErrorKind::Invalid, std::string(kErrNotCiphertext));
  std::optional<std::string> text = Decipher(*cipher, *key);
  if (!text) return Fail(ErrorKind::Invalid, std::string(kErrNotCiphertext));
  return std::move(*text);
}

MessagePayload ParseMessagePayload(std::string_view text) {
  std::vector<std::string_view> f = Split(text, "\x01", 6);
  if (f.size() < 6) return {};
  MessagePayload p;
  p.first = DecimalInt(f[0]);
  p.type = DecimalInt(f[1]);
  p.action = DecimalInt(f[2]);
  p.content = std::string(f[3]);
  p.fifth = DecimalU32(f[4]);
  p.sixth = DecimalU32(f[5]);
  // Six fields are enough: a number that could not be read is 0 by now and does not reject the
  // payload.
  p.ok = true;
  return p;
}

StoredMessage DecodeStoredMessage(std::string_view content) {
  StoredMessage m;
  auto text = DecryptMessageContent(content);
  if (text) {
    MessagePayload p = ParseMessagePayload(*text);
    // Text that decrypts but lacks the six fields is not tried again as plain text.
    if (p.ok) static_cast<MessagePayload&>(m) = std::move(p);
    return m;
  }
  if (content.empty() || !json::ValidUTF8(content)) return m;
  // Without a key, text shaped like ciphertext cannot be told from it: it is
  // not shown as if it were a message typed that way.
  if (!CurrentKey() && CipherBytes(content)) return m;
  MessagePayload p = ParseMessagePayload(content);
  if (p.ok) {
    static_cast<MessagePayload&>(m) = std::move(p);
  } else {
    // Text without the six fields is taken whole as the content of a type 1 message.
    m.type = 1;
    m.content = std::string(content);
    m.ok = true;
  }
  m.plain = true;
  return m;
}

Attachment ParseAttachment(int64_t type, std::string_view description) {
  std::vector<std::string_view> parts = Split(description, "||");
  // Fields past the end read as "" or 0, so a short description still fills what it has.
  auto text = [&](size_t i) { return i < parts.size() ? std::string(parts[i]) : std::string(); };
  auto number = [&](size_t i) { return i < parts.size() ? DecimalInt(parts[i]) : 0; };
  Attachment a;
  // The type decides the field order: "h||640||480||1000||n" is hash, width, height, size and name
  // for type 2, but type 4 would take 640 as the size.
  switch (type) {
    case 2:
    case 3:
    case 5:
      a.hash = text(0), a.width = number(1), a.height = number(2), a.size = number(3), a.name = text(4);
      break;
    case 4:
      a.hash = text(0), a.size = number(1), a.seconds = number(2);
      break;
    case 6:
      a.hash = text(0), a.size = number(1), a.name = text(2);
      break;
    case 8:
      a.name = text(0), a.size = number(1), a.fileCount = number(2);
      break;
    default:
      break;
  }
  return a;
}

}  // namespace comm
