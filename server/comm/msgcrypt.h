// Stored message content: decoding the text that chat clients store for each
// message, and splitting the attachment description of file messages.
//
// Layers, outermost first: Base64 (padding required; line breaks anywhere are
// ignored), AES-128-ECB, PKCS#7 padding, one Brotli stream, UTF-8 text. The
// text holds six fields separated by the byte 0x01. The server never encodes
// this format: producing it is the clients' business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace comm {

inline constexpr std::string_view kErrNotCiphertext = "message content is not valid ciphertext";

// Sets the content key from [message] content_secret: the first 16 bytes of
// SHA-256 of the secret ("hex:" followed by 18 hexadecimal digits stands for
// those 9 raw bytes). An empty secret leaves no key, so enciphered content
// stays undecodable. Called once after the configuration is loaded; the
// secret itself is never kept or logged.
void SetMessageContentSecret(std::string_view secret);

// The decoded text of stored content; "" for "". Any failure, and any content
// while no key is set, is kErrNotCiphertext.
Result<std::string> DecryptMessageContent(std::string_view content);

struct MessagePayload {
  int64_t first = 0;
  int64_t type = 0;  // 1 and 7 text, 2 and 3 image, 4 voice, 5 video, 6 file, 8 several files
  int64_t action = 0;
  std::string content;  // the text, or the attachment description of file types
  uint32_t fifth = 0;
  uint32_t sixth = 0;
  bool ok = false;  // false (and every field empty) for fewer than six fields
};

// Six fields split at 0x01 (the sixth holds the rest). A number that is not
// decimal reads as 0, one out of range as the nearest limit of its field.
MessagePayload ParseMessagePayload(std::string_view text);

struct StoredMessage : MessagePayload {
  bool plain = false;  // the content was stored unencrypted
};

// What the console shows of stored content. Deciphered and six fields: ok.
// Not decipherable but valid UTF-8 and not empty: read as a plain payload,
// else as plain text (type 1, the whole text as content). Otherwise (and for
// content that looks enciphered while no key is set) ok is false.
StoredMessage DecodeStoredMessage(std::string_view content);

struct Attachment {
  std::string hash;
  std::string name;
  int64_t size = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t seconds = 0;
  int64_t fileCount = 0;
};

// The fields of an attachment description (parts split at "||"):
//   2, 3, 5: hash, width, height, size, name;  4: hash, size, seconds;
//   6: hash, size, name;  8: name, size, file count.
// Missing parts read as empty or 0; other types give an empty record.
Attachment ParseAttachment(int64_t type, std::string_view description);

}  // namespace comm
