/*
 * Splits a multipart body into parts while it streams in and gathers those parts into a form.
 * Bytes enter through Feed, wait in buf_, and Run drives a state machine over them: preamble,
 * delimiter line, headers, body, then back to the delimiter line until "--" closes the body. Parts
 * leave through the begin, data and end callbacks, which FormBuilder binds to its own Begin, Data
 * and End; Begin sets sink_, and Data and End act on it. Pieces must be fed in order and followed
 * by Finish, which is what notices a truncated body. The first error sticks.
 */
#include "platform/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/text.h"
#include "platform/http/parse.h"

namespace platform::http {
namespace {

// Only '/' separates components, and trailing slashes are dropped first: "a/b/" gives "b" and
// "///" gives "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// write may take fewer bytes than offered, so the loop continues with what is left. On failure
// errno is still that of the write, and Data puts it into the error text.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
  auto mt = ParseMediaType(contentType);
  // ParseMediaType has lowercased the type, so a plain prefix comparison is enough here.
  if (!mt || mt->type.rfind("multipart/", 0) != 0) return {};
  std::string_view b = mt->Param("boundary");
  // RFC 2046: 1 to 70 characters, not ending in a blank.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return {};
  // b points into mt, which dies on return, hence the copy.
  return std::string(b);
}

MultipartParser::MultipartParser(std::string boundary, Callbacks cb) : MultipartParser(std::move(boundary), std::move(cb), Limits{}) {}

// The line break belongs to the delimiter, so the one before a boundary line is not delivered as
// part data. boundary is copied, not moved, into delimiter_ because the emptiness check below
// still reads it.
MultipartParser::MultipartParser(std::string boundary, Callbacks cb, Limits limits)
    : delimiter_("\r\n--" + boundary), cb_(std::move(cb)), limits_(limits) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
  if (boundary.empty()) Fail("multipart: empty boundary");
}

// Keeps the first error. A callback can therefore set a precise text and return false; the general
// "part refused" that Run then reports has no effect.
void MultipartParser::Fail(std::string error) {
  if (state_ == State::kError) return;
  state_ = State::kError;
  error_ = std::move(error);
}

// Bytes that Run could not yet decide on stay in buf_ for the next call. The consumed prefix is
// erased after Run returns, not during it, because Run and the callbacks hold views into buf_; a
// data callback must copy what it wants to keep.
bool MultipartParser::Feed(std::string_view bytes) {
  if (state_ == State::kError) return false;
  if (state_ == State::kEpilogue) return true;
  buf_.append(bytes);
  bool ok = Run();
  if (state_ == State::kEpilogue) {
    buf_.clear();
    pos_ = 0;
  } else {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return ok;
}

bool MultipartParser::Finish() {
  if (state_ == State::kError) return false;
  if (state_ != State::kEpilogue) {
    Fail("multipart: unexpected end of body");
    return false;
  }
  return true;
}

bool MultipartParser::Run() {
  // The longest tail that could still be the start of a delimiter. With boundary "XyZ" the
  // delimiter is 7 bytes, so 6 are held back until more input settles what they are.
  const std::size_t keep = delimiter_.size() - 1;
  for (;;) {
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    switch (state_) {
      case State::kError:
        return false;
      case State::kEpilogue:
        pos_ = buf_.size();
        return true;
      case State::kPreamble: {
        std::size_t i = rest.find(delimiter_);
        if (i == std::string_view::npos) {
          // Preamble text is dropped, except for a tail that may begin the first delimiter.
          if (rest.size() > keep) pos_ = buf_.size() - keep;
          return true;
        }
        pos_ += i + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from padding or a line break.
        if (rest.size() < 2) return true;
        if (rest.substr(0, 2) == "--") {
          state_ = State::kEpilogue;
          break;
        }
        // At most 256 bytes of padding, however the body was split.
        std::size_t crlf = rest.find("\r\n");
        // Without a line break yet, 257 bytes may still be 256 of padding and the '\r' of a split
        // "\r\n"; the 258th settles it.
        if (crlf == std::string_view::npos ? rest.size() > 257 : crlf > 256) {
          Fail("multipart: malformed delimiter line");
          return false;
        }
        if (crlf == std::string_view::npos) return true;
        // Only transport padding may follow a delimiter.
        if (!std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(crlf),
                         [](char c) { return c == ' ' || c == '\t'; })) {
          Fail("multipart: malformed delimiter line");
          return false;
        }
        pos_ += crlf + 2;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        if (rest.size() < 2) return true;
        std::string_view block;
        // An immediate line break means a part with no headers. The search below would miss it,
        // since it looks for two line breaks in a row.
        if (rest.substr(0, 2) == "\r\n") {
          pos_ += 2;
        } else {
          std::size_t end = rest.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            // The block may already be complete but for its last line break.
            if (rest.size() > limits_.maxHeaderBytes + 3) {
              Fail("multipart: part header too large");
              return false;
            }
            return true;
          }
          if (end > limits_.maxHeaderBytes) {
            Fail("multipart: part header too large");
            return false;
          }
          block = rest.substr(0, end);
          pos_ += end + 4;
        }
        // Counted once the header block is complete and before begin is called, so a part over the
        // limit never reaches the callbacks.
        if (++parts_ > limits_.maxParts) {
          Fail("multipart: too many parts");
          return false;
        }
        if (!ParseHeaders(block)) return false;
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        std::size_t i = rest.find(delimiter_);
        if (i == std::string_view::npos) {
          if (rest.size() > keep) {
            // No delimiter in sight: everything but the possible delimiter start is certainly data
            // and can be handed out now.
            std::size_t n = rest.size() - keep;
            pos_ += n;
            if (cb_.data && !cb_.data(rest.substr(0, n))) {
              Fail(error_.empty() ? "multipart: part refused" : error_);
              return false;
            }
            if (state_ == State::kError) return false;
          }
          return true;
        }
        pos_ += i + delimiter_.size();
        // An empty part gets begin and end but no data call.
        if (i > 0 && cb_.data && !cb_.data(rest.substr(0, i))) {
          Fail("multipart: part refused");
          return false;
        }
        // A callback may also stop the parser by calling Fail and still returning true, so the
        // state is checked after each call; otherwise the assignment below would overwrite kError.
        if (state_ == State::kError) return false;
        if (cb_.end && !cb_.end()) {
          Fail("multipart: part refused");
          return false;
        }
        if (state_ == State::kError) return false;
        state_ = State::kAfterDelimiter;
        break;
      }
    }
  }
}

