/*
 * Turns the host name into a six-digit ID with SipHash-1-3. The hasher packs bytes little-endian
 * into a pending 64-bit word and compresses that word each time eight bytes are complete. finish
 * puts the total length's low byte on top of the last partial word, then runs the finalization
 * rounds. device_id_for feeds an 8-byte length before the name's bytes.
 */
#include "app/device_id.hpp"

#include <cstdint>
#include <cstdio>

namespace murvex {
namespace {

// SipHash with one compression round and three finalization rounds, fed bytes in order.
class SipHash13 {
 public:
  SipHash13(uint64_t k0, uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // length_ % 8 picks the byte's slot in the word: the third byte of a word is shifted left by
      // 16.
      tail_ |= static_cast<uint64_t>(data[i]) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }

  uint64_t finish() {
    const uint64_t b = (static_cast<uint64_t>(length_ & 0xff) << 56) | tail_;
    compress(b);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

std::string device_id_for(const std::optional<std::string>& host_name) {
  SipHash13 h(0, 0);
  if (host_name) {
    // The kernel may hold the fully qualified name; the ID belongs to the machine, not its domain.
    const std::string_view name = std::string_view(*host_name).substr(0, host_name->find('.'));
    const uint64_t n = name.size();
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
    h.write(len, 8);
    h.write(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  }
  char buf[8];
  // The modulo keeps at most six digits and %06u pads them, so 42 becomes 000042, which fits the
  // buffer with its NUL.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(h.finish() % 1000000));
  return buf;
}

}  // namespace murvex
