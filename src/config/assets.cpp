/*
 * Decompresses embedded front-end files on demand: AssetTable::get finds a row by exact key and
 * hands its bytes to brotli_decompress, which streams them into a growing buffer and returns a
 * fresh vector on each call.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace murvex::config {

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // The buffer starts at four times the input, at least 1024 bytes; 100 input bytes start with
  // 1024, then 2048 and 4096 if the decoder asks for more.
  std::vector<uint8_t> out(std::max<size_t>(data.size() * 4, 1024));
  size_t in_left = data.size();
  const uint8_t* in = data.data();
  size_t produced = 0;
  for (;;) {
    // The write pointer is rebuilt on each pass because the resize below may move the buffer.
    size_t out_left = out.size() - produced;
    uint8_t* next_out = out.data() + produced;
    const auto r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    produced = out.size() - out_left;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after the stream mean the row is not one clean stream.
      if (in_left != 0) return std::nullopt;
      out.resize(produced);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // error, or the input ended inside the stream
  }
}

// Linear scan where the first row with an equal key wins; if that row's stream fails, the result
// is nothing and later rows are not tried.
std::optional<std::vector<uint8_t>> AssetTable::get(std::string_view key) const {
  for (const auto& row : rows_) {
    if (row.key == key) return brotli_decompress(row.compressed);
  }
  return std::nullopt;
}

// The page key is ignored: every page gets the script hash and an empty per-page list.
CspHashes AssetTable::csp_hashes(std::string_view) const { return {script_hash_, {}}; }

}  // namespace murvex::config
