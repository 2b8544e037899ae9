/*
 * Writes compact JSON into one string. Writer keeps one flag per open container so separate() can
 * place commas, and a key suppresses the next separator. Callers pair every begin with its end and
 * put a key before each member value.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace murvex::json {
namespace {

struct ByteEntry {
  char text[4];  // digits followed by ','
  uint8_t len;   // digits plus the comma
};

// Each entry holds a byte's decimal digits and a comma in four chars, with len counting the used
// ones: 7 gives "7," with len 2, and 255 gives "255," with len 4.
constexpr std::array<ByteEntry, 256> make_byte_table() {
  std::array<ByteEntry, 256> t{};
  for (int v = 0; v < 256; ++v) {
    ByteEntry e{};
    int n = 0;
    if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
    e.text[n++] = static_cast<char>('0' + v % 10);
    e.text[n++] = ',';
    e.len = static_cast<uint8_t>(n);
    t[v] = e;
  }
  return t;
}

constexpr auto kByteTable = make_byte_table();

// Marks bytes below 0x20 plus '"' and '\\'; 0x7F and higher pass through, so UTF-8 is copied as it
// is.
constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}

constexpr auto kNeedsEscape = make_escape_table();

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

// For {255, 0}: reserve 10 chars, write "[255," then "0,", turn the last comma into ']' and trim
// to "[255,0]".
void append_bytes(std::string& out, std::span<const uint8_t> data) {
  if (data.empty()) {
    out += "[]";
    return;
  }
  const size_t base = out.size();
  // Every entry is copied as 4 bytes; only its length counts. One spare byte covers the
  // last copy, and the trailing comma becomes the closing bracket.
  out.resize(base + 1 + data.size() * 4 + 1);
  char* p = out.data() + base;
  *p++ = '[';
  for (const uint8_t b : data) {
    const ByteEntry& e = kByteTable[b];
    std::memcpy(p, e.text, 4);
    p += e.len;
  }
  p[-1] = ']';
  out.resize(static_cast<size_t>(p - out.data()));
}

// Runs before every value and opener. Right after a key it only clears the flag, because the colon
// already separates. Inside a container it writes a comma before every value but the first, and at
// top level it writes nothing.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_.push_back(',');
    has_value_.back() = true;
  }
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  has_value_.push_back(false);
  return *this;
}

// No separator is written here; a matching begin_object must still be open.
Writer& Writer::end_object() {
  out_.push_back('}');
  has_value_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  has_value_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  return *this;
}

Writer& Writer::uint(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::int_(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

// 2.0f prints "2" and becomes "2.0"; 1e20f stays "1e+20".
Writer& Writer::f32(float v) {
  separate();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out_ += s;
  if (s.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
  return *this;
}

Writer& Writer::bytes(std::span<const uint8_t> data) {
  separate();
  append_bytes(out_, data);
  return *this;
}

// Inserted as given with only a separator before it, so the text must be one complete value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace murvex::json
