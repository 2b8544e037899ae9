// The frame pipeline: payload form, the sizes frames are sent at, which frames are dropped,
// the scaler's filter, and that our encoder of B,G,R,X gives the picture that libjpeg-turbo's
// own encoding of the R,G,B,A image gives, with its quantisation tables and sampling.

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <random>

#include "capture/jpeg.hpp"
#include "capture/pipeline.hpp"
#include "capture/scale.hpp"

namespace murvex::capture {
namespace {

// A desktop-like B,G,R,X image: flat areas, edges and some noise; `pitch` >= w*4.
std::vector<uint8_t> make_image(uint32_t w, uint32_t h, size_t pitch, uint32_t seed = 1) {
  // The buffer is filled with 0xEE first, so pitch padding past w * 4 holds non-zero bytes.
  std::vector<uint8_t> img(pitch * h, 0xEE);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.data() + y * pitch + x * 4;
      // Every third diagonal cell of 37 by 23 pixels is a flat block. Elsewhere blue rises with x
      // and green with y, while red is noise from the seeded generator, so each seed always gives
      // the same image.
      const bool block = ((x / 37) + (y / 23)) % 3 == 0;
      // max(1u, w) keeps the division defined when w is 0.
      p[0] = block ? 200 : static_cast<uint8_t>(x * 255 / std::max(1u, w));
      p[1] = block ? 30 : static_cast<uint8_t>(y * 255 / std::max(1u, h));
      p[2] = static_cast<uint8_t>(rng() & 0xFF);
      p[3] = 0;
    }
  }
  return img;
}

// Smooth and flat colours with sharp edges, as on a desktop: JPEG keeps these close, so a wrong
// channel, row or block stands out against the encoder's own error.
std::vector<uint8_t> make_picture(uint32_t w, uint32_t h, size_t pitch) {
  std::vector<uint8_t> img(pitch * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.data() + y * pitch + x * 4;
      const bool block = ((x / 37) + (y / 23)) % 3 == 0, line = (x + 2 * y) % 97 == 0;
      p[0] = block ? 200 : static_cast<uint8_t>(x * 255 / std::max(1u, w));
      p[1] = block ? 30 : static_cast<uint8_t>(y * 255 / std::max(1u, h));
      // Red steps through five bands of 40 columns (40, 70, 100, 130, 160) and is 255 on thin
      // diagonal lines where x + 2y is a multiple of 97; there is no noise.
      p[2] = line ? 255 : static_cast<uint8_t>(40 + (x / 40 % 5) * 30);
      p[3] = 0;
    }
  }
  return img;
}

std::vector<uint8_t> swap_to_rgba(const std::vector<uint8_t>& bgrx, uint32_t w, uint32_t h,
                                  size_t pitch) {
  // The output is packed: each row is w * 4 bytes, dropping any pitch padding in the source.
  std::vector<uint8_t> out(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* s = bgrx.data() + y * pitch + x * 4;
      uint8_t* d = out.data() + (size_t{y} * w + x) * 4;
      // B,G,R,X becomes R,G,B,A: bytes 0 and 2 change places, and the unused fourth byte is
      // carried over as alpha.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = s[3];
    }
  }
  return out;
}

std::vector<uint8_t> rgba_jpeg(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The reference encoding is libjpeg-turbo's own, from R,G,B,A input at quality 50 with 4:2:0
  // subsampling; the buffer it allocates is copied out and then freed.
  EXPECT_EQ(tjCompress2(tj, rgba.data(), static_cast<int>(w), static_cast<int>(w * 4),
                        static_cast<int>(h), TJPF_RGBA, &out, &size, TJSAMP_420, 50, 0),
            0);
  std::vector<uint8_t> v(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return v;
}

struct Payload {
  uint32_t width, height;
  std::vector<uint8_t> data;
};

Payload parse(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  // at() throws on a missing key, which fails the test rather than reading a default.
  return {j.at("width").get<uint32_t>(), j.at("height").get<uint32_t>(),
          j.at("data").get<std::vector<uint8_t>>()};
}

TEST(EncodedSize, AtMost1920WideHeightInWholePixels) {
  const struct {
    uint32_t w, h;
    FrameSize out;
  } cases[] = {{1920, 1080, {1920, 1080}}, {1921, 1080, {1920, 1079}},
               {2560, 1440, {1920, 1080}}, {3840, 2160, {1920, 1080}},
               {3440, 1440, {1920, 803}},  {1280, 720, {1280, 720}},
               {4000, 1, {1920, 0}},       {0, 0, {0, 0}}};
  // The height is scaled with the width and rounded down, so a 4000x1 desktop gives 1 * 1920 /
  // 4000 = 0.48, which is a height of 0; 0x0 stays 0x0.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_size(c.w, c.h), c.out) << c.w << "x" << c.h;
  }
}

