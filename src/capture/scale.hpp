#pragma once
// Separable triangle-filter downscaler for 4-byte pixels. Channels are filtered alike, so the
// byte order of a pixel does not matter. Buffers and worker threads are kept between calls.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace murvex::capture {

class Downscaler {
 public:
  // `threads` includes the caller's; 0 picks a small number from the processor count.
  explicit Downscaler(unsigned threads = 0);
  ~Downscaler();
  Downscaler(const Downscaler&) = delete;
  Downscaler& operator=(const Downscaler&) = delete;

  // src: sh rows of sw pixels, `pitch` bytes apart. dst: dh rows of dw pixels, packed.
  void resize(const uint8_t* src, uint32_t sw, uint32_t sh, size_t pitch, uint8_t* dst, uint32_t dw,
              uint32_t dh);

  unsigned threads() const { return threads_; }

  // Filter taps of one axis: output i reads `taps` inputs from start[i]. Weights are fixed
  // point and add up to exactly 1 << `bits` for every output.
  struct Axis {
    uint32_t src = 0, dst = 0, taps = 0;
    std::vector<uint32_t> start;
    std::vector<int32_t> weights;  // dst * taps
  };
  static Axis make_axis(uint32_t src, uint32_t dst, unsigned bits, unsigned tap_multiple);

 private:
  void run_rows(unsigned band, unsigned bands);
  void worker(unsigned band);

  unsigned threads_;
  Axis h_, v_;
  std::vector<uint16_t> v_weights_;  // v_.weights narrowed
  std::vector<int32_t> h_pairs_;     // h_.weights as packed pairs of 16-bit values

  // The frame being scaled, shared with the workers.
  const uint8_t* src_ = nullptr;
  size_t pitch_ = 0;
  uint8_t* dst_ = nullptr;
  struct Band {
    std::vector<int16_t> acc;  // one row after the vertical pass, 7 fraction bits
    std::vector<const uint8_t*> rows;
  };
  std::vector<Band> bands_;

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t job_ = 0;
  unsigned pending_ = 0;
  bool quit_ = false;
};

}  // namespace murvex::capture
