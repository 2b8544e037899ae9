#pragma once
// B,G,R,X pixels to a baseline JPEG, 4:2:0: our own colour conversion, fed strip by strip to
// libjpeg-turbo's raw-data input so each strip is still in cache when it is compressed.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace murvex::capture {

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Rows are `pitch` bytes apart (at least width * 4). False when the encoder fails; the
  // previous stream is then gone too.
  bool encode(const uint8_t* bgrx, uint32_t width, uint32_t height, size_t pitch, int quality);

  const uint8_t* data() const;
  size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace murvex::capture
