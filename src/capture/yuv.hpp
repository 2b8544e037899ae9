#pragma once
// B,G,R,X pixels to the Y, Cb, Cr planes of a 4:2:0 JPEG, two source rows at a time. Chroma is
// taken from the mean of each 2x2 block, which is what converting every pixel and then
// averaging gives, in a quarter of the work.

#include <cstdint>

namespace murvex::capture {

// Converts rows `row0` and `row1` of `width` pixels (pass one row twice for an image's last odd
// row). Writes `padded` luma samples to `y0` and `y1` and padded / 2 chroma samples to `cb` and
// `cr`; columns past `width` repeat the last pixel. `padded` is even and at least `width`.
void bgrx_to_yuv420(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint32_t padded,
                    uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr);

// The same through one given code path; the vector paths must match the scalar one exactly.
// A path this processor lacks converts nothing and gives false.
enum class YuvPath { Scalar, Sse2, Avx2 };
bool bgrx_to_yuv420_using(YuvPath path, const uint8_t* row0, const uint8_t* row1, uint32_t width,
                          uint32_t padded, uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr);

}  // namespace murvex::capture
