#include "capture/yuv.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace murvex::capture {
namespace {

// ITU-R BT.601 full range, as JFIF has it. Luma in 1/32768, chroma in 1/16384 of a 4-pixel sum;
// each row of weights adds up exactly, so grey stays grey and chroma of grey is 128.
constexpr int kYB = 3735, kYG = 19235, kYR = 9798;
constexpr int kCbB = 8192, kCbG = -5427, kCbR = -2765;
constexpr int kCrB = -1332, kCrG = -6860, kCrR = 8192;
constexpr int kYRound = 1 << 14;
constexpr int kCRound = (128 << 16) + (1 << 15);

inline uint8_t luma(const uint8_t* p) {
  return static_cast<uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYRound) >> 15);
}

// Pixels [x0, padded) of both rows, with columns past the width repeating the last pixel.
void convert_tail(const uint8_t* r0, const uint8_t* r1, uint32_t width, uint32_t x0,
                  uint32_t padded, uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  for (uint32_t x = x0; x < padded; x += 2) {
    const uint8_t* a = r0 + size_t{std::min(x, width - 1)} * 4;
    const uint8_t* b = r0 + size_t{std::min(x + 1, width - 1)} * 4;
    const uint8_t* c = r1 + size_t{std::min(x, width - 1)} * 4;
    const uint8_t* d = r1 + size_t{std::min(x + 1, width - 1)} * 4;
    y0[x] = luma(a);
    y0[x + 1] = luma(b);
    y1[x] = luma(c);
    y1[x + 1] = luma(d);
    const int sb = a[0] + b[0] + c[0] + d[0];
    const int sg = a[1] + b[1] + c[1] + d[1];
    const int sr = a[2] + b[2] + c[2] + d[2];
    // Pure blue and pure red round up to 256; the vector forms saturate there too.
    cb[x / 2] =
        static_cast<uint8_t>(std::min((kCbB * sb + kCbG * sg + kCbR * sr + kCRound) >> 16, 255));
    cr[x / 2] =
        static_cast<uint8_t>(std::min((kCrB * sb + kCrG * sg + kCrR * sr + kCRound) >> 16, 255));
  }
}

#if defined(__x86_64__)

// [a0+a1, a2+a3, b0+b1, b2+b3] in each 128-bit lane.
inline __m128i pair_sums(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

// Four pixels to four 32-bit luma values.
inline __m128i luma4(__m128i px) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), w);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), w);
  return _mm_srai_epi32(_mm_add_epi32(pair_sums(lo, hi), _mm_set1_epi32(kYRound)), 15);
}

// 8 pixels of two rows a step.
uint32_t convert_sse2(const uint8_t* r0, const uint8_t* r1, uint32_t width, uint8_t* y0,
                      uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i wb = _mm_setr_epi16(kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0);
  const __m128i wr = _mm_setr_epi16(kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0);
  const __m128i round = _mm_set1_epi32(kCRound);
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x * 4));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x * 4 + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x * 4));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x * 4 + 16));
    const __m128i ya = _mm_packs_epi32(luma4(a0), luma4(a1));
    const __m128i yb = _mm_packs_epi32(luma4(b0), luma4(b1));
    const __m128i yy = _mm_packus_epi16(ya, yb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), yy);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_srli_si128(yy, 8));
    // Column sums of the two rows, then sums of neighbouring columns: one B,G,R,X sum per block.
    const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
    const __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
    const __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
    const __m128i s3 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
    const __m128i q01 = _mm_add_epi16(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
    const __m128i q23 = _mm_add_epi16(_mm_unpacklo_epi64(s2, s3), _mm_unpackhi_epi64(s2, s3));
    __m128i u = pair_sums(_mm_madd_epi16(q01, wb), _mm_madd_epi16(q23, wb));
    __m128i v = pair_sums(_mm_madd_epi16(q01, wr), _mm_madd_epi16(q23, wr));
    u = _mm_srai_epi32(_mm_add_epi32(u, round), 16);
    v = _mm_srai_epi32(_mm_add_epi32(v, round), 16);
    const __m128i uv16 = _mm_packs_epi32(u, v);
    const __m128i uv = _mm_packus_epi16(uv16, uv16);
    const int32_t u4 = _mm_cvtsi128_si32(uv), v4 = _mm_cvtsi128_si32(_mm_srli_si128(uv, 4));
    __builtin_memcpy(cb + x / 2, &u4, 4);
    __builtin_memcpy(cr + x / 2, &v4, 4);
  }
  return x;
}

__attribute__((target("avx2"))) inline __m256i pair_sums256(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_add_epi32(even, odd);
}