// Collects the lines first and adds them to the headers afterwards, because a folded line extends
// the value before it: "A: b", then "  c", gives "b c". The PartInfo is a local, so begin must
// copy what it needs from it.
bool MultipartParser::ParseHeaders(std::string_view block) {
  PartInfo part;
  std::vector<Headers::Item> lines;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded continuation of the previous header.
      if (lines.empty()) {
        Fail("multipart: malformed part header");
        return false;
      }
      lines.back().second += " " + std::string(base::Trim(line, base::kBlanks));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      Fail("multipart: malformed part header");
      return false;
    }
    lines.emplace_back(std::string(base::Trim(line.substr(0, colon), base::kBlanks)), std::string(base::Trim(line.substr(colon + 1), base::kBlanks)));
  }
  for (auto& [k, v] : lines) part.headers.AddRaw(std::move(k), std::move(v));
  if (auto cd = ParseMediaType(part.headers.Get("Content-Disposition"))) {
    // Other dispositions, such as attachment, leave formName empty, and FormBuilder skips such
    // parts unless its chooser places them.
    if (cd->type == "form-data") part.formName = std::string(cd->Param("name"));
    // An empty filename sets hasFileName but leaves fileName empty, so FormBuilder treats the part
    // as a value.
    if (cd->HasParam("filename")) {
      part.hasFileName = true;
      std::string_view fn = cd->Param("filename");
      if (!fn.empty()) part.fileName = BaseName(fn);
    }
  }
  part.contentType = std::string(part.headers.Get("Content-Type"));
  if (cb_.begin && !cb_.begin(part)) {
    Fail(error_.empty() ? "multipart: part refused" : error_);
    return false;
  }
  return state_ != State::kError;
}

// The view points into this form and lasts as long as the stored value. An absent field and an
// empty value look the same here.
std::string_view Form::Value(std::string_view field) const {
  for (const auto& [k, v] : values) {
    if (k == field) return v;
  }
  return {};
}

const FormFile* Form::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// The callbacks capture this, so the builder must stay at one address for its whole life.
FormBuilder::FormBuilder(std::string boundary, std::string spoolDir, Limits limits, PartChooser chooser)
    : spoolDir_(std::move(spoolDir)),
      limits_(limits),
      chooser_(std::move(chooser)),
      parser_(std::move(boundary), MultipartParser::Callbacks{
                                       [this](const PartInfo& p) { return Begin(p); },
                                       [this](std::string_view b) { return Data(b); },
                                       [this] { return End(); },
                                   }) {}

