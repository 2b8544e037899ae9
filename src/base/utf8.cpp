/*
 * Checks and repairs UTF-8 by walking the string one sequence at a time through sequence_length.
 * is_valid_utf8 stops at the first ill-formed sequence. lossy_utf8 copies each well-formed
 * sequence and replaces each ill-formed subpart with U+FFFD.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace murvex {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the
// length of the maximal ill-formed subpart to replace.
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after ED,
    // and code points above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the string marks the bytes seen so far as bad. For example,
    // E2 82 at the end gives k = 2, bad = 2, and one U+FFFD.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    const size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    const size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1 whenever sequence_length returns 0, so the loop always moves forward.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace murvex
