#pragma once
// What the bench's host screen shows: a fixed texture whose JPEG is about the size of a real
// desktop's, and a frame code, a row of kCodeBlocks black or white squares: 1 0, the 20-bit
// counter (least significant bit first), its CRC-8, 0 1. glass_probe.js reads it back.

#include <cstdint>
#include <vector>

namespace glass {

constexpr int kCounterBits = 20;
constexpr int kCodeBlocks = 2 + kCounterBits + 8 + 2;

inline uint8_t crc8(uint32_t counter) {
  uint8_t crc = 0;
  for (int i = 0; i < 3; ++i) {
    crc ^= static_cast<uint8_t>(counter >> (8 * i));
    for (int b = 0; b < 8; ++b)
      crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

inline std::vector<bool> code_bits(uint32_t counter) {
  std::vector<bool> bits = {true, false};
  for (int i = 0; i < kCounterBits; ++i) bits.push_back((counter >> i) & 1);
  const uint8_t crc = crc8(counter);
  for (int i = 0; i < 8; ++i) bits.push_back((crc >> i) & 1);
  bits.push_back(false);
  bits.push_back(true);
  return bits;
}

// 0xRRGGBB at (x, y): tiles of colour with fine noise, so that JPEG has real work and size.
inline uint32_t texture(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  const int noise = static_cast<int>((h >> 24) % 88) - 44;
  const int tx = x / 64, ty = y / 48;
  auto channel = [&](int base) {
    const int v = 48 + (base % 160) + noise;
    return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  return channel(tx * 37 + ty * 11) << 16 | channel(ty * 53 + tx * 7) << 8 |
         channel((tx + ty) * 29);
}

}  // namespace glass
