#include "capture/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace murvex::capture {
namespace {

// Fixed point: the vertical pass sums 8-bit samples times 8-bit weights in 16 bits (at most
// 255 * 256, so it never overflows), the horizontal pass 15-bit values times 14-bit weights
// in 32 bits.
constexpr unsigned kVerticalBits = 8;
constexpr unsigned kHorizontalBits = 14;
constexpr unsigned kRowFraction = 7;  // fraction bits of the row between the passes

#if defined(__SSE2__)
constexpr int kVerticalShift = kVerticalBits - kRowFraction;

// 16 samples of every tap row at x, weighted and summed.
template <unsigned T>
inline void vertical_16(const uint8_t* const* rows, const __m128i* wv, size_t x, int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = zero, hi = zero;
  for (unsigned t = 0; t < T; ++t) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + x));
    lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), wv[t]));
    hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), wv[t]));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_srli_epi16(lo, kVerticalShift));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), _mm_srli_epi16(hi, kVerticalShift));
}

template <unsigned T>
size_t vertical_fixed(const uint8_t* const* rows, const uint16_t* w, size_t n, int16_t* out) {
  __m128i wv[T];
  for (unsigned t = 0; t < T; ++t) wv[t] = _mm_set1_epi16(static_cast<int16_t>(w[t]));
  size_t x = 0;
  for (; x + 16 <= n; x += 16) vertical_16<T>(rows, wv, x, out);
  return x;
}

size_t vertical_any(const uint8_t* const* rows, const uint16_t* w, unsigned taps, size_t n,
                    int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i lo = zero, hi = zero;
    for (unsigned t = 0; t < taps; ++t) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + x));
      const __m128i wt = _mm_set1_epi16(static_cast<int16_t>(w[t]));
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), wt));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), wt));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_srli_epi16(lo, kVerticalShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), _mm_srli_epi16(hi, kVerticalShift));
  }
  return x;
}
#endif

// One output row of the vertical pass over `n` bytes of each tap row.
void vertical(const uint8_t* const* rows, const uint16_t* w, unsigned taps, size_t n,
              int16_t* out) {
  size_t x = 0;
#if defined(__SSE2__)
  switch (taps) {
    case 1:
      x = vertical_fixed<1>(rows, w, n, out);
      break;
    case 2:
      x = vertical_fixed<2>(rows, w, n, out);
      break;
    case 3:
      x = vertical_fixed<3>(rows, w, n, out);
      break;
    case 4:
      x = vertical_fixed<4>(rows, w, n, out);
      break;
    case 5:
      x = vertical_fixed<5>(rows, w, n, out);
      break;
    case 6:
      x = vertical_fixed<6>(rows, w, n, out);
      break;
    default:
      x = vertical_any(rows, w, taps, n, out);
      break;
  }
#endif
  for (; x < n; ++x) {
    unsigned s = 0;
    for (unsigned t = 0; t < taps; ++t) s += rows[t][x] * unsigned{w[t]};
    out[x] = static_cast<int16_t>(s >> (kVerticalBits - kRowFraction));
  }
}

constexpr int32_t kRound = 1 << (kHorizontalBits + kRowFraction - 1);
constexpr unsigned kShift = kHorizontalBits + kRowFraction;

// `row` holds 4 values a pixel and two spare zero pixels at its end; taps are even and
// `pairs` holds each two weights of an output packed in one 32-bit value.
#if defined(__SSE2__)
// One output pixel of P tap pairs: pixels t and t+1 interleaved as a0 b0 a1 b1 a2 b2 a3 b3
// and multiplied by the pair of weights (wa, wb).
template <unsigned P>
inline __m128i horizontal_pixel(const int16_t* p, const int32_t* pairs) {
  __m128i acc = _mm_set1_epi32(kRound);
  for (unsigned k = 0; k < P; ++k, p += 8) {
    const __m128i ab = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i mixed = _mm_unpacklo_epi16(ab, _mm_srli_si128(ab, 8));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(mixed, _mm_set1_epi32(pairs[k])));
  }
  return _mm_srai_epi32(acc, kShift);
}

