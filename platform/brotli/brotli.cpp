#include "platform/brotli/brotli.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::brotli {
namespace {

constexpr std::size_t kStep = 4096;

// Encoder memory kept for the next stream. A stream the size of a login
// snapshot takes a few MiB of tables; fresh pages cost a fault and a clear
// each, about a tenth of a login's time. Blocks are reused at their exact
// size (the encoder asks for the same sizes for inputs of a similar size),
// at most kKeep bytes in all. The encoder initialises what it reads, so its
// output does not depend on whether a block is fresh.
class ScratchPool {
 public:
  static void* Alloc(void* self, size_t n) { return static_cast<ScratchPool*>(self)->take(n); }
  static void Free(void* self, void* p) { static_cast<ScratchPool*>(self)->give(p); }

 private:
  static constexpr size_t kKeep = size_t{32} << 20;
  // Each block starts with its size; the caller's part is 16-byte aligned.
  static constexpr size_t kHead = 16;

  void* take(size_t n) {
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < free_.size(); ++i) {
        if (SizeOf(free_[i]) != n) continue;
        char* block = free_[i];
        free_[i] = free_.back();
        free_.pop_back();
        kept_ -= n;
        return block + kHead;
      }
    }
    auto* block = static_cast<char*>(std::malloc(n + kHead));
    if (!block) return nullptr;
    *reinterpret_cast<size_t*>(block) = n;
    return block + kHead;
  }
  void give(void* p) {
    if (!p) return;
    char* block = static_cast<char*>(p) - kHead;
    const size_t n = SizeOf(block);
    {
      std::lock_guard lk(mu_);
      if (kept_ + n <= kKeep) {
        free_.push_back(block);
        kept_ += n;
        return;
      }
    }
    std::free(block);
  }
  static size_t SizeOf(const char* block) { return *reinterpret_cast<const size_t*>(block); }

  std::mutex mu_;
  std::vector<char*> free_;
  size_t kept_ = 0;
};

ScratchPool& EncoderScratch() {
  // Never destroyed: encoders may still run while the process ends.
  static auto* pool = new ScratchPool();
  return *pool;
}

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

namespace {

// Runs one encoder over data to the end of op (FLUSH or FINISH); offset is
// the position of data in the whole input (0: the stream starts here).
std::expected<std::string, std::string> Encode(std::string_view data, std::size_t offset, BrotliEncoderOperation op,
                                               int quality, int window) {
  std::unique_ptr<BrotliEncoderState, EncoderFree> enc(
      BrotliEncoderCreateInstance(ScratchPool::Alloc, ScratchPool::Free, &EncoderScratch()));
  if (!enc) return std::unexpected("brotli: out of memory");
  // Positions beyond the largest window all act alike; the encoder refuses
  // offsets above 2^30.
  const auto streamOffset = static_cast<uint32_t>(std::min<std::size_t>(offset, std::size_t{1} << 30));
  if (!BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(std::clamp(quality, 0, 11))) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, static_cast<uint32_t>(std::clamp(window, 10, 24))) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<uint32_t>(std::min<size_t>(data.size(), 1u << 30))) ||
      (streamOffset != 0 && !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_STREAM_OFFSET, streamOffset))) {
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
    if (!BrotliEncoderCompressStream(enc.get(), op, &inLeft, &in, &outLeft, &o, nullptr)) {
      return std::unexpected("brotli: encoder failed");
    }
    used = out.size() - outLeft;
    // A flush is done once all input is taken and no output is pending.
    const bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(enc.get())
                                                    : inLeft == 0 && !BrotliEncoderHasMoreOutput(enc.get());
    if (done) break;
  }
  out.resize(used);
  return out;
}

}  // namespace

std::expected<std::string, std::string> Compress(std::string_view data, int quality, int window) {
  return Encode(data, 0, BROTLI_OPERATION_FINISH, quality, window);
}

// Why joined segments decode as one stream (libbrotli 1.0.9, encode.c and
// backward_references_inc.h): an encoder given a non-zero stream offset
// writes no stream header; it starts with its distance cache poisoned
// (-16), so no command uses a last-distance code for a distance the decoder
// holds from an earlier segment, and every match it finds lies within its
// own bytes; static-dictionary distances are counted from offset + position,
// as the decoder counts them from its absolute position; its first two
// bytes go out in a meta-block of their own that is always stored
// uncompressed (two bytes never pass ShouldCompress), so no literal it codes
// depends on bytes before it through the literal context. A flush ends the
// segment with a byte-aligned padding block, so the next one starts at a
// meta-block boundary. One window for all keeps every distance within the
// window the first segment's header announces.
std::expected<std::string, std::string> CompressSegment(std::string_view data, std::size_t offset, bool last,
                                                        int quality, int window) {
  if (quality < 2 || quality > 11) return std::unexpected("brotli: segments need quality 2..11");
  if (!last && data.empty()) return std::string();
  return Encode(data, offset, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH, quality, window);
}

std::expected<Joined, std::string> CompressAround(std::string_view head, std::string_view middleSegment,
                                                  std::size_t middleSize, std::string_view tail, int quality,
                                                  int window) {
  auto first = CompressSegment(head, 0, false, quality, window);
  if (!first) return std::unexpected(first.error());
  auto last = CompressSegment(tail, head.size() + middleSize, true, quality, window);
  if (!last) return std::unexpected(last.error());
  Joined j{std::move(*first), 0};
  j.middleAt = j.bytes.size();
  j.bytes.reserve(j.bytes.size() + middleSegment.size() + last->size());
  j.bytes.append(middleSegment).append(*last);
  return j;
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
