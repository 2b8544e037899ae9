/*
 * Checks text against the full JSON grammar and picks out the routing keys of one top-level object
 * without building a tree. A Reader moves one pointer over the input. Strings are scanned sixteen
 * bytes at a time with SSE2, or eight at a time otherwise, up to the first byte that needs a look.
 * Nested containers are checked against a stack of expected closing brackets. scan_message walks
 * only the outermost object itself: it decodes the string values of the five routing names,
 * records the raw slice of the payload, and passes every other value to Reader::value. The first
 * failure is kept with its byte offset and becomes the error text.
 */
#include "server/scanner.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace murvex::signal {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes is '"', '\\' or below 0x20: the bytes a string scan must look
// at one by one. Everything else inside a string is copied through unchanged.
inline bool has_special(uint64_t v) {
  // (x - kOnes) & ~x & kHighs sets a byte's high bit when that byte is zero, and the XOR with a
  // repeated quote or backslash turns each matching byte into zero. A borrow can only come from a
  // byte that really matches, so the any-or-none answer stays exact.
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // The same trick with 0x20 catches bytes below 0x20, which borrow and have a clear high bit. The
  // ~v mask drops bytes of 0x80 and up, so UTF-8 lead and continuation bytes never count.
  const uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
  return (zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) | below_space) != 0;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes one code point as one to four UTF-8 bytes. For example, U+00E9 gives 0xC0|0x03 = 0xC3 and
// then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A cursor over one input that keeps its first error. Each failing method returns false through
// fail, so callers only pass the false upward.
class Reader {
 public:
  // How a string is read: only checked, decoded as a value (a lone surrogate escape is refused,
  // since the text is written out again), or decoded as a member name (a lone surrogate becomes
  // a byte that no key name holds).
  enum class Mode { skip, value, name };

  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() const { return p_ >= end_; }
  // Reads without a bounds check, so callers test at_end first.
  char peek() const { return *p_; }
  const char* pos() const { return p_; }
  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Only the first error and its offset are kept, so a caller that fails again after a deeper
  // failure does not move the reported position.
  bool fail(const char* what) {
    if (error_ == nullptr) {
      error_ = what;
      error_at_ = static_cast<size_t>(p_ - begin_);
    }
    return false;
  }
  std::string error_text() const {
    return std::string("Invalid JSON: ") + (error_ ? error_ : "syntax error") + " at byte " +
           std::to_string(error_at_);
  }

  // At the opening quote. Appends the decoded text to `out` unless the mode is skip.
  bool string(std::string* out, Mode mode) {
    // Steps past the opening quote. `run` marks the start of the plain bytes that are not yet
    // copied to `out`.
    ++p_;
    const char* run = p_;
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time, straight to the first one that needs a look.
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i below_space = _mm_set1_epi8(0x1f);
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
        if (const int m = _mm_movemask_epi8(special); m != 0) {
          p_ += __builtin_ctz(static_cast<unsigned>(m));
          break;
        }
        p_ += 16;
      }
#endif
      // Covers the tail shorter than sixteen bytes, or every byte when SSE2 is absent. The last
      // few bytes, and any word holding a special byte, go to the one-by-one checks below.
      while (end_ - p_ >= 8) {
        uint64_t v;
        std::memcpy(&v, p_, 8);
        if (has_special(v)) break;
        p_ += 8;
      }
      if (p_ >= end_) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // The run excludes the closing quote, which the next line steps over.
        if (mode != Mode::skip) out->append(run, p_);
        ++p_;
        return true;
      }
      // JSON forbids raw control characters inside strings.
      if (c < 0x20) return fail("control character in string");
      // This is reached when a word scan stopped on a word whose special byte lies further on. The
      // plain byte is stepped over and the fast scans resume.
      if (c != '\\') {
        ++p_;
        continue;
      }
      // The plain run is flushed before the escape, since the escape's own characters are not
      // copied.
      if (mode != Mode::skip) out->append(run, p_);
      ++p_;
      if (p_ >= end_) return fail("unterminated string");
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          if (!unicode_escape(out, mode)) return false;
          break;
        default:
          // The cursor goes back onto the bad escape letter so that the reported offset points at
          // it.
          --p_;
          return fail("invalid escape");
      }
      if (plain != 0 && mode != Mode::skip) out->push_back(plain);
      // Plain copying starts again after the escape.
      run = p_;
    }
  }

  // One value of any kind. Containers are walked with an explicit stack, so nesting depth costs
  // one byte each, never a stack frame.
  bool value() {
    // Holds one expected closer per open container. For example, [{"a":1}] pushes ']' and then
    // '}', and they are popped in reverse order.
    std::string closers;
    for (;;) {
      skip_ws();
      if (p_ >= end_) return fail("unexpected end");
      switch (*p_) {
        case '{':
          ++p_;
          skip_ws();
          // An empty container is a complete value at once.
          if (consume('}')) break;
          closers.push_back('}');
          // An object's first member name and colon are read here; the loop then reads that
          // member's value.
          if (!member_name()) return false;
          continue;
        case '[':
          ++p_;
          skip_ws();
          if (consume(']')) break;
          closers.push_back(']');
          // The loop's next pass reads the array's first element.
          continue;
        case '"':
          if (!string(nullptr, Mode::skip)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // A value is complete: close containers until one has a next element.
      for (;;) {
        if (closers.empty()) return true;
        skip_ws();
        if (p_ >= end_) return fail("unexpected end");
        if (*p_ == ',') {
          ++p_;
          // In an object, a comma must be followed by another name and colon; in an array, it goes
          // straight to the next value.
          if (closers.back() == '}' && !member_name()) return false;
          break;
        }
        // For example, [1} fails here, because ']' was expected.
        if (*p_ != closers.back()) return fail("expected ',' or a closing bracket");
        ++p_;
        closers.pop_back();
      }
    }
  }

  // A member name and its colon, inside an object being skipped.
  bool member_name() {
    skip_ws();
    if (p_ >= end_ || *p_ != '"') return fail("expected a member name");
    if (!string(nullptr, Mode::skip)) return false;
    skip_ws();
    if (!consume(':')) return fail("expected ':'");
    return true;
  }

 private:
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return fail("invalid literal");
    p_ += word.size();
    return true;
  }

  bool digits() {
    if (p_ >= end_ || !is_digit(*p_)) return fail("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // Follows JSON's number grammar: there is no leading '+', nothing may follow a leading 0 but a
  // fraction or exponent, and a '.' or exponent needs at least one digit.
  bool number() {
    const bool minus = consume('-');
    if (p_ >= end_) return fail("invalid number");
    // A leading 0 takes no more digits. For example, "01" stops after the 0, and the '1' fails
    // where a ',', a closer or the end is expected.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      // This cannot fail, since a digit is already known to be here.
      digits();
    } else {
      // Any byte that cannot start a value lands here, so a stray character is reported as
      // unexpected.
      return fail(minus ? "invalid number" : "unexpected character");
    }
    if (consume('.') && !digits()) return false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      // The exponent may have one optional sign.
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  // Reads four hex digits in either case. For example, "00e9" gives 0xE9.
  bool hex4(uint32_t& v) {
    // The length is checked before the loop, so the four reads stay inside the input.
    if (end_ - p_ < 4) return fail("invalid \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_;
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid \\u escape");
      }
      v = v << 4 | d;
      ++p_;
    }
    return true;
  }

  // After "\u".
  bool unicode_escape(std::string* out, Mode mode) {
    uint32_t cp;
    if (!hex4(cp)) return false;
    // Checking only needs the four hex digits; surrogates are not examined.
    if (mode == Mode::skip) return true;
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
    if (high && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const char* back = p_;
      p_ += 2;
      uint32_t second;
      if (!hex4(second)) return false;
      if (second >= 0xDC00 && second <= 0xDFFF) {
        append_utf8(*out, 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00));
        return true;
      }
      p_ = back;  // not a pair: the second escape is read on its own
    }
    if (high || low) {
      if (mode == Mode::value) return fail("lone surrogate in a routing value");
      out->push_back('\xFF');
      return true;
    }
    append_utf8(*out, cp);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* error_ = nullptr;
  size_t error_at_ = 0;
};

// Maps a member name to its routing field. Every other name answers null, "payload" included.
StringKey* routing_key(Scanned& out, std::string_view name) {
  if (name == "type") return &out.type;
  if (name == "peerId") return &out.peer_id;
  if (name == "sessionId") return &out.session_id;
  if (name == "from") return &out.from;
  if (name == "to") return &out.to;
  return nullptr;
}

}  // namespace

