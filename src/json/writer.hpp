#pragma once
// Compact JSON text, written by hand: member order is the caller's, nothing is re-ordered,
// and byte arrays (the hot path) go out as numbers through a lookup table.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murvex::json {

class Writer {
 public:
  explicit Writer(size_t reserve = 128) { out_.reserve(reserve); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Starts a member; the next value call writes its value.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& uint(uint64_t v);
  Writer& int_(int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // Shortest text that reads back as the same float, ".0" after a whole number; null if not finite.
  Writer& f32(float v);
  Writer& bytes(std::span<const uint8_t> data);
  // A complete JSON text written by someone else.
  Writer& raw(std::string_view json);

  const std::string& str() const& { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  // One entry per open container: whether it already holds a value.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal: only '"', '\\' and U+0000..U+001F are escaped.
void append_string(std::string& out, std::string_view text);
// Appends the bytes as a JSON array of numbers 0..255.
void append_bytes(std::string& out, std::span<const uint8_t> data);

inline std::string quote(std::string_view text) {
  std::string s;
  append_string(s, text);
  return s;
}

}  // namespace murvex::json
