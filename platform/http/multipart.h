// Streaming multipart/form-data: the parser is fed the body in pieces as it
// arrives and hands out parts as they pass; FormBuilder turns the parts into
// form values (in memory, bounded) and files (written to temporary files,
// never held whole in memory).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"

namespace platform::http {

// The form error of a body that is not multipart.
inline constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";

// The boundary parameter of a multipart Content-Type, "" when the header is
// not multipart or names no usable boundary.
std::string MultipartBoundary(std::string_view contentType);

struct PartInfo {
  Headers headers;
  std::string formName;     // "name" of a form-data disposition, else ""
  std::string fileName;     // base name of "filename", "" when none
  bool hasFileName = false;  // a filename parameter was present
  std::string contentType;
};

class MultipartParser {
 public:
  struct Callbacks {
    // Each returns false to stop with the error text set through Fail().
    std::function<bool(const PartInfo&)> begin;
    std::function<bool(std::string_view)> data;
    std::function<bool()> end;
  };
  struct Limits {
    std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block
    std::size_t maxParts = 1000;
  };

  MultipartParser(std::string boundary, Callbacks cb);
  MultipartParser(std::string boundary, Callbacks cb, Limits limits);

  // Feeds the next piece of the body. False once the body is malformed or a
  // callback refused; Error() then says why.
  bool Feed(std::string_view bytes);
  // Call at the end of the body: false when the closing delimiter was never seen.
  bool Finish();
  // Stops parsing with an error (for callbacks).
  void Fail(std::string error);

  const std::string& Error() const { return error_; }
  bool Done() const { return state_ == State::kEpilogue; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue, kError };
  bool Run();
  bool ParseHeaders(std::string_view block);

  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  Limits limits_;
  State state_ = State::kPreamble;
  std::string buf_;
  std::size_t pos_ = 0;  // consumed prefix of buf_
  std::size_t parts_ = 0;
  std::string error_;
};

// Where the bytes of one part go when a route places parts itself
// (RouteOptions::parts): into a file of the route's choosing, say, instead
// of a spooled temporary file. Write and Close are called one at a time on
// the worker pool, in the order the bytes arrive. A sink dropped without a
// successful Close holds an incomplete part (the body was refused or the
// client went away) and should discard what it wrote.
class PartSink {
 public:
  virtual ~PartSink() = default;
  // The next bytes of the part; false refuses the part and the rest of the body.
  virtual bool Write(std::string_view bytes) = 0;
  // The whole part has arrived; false refuses it.
  virtual bool Close() = 0;
};

// What becomes of one part, decided as it begins.
struct PartTarget {
  enum class Kind { kDefault, kSkip, kSink, kRefuse };
  Kind kind = Kind::kDefault;
  std::shared_ptr<PartSink> sink;  // kSink
  // kSink: once this part has ended, the rest of the body is read and
  // dropped unparsed, so nothing after it can fail the form.
  bool last = false;
  std::string error;  // kRefuse: the form's error

  // A value in memory, or a file spooled to a temporary file.
  static PartTarget Default() { return {}; }
  // Read and dropped.
  static PartTarget Skip() { return {Kind::kSkip, nullptr, false, {}}; }
  static PartTarget Sink(std::shared_ptr<PartSink> sink, bool last) { return {Kind::kSink, std::move(sink), last, {}}; }
  // Ends the body here: the form fails with `error` and the rest is not read.
  static PartTarget Refuse(std::string error) { return {Kind::kRefuse, nullptr, false, std::move(error)}; }
};
using PartChooser = std::function<PartTarget(const PartInfo&)>;

struct FormFile {
  std::string field;
  std::string fileName;
  std::string contentType;
  std::string path;  // temporary file holding the bytes
  uint64_t size = 0;
};

struct Form {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FormFile> files;

  // First value or file of a field; "" / nullptr when absent.
  std::string_view Value(std::string_view field) const;
  const FormFile* File(std::string_view field) const;
};

// Collects a form from a multipart body. File parts go to new files made
// with mkstemp in spoolDir (mode 0600); the builder removes them when it is
// destroyed unless Release() handed them over. With a chooser, each part
// goes where the chooser says (see PartTarget).
class FormBuilder {
 public:
  struct Limits {
    uint64_t maxValueBytes = 10 * 1024 * 1024;  // all non-file values together
    uint64_t maxFileBytes = 0;                  // per spooled file; 0 = no limit
  };
  FormBuilder(std::string boundary, std::string spoolDir, Limits limits, PartChooser chooser = {});
  ~FormBuilder();
  FormBuilder(const FormBuilder&) = delete;
  FormBuilder& operator=(const FormBuilder&) = delete;

  bool Feed(std::string_view bytes);
  bool Finish();
  const std::string& Error() const;

  const Form& Result() const { return form_; }
  // Hands the form, and with it the ownership of its files, to the caller.
  Form Release();

 private:
  bool Begin(const PartInfo& part);
  bool Data(std::string_view bytes);
  bool End();

  std::string spoolDir_;
  Limits limits_;
  PartChooser chooser_;
  MultipartParser parser_;
  Form form_;
  enum class Sink { kSkip, kValue, kFile, kRoute } sink_ = Sink::kSkip;
  int fd_ = -1;
  uint64_t valueBytes_ = 0;
  std::shared_ptr<PartSink> part_;  // kRoute
  bool lastPart_ = false;
  bool complete_ = false;  // the route's last part has ended
};

}  // namespace platform::http