TEST(FramePipeline, PayloadIsCompactWithKeysInOrder) {
  const uint32_t w = 16, h = 8;
  auto img = make_image(w, h, w * 4);
  FramePipeline p(1);
  const auto payload = p.process(img.data(), img.size(), w * 4, w, h);
  ASSERT_TRUE(payload);
  // The data array opens with 255,216, the JPEG start-of-image marker FF D8 written in decimal,
  // and the keys come in the order width, height, data, format.
  EXPECT_EQ(payload->rfind("{\"width\":16,\"height\":8,\"data\":[255,216,", 0), 0u) << *payload;
  const std::string tail = "],\"format\":\"jpeg\"}";
  ASSERT_GE(payload->size(), tail.size());
  EXPECT_EQ(payload->substr(payload->size() - tail.size()), tail);
  // No space appears anywhere, so the JSON must be written in compact form.
  EXPECT_EQ(payload->find(' '), std::string::npos);
  const auto parsed = parse(*payload);
  // The array carries the encoder's buffer byte for byte.
  EXPECT_EQ(parsed.data, std::vector<uint8_t>(p.jpeg_data(), p.jpeg_data() + p.jpeg_size()));
}

struct Decoded {
  // subsampling starts at -1, so a header that fails to read can't pass as TJSAMP_420.
  int width = 0, height = 0, subsampling = -1;
  std::vector<uint8_t> rgb;
};

Decoded decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int colourspace = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling,
                          &colourspace) == 0) {
    // The output is packed R,G,B rows, since a pitch of 0 tells libjpeg-turbo to use width * 3. On
    // a failed decode rgb is emptied, which expect_same_picture asserts against.
    d.rgb.resize(size_t(d.width) * d.height * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB,
                      0) != 0) {
      d.rgb.clear();
    }
  }
  tjDestroy(tj);
  return d;
}

// The bodies of the stream's quantisation-table segments.
std::string quantisation_tables(const std::vector<uint8_t>& jpeg) {
  std::string out;
  // Walks the marker segments from just after the start-of-image marker. It stops at start-of-scan
  // (FF DA), because entropy-coded data follows it, or at any byte that isn't FF.
  for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
    // The big-endian length counts itself but not the marker: for FF DB 00 43 it is 67, the body
    // is the 65 bytes from i + 4, and the next marker is at i + 69.
    const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == 0xDB) out.append(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + length);
    i += 2 + length;
  }
  return out;
}

double rms_difference(const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& rgba) {
  double squares = 0;
  for (size_t i = 0, n = rgb.size() / 3; i < n; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      // Alpha in the R,G,B,A image is skipped. The sum over three channels is divided by the
      // number of samples, giving the error per channel value.
      const double d = double(rgb[i * 3 + c]) - rgba[i * 4 + c];
      squares += d * d;
    }
  }
  return std::sqrt(squares / double(rgb.size()));
}

