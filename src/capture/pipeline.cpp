#include "capture/pipeline.hpp"

#include <span>

#include "capture/scale.hpp"
#include "json/writer.hpp"

namespace murvex::capture {

FrameSize encoded_size(uint32_t width, uint32_t height) {
  if (width <= kMaxFrameWidth) return {width, height};
  // Unsigned 32-bit arithmetic, fraction dropped, as the frames have always been sized.
  return {kMaxFrameWidth, static_cast<uint32_t>(height * kMaxFrameWidth / width)};
}

FramePipeline::FramePipeline(unsigned scale_threads) : scale_threads_(scale_threads) {}

FramePipeline::~FramePipeline() = default;

bool FramePipeline::encode(const uint8_t* bgrx, uint32_t width, uint32_t height, size_t pitch) {
  // B,G,R,X is read as it is: the fourth byte never enters a JPEG, and a swap would only cost.
  return jpeg_.encode(bgrx, width, height, pitch, kJpegQuality);
}

std::optional<std::string> FramePipeline::process(const uint8_t* data, size_t size, size_t pitch,
                                                  uint32_t width, uint32_t height) {
  const uint64_t row = uint64_t{width} * 4;
  if (size < row * height) return std::nullopt;
  if (pitch < row) pitch = row;
  if (height > 1 && pitch > (size - row) / (height - 1)) return std::nullopt;

  const FrameSize out = encoded_size(width, height);
  bool ok;
  if (out.width == width) {
    ok = encode(data, width, height, pitch);
  } else {
    const size_t need = size_t{out.width} * out.height * 4;
    if (scaled_capacity_ < need) {
      scaled_.reset(new uint8_t[need]);
      scaled_capacity_ = need;
    }
    if (!scaler_) scaler_ = std::make_unique<Downscaler>(scale_threads_);
    scaler_->resize(data, width, height, pitch, scaled_.get(), out.width, out.height);
    ok = encode(scaled_.get(), out.width, out.height, size_t{out.width} * 4);
  }
  if (!ok) return std::nullopt;

  const std::span<const uint8_t> jpeg(jpeg_.data(), jpeg_.size());
  json::Writer w(jpeg.size() * 4 + 64);
  w.begin_object().key("width").uint(out.width).key("height").uint(out.height).key("data");
  data_array_.begin = w.str().size();
  w.bytes(jpeg);
  data_array_.end = w.str().size();
  data_array_.count = jpeg.size();
  w.key("format").string("jpeg").end_object();
  return w.take();
}

}  // namespace murvex::capture
