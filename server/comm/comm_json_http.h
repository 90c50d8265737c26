// JsonResponse written into an HTTP response, for the reply writers of the
// HTTP services (one encoder for every JSON reply).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/response.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace comm {

// Content-Type "application/json", the status, then the value as one line.
inline platform::http::Response JsonHttpResponse(int status, const Any& value) {
  class Sink final : public ResponseSink {
   public:
    explicit Sink(platform::http::Response& r) : r_(r) {}
    void SetHeader(std::string_view name, std::string_view v) override { r_.SetHeader(std::string(name), v); }
    void WriteStatus(int s) override { r_.SetStatus(s); }
    void Write(std::string_view body) override { r_.MutableBody().append(body); }

   private:
    platform::http::Response& r_;
  };
  platform::http::Response r;
  Sink sink(r);
  JsonResponse(sink, status, value);
  return r;
}

// A reply's JSON text (no trailing newline) compressed with Brotli, and that
// text's length: the compressed JSON replies of the client services.
struct CompressedJSON {
  std::string bytes;
  std::size_t jsonSize = 0;
};
Result<CompressedJSON> CompressJSON(const Any& value);

}  // namespace comm