// Two output pixels at a time, packed to 8 bytes together.
template <unsigned P>
void horizontal_fixed(const int16_t* row, const Downscaler::Axis& h, const int32_t* pairs,
                      uint8_t* out) {
  const uint32_t* start = h.start.data();
  uint32_t i = 0;
  for (; i + 2 <= h.dst; i += 2, pairs += 2 * P, out += 8) {
    const __m128i a = horizontal_pixel<P>(row + size_t{start[i]} * 4, pairs);
    const __m128i b = horizontal_pixel<P>(row + size_t{start[i + 1]} * 4, pairs + P);
    const __m128i px = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), px);
  }
  if (i < h.dst) {
    const __m128i a = horizontal_pixel<P>(row + size_t{start[i]} * 4, pairs);
    const int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(a, a), a));
    std::memcpy(out, &v, 4);
  }
}
#endif

void horizontal(const int16_t* row, const Downscaler::Axis& h, const int32_t* pairs, uint8_t* out) {
  const unsigned taps = h.taps;
#if defined(__SSE2__)
  switch (taps / 2) {
    case 1:
      return horizontal_fixed<1>(row, h, pairs, out);
    case 2:
      return horizontal_fixed<2>(row, h, pairs, out);
    case 3:
      return horizontal_fixed<3>(row, h, pairs, out);
    case 4:
      return horizontal_fixed<4>(row, h, pairs, out);
    default:
      break;
  }
  const __m128i round = _mm_set1_epi32(kRound);
  for (uint32_t i = 0; i < h.dst; ++i, out += 4) {
    const int16_t* p = row + size_t{h.start[i]} * 4;
    __m128i acc = round;
    for (unsigned t = 0; t < taps; t += 2, p += 8, ++pairs) {
      // Pixels t and t+1 as a0 b0 a1 b1 a2 b2 a3 b3, times the weights (wa, wb).
      const __m128i ab = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i mixed = _mm_unpacklo_epi16(ab, _mm_srli_si128(ab, 8));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(mixed, _mm_set1_epi32(*pairs)));
    }
    acc = _mm_srai_epi32(acc, kShift);
    const __m128i px = _mm_packus_epi16(_mm_packs_epi32(acc, acc), _mm_setzero_si128());
    const int32_t v = _mm_cvtsi128_si32(px);
    std::memcpy(out, &v, 4);
  }
#else
  for (uint32_t i = 0; i < h.dst; ++i, out += 4) {
    const int16_t* p = row + size_t{h.start[i]} * 4;
    int32_t acc[4] = {kRound, kRound, kRound, kRound};
    for (unsigned t = 0; t < taps; t += 2, p += 8, ++pairs) {
      const int32_t wa = static_cast<int16_t>(*pairs & 0xFFFF), wb = *pairs >> 16;
      for (unsigned c = 0; c < 4; ++c) acc[c] += p[c] * wa + p[4 + c] * wb;
    }
    for (unsigned c = 0; c < 4; ++c) {
      out[c] = static_cast<uint8_t>(std::clamp(acc[c] >> kShift, 0, 255));
    }
  }
#endif
}

}  // namespace

Downscaler::Axis Downscaler::make_axis(uint32_t src, uint32_t dst, unsigned bits,
                                       unsigned tap_multiple) {
  Axis a;
  a.src = src;
  a.dst = dst;
  if (src == 0 || dst == 0) return a;
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double support = scale;  // the triangle reaches one input pixel, stretched by the ratio

  struct Tap {
    uint32_t first;
    std::vector<double> w;
  };
  std::vector<Tap> all(dst);
  uint32_t taps = 1;
  for (uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * ratio;
    const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - support)));
    const int64_t hi = std::min<int64_t>(src, static_cast<int64_t>(std::ceil(center + support)));
    Tap& tap = all[i];
    tap.first = static_cast<uint32_t>(lo);
    for (int64_t j = lo; j < hi; ++j) {
      tap.w.push_back(std::max(0.0, 1.0 - std::abs((j + 0.5 - center) / scale)));
    }
    while (tap.w.size() > 1 && tap.w.back() == 0) tap.w.pop_back();
    size_t lead = 0;
    while (lead + 1 < tap.w.size() && tap.w[lead] == 0) ++lead;
    tap.w.erase(tap.w.begin(), tap.w.begin() + static_cast<ptrdiff_t>(lead));
    tap.first += static_cast<uint32_t>(lead);
    taps = std::max<uint32_t>(taps, static_cast<uint32_t>(tap.w.size()));
  }
  taps = (taps + tap_multiple - 1) / tap_multiple * tap_multiple;
  a.taps = taps;
  a.start.resize(dst);
  a.weights.assign(size_t{dst} * taps, 0);
  const int32_t one = 1 << bits;
  for (uint32_t i = 0; i < dst; ++i) {
    // Every output reads `taps` inputs; near the far edge the window shifts left (never
    // below 0: inputs past the end are zero-weighted spares) and the extra weights stay zero.
    const uint32_t start = src >= taps ? std::min(all[i].first, src - taps) : 0;
    a.start[i] = start;
    const uint32_t offset = all[i].first - start;
    double sum = 0;
    for (double w : all[i].w) sum += w;
    if (sum <= 0) {
      all[i].w.assign(1, 1.0);
      sum = 1;
    }
    // Rounded weights, the rounding error given to the largest so that they add up exactly.
    int32_t* w = a.weights.data() + size_t{i} * taps + offset;
    int32_t total = 0;
    size_t largest = 0;
    for (size_t k = 0; k < all[i].w.size(); ++k) {
      w[k] = static_cast<int32_t>(std::lround(all[i].w[k] / sum * one));
      total += w[k];
      if (w[k] > w[largest]) largest = k;
    }
    w[largest] += one - total;
  }
  return a;
}

