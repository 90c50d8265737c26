// Error values: what an operation returns when it fails.
//
// An operation returns Error (no error when empty) or Result<T>
// (std::expected<T, Error>). An error carries two things:
//   - its text, shown to users and written to logs exactly as it was made;
//   - its kind, set where the error is made. Callers test the kind to decide
//     what happened, never the text.
//
// Kinds (a reply writer maps them to its route's answers in one place):
//   None         no error: the kind of an empty Error.
//   Other        not classified: what an error made from its text alone has.
//   NotFound     what was asked for does not exist (a lookup found no row).
//   Duplicate    it exists already (a unique key is taken, an object of that
//                name was made first).
//   Invalid      the caller's input is malformed, out of range or refused by
//                a rule.
//   Unavailable  something needed cannot be reached or used now (database
//                closed or unreachable, connection lost, program missing);
//                trying again later may succeed.
//   Internal     a lower layer failed (driver, file system, a misused call);
//                the caller's input was not at fault.
//
// Making:   Error("text") and Fail("text") give Other;
//           Error::NotFound("record not found"), Error::Invalid(text), ...;
//           Fail(ErrorKind::Duplicate, text);
//           Errorf(ErrorKind::Invalid, "bad id {}", id).
// Wrapping: Errorf(err.Kind(), "saving: {}", err) keeps the kind.
// Testing:  err.Is(ErrorKind::NotFound), switch (err.Kind()).
// == compares texts (and whether an error is set), not kinds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform::base {

enum class ErrorKind : uint8_t { None, Other, NotFound, Duplicate, Invalid, Unavailable, Internal };

// "none", "other", "not found", "duplicate", "invalid", "unavailable", "internal".
constexpr std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None: return "none";
    case ErrorKind::Other: return "other";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Duplicate: return "duplicate";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Internal: return "internal";
  }
  return "other";
}

class Error {
 public:
  Error() = default;
  Error(std::string text) : text_(std::move(text)), kind_(ErrorKind::Other) {}  // NOLINT: implicit by design
  Error(const char* text) : text_(text), kind_(ErrorKind::Other) {}             // NOLINT
  Error(ErrorKind kind, std::string text)
      : text_(std::move(text)), kind_(kind == ErrorKind::None ? ErrorKind::Other : kind) {}

  static Error NotFound(std::string text) { return Error(ErrorKind::NotFound, std::move(text)); }
  static Error Duplicate(std::string text) { return Error(ErrorKind::Duplicate, std::move(text)); }
  static Error Invalid(std::string text) { return Error(ErrorKind::Invalid, std::move(text)); }
  static Error Unavailable(std::string text) { return Error(ErrorKind::Unavailable, std::move(text)); }
  static Error Internal(std::string text) { return Error(ErrorKind::Internal, std::move(text)); }

  // True when this holds an error.
  explicit operator bool() const { return kind_ != ErrorKind::None; }
  bool Ok() const { return kind_ == ErrorKind::None; }
  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  friend bool operator==(const Error& a, const Error& b) { return a.Ok() == b.Ok() && a.text_ == b.text_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::None;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
Error Errorf(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
  return Error(kind, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace platform::base

template <>
struct fmt::formatter<platform::base::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