// Our JPEG against the library's of the same R,G,B,A image: same size, 4:2:0, the tables of
// quality 50, and a picture at least as close to the image. A wrong channel, row or block
// shows up as many times the library's error.
void expect_same_picture(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference,
                         const std::vector<uint8_t>& rgba) {
  // Start-of-image FF D8 must come first and end-of-image FF D9 last.
  ASSERT_EQ(ours.size() > 4 && ours[0] == 0xFF && ours[1] == 0xD8, true);
  EXPECT_EQ(ours[ours.size() - 2], 0xFF);
  EXPECT_EQ(ours[ours.size() - 1], 0xD9);
  const std::string tables = quantisation_tables(ours);
  EXPECT_FALSE(tables.empty());
  // The quantisation tables must match the library's at quality 50, compared as raw segment
  // bodies.
  EXPECT_EQ(tables, quantisation_tables(reference));
  const Decoded a = decode(ours), b = decode(reference);
  ASSERT_FALSE(a.rgb.empty());
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  EXPECT_EQ(a.subsampling, TJSAMP_420);
  const double error = rms_difference(a.rgb, rgba), library = rms_difference(b.rgb, rgba);
  // The limit is 2% over the library's error plus 0.05. A library error of 4.0 allows up to 4.13,
  // and an exact library picture still leaves 0.05 of room.
  EXPECT_LE(error, library * 1.02 + 0.05) << "library " << library;
}

TEST(FramePipeline, UnscaledJpegIsThePictureOfTheRgbaImage) {
  const struct {
    uint32_t w, h;
    size_t pad;
  } cases[] = {{33, 17, 0}, {640, 480, 0}, {641, 479, 12}, {1920, 1080, 256}, {1, 1, 0},
               {2, 3, 0},   {15, 16, 4},   {17, 33, 0},    {1920, 803, 0},    {1920, 1079, 0}};
  // The cases cover sizes that aren't multiples of the 16x16 block, padded pitches, a single
  // pixel, and 1920x803 and 1920x1079, which scaling produces. All are at most 1920 wide, so none
  // is scaled.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const size_t pitch = c.w * 4 + c.pad;
    auto img = make_picture(c.w, c.h, pitch);
    FramePipeline p(1);
    const auto payload = p.process(img.data(), img.size(), pitch, c.w, c.h);
    ASSERT_TRUE(payload);
    const auto parsed = parse(*payload);
    const auto rgba = swap_to_rgba(img, c.w, c.h, pitch);
    expect_same_picture(parsed.data, rgba_jpeg(rgba, c.w, c.h), rgba);
  }
}

// Swap, scale, encode (the plain order) and scale, encode (ours) give the same picture.
TEST(FramePipeline, ScaledJpegIsThePictureOfTheScaledRgbaImage) {
  const struct {
    uint32_t w, h;
    size_t pad;
  } cases[] = {{1921, 1080, 0}, {3440, 1440, 64}, {2560, 1440, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const size_t pitch = c.w * 4 + c.pad;
    auto img = make_picture(c.w, c.h, pitch);
    FramePipeline p(2);
    const auto payload = p.process(img.data(), img.size(), pitch, c.w, c.h);
    ASSERT_TRUE(payload);
    const auto parsed = parse(*payload);
    const FrameSize out = encoded_size(c.w, c.h);
    EXPECT_EQ(parsed.width, out.width);
    EXPECT_EQ(parsed.height, out.height);

    // This reference swaps before scaling, which matches scaling before swapping only because each
    // channel is filtered on its own.
    const auto rgba = swap_to_rgba(img, c.w, c.h, pitch);
    std::vector<uint8_t> scaled(size_t{out.width} * out.height * 4);
    Downscaler s(1);
    // rgba is packed, so its pitch is c.w * 4 whatever padding the source had.
    s.resize(rgba.data(), c.w, c.h, c.w * 4, scaled.data(), out.width, out.height);
    expect_same_picture(parsed.data, rgba_jpeg(scaled, out.width, out.height), scaled);
  }
}

// One encoder serves frames of changing sizes, and a refused frame leaves it usable.
TEST(JpegEncoder, KeepsWorkingAcrossSizesAndRefusals) {
  JpegEncoder e;
  // big is 1000x700 with pitch 4000, exactly packed; small is 8x8 with pitch 32.
  auto small = make_image(8, 8, 32), big = make_image(1000, 700, 4000);
  // Two zeroed rows of 70000 pixels, more than the 65535 a JPEG dimension can hold, so the encoder
  // must refuse them.
  std::vector<uint8_t> wide(size_t{70000} * 4 * 2);
  const struct {
    const uint8_t* data;
    uint32_t w, h;
    size_t pitch;
    bool ok;
  } steps[] = {{big.data(), 1000, 700, 4000, true},    {small.data(), 8, 8, 32, true},
               {wide.data(), 70000, 2, 280000, false}, {small.data(), 8, 8, 16, false},
               {small.data(), 0, 8, 32, false},        {big.data(), 1000, 700, 4000, true}};
  // The order matters. The encoder shrinks from big to small, then meets three refusals (too wide,
  // pitch 16 below 8 * 4, zero width), then takes big again, showing that neither a size change
  // nor a refusal leaves it unusable.
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    ASSERT_EQ(e.encode(s.data, s.w, s.h, s.pitch, 50), s.ok);
    if (!s.ok) {
      // A refused frame leaves no output behind.
      EXPECT_EQ(e.size(), 0u);
      continue;
    }
    const Decoded d = decode(std::vector<uint8_t>(e.data(), e.data() + e.size()));
    EXPECT_EQ(d.width, int(s.w));
    EXPECT_EQ(d.height, int(s.h));
    EXPECT_FALSE(d.rgb.empty());
  }
}

