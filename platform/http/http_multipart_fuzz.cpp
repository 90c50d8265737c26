// Feeds arbitrary bodies to the multipart parser in arbitrary pieces and
// checks that the split never changes what comes out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/multipart.h"

namespace {

struct Trace {
  std::string out;
  std::string error;
};

Trace Parse(std::string_view boundary, std::string_view body, std::size_t step) {
  Trace t;
  platform::http::MultipartParser::Limits lim;
  lim.maxHeaderBytes = 256;
  lim.maxParts = 16;
  platform::http::MultipartParser p(
      std::string(boundary),
      {[&](const platform::http::PartInfo& part) {
         t.out += "[" + part.formName + "|" + part.fileName + "|" + part.contentType + "]";
         return true;
       },
       [&](std::string_view data) {
         t.out.append(data);
         return true;
       },
       [&] {
         t.out += "<end>";
         return true;
       }},
      lim);
  bool ok = true;
  for (std::size_t i = 0; ok && i < body.size(); i += step) ok = p.Feed(body.substr(i, step));
  if (ok) p.Finish();
  t.error = p.Error();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t step = static_cast<unsigned char>(in[0]) % 17 + 1;
  std::size_t blen = static_cast<unsigned char>(in[1]) % 8 + 1;
  in.remove_prefix(2);
  if (in.size() < blen) return 0;
  std::string_view boundary = in.substr(0, blen);
  std::string_view body = in.substr(blen);
  Trace whole = Parse(boundary, body, body.size() ? body.size() : 1);
  Trace pieces = Parse(boundary, body, step);
  // A failed parse may stop at different points; a good one must agree.
  if (whole.error.empty() != pieces.error.empty()) std::abort();
  if (whole.error.empty() && whole.out != pieces.out) std::abort();
  // The boundary header parser must cope with anything.
  (void)platform::http::MultipartBoundary(body);
  return 0;
}