// The whole text must be one value, with nothing but white space after it.
bool is_json(std::string_view text) {
  Reader r(text);
  if (!r.value()) return false;
  r.skip_ws();
  return r.at_end();
}

ScanResult scan_message(std::string_view text, Scanned& out) {
  // The reset keeps fields from a previous message from surviving, so a missing key reads as
  // absent.
  out = Scanned{};
  Reader r(text);
  r.skip_ws();
  if (r.at_end()) return {false, "Invalid JSON: empty message"};
  // A top-level value that is not an object is either valid JSON of another kind or malformed
  // text. The second pass only locates the error.
  if (r.peek() != '{') {
    if (is_json(text)) return {false, "Message is not a JSON object"};
    r.value();
    return {false, r.error_text()};
  }
  r.consume('{');
  r.skip_ws();
  std::string name;
  // "{}" is accepted, with every key left absent.
  if (!r.consume('}')) {
    for (;;) {
      r.skip_ws();
      if (r.at_end() || r.peek() != '"') {
        r.fail("expected a member name");
        return {false, r.error_text()};
      }
      name.clear();
      if (!r.string(&name, Reader::Mode::name)) return {false, r.error_text()};
      r.skip_ws();
      if (!r.consume(':')) {
        r.fail("expected ':'");
        return {false, r.error_text()};
      }
      r.skip_ws();
      if (StringKey* key = routing_key(out, name)) {
        // The previous text is cleared so that a repeated key keeps only its last value.
        key->text.clear();
        if (!r.at_end() && r.peek() == '"') {
          key->state = StringKey::State::string;
          if (!r.string(&key->text, Reader::Mode::value)) return {false, r.error_text()};
        } else {
          // A routing key with a non-string value is recorded as other, but is still checked as
          // JSON.
          key->state = StringKey::State::other;
          if (!r.value()) return {false, r.error_text()};
        }
      } else {
        const char* start = r.pos();
        if (!r.value()) return {false, r.error_text()};
        // The slice runs from the value's first byte to just past its end, since white space was
        // skipped before start. A repeated payload keeps the last slice.
        if (name == "payload") out.payload = std::string_view(start, r.pos() - start);
      }
      r.skip_ws();
      if (r.consume(',')) continue;
      if (r.consume('}')) break;
      r.fail("expected ',' or '}'");
      return {false, r.error_text()};
    }
  }
  r.skip_ws();
  // Text after the object is refused, just as is_json refuses it.
  if (!r.at_end()) {
    r.fail("unexpected text after the object");
    return {false, r.error_text()};
  }
  return {true, {}};
}

}  // namespace murvex::signal
