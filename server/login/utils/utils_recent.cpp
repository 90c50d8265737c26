/*
 * Keeps a user's recent contacts as one JSON text with the upload time in seconds, and decodes
 * that text again on download.
 */
#include "server/login/utils/utils_recent.h"

#include <chrono>
#include <string>

#include "server/comm/comm_convert.h"
#include "server/db/dao_recent.h"

namespace login {

comm::Any ProcessRecentUpload(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  std::string text;
  // An empty array encodes to the two characters "[]", which is not an empty text, so it is stored
  // as a list and does not trigger the removal below.
  if (const comm::Any* contacts = body.Find("contacts"); contacts && contacts->IsArray()) {
    text = comm::json::Encode(*contacts).value_or("");
  }
  // An upload without a list removes the stored one (time 0).
  const uint64_t now = text.empty() ? 0
                                    : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
  // A database error shows only in "success"; the code stays 200.
  const bool ok = !db::UploadRecentContacts(uid, text, now);
  return comm::Any::Map({{"code", 200}, {"action", action}, {"success", ok}});
}

comm::Any ProcessRecentDownload(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  auto text = db::DownloadRecentContacts(uid);
  if (text && !text->empty()) {
    // Integers stay exact, where a double would round those above 2^53. A failed read, an empty
    // text and one that does not decode all end in the no_data reply.
    if (auto data = comm::json::Decode(*text, {.exactIntegers = true})) {
      return comm::Any::Map({{"code", 200}, {"action", action}, {"data", std::move(*data)}});
    }
  }
  return comm::Any::Map({{"code", 200}, {"action", action}, {"no_data", true}});
}

}  // namespace login
