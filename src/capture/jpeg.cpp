#include "capture/jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// After <cstdio>: jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <vector>

#include "capture/yuv.hpp"

namespace murvex::capture {

struct JpegEncoder::State {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  std::jmp_buf failed{};
  jpeg_destination_mgr dest{};
  bool created = false;

  // The stream: malloc'd so that it can grow inside libjpeg's callbacks without exceptions.
  uint8_t* out = nullptr;
  size_t capacity = 0;
  size_t size = 0;

  // One strip of 16 luma rows and 8 rows of each chroma plane.
  std::vector<uint8_t> strip;
  JSAMPROW rows[16 + 8 + 8] = {};

  static State& of(j_common_ptr c) { return *static_cast<State*>(c->client_data); }

  static void on_error(j_common_ptr c) { std::longjmp(of(c).failed, 1); }
  static void on_message(j_common_ptr) {}  // warnings are not ours to print

  static void on_start(j_compress_ptr c) {
    State& s = of(reinterpret_cast<j_common_ptr>(c));
    s.dest.next_output_byte = s.out;
    s.dest.free_in_buffer = s.capacity;
  }
  // The whole buffer is full: double it and go on behind what is there.
  static boolean on_full(j_compress_ptr c) {
    State& s = of(reinterpret_cast<j_common_ptr>(c));
    const size_t grown = s.capacity * 2;
    auto* bigger = static_cast<uint8_t*>(std::realloc(s.out, grown));
    if (bigger == nullptr) {
      c->err->msg_code = JERR_OUT_OF_MEMORY;
      c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
    }
    s.out = bigger;
    s.dest.next_output_byte = s.out + s.capacity;
    s.dest.free_in_buffer = grown - s.capacity;
    s.capacity = grown;
    return TRUE;
  }
  static void on_end(j_compress_ptr c) {
    State& s = of(reinterpret_cast<j_common_ptr>(c));
    s.size = s.capacity - s.dest.free_in_buffer;
  }
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.cinfo.err = jpeg_std_error(&s.errors);
  s.errors.error_exit = &State::on_error;
  s.errors.output_message = &State::on_message;
  s.cinfo.client_data = &s;
  if (setjmp(s.failed) != 0) return;  // out of memory: every encode fails
  jpeg_create_compress(&s.cinfo);
  s.dest.init_destination = &State::on_start;
  s.dest.empty_output_buffer = &State::on_full;
  s.dest.term_destination = &State::on_end;
  s.cinfo.dest = &s.dest;
  s.created = true;
}

JpegEncoder::~JpegEncoder() {
  if (state_->created) jpeg_destroy_compress(&state_->cinfo);
  std::free(state_->out);
}

const uint8_t* JpegEncoder::data() const { return state_->out; }
size_t JpegEncoder::size() const { return state_->size; }

bool JpegEncoder::encode(const uint8_t* bgrx, uint32_t width, uint32_t height, size_t pitch,
                         int quality) {
  State& s = *state_;
  s.size = 0;
  // Larger than a JPEG can say, or rows that overlap.
  if (!s.created || width == 0 || height == 0 || width > JPEG_MAX_DIMENSION ||
      height > JPEG_MAX_DIMENSION || pitch < size_t{width} * 4) {
    return false;
  }
  const uint32_t padded = (width + 15) / 16 * 16;
  const size_t chroma = padded / 2;
  s.strip.resize(size_t{padded} * 16 + chroma * 16);
  for (int i = 0; i < 16; ++i) s.rows[i] = s.strip.data() + size_t{padded} * i;
  uint8_t* planes = s.strip.data() + size_t{padded} * 16;
  for (int i = 0; i < 16; ++i) s.rows[16 + i] = planes + chroma * i;
  const size_t wanted = size_t{width} * height / 2 + 65536;
  if (s.capacity < wanted) {
    std::free(s.out);
    s.out = static_cast<uint8_t*>(std::malloc(wanted));
    s.capacity = s.out != nullptr ? wanted : 0;
    if (s.out == nullptr) return false;
  }

  // From here to the end nothing may need a destructor: a libjpeg error jumps back here.
  if (setjmp(s.failed) != 0) {
    jpeg_abort_compress(&s.cinfo);
    s.size = 0;
    return false;
  }
  jpeg_compress_struct& c = s.cinfo;
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.raw_data_in = TRUE;
  c.dct_method = JDCT_ISLOW;
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  JSAMPARRAY strip[3] = {s.rows, s.rows + 16, s.rows + 24};
  for (uint32_t top = 0; top < height; top += 16) {
    // Rows past the bottom repeat the last row, as libjpeg pads its own input.
    for (uint32_t k = 0; k < 16; k += 2) {
      const uint32_t r0 = std::min(top + k, height - 1), r1 = std::min(top + k + 1, height - 1);
      bgrx_to_yuv420(bgrx + r0 * pitch, bgrx + r1 * pitch, width, padded, s.rows[k], s.rows[k + 1],
                     s.rows[16 + k / 2], s.rows[24 + k / 2]);
    }
    jpeg_write_raw_data(&c, strip, 16);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace murvex::capture
