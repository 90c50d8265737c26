/*
 * Holds the parts of one HTTP request and answers lookups on them. Setters store the request line,
 * peer, body and form, while query pairs, cookies and the multipart form are parsed on first use
 * and kept. Lookups return views or pointers into this object, so they must not outlive its
 * contents. The headers must be complete before the first cookie or form lookup, as later changes
 * are not picked up.
 */
#include "platform/http/request.h"

#include <unistd.h>

#include <algorithm>

namespace platform::http {

Request::~Request() {
  if (!bodyFile_.empty()) ::unlink(bodyFile_.c_str());
  for (const auto& f : form_.files) ::unlink(f.path.c_str());
}

void Request::SetRequestLine(std::string_view method, std::string_view target) {
  method_.assign(method);
  target_.assign(target);
  std::size_t q = target.find('?');
  path_.assign(target.substr(0, q));
  if (q == std::string_view::npos) {
    rawQuery_.clear();
  } else {
    rawQuery_.assign(target.substr(q + 1));
  }
  // Drops pairs parsed from the previous target; Query would otherwise keep answering from them.
  query_.reset();
}

void EmptyKeepingSmall(std::string& s) {
  constexpr std::size_t kKeepBytes = 4096;
  // clear() keeps the capacity, so a large buffer is swapped away to release its memory; one of
  // 4096 bytes or less is reused.
  if (s.capacity() > kKeepBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

void Request::Recycle() {
  EmptyKeepingSmall(method_);
  EmptyKeepingSmall(target_);
  EmptyKeepingSmall(path_);
  EmptyKeepingSmall(rawQuery_);
  query_.reset();
  headers_.Clear();
  cookies_.reset();
  EmptyKeepingSmall(remoteIP_);
  remotePort_ = 0;
  tls_ = false;
  params_.clear();
  EmptyKeepingSmall(body_);
  bodyFile_.clear();
  bodySize_ = 0;
  EmptyKeepingSmall(spoolDir_);
  formParsed_ = false;
  form_ = Form{};
  formError_.clear();
  locals_.clear();
}

void Request::SetPeer(std::string_view ip, uint16_t port, bool tls) {
  remoteIP_.assign(ip);
  remotePort_ = port;
  tls_ = tls;
}

void Request::SetBody(std::string body) {
  body_ = std::move(body);
  bodySize_ = body_.size();
}

void Request::SwapBody(std::string& body) {
  body_.swap(body);
  // The caller gets the old buffer back, emptied but with its capacity. Clearing before the swap
  // would lose the new body.
  body.clear();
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

// The first match wins: "a=1&a=2" gives "1". A missing key and an empty value look alike; HasQuery
// tells them apart.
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
    // Set before parsing so that a failure is remembered too and later calls return the same
    // error.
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
  // Leaves no file paths behind, so the destructor cannot delete files the caller now holds.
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

// Null means the key was not set; an empty std::any that was stored still gives a pointer.
const std::any* Request::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace platform::http
