#include "capture/scale.hpp"

#include <algorithm>
#include <cmath>

namespace murvex::capture {
namespace {

// Inner loops run over fixed-length chunks so the compiler vectorises them.
constexpr size_t kChunk = 256;

inline uint8_t to_u8(float v) {
  v += 0.5f;
  v = v < 0.f ? 0.f : (v > 255.f ? 255.f : v);
  return static_cast<uint8_t>(v);
}

template <size_t N>
inline void vertical_chunk(const uint8_t* const* rows, const float* w, unsigned taps, size_t x,
                           float* acc) {
  float tmp[N];
  const uint8_t* r0 = rows[0] + x;
  const float w0 = w[0];
  for (size_t i = 0; i < N; ++i) tmp[i] = w0 * static_cast<float>(r0[i]);
  for (unsigned t = 1; t < taps; ++t) {
    const uint8_t* r = rows[t] + x;
    const float wt = w[t];
    for (size_t i = 0; i < N; ++i) tmp[i] += wt * static_cast<float>(r[i]);
  }
  for (size_t i = 0; i < N; ++i) acc[x + i] = tmp[i];
}

// One output row of the vertical pass over `n` bytes of each source row.
void vertical(const uint8_t* const* rows, const float* w, unsigned taps, size_t n, float* acc) {
  size_t x = 0;
  for (; x + kChunk <= n; x += kChunk) vertical_chunk<kChunk>(rows, w, taps, x, acc);
  for (; x < n; ++x) {
    float s = 0.f;
    for (unsigned t = 0; t < taps; ++t) s += w[t] * static_cast<float>(rows[t][x]);
    acc[x] = s;
  }
}

template <unsigned T>
void horizontal_fixed(const float* acc, const Downscaler::Axis& h, uint8_t* out) {
  const float* w = h.weights.data();
  for (uint32_t i = 0; i < h.dst; ++i, w += T, out += 4) {
    const float* p = acc + size_t{h.start[i]} * 4;
    float s[4] = {0.f, 0.f, 0.f, 0.f};
    for (unsigned t = 0; t < T; ++t) {
      for (unsigned c = 0; c < 4; ++c) s[c] += w[t] * p[t * 4 + c];
    }
    for (unsigned c = 0; c < 4; ++c) out[c] = to_u8(s[c]);
  }
}

void horizontal_any(const float* acc, const Downscaler::Axis& h, uint8_t* out) {
  const unsigned taps = h.taps;
  const float* w = h.weights.data();
  for (uint32_t i = 0; i < h.dst; ++i, w += taps, out += 4) {
    const float* p = acc + size_t{h.start[i]} * 4;
    float s[4] = {0.f, 0.f, 0.f, 0.f};
    for (unsigned t = 0; t < taps; ++t) {
      for (unsigned c = 0; c < 4; ++c) s[c] += w[t] * p[t * 4 + c];
    }
    for (unsigned c = 0; c < 4; ++c) out[c] = to_u8(s[c]);
  }
}

void horizontal(const float* acc, const Downscaler::Axis& h, uint8_t* out) {
  switch (h.taps) {
    case 1:
      return horizontal_fixed<1>(acc, h, out);
    case 2:
      return horizontal_fixed<2>(acc, h, out);
    case 3:
      return horizontal_fixed<3>(acc, h, out);
    case 4:
      return horizontal_fixed<4>(acc, h, out);
    case 5:
      return horizontal_fixed<5>(acc, h, out);
    case 6:
      return horizontal_fixed<6>(acc, h, out);
    case 7:
      return horizontal_fixed<7>(acc, h, out);
    case 8:
      return horizontal_fixed<8>(acc, h, out);
    default:
      return horizontal_any(acc, h, out);
  }
}

}  // namespace

Downscaler::Axis Downscaler::make_axis(uint32_t src, uint32_t dst) {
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
    double sum = 0;
    for (int64_t j = lo; j < hi; ++j) {
      const double w = std::max(0.0, 1.0 - std::abs((j + 0.5 - center) / scale));
      tap.w.push_back(w);
      sum += w;
    }
    // Trim zero weights at both ends.
    while (tap.w.size() > 1 && tap.w.back() == 0) tap.w.pop_back();
    size_t lead = 0;
    while (lead + 1 < tap.w.size() && tap.w[lead] == 0) ++lead;
    tap.w.erase(tap.w.begin(), tap.w.begin() + static_cast<ptrdiff_t>(lead));
    tap.first += static_cast<uint32_t>(lead);
    if (sum <= 0) {
      tap.w.assign(1, 1.0);
      sum = 1;
    }
    for (double& w : tap.w) w /= sum;
    taps = std::max<uint32_t>(taps, static_cast<uint32_t>(tap.w.size()));
  }
  taps = std::min(taps, src);
  a.taps = taps;
  a.start.resize(dst);
  a.weights.assign(size_t{dst} * taps, 0.f);
  for (uint32_t i = 0; i < dst; ++i) {
    // Every output reads `taps` inputs; near the far edge the window shifts left and the
    // extra weights stay zero.
    const uint32_t start = std::min(all[i].first, src - taps);
    a.start[i] = start;
    const uint32_t offset = all[i].first - start;
    for (size_t k = 0; k < all[i].w.size() && offset + k < taps; ++k) {
      a.weights[size_t{i} * taps + offset + k] = static_cast<float>(all[i].w[k]);
    }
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
  std::vector<float>& acc = bands_[band].acc;
  std::vector<const uint8_t*>& rows = bands_[band].rows;
  const size_t n = size_t{h_.src} * 4;
  acc.resize(n);
  rows.resize(v_.taps);
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t t = 0; t < v_.taps; ++t) rows[t] = src_ + (size_t{v_.start[y]} + t) * pitch_;
    vertical(rows.data(), v_.weights.data() + size_t{y} * v_.taps, v_.taps, n, acc.data());
    horizontal(acc.data(), h_, dst_ + size_t{y} * h_.dst * 4);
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
  if (h_.src != sw || h_.dst != dw) h_ = make_axis(sw, dw);
  if (v_.src != sh || v_.dst != dh) v_ = make_axis(sh, dh);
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