Downscaler::Downscaler(unsigned threads) {
  if (threads == 0) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    threads = std::min(hw, 4u);
  }
  threads_ = threads;
  bands_.resize(threads_);
}

Downscaler::~Downscaler() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void Downscaler::run_rows(unsigned band, unsigned bands) {
  const uint32_t dh = v_.dst;
  const uint32_t y0 = static_cast<uint32_t>(uint64_t{dh} * band / bands);
  const uint32_t y1 = static_cast<uint32_t>(uint64_t{dh} * (band + 1) / bands);
  std::vector<int16_t>& acc = bands_[band].acc;
  std::vector<const uint8_t*>& rows = bands_[band].rows;
  const size_t n = size_t{h_.src} * 4;
  // Room for the horizontal pass to read whole pairs of pixels past the end.
  acc.assign(n + size_t{h_.taps + 2} * 4, 0);
  rows.resize(v_.taps);
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t t = 0; t < v_.taps; ++t) rows[t] = src_ + (size_t{v_.start[y]} + t) * pitch_;
    vertical(rows.data(), v_weights_.data() + size_t{y} * v_.taps, v_.taps, n, acc.data());
    horizontal(acc.data(), h_, h_pairs_.data(), dst_ + size_t{y} * h_.dst * 4);
  }
}

void Downscaler::worker(unsigned band) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || job_ != seen; });
      if (quit_) return;
      seen = job_;
    }
    run_rows(band, threads_);
    {
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

void Downscaler::resize(const uint8_t* src, uint32_t sw, uint32_t sh, size_t pitch, uint8_t* dst,
                        uint32_t dw, uint32_t dh) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  if (h_.src != sw || h_.dst != dw) {
    h_ = make_axis(sw, dw, kHorizontalBits, 2);
    h_pairs_.resize(h_.weights.size() / 2);
    for (size_t k = 0; k < h_pairs_.size(); ++k) {
      const uint32_t lo = static_cast<uint16_t>(h_.weights[2 * k]);
      const uint32_t hi = static_cast<uint16_t>(h_.weights[2 * k + 1]);
      h_pairs_[k] = static_cast<int32_t>(lo | (hi << 16));
    }
  }
  if (v_.src != sh || v_.dst != dh) {
    v_ = make_axis(sh, dh, kVerticalBits, 1);
    v_weights_.assign(v_.weights.begin(), v_.weights.end());
  }
  src_ = src;
  pitch_ = pitch;
  dst_ = dst;
  // Small images are not worth waking anybody for.
  if (threads_ == 1 || size_t{sw} * sh < 512 * 512) {
    run_rows(0, 1);
    return;
  }
  if (workers_.empty()) {
    for (unsigned b = 1; b < threads_; ++b) workers_.emplace_back([this, b] { worker(b); });
  }
  {
    std::lock_guard lock(mutex_);
    pending_ = threads_ - 1;
    ++job_;
  }
  wake_.notify_all();
  run_rows(0, threads_);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace murvex::capture
