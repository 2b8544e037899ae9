#pragma once
// The embedded front end: one brotli stream per file, decompressed on every look-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace murvex::config {

struct AssetRow {
  std::string_view key;  // "/index.html", "/assets/index-XXXX.js"...
  std::span<const uint8_t> compressed;
};

struct CspHashes {
  std::string_view all_pages;  // "'sha256-...'" of the script bundle
  std::span<const std::string_view> page;
};

class AssetTable {
 public:
  AssetTable(std::span<const AssetRow> rows, std::string_view script_hash)
      : rows_(rows), script_hash_(script_hash) {}

  void setup() const {}
  // The decompressed bytes of the row with exactly this key; nothing when there is none or its
  // stream does not decompress.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;
  std::span<const AssetRow> iter() const { return rows_; }
  CspHashes csp_hashes(std::string_view page_key) const;

 private:
  std::span<const AssetRow> rows_;
  std::string_view script_hash_;
};

// The table generated from frontend/dist at build time.
const AssetTable& embedded_assets();

// Brotli decompression of one complete stream; nothing when it is damaged.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> data);

}  // namespace murvex::config
