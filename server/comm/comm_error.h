// Error values and fault exceptions shared by every area.
//
// Operations that can fail return comm::Error (no error when empty) or
// comm::Result<T>. Exceptions are for faults only: every request, connection
// and supervised task catches them at its boundary and records a panic.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace comm {

class Error {
 public:
  Error() = default;
  Error(std::string text) : text_(std::move(text)), set_(true) {}  // NOLINT: implicit by design
  Error(const char* text) : text_(text), set_(true) {}             // NOLINT

  // True when this holds an error (as `err != nil`).
  explicit operator bool() const { return set_; }
  bool Ok() const { return !set_; }
  const std::string& Text() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) { return a.set_ == b.set_ && a.text_ == b.text_; }

 private:
  std::string text_;
  bool set_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// A program fault. Captures the call stack where it was thrown, so that the
// panic record shows the throw site rather than the catch site.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what);
  const std::vector<void*>& Frames() const { return frames_; }

 private:
  std::vector<void*> frames_;
};

// A panic whose value is an error: SafeRun hands the error back unchanged.
class ErrorException : public std::runtime_error {
 public:
  explicit ErrorException(Error err) : std::runtime_error(err.Text()), err_(std::move(err)) {}
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

// Raw return addresses of the current call stack (skipping this function).
std::vector<void*> CaptureStack(int skip = 1);
// One line per frame: symbol (demangled where possible) and address.
std::string FormatStack(const std::vector<void*>& frames);

}  // namespace comm

template <>
struct fmt::formatter<comm::Error> : fmt::formatter<std::string_view> {
  auto format(const comm::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