// Eight pixels to eight 32-bit luma values, in pixel order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i w =
      _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), w);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), w);
  return _mm256_srai_epi32(_mm256_add_epi32(pair_sums256(lo, hi), _mm256_set1_epi32(kYRound)), 15);
}

// 16 pixels of two rows a step.
__attribute__((target("avx2"))) uint32_t convert_avx2(const uint8_t* r0, const uint8_t* r1,
                                                      uint32_t width, uint8_t* y0, uint8_t* y1,
                                                      uint8_t* cb, uint8_t* cr) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wb = _mm256_setr_epi16(kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR,
                                       0, kCbB, kCbG, kCbR, 0);
  const __m256i wr = _mm256_setr_epi16(kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR,
                                       0, kCrB, kCrG, kCrR, 0);
  const __m256i round = _mm256_set1_epi32(kCRound);
  // After a pack, 32-bit groups to pixel order (the packs work within 128-bit lanes)...
  const __m256i pack_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // ...and chroma sums, which come out of the pair sums as 0,1,4,5 | 2,3,6,7, likewise.
  const __m256i chroma_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + x * 4));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + x * 4 + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + x * 4));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + x * 4 + 32));
    const __m256i ya = _mm256_packs_epi32(luma8(a0), luma8(a1));
    const __m256i yb = _mm256_packs_epi32(luma8(b0), luma8(b1));
    const __m256i yy = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ya, yb), pack_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(yy));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(yy, 1));
    const __m256i s0 =
        _mm256_add_epi16(_mm256_unpacklo_epi8(a0, zero), _mm256_unpacklo_epi8(b0, zero));
    const __m256i s1 =
        _mm256_add_epi16(_mm256_unpackhi_epi8(a0, zero), _mm256_unpackhi_epi8(b0, zero));
    const __m256i s2 =
        _mm256_add_epi16(_mm256_unpacklo_epi8(a1, zero), _mm256_unpacklo_epi8(b1, zero));
    const __m256i s3 =
        _mm256_add_epi16(_mm256_unpackhi_epi8(a1, zero), _mm256_unpackhi_epi8(b1, zero));
    const __m256i qa =
        _mm256_add_epi16(_mm256_unpacklo_epi64(s0, s1), _mm256_unpackhi_epi64(s0, s1));
    const __m256i qb =
        _mm256_add_epi16(_mm256_unpacklo_epi64(s2, s3), _mm256_unpackhi_epi64(s2, s3));
    __m256i u = pair_sums256(_mm256_madd_epi16(qa, wb), _mm256_madd_epi16(qb, wb));
    __m256i v = pair_sums256(_mm256_madd_epi16(qa, wr), _mm256_madd_epi16(qb, wr));
    u = _mm256_permutevar8x32_epi32(_mm256_srai_epi32(_mm256_add_epi32(u, round), 16),
                                    chroma_order);
    v = _mm256_permutevar8x32_epi32(_mm256_srai_epi32(_mm256_add_epi32(v, round), 16),
                                    chroma_order);
    const __m256i uv16 = _mm256_packs_epi32(u, v);
    const __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv16, uv16), pack_order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2), _mm256_castsi256_si128(uv));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x / 2),
                     _mm_srli_si128(_mm256_castsi256_si128(uv), 8));
  }
  return x;
}

using Vector = uint32_t (*)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint8_t*, uint8_t*,
                            uint8_t*);
Vector pick() { return __builtin_cpu_supports("avx2") ? convert_avx2 : convert_sse2; }

#endif

}  // namespace

bool bgrx_to_yuv420_using(YuvPath path, const uint8_t* row0, const uint8_t* row1, uint32_t width,
                          uint32_t padded, uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  uint32_t done = 0;
  switch (path) {
    case YuvPath::Scalar:
      break;
#if defined(__x86_64__)
    case YuvPath::Sse2:
      done = convert_sse2(row0, row1, width, y0, y1, cb, cr);
      break;
    case YuvPath::Avx2:
      if (!__builtin_cpu_supports("avx2")) return false;
      done = convert_avx2(row0, row1, width, y0, y1, cb, cr);
      break;
#else
    default:
      return false;
#endif
  }
  convert_tail(row0, row1, width, done, padded, y0, y1, cb, cr);
  return true;
}

void bgrx_to_yuv420(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint32_t padded,
                    uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  uint32_t done = 0;
#if defined(__x86_64__)
  static const Vector vector = pick();
  done = vector(row0, row1, width, y0, y1, cb, cr);
#endif
  convert_tail(row0, row1, width, done, padded, y0, y1, cb, cr);
}

}  // namespace murvex::capture