TEST(FramePipeline, DropsFramesItCannotUse) {
  const uint32_t w = 64, h = 32;
  // 64x32 with 16 bytes of padding per row: a pitch of 272 and 8704 bytes in all.
  auto img = make_image(w, h, w * 4 + 16);
  const struct {
    const char* name;
    size_t size, pitch;
    uint32_t w, h;
    bool sent;
  } cases[] = {
      {"whole", img.size(), w * 4 + 16, w, h, true},
      {"one byte short of w*h*4", size_t{w} * h * 4 - 1, w * 4, w, h, false},
      {"exactly w*h*4 packed", size_t{w} * h * 4, w * 4, w, h, true},
      {"last padded row cut", size_t{w} * h * 4 + 8, w * 4 + 16, w, h, false},
      {"last row without its padding", img.size() - 16, w * 4 + 16, w, h, true},
      {"pitch below a row means packed", size_t{w} * h * 4, 0, w, h, true},
      {"absurd pitch", img.size(), SIZE_MAX / 2, w, h, false},
      {"zero width", img.size(), 0, 0, h, false},
      {"zero height after scaling", size_t{4000} * 4, 4000 * 4, 4000, 1, false},
  };
  // The 4000x1 case needs 16000 bytes, more than img holds, so it reads from this larger zeroed
  // buffer instead.
  std::vector<uint8_t> big(size_t{4000} * 4 + img.size());
  // The last row needs only w * 4 bytes, not a whole pitch: 31 * 272 + 256 = 8688, exactly
  // img.size() - 16, so that frame is sent, while 8192 + 8 = 8200 falls short. A pitch below a row
  // counts as packed, so 8192 bytes suffice. SIZE_MAX / 2 over 32 rows can't fit, and 4000x1
  // scales to 1920x0, so both are dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramePipeline p(1);
    const uint8_t* data = c.w == 4000 ? big.data() : img.data();
    EXPECT_EQ(p.process(data, c.size, c.pitch, c.w, c.h).has_value(), c.sent);
  }
}

