#include "server/manager/routes/reply.h"

namespace manager {
namespace {

class Sink final : public comm::ResponseSink {
 public:
  explicit Sink(platform::http::Response& r) : r_(r) {}
  void SetHeader(std::string_view name, std::string_view value) override { r_.SetHeader(std::string(name), value); }
  void WriteStatus(int status) override { r_.SetStatus(status); }
  void Write(std::string_view body) override { r_.MutableBody().append(body); }

 private:
  platform::http::Response& r_;
};

}  // namespace

platform::http::Response JsonReply(int status, const comm::Any& value) {
  platform::http::Response r;
  Sink sink(r);
  comm::JsonResponse(sink, status, value);
  return r;
}

platform::http::Response OkData(const comm::Any& data) {
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"data", data}}));
}

platform::http::Response OkMessage(std::string_view message) {
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"message", message}}));
}

platform::http::Response ErrorReply(int status, std::string_view message) {
  return JsonReply(status, comm::Any::Map({{"status", "error"}, {"message", message}}));
}

}  // namespace manager
