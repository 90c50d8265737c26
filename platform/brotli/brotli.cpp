#include "platform/brotli/brotli.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform::brotli {
namespace {

constexpr std::size_t kStep = 4096;

struct EncoderFree {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};
struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// "_ERROR_FORMAT_PADDING_1" -> "brotli: format padding 1"
std::string DecoderErrorText(BrotliDecoderErrorCode code) {
  std::string name = BrotliDecoderErrorString(code);
  if (name.rfind("_ERROR_", 0) == 0) name.erase(0, 7);
  for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "brotli: " + name;
}

}  // namespace

std::expected<std::string, std::string> Compress(std::string_view data, int quality, int window) {
  std::unique_ptr<BrotliEncoderState, EncoderFree> enc(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!enc) return std::unexpected("brotli: out of memory");
  if (!BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(std::clamp(quality, 0, 11))) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, static_cast<uint32_t>(std::clamp(window, 10, 24))) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<uint32_t>(std::min<size_t>(data.size(), 1u << 30)))) {
    return std::unexpected("brotli: bad parameter");
  }
  std::string out;
  out.resize(std::max<size_t>(data.size() / 2, kStep));
  size_t inLeft = data.size();
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    size_t outLeft = out.size() - used;
    auto* o = reinterpret_cast<uint8_t*>(out.data()) + used;
    if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &inLeft, &in, &outLeft, &o, nullptr)) {
      return std::unexpected("brotli: encoder failed");
    }
    used = out.size() - outLeft;
    if (BrotliEncoderIsFinished(enc.get())) break;
  }
  out.resize(used);
  return out;
}

std::expected<std::string, std::string> Decompress(std::string_view data, std::size_t maxOutput) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return std::unexpected("brotli: out of memory");
  std::string out;
  out.reserve(std::min(data.size() * 2, maxOutput));
  size_t inLeft = data.size();
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  uint8_t chunk[kStep];
  for (;;) {
    size_t outLeft = sizeof chunk;
    uint8_t* o = chunk;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &inLeft, &in, &outLeft, &o, nullptr);
    size_t got = sizeof chunk - outLeft;
    if (got > maxOutput - out.size()) return std::unexpected("brotli: output too large");
    out.append(reinterpret_cast<const char*>(chunk), got);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected("unexpected EOF");
      default:
        return std::unexpected(DecoderErrorText(BrotliDecoderGetErrorCode(dec.get())));
    }
  }
}

}  // namespace platform::brotli
