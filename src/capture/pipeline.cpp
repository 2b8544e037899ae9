#include "capture/pipeline.hpp"

#include <turbojpeg.h>

#include <span>

#include "capture/scale.hpp"
#include "json/writer.hpp"

namespace murvex::capture {

FrameSize encoded_size(uint32_t width, uint32_t height) {
  if (width <= kMaxFrameWidth) return {width, height};
  // Unsigned 32-bit arithmetic, fraction dropped, as the frames have always been sized.
  return {kMaxFrameWidth, static_cast<uint32_t>(height * kMaxFrameWidth / width)};
}

FramePipeline::FramePipeline(unsigned scale_threads) : scale_threads_(scale_threads) {
  tj_ = tjInitCompress();
}

FramePipeline::~FramePipeline() {
  if (jpeg_ != nullptr) tjFree(jpeg_);
  if (tj_ != nullptr) tjDestroy(static_cast<tjhandle>(tj_));
}

bool FramePipeline::encode(const uint8_t* bgrx, uint32_t width, uint32_t height, size_t pitch) {
  jpeg_size_ = 0;
  if (tj_ == nullptr || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      pitch > INT32_MAX) {
    return false;
  }
  const unsigned long bound =
      tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return false;
  if (jpeg_capacity_ < bound) {
    if (jpeg_ != nullptr) tjFree(jpeg_);
    jpeg_ = tjAlloc(static_cast<int>(bound));
    jpeg_capacity_ = jpeg_ != nullptr ? bound : 0;
    if (jpeg_ == nullptr) return false;
  }
  // The swap to R,G,B,A leaves the JPEG as it is; the encoder reads B,G,R,X as well.
  unsigned char* out = jpeg_;
  unsigned long out_size = jpeg_capacity_;
  const int rc = tjCompress2(static_cast<tjhandle>(tj_), bgrx, static_cast<int>(width),
                             static_cast<int>(pitch), static_cast<int>(height), TJPF_BGRX, &out,
                             &out_size, TJSAMP_420, kJpegQuality, TJFLAG_NOREALLOC);
  if (rc != 0 || out != jpeg_) return false;
  jpeg_size_ = out_size;
  return true;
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

  json::Writer w(jpeg_size_ * 4 + 64);
  w.begin_object()
      .key("width")
      .uint(out.width)
      .key("height")
      .uint(out.height)
      .key("data")
      .bytes(std::span<const uint8_t>(jpeg_, jpeg_size_))
      .key("format")
      .string("jpeg")
      .end_object();
  return w.take();
}

}  // namespace murvex::capture
