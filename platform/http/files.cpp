/*
 * Serves files and byte strings over HTTP, with date conditions, byte ranges and folder listings.
 * A static handler cleans the request path, opens it through OpenBeneath and passes the open file
 * to ServeOpenFile; ServeFile takes a path directly and ServeBytes takes memory. These all end in
 * ServeContent, which sees the data only through Content. It settles conditions first, then the
 * range, then the headers, and sends one slice or a multipart stream.
 */
#include "platform/http/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <openssl/rand.h>

#include "platform/base/text.h"
#include "platform/http/mime.h"
#include "platform/http/parse.h"
#include "platform/tmpl/tmpl.h"

namespace platform::http {
namespace {

// True only when a whole element is "..": "a/../b" counts, "a..b" and "..." do not.
bool HasDotDot(std::string_view rel) {
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    if (rel.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

// "a/b.txt" gives "b.txt"; a name without a slash comes back whole, and one ending in a slash
// gives "".
std::string BaseName(std::string_view name) {
  std::size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

// Opens rel below root; on failure the result is null and errno tells why. A folder opens just as
// a file does, so callers have to test IsDir themselves.
std::shared_ptr<OpenFile> OpenBeneath(const std::string& root, const std::string& rel) {
  std::string_view r = rel;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  // The system calls take C strings and would stop at a zero byte, opening another name than the
  // one given here.
  if (HasDotDot(r) || r.find('\0') != std::string_view::npos) {
    errno = EACCES;
    return nullptr;
  }
  // An empty path means root itself, but openat2 refuses an empty string, so "." stands for it.
  std::string relPath = r.empty() ? std::string(".") : std::string(r);
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nullptr;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel applies these rules at every step of the walk, so symbolic links that lead out of
  // dir, absolute ones included, make the open fail.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, relPath.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    // Kernels before 5.6: resolve the path and check it stays below root.
    fd = ::openat(dir, relPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // The check runs on the file already opened, through its /proc link, so it judges the very
      // file that would be served. realpath resolves links in root too, which makes the two paths
      // comparable. readlink adds no terminating zero, hence the explicit length n.
      char rootReal[PATH_MAX], fileReal[PATH_MAX];
      std::string proc = "/proc/self/fd/" + std::to_string(fd);
      ssize_t n = ::readlink(proc.c_str(), fileReal, sizeof fileReal - 1);
      bool inside = n > 0 && ::realpath(root.c_str(), rootReal) != nullptr;
      if (inside) {
        std::string_view f(fileReal, static_cast<std::size_t>(n));
        std::string_view base(rootReal);
        // A common prefix is not enough: with base "/srv/www", the path "/srv/www2/x" must fail,
        // so the next character has to be "/". Base "/" already ends in one and needs the
        // exception.
        inside = f == base || (f.substr(0, base.size()) == base && f.size() > base.size() &&
                               (f[base.size()] == '/' || base == "/"));
      }
      if (!inside) {
        ::close(fd);
        fd = -1;
        errno = EACCES;
      }
    }
  }
  // Closing dir may change errno, so the value from the open is kept and put back for the caller.
  int saved = errno;
  ::close(dir);
  if (fd < 0) {
    errno = saved;
    return nullptr;
  }
  return OpenFile::FromFd(fd);
}

namespace {

// What a file answer sends: an open file, or bytes in memory.
struct Content {
  // One of file and bytes must be set: the methods test file first and otherwise use bytes without
  // a check. ServeOpenFile sets the former, ServeBytes the latter.
  std::shared_ptr<const OpenFile> file;
  std::shared_ptr<const std::string> bytes;
  uint64_t size = 0;
  int64_t mtime = 0;  // 0: none

  // Returns fewer than n bytes at the end of the data. The test on offset is needed because substr
  // throws when it starts past the end.
  std::string Read(uint64_t offset, std::size_t n) const {
    if (file) return file->ReadAt(offset, n);
    if (offset >= bytes->size()) return {};
    return bytes->substr(offset, n);
  }
  Response Slice(int status, uint64_t offset, uint64_t length) const {
    if (file) return Response::File(status, file, offset, length);
    Response r = Response::Bytes(status, "", bytes->substr(offset, length));
    // Leaves the type empty so that ServeContent fills in the one it has worked out.
    r.MutableHeaders().Remove("Content-Type");
    return r;
  }
};

// Gives 60 hexadecimal digits from 30 random bytes. A boundary must not occur inside the parts,
// and at this length a chance match is out of the question in practice.
std::string NewBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
// The length must be at least 1, or the end would fall before the start.
std::string ContentRange(const ByteRange& br, uint64_t size) {
  return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
         std::to_string(size);
}

// Several ranges as one multipart/byteranges body, produced while it is sent.
Response MultipartRanges(Content content, std::vector<ByteRange> ranges, const std::string& ctype) {
  std::string boundary = NewBoundary();
  // Copied now because content is moved into the lambda below.
  uint64_t size = content.size;
  Response r = Response::Stream(
      206, "multipart/byteranges; boundary=" + boundary,
      [content = std::move(content), ranges = std::move(ranges), boundary, ctype,
       size](std::shared_ptr<StreamWriter> w) {
        bool first = true;
        for (const ByteRange& br : ranges) {
          // The line break before a later delimiter ends the previous part; the first delimiter
          // has nothing to end.
          std::string head = first ? "--" : "\r\n--";
          first = false;
          head += boundary + "\r\nContent-Range: " + ContentRange(br, size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
          if (!w->Write(std::move(head))) return;
          for (uint64_t done = 0; done < br.length;) {
            // Reading in pieces limits the memory used per request. A range of 150000 bytes goes
            // out as 65536, 65536 and 18928.
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(br.length - done, 64 * 1024));
            std::string chunk = content.Read(br.start + done, n);
            // A short read, as when the file shrank meanwhile, breaks the length already announced
            // in Content-Range, so the stream is aborted instead of closed normally.
            if (chunk.size() != n) return w->Abort();
            done += n;
            if (!w->Write(std::move(chunk))) return;
          }
        }
        if (w->Write("\r\n--" + boundary + "--\r\n")) w->Close();
      });
  return r;
}

// The order of the checks matters: If-Match goes before If-Unmodified-Since, If-None-Match before
// If-Modified-Since, and a tag header makes the matching date header count for nothing. Only a
// request that passes them all has its Range read. An mtime of 0 switches off the date checks and
// Last-Modified.
Response ServeContent(const Request& req, Content content, std::string_view name, const FileReplyOptions& opts) {
  const int64_t mtime = content.mtime;
  const bool getOrHead = req.Method() == "GET" || req.Method() == "HEAD";
  bool ifMatchGiven = false, ifNoneMatchGiven = false;
  if (opts.entityChecks) {
    std::string_view im = base::Trim(req.Header("If-Match"), base::kBlanks);
    if (!im.empty()) {
      // With no entity tags issued here, a listed tag cannot match; only "*", meaning that the
      // content exists, passes.
      if (im != "*") return Response::Empty(412);
      ifMatchGiven = true;
    }
  }
  if (opts.conditional && mtime > 0) {
    std::string_view ius = req.Header("If-Unmodified-Since");
    if (!ius.empty() && req.Header("If-Match").empty() && !ifMatchGiven) {
      // A date that cannot be parsed is ignored, and the request goes on as if it had not been
      // sent.
      if (auto t = ParseHttpDate(ius); t && mtime > *t) return Response::Empty(412);
    }
  }
  if (opts.entityChecks) {
    std::string_view inm = base::Trim(req.Header("If-None-Match"), base::kBlanks);
    if (!inm.empty()) {
      // Set for a listed tag as well as for "*", so that If-Modified-Since is skipped in both
      // cases.
      ifNoneMatchGiven = true;
      if (inm == "*") {
        // "*" asks for an answer only if nothing exists, and the content does: reading methods get
        // 304, others a failed precondition.
        if (!getOrHead) return Response::Empty(412);
        Response r = Response::Empty(304);
        if (opts.conditional && mtime > 0) r.SetHeader("Last-Modified", FormatHttpDate(mtime));
        return r;
      }
    }
  }
  if (opts.conditional && mtime > 0 && !ifNoneMatchGiven) {
    std::string_view ims = req.Header("If-Modified-Since");
    if (getOrHead && !ims.empty() && req.Header("If-None-Match").empty()) {
      // Equal times count as unmodified, since clients send back the Last-Modified value they were
      // given.
      if (auto t = ParseHttpDate(ims); t && mtime <= *t) {
        Response r = Response::Empty(304);
        r.SetHeader("Last-Modified", FormatHttpDate(mtime));
        return r;
      }
    }
  }

  std::string ctype = opts.contentType;
  // The caller's type comes first, then the name's extension, then the first 512 bytes. This has
  // to happen before content is moved away below.
  if (ctype.empty()) ctype = std::string(TypeByExtension(name));
  if (ctype.empty()) ctype = std::string(DetectContentType(content.Read(0, 512)));

  const uint64_t size = content.size;
  int status = 200;
  uint64_t offset = 0, length = size;
  std::string contentRange;
  std::vector<ByteRange> several;
  std::string_view range = req.Header("Range");
  if (opts.ranges && (getOrHead || opts.multiRange) && !range.empty()) {
    bool rangeOk = true;
    std::string_view ifRange = req.Header("If-Range");
    if (!ifRange.empty() && getOrHead) {
      // Only a date can be checked (no entity tags are issued): the range
      // applies when it names exactly this modification time.
      auto t = ParseHttpDate(ifRange);
      // When the date differs, the Range header is dropped and the whole content goes out with
      // 200, so a client cannot join pieces of two versions.
      rangeOk = t && mtime > 0 && *t == mtime;
    }
    if (rangeOk && opts.multiRange) {
      std::vector<ByteRange> list;
      RangesStatus st = ParseRanges(range, size, &list);
      if (st == RangesStatus::kInvalid || st == RangesStatus::kNoOverlap) {
        Response r = Response::Error(416, st == RangesStatus::kInvalid ? "invalid range" : "invalid range: failed to overlap");
        if (st == RangesStatus::kNoOverlap) r.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        return r;
      }
      uint64_t sum = 0;
      // For 100 bytes, the ranges 0-79 and 50-99 add up to 130, so the list is emptied and the
      // status stays 200.
      for (const auto& br : list) sum += br.length;
      if (sum > size) list.clear();  // asking for more than the whole: send the whole
      // A single range is answered as a plain 206 with its own Content-Range, without a multipart
      // wrapper.
      if (list.size() == 1) {
        status = 206;
        offset = list[0].start;
        length = list[0].length;
        contentRange = ContentRange(list[0], size);
      } else if (list.size() > 1) {
        several = std::move(list);
      }
    } else if (rangeOk) {
      ByteRange br = ParseRange(range, size);
      if (br.kind == ByteRange::kUnsatisfiable) {
        Response r = Response::Error(416, "invalid range: failed to overlap");
        r.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        return r;
      }
      // Any other kind leaves the defaults in place: status 200 and the whole content.
      if (br.kind == ByteRange::kSingle) {
        status = 206;
        offset = br.start;
        length = br.length;
        contentRange = ContentRange(br, size);
      }
    }
  }

  Response r = several.empty() ? content.Slice(status, offset, length)
                               : MultipartRanges(std::move(content), std::move(several), ctype);
  // A multipart answer already has a type that names its boundary and must keep it; there ctype
  // appears inside each part instead.
  if (r.Header("Content-Type").empty()) r.SetHeader("Content-Type", ctype);
  if (opts.ranges) r.SetHeader("Accept-Ranges", "bytes");
  if (!contentRange.empty()) r.SetHeader("Content-Range", contentRange);
  if (opts.conditional && mtime > 0) r.SetHeader("Last-Modified", FormatHttpDate(mtime));
  if (opts.nosniff) r.SetHeader("X-Content-Type-Options", "nosniff");
  // A name given by the caller wins; otherwise only active types are turned into downloads, under
  // the last element of name.
  if (!opts.attachmentName.empty()) {
    r.SetHeader("Content-Disposition", ContentDisposition("attachment", opts.attachmentName));
  } else if (opts.attachActive && IsActiveType(ctype)) {
    r.SetHeader("Content-Disposition", ContentDisposition("attachment", BaseName(name)));
  }
  return r;
}

}  // namespace

Response ServeOpenFile(const Request& req, std::shared_ptr<const OpenFile> file, std::string_view name,
                       const FileReplyOptions& opts) {
  Content c;
  // Size and time are read before the move, which leaves file null.
  c.size = file->Size();
  c.mtime = file->ModTime();
  c.file = std::move(file);
  return ServeContent(req, std::move(c), name, opts);
}

Response ServeBytes(const Request& req, std::string bytes, std::string_view name, const FileReplyOptions& opts) {
  Content c;
  // Taken before bytes is moved from. The mtime stays 0, so these answers have no Last-Modified.
  c.size = bytes.size();
  c.bytes = std::make_shared<const std::string>(std::move(bytes));
  return ServeContent(req, std::move(c), name, opts);
}

Response ServeFile(const Request& req, const std::string& path, const FileReplyOptions& opts) {
  auto f = OpenFile::Open(path);
  if (!f || f->IsDir()) return Response::Error(404, "404 page not found");
  return ServeOpenFile(req, std::move(f), path, opts);
}

namespace {

// The entries of an open folder, sorted, folders marked with a trailing
// "/"; nullopt when it cannot be read.
std::optional<std::vector<std::string>> FolderEntries(const OpenFile& folder) {
  // closedir also closes the descriptor it was given, so it gets a duplicate and the folder's own
  // stays open. Both share one read position, so the folder must not have been read before.
  int fd = ::dup(folder.Fd());
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report no type, and a link's own type says nothing of its target. fstatat
    // without flags follows links, so a link to a folder gets the "/"; a broken link is listed as
    // a file.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st{};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) name += '/';
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // The order is by bytes with the mark included, so "a.txt" comes before "a/".
  std::sort(names.begin(), names.end());
  return names;
}

// A folder's listing as a page of links relative to the folder's own
// address (which ends in "/").
Response FolderListing(const OpenFile& folder) {
  auto names = FolderEntries(folder);
  if (!names) return Response::Error(500, "Error reading directory");
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : *names) {
    const bool isDir = name.back() == '/';
    // The marking "/" is cut off before encoding and put back after, so only the name itself is
    // encoded.
    std::string href = PercentEncode(isDir ? std::string_view(name).substr(0, name.size() - 1) : name);
    if (isDir) href += '/';
    page += "<a href=\"" + tmpl::EscapeHTML(href) + "\">" + tmpl::EscapeHTML(name) + "</a>\n";
  }
  page += "</pre>\n";
  return Response::Text(200, std::move(page), "text/html; charset=utf-8");
}

// The returned handler owns its folder and options. pathDecoded says whether the "*" parameter has
// been decoded already: decoding twice would turn "%2541" into "A" instead of "%41".
Handler MakeStaticHandler(std::string folder, StaticOptions opts, bool pathDecoded) {
  return [folder = std::move(folder), opts = std::move(opts), pathDecoded](Request& req) -> Response {
    auto missing = [&] { return opts.passIfMissing ? Response::Pass() : Response::Error(404, "404 page not found"); };
    std::string rest(req.Param("*"));
    if (!pathDecoded) {
      auto d = PercentDecode(rest);
      if (!d) return Response::Error(400, "invalid URL escape");
      rest = std::move(*d);
    }
    // Has to follow the decoding, so that "%2e%2e" is recognised as "..".
    if (rest.find('\0') != std::string::npos || HasDotDot(rest)) return Response::Error(400, "invalid URL path");
    // Empty elements ("a//b", a leading "/") are dropped, so an absolute
    // path still names a file below the folder.
    std::string rel;
    for (std::string_view r = rest; !r.empty();) {
      std::size_t slash = r.find('/');
      std::string_view seg = r.substr(0, slash);
      // Dropping "." and empty elements turns "/a//./b/" into "a/b".
      if (!seg.empty() && seg != ".") {
        if (!rel.empty()) rel.push_back('/');
        rel.append(seg);
      }
      if (slash == std::string_view::npos) break;
      r.remove_prefix(slash + 1);
    }
    auto f = OpenBeneath(folder, rel);
    std::string name = rel;
    if (f && f->IsDir()) {
      // Keeps the folder open for a listing while f is reused for the index file.
      auto dir = std::move(f);
      if (opts.index) {
        name = rel.empty() ? "index.html" : rel + "/index.html";
        f = OpenBeneath(folder, name);
        // A folder named index.html counts as no index, so the listing can still apply.
        if (f && f->IsDir()) f.reset();
      }
      if (!f && opts.listing) {
        // Links in a folder's page are relative to the folder's address.
        if (!req.Path().ends_with('/')) {
          // From "/docs" the link "a.txt" would lead to "/a.txt"; from "/docs/" it leads to
          // "/docs/a.txt". The query is carried along.
          std::string to = req.Path() + "/";
          if (!req.RawQuery().empty()) to += "?" + req.RawQuery();
          return Response::Redirect(301, to);
        }
        Response r = FolderListing(*dir);
        r.SetHeader("X-Content-Type-Options", "nosniff");
        for (const auto& [k, v] : opts.extraHeaders.Items()) r.SetHeader(k, v);
        return r;
      }
    }
    // Also reached by a folder that has neither an index file nor a listing, since f was moved
    // from or reset.
    if (!f) return missing();
    FileReplyOptions fo;
    fo.nosniff = true;
    fo.attachActive = opts.attachActive;
    Response r = ServeOpenFile(req, std::move(f), name, fo);
    for (const auto& [k, v] : opts.extraHeaders.Items()) r.SetHeader(k, v);
    return r;
  };
}

}  // namespace

// Passes false, so the handler decodes the "*" parameter itself.
Handler StaticHandler(std::string folder, StaticOptions opts) {
  return MakeStaticHandler(std::move(folder), std::move(opts), false);
}

Router& Router::Static(std::string_view prefix, std::string folder, StaticOptions opts) {
  std::string pattern(prefix);
  while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
  pattern += "/*";
  return Any(pattern, MakeStaticHandler(std::move(folder), std::move(opts), opts_.decodePath));
}

}  // namespace platform::http