FormBuilder::~FormBuilder() {
  if (fd_ >= 0) ::close(fd_);
  for (const auto& f : form_.files) ::unlink(f.path.c_str());
}

bool FormBuilder::Feed(std::string_view bytes) {
  // After a route's last part, later pieces are accepted without being parsed.
  if (complete_) return true;
  bool ok = parser_.Feed(bytes);
  // Whatever followed the last part in this piece is not the form's concern.
  return complete_ || ok;
}

const std::string& FormBuilder::Error() const {
  static const std::string kNone;
  return complete_ ? kNone : parser_.Error();
}

bool FormBuilder::Finish() {
  // Drops a sink whose part never ended; one that ended was already released in End.
  part_.reset();
  if (complete_) return true;
  bool ok = parser_.Finish();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return ok;
}

Form FormBuilder::Release() {
  Form out = std::move(form_);
  // A moved-from form has unspecified contents; the fresh one ensures the destructor does not
  // unlink the files just handed over. Release belongs after Finish, since Data writes to the last
  // entry of form_.
  form_ = Form{};
  return out;
}

bool FormBuilder::Begin(const PartInfo& part) {
  // The piece that ended the last part may hold further parts, which the parser still reports;
  // they are dropped here.
  if (complete_) {
    sink_ = Sink::kSkip;
    return true;
  }
  if (chooser_) {
    PartTarget t = chooser_(part);
    switch (t.kind) {
      case PartTarget::Kind::kDefault:
        break;
      case PartTarget::Kind::kSkip:
        sink_ = Sink::kSkip;
        return true;
      case PartTarget::Kind::kSink:
        if (!t.sink) {
          sink_ = Sink::kSkip;
          return true;
        }
        part_ = std::move(t.sink);
        lastPart_ = t.last;
        sink_ = Sink::kRoute;
        return true;
      case PartTarget::Kind::kRefuse:
        parser_.Fail(t.error.empty() ? "multipart: part refused" : std::move(t.error));
        return false;
    }
  }
  if (part.formName.empty()) {
    sink_ = Sink::kSkip;
    return true;
  }
  if (!part.fileName.empty()) {
    std::string tmpl = (spoolDir_.empty() ? std::string("/tmp") : spoolDir_) + "/upload-XXXXXX";
    // mkostemp replaces the XXXXXX in tmpl itself, so tmpl holds the real path afterwards. The
    // client's file name plays no part in it. O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) {
      parser_.Fail("multipart: cannot create temporary file: " + std::string(std::strerror(errno)));
      return false;
    }
    form_.files.push_back(FormFile{part.formName, part.fileName, part.contentType, tmpl, 0});
    sink_ = Sink::kFile;
    return true;
  }
  form_.values.emplace_back(part.formName, std::string());
  sink_ = Sink::kValue;
  return true;
}

bool FormBuilder::Data(std::string_view bytes) {
  switch (sink_) {
    case Sink::kSkip:
      return true;
    case Sink::kValue:
      // Counts across the values of the whole form and is checked before the append, so memory
      // stays within the limit.
      valueBytes_ += bytes.size();
      if (valueBytes_ > limits_.maxValueBytes) {
        parser_.Fail("multipart: form values too large");
        return false;
      }
      form_.values.back().second.append(bytes);
      return true;
    case Sink::kRoute:
      return part_->Write(bytes);
    case Sink::kFile: {
      FormFile& f = form_.files.back();
      f.size += bytes.size();
      if (limits_.maxFileBytes && f.size > limits_.maxFileBytes) {
        parser_.Fail("multipart: file too large");
        return false;
      }
      if (!WriteAll(fd_, bytes)) {
        parser_.Fail("multipart: cannot write temporary file: " + std::string(std::strerror(errno)));
        return false;
      }
      return true;
    }
  }
  return true;
}

bool FormBuilder::End() {
  if (sink_ == Sink::kFile && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  bool ok = true;
  if (sink_ == Sink::kRoute) {
    ok = part_->Close();
    part_.reset();
    // Only a part its sink accepted completes the form; a refused Close still fails it.
    if (ok && lastPart_) complete_ = true;
  }
  sink_ = Sink::kSkip;
  return ok;
}

}  // namespace platform::http
