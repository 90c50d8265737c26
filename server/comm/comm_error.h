// Error values and fault exceptions shared by every area.
//
// Operations that can fail return comm::Error (no error when empty) or
// comm::Result<T>; an error's kind (platform/base/error.h) says what
// happened. Exceptions are for faults only: every request, connection
// and supervised task catches them at its boundary and records a panic.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace comm {

// The error and result types live in platform/base (the layers below the
// server return them too); these names are the ones the server uses.
using platform::base::Error;
using platform::base::ErrorKind;
template <class T>
using Result = platform::base::Result<T>;
using platform::base::Errorf;
using platform::base::Fail;

// One row of a reply writer's table from error kinds to its answers' codes.
struct KindStatus {
  ErrorKind kind;
  int status;
};
// The code of the first row of table with err's kind, else otherwise. Each
// service's reply writer holds its table; a route whose answer differs for
// a kind puts its row first.
inline int StatusOf(const Error& err, std::initializer_list<KindStatus> table, int otherwise) {
  for (const KindStatus& row : table) {
    if (err.Is(row.kind)) return row.status;
  }
  return otherwise;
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
