// Error values and fault exceptions shared by every area.
//
// Operations that can fail return comm::Error (no error when empty) or
// comm::Result<T>; an error's kind (platform/base/error.h) says what
// happened. Exceptions are for faults only: every request, connection
// and supervised task catches them at its boundary and records a panic.
#pragma once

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