// A plain triangle filter in doubles, for comparison.
std::vector<uint8_t> reference_resize(const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh,
                                      uint32_t dw, uint32_t dh) {
  // Computes the tap weights for output index i. The centre c sits at (i + 0.5) * n / m in source
  // pixels, and the triangle's half-width is that ratio, raised to at least 1, so downscaling
  // averages more source pixels. Taps outside 0..n-1 are dropped and the rest renormalised to sum
  // to 1. For n = 5, m = 2, i = 0: c = 1.25, and pixels 0 to 3 get raw weights 0.7, 0.9, 0.5 and
  // 0.1, which become 0.318, 0.409, 0.227 and 0.045.
  auto weights = [](uint32_t n, uint32_t m, uint32_t i) {
    std::vector<std::pair<uint32_t, double>> w;
    const double ratio = double(n) / m, scale = std::max(ratio, 1.0);
    const double c = (i + 0.5) * ratio;
    double sum = 0;
    for (int64_t j = int64_t(std::floor(c - scale)); j <= int64_t(std::ceil(c + scale)); ++j) {
      if (j < 0 || j >= int64_t(n)) continue;
      const double v = std::max(0.0, 1 - std::abs((j + 0.5 - c) / scale));
      if (v > 0) w.push_back({uint32_t(j), v});
      sum += v;
    }
    for (auto& p : w) p.second /= sum;
    return w;
  };
  std::vector<uint8_t> out(size_t{dw} * dh * 4);
  for (uint32_t y = 0; y < dh; ++y) {
    const auto wy = weights(sh, dh, y);
    for (uint32_t x = 0; x < dw; ++x) {
      const auto wx = weights(sw, dw, x);
      for (int ch = 0; ch < 4; ++ch) {
        double s = 0;
        for (auto [yy, a] : wy) {
          for (auto [xx, b] : wx) s += a * b * src[(size_t{yy} * sw + xx) * 4 + ch];
        }
        // Each result is rounded to the nearest integer and clamped to a byte.
        out[(size_t{y} * dw + x) * 4 + ch] = uint8_t(std::clamp(std::lround(s), 0l, 255l));
      }
    }
  }
  return out;
}

TEST(Downscaler, MatchesAPlainTriangleFilter) {
  const struct {
    uint32_t sw, sh, dw, dh;
  } cases[] = {{400, 300, 192, 144}, {1921, 6, 1920, 5}, {5, 5, 2, 2},
               {3000, 7, 1920, 4},   {97, 61, 13, 61},   {64, 64, 1, 1}};
  // The cases cover a one-pixel shrink (1921 to 1920) and a ratio of 1 in one direction (61 to
  // 61), where each pixel's own weight is 1 and its neighbours' 0. They also cover a strong
  // 3000-to-1920 mix and the whole image reduced to one pixel.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    auto src = make_image(c.sw, c.sh, c.sw * 4, 3);
    std::vector<uint8_t> out(size_t{c.dw} * c.dh * 4);
    Downscaler s(1);
    s.resize(src.data(), c.sw, c.sh, c.sw * 4, out.data(), c.dw, c.dh);
    const auto ref = reference_resize(src, c.sw, c.sh, c.dw, c.dh);
    int worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - ref[i]));
    // A difference of one per byte is allowed, to leave room for the scaler's own rounding.
    EXPECT_LE(worst, 1);
  }
}

TEST(Downscaler, FlatImageStaysFlatAndThreadsDoNotChangeTheResult) {
  const uint32_t sw = 3840, sh = 2160, dw = 1920, dh = 1080;
  std::vector<uint8_t> flat(size_t{sw} * sh * 4);
  // Every pixel is (40, 90, 140, 190). Since the weights sum to 1, a flat image must come back
  // exactly, in every channel.
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>(40 + i % 4 * 50);
  std::vector<uint8_t> out(size_t{dw} * dh * 4);
  Downscaler four(4);
  four.resize(flat.data(), sw, sh, sw * 4, out.data(), dw, dh);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 40 + i % 4 * 50) << i;

  auto img = make_image(sw, sh, sw * 4 + 32, 5);
  std::vector<uint8_t> one_out(out.size()), four_out(out.size());
  Downscaler one(1);
  one.resize(img.data(), sw, sh, sw * 4 + 32, one_out.data(), dw, dh);
  four.resize(img.data(), sw, sh, sw * 4 + 32, four_out.data(), dw, dh);
  // The same padded noisy image through one thread and through four must match byte for byte, so
  // sharing the work among threads can't change any output byte.
  EXPECT_EQ(one_out, four_out);
}

}  // namespace
}  // namespace murvex::capture
