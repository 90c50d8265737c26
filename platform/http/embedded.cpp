/*
 * Answers requests from a file tree held in memory. ServeEmbedded first lets ChooseCoding pick the
 * stored form to send, because the entity tag depends on that form; only then can If-None-Match be
 * compared and a 304 given. Otherwise the chosen bytes go out with status 200. Nothing is kept
 * between calls.
 */
#include "platform/http/embedded.h"

#include <string>

#include "platform/base/text.h"
#include "platform/http/mime.h"

namespace platform::http {
namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

// A weight ("q" parameter): 0 to 1000 in thousandths; -1 when malformed.
int ParseWeight(std::string_view q) {
  // Five characters are the longest legal form ("0.125"), which also keeps frac below 1000.
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return -1;
  int whole = q[0] - '0';
  int frac = 0, digits = 0;
  if (q.size() > 1) {
    if (q[1] != '.') return -1;
    for (char c : q.substr(2)) {
      if (c < '0' || c > '9') return -1;
      frac = frac * 10 + (c - '0');
      ++digits;
    }
  }
  // Scales a short fraction to thousandths: "0.8" leaves frac 8 with one digit, then 80, then 800.
  // A bare "1" or "1." gives 1000.
  for (; digits < 3; ++digits) frac *= 10;
  int w = whole * 1000 + frac;
  return w > 1000 ? -1 : w;
}

// One element of If-None-Match matches the tag by the weak comparison.
bool NoneMatchNames(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = base::Trim(header.substr(0, comma), base::kBlanks);
    if (item == "*") return true;
    // The weak comparison ignores the W/ mark, so W/"x-gz" matches the tag "x-gz".
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

EmbeddedCoding ChooseCoding(std::string_view acceptEncoding, bool haveBrotli, bool haveGzip) {
  // Weights as given; -1 = not named.
  int br = -1, gz = -1, identity = -1, any = -1;
  for (std::string_view rest = acceptEncoding; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = base::Trim(item.substr(0, semi), base::kBlanks);
    if (coding.empty()) continue;
    int weight = 1000;
    // Walks the parameters after the coding name; those other than q are passed over. In
    // "br;level=5;q=0.9" the first round skips level and the second sets 900.
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      semi = item.find(';');
      std::string_view param = base::Trim(item.substr(0, semi), base::kBlanks);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        weight = ParseWeight(base::Trim(param.substr(2), base::kBlanks));
      }
    }
    if (weight < 0) weight = 0;  // a weight that cannot be read allows nothing
    if (EqualFold(coding, "br")) {
      br = weight;
    } else if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
      gz = weight;
    } else if (EqualFold(coding, "identity")) {
      identity = weight;
    } else if (coding == "*") {
      any = weight;
    }
  }
  // A coding's own weight beats the one from "*", and a coding named by neither gets 0. "*;q=0.5,
  // br;q=0.1" gives Brotli 100 and gzip 500.
  const int brWeight = !haveBrotli ? 0 : br >= 0 ? br : any >= 0 ? any : 0;
  const int gzWeight = !haveGzip ? 0 : gz >= 0 ? gz : any >= 0 ? any : 0;
  // Identity must weigh strictly more than this to win, so "identity, gzip" at 1000 each still
  // sends gzip.
  const int best = std::max(brWeight, gzWeight);
  // Unencoded bytes are always sent when nothing better is allowed, even to
  // a client that refuses them: every client can read them.
  if (best == 0 || identity > best) return EmbeddedCoding::kIdentity;
  return brWeight >= gzWeight ? EmbeddedCoding::kBrotli : EmbeddedCoding::kGzip;
}

Response ServeEmbedded(const Request& req, const EmbeddedTree& tree, const EmbeddedEntry& entry,
                       const EmbeddedServeOptions& opts) {
  const bool haveBrotli = entry.brSize > 0, haveGzip = entry.gzSize > 0;
  const EmbeddedCoding coding = ChooseCoding(req.Header("Accept-Encoding"), haveBrotli, haveGzip);
  std::string_view bytes = tree.Bytes(entry.offset, entry.size);
  std::string_view encoding, tagSuffix;
  if (coding == EmbeddedCoding::kBrotli) {
    bytes = tree.Bytes(entry.brOffset, entry.brSize);
    encoding = "br";
    tagSuffix = "-br";
  } else if (coding == EmbeddedCoding::kGzip) {
    bytes = tree.Bytes(entry.gzOffset, entry.gzSize);
    encoding = "gzip";
    tagSuffix = "-gz";
  }
  // Each coding is a representation of its own, with a tag of its own.
  std::string tag;
  // An entry without a digest gets no tag, and so no 304 either.
  if (!entry.digest.empty()) tag = "\"" + std::string(entry.digest) + std::string(tagSuffix) + "\"";

  // Shared by the 304 and the 200 so that both carry the same tag and cache rule. Vary is set even
  // when the plain form is sent, since another client may get a different form from the same
  // address.
  auto common = [&](Response& r) {
    if (!tag.empty()) r.SetHeader("ETag", tag);
    r.SetHeader("Cache-Control", opts.immutable ? kImmutable : kRevalidate);
    if (haveBrotli || haveGzip) r.SetHeader("Vary", "Accept-Encoding");
  };
  const bool getOrHead = req.Method() == "GET" || req.Method() == "HEAD";
  std::string_view noneMatch = req.Header("If-None-Match");
  if (getOrHead && !tag.empty() && !noneMatch.empty() && NoneMatchNames(noneMatch, tag)) {
    Response r = Response::Empty(304);
    common(r);
    return r;
  }

  std::string_view type = opts.contentType;
  // Sniffs the plain bytes even when a compressed form is sent, because the type describes the
  // decoded content.
  if (type.empty()) type = DetectContentType(tree.Bytes(entry.offset, std::min<std::size_t>(entry.size, 512)));
  Response r = Response::View(200, type, bytes);
  if (!encoding.empty()) r.SetHeader("Content-Encoding", encoding);
  common(r);
  return r;
}

}  // namespace platform::http
