// The colour conversion for the JPEG encoder: known colours, and every vector path giving
// exactly what the one-pixel-at-a-time path gives, at widths around the vector steps.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "capture/yuv.hpp"

namespace murvex::capture {
namespace {

// Holds the output of one call: two luma rows of the padded width and, since each chroma sample
// covers a 2x2 block, Cb and Cr rows of half that width.
struct Planes {
  std::vector<uint8_t> y0, y1, cb, cr;
  explicit Planes(uint32_t padded) : y0(padded), y1(padded), cb(padded / 2), cr(padded / 2) {}
  bool operator==(const Planes&) const = default;
};

// Every test runs each path. bgrx_to_yuv420_using returns false for a path it can't run, so
// results are checked only where the path does run.
constexpr YuvPath kPaths[] = {YuvPath::Scalar, YuvPath::Sse2, YuvPath::Avx2};

TEST(BgrxToYuv420, KnownColours) {
  const struct {
    const char* name;
    uint8_t b, g, r;
    uint8_t y, cb, cr;
  } cases[] = {
      {"black", 0, 0, 0, 0, 128, 128},      {"white", 255, 255, 255, 255, 128, 128},
      {"grey", 77, 77, 77, 77, 128, 128},   {"red", 0, 0, 255, 76, 85, 255},
      {"green", 0, 255, 0, 150, 44, 21},    {"blue", 255, 0, 0, 29, 255, 107},
      {"yellow", 0, 255, 255, 226, 1, 149},
  };
  // The expected values follow the JFIF full-range equations, rounded and clamped: red gives Y
  // 0.299 * 255 = 76.2, so 76, and Cr 128 + 127.5, clamped to 255. The row is 40 wide but the
  // planes are 48, so the 8 padding columns must repeat the colour too.
  const uint32_t width = 40, padded = 48;
  for (const auto& c : cases) {
    std::vector<uint8_t> row(width * 4);
    for (uint32_t x = 0; x < width; ++x) {
      row[x * 4] = c.b, row[x * 4 + 1] = c.g, row[x * 4 + 2] = c.r, row[x * 4 + 3] = 0;
    }
    for (YuvPath path : kPaths) {
      SCOPED_TRACE(std::string(c.name) + " on path " + std::to_string(int(path)));
      Planes p(padded);
      // The same row serves as both lines of the pair.
      if (!bgrx_to_yuv420_using(path, row.data(), row.data(), width, padded, p.y0.data(),
                                p.y1.data(), p.cb.data(), p.cr.data())) {
        continue;  // not on this processor
      }
      EXPECT_EQ(p.y0, std::vector<uint8_t>(padded, c.y));
      EXPECT_EQ(p.y1, std::vector<uint8_t>(padded, c.y));
      EXPECT_EQ(p.cb, std::vector<uint8_t>(padded / 2, c.cb));
      EXPECT_EQ(p.cr, std::vector<uint8_t>(padded / 2, c.cr));
    }
  }
}

TEST(BgrxToYuv420, ChromaIsTheMeanOfEachBlockAndPaddingRepeatsTheLastColumn) {
  // One block of four different pixels, then a last column of its own.
  const uint8_t r0[] = {0, 0, 255, 0, 255, 255, 255, 0, 10, 20, 30, 0};
  const uint8_t r1[] = {0, 255, 0, 0, 255, 0, 0, 0, 10, 20, 30, 0};
  for (YuvPath path : kPaths) {
    SCOPED_TRACE(int(path));
    // Width 3 is padded to 6. Chroma 0 covers columns 0 and 1, chroma 1 covers column 2 and its
    // copy at 3, and chroma 2 covers only the copies at 4 and 5, so chroma 1 and chroma 2 must
    // match.
    Planes p(6);
    if (!bgrx_to_yuv420_using(path, r0, r1, 3, 6, p.y0.data(), p.y1.data(), p.cb.data(),
                              p.cr.data())) {
      continue;
    }
    // Mean of red, white, green, blue: B 127.5, G 127.5, R 127.5, so grey.
    EXPECT_EQ(p.cb[0], 128);
    EXPECT_EQ(p.cr[0], 128);
    const uint8_t y_last = p.y0[2];
    EXPECT_EQ(p.y0[3], y_last);
    EXPECT_EQ(p.y0[5], y_last);
    EXPECT_EQ(p.cb[1], p.cb[2]);
    EXPECT_EQ(p.cr[1], p.cr[2]);
  }
}

TEST(BgrxToYuv420, VectorPathsMatchTheScalarPathExactly) {
  std::mt19937 rng(11);
  const uint32_t widths[] = {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 640, 1919, 1920};
  for (uint32_t width : widths) {
    // Rounded up to a multiple of 16: width 17 gives 32, and width 1 gives 16.
    const uint32_t padded = (width + 15) / 16 * 16;
    std::vector<uint8_t> r0(width * 4), r1(width * 4);
    for (auto& v : r0) v = static_cast<uint8_t>(rng());
    for (auto& v : r1) v = static_cast<uint8_t>(rng());
    // Saturated colours at both ends reach the rounding limits.
    r0[0] = r0[1] = 0, r0[2] = 255;
    r1[(width - 1) * 4] = 255, r1[(width - 1) * 4 + 1] = r1[(width - 1) * 4 + 2] = 0;
    Planes want(padded);
    // The one-pixel-at-a-time path is the reference that every other path must equal exactly.
    ASSERT_TRUE(bgrx_to_yuv420_using(YuvPath::Scalar, r0.data(), r1.data(), width, padded,
                                     want.y0.data(), want.y1.data(), want.cb.data(),
                                     want.cr.data()));
    for (YuvPath path : {YuvPath::Sse2, YuvPath::Avx2}) {
      SCOPED_TRACE("width " + std::to_string(width) + " path " + std::to_string(int(path)));
      Planes got(padded);
      if (!bgrx_to_yuv420_using(path, r0.data(), r1.data(), width, padded, got.y0.data(),
                                got.y1.data(), got.cb.data(), got.cr.data())) {
        continue;
      }
      EXPECT_TRUE(got == want);
      Planes chosen(padded);
      // bgrx_to_yuv420 picks a path by itself, and whatever it picks must also equal the
      // reference.
      bgrx_to_yuv420(r0.data(), r1.data(), width, padded, chosen.y0.data(), chosen.y1.data(),
                     chosen.cb.data(), chosen.cr.data());
      EXPECT_TRUE(chosen == want);
    }
  }
}

}  // namespace
}  // namespace murvex::capture
