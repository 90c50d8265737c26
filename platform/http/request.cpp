#include "platform/http/request.h"

#include <unistd.h>

#include <algorithm>

namespace platform::http {

Request::~Request() {
  if (!bodyFile_.empty()) ::unlink(bodyFile_.c_str());
  for (const auto& f : form_.files) ::unlink(f.path.c_str());
}

void Request::SetRequestLine(std::string method, std::string target) {
  method_ = std::move(method);
  target_ = std::move(target);
  std::size_t q = target_.find('?');
  path_ = target_.substr(0, q);
  rawQuery_ = q == std::string::npos ? std::string() : target_.substr(q + 1);
  query_.reset();
}

void Request::SetPeer(std::string ip, uint16_t port, bool tls) {
  remoteIP_ = std::move(ip);
  remotePort_ = port;
  tls_ = tls;
}

void Request::SetBody(std::string body) {
  body_ = std::move(body);
  bodySize_ = body_.size();
}

void Request::SetBodyFile(std::string path, uint64_t size) {
  bodyFile_ = std::move(path);
  bodySize_ = size;
}

void Request::SetForm(Form form, std::string error) {
  form_ = std::move(form);
  formError_ = std::move(error);
  formParsed_ = true;
}

const Pairs& Request::QueryPairs() const {
  if (!query_) query_ = std::make_unique<Pairs>(ParseQuery(rawQuery_));
  return *query_;
}

std::string_view Request::Query(std::string_view key) const {
  for (const auto& [k, v] : QueryPairs()) {
    if (k == key) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  const auto& q = QueryPairs();
  return std::any_of(q.begin(), q.end(), [&](const auto& p) { return p.first == key; });
}

std::string_view Request::Cookie(std::string_view name) const {
  if (!cookies_) {
    cookies_ = std::make_unique<Pairs>();
    for (auto h : headers_.Values("Cookie")) {
      for (auto& p : ParseCookies(h)) cookies_->push_back(std::move(p));
    }
  }
  for (const auto& [k, v] : *cookies_) {
    if (k == name) return v;
  }
  return {};
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::expected<const Form*, std::string> Request::MultipartForm() {
  if (!formParsed_) {
    formParsed_ = true;
    std::string boundary = MultipartBoundary(headers_.Get("Content-Type"));
    if (boundary.empty()) {
      formError_ = std::string(kNotMultipart);
    } else {
      FormBuilder fb(boundary, spoolDir_, FormBuilder::Limits{});
      if (fb.Feed(body_) && fb.Finish()) {
        form_ = fb.Release();
      } else {
        formError_ = fb.Error();
      }
    }
  }
  if (!formError_.empty()) return std::unexpected(formError_);
  return &form_;
}

Form Request::TakeForm() {
  Form out = std::move(form_);
  form_ = Form{};
  return out;
}

void Request::SetLocal(const std::string& key, std::any value) {
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(key, std::move(value));
}

const std::any* Request::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace platform::http
