#include "jpeg_writer.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "file_io.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// ERREXIT comes after jpeglib.h.
#include <jerror.h>

namespace heic_convert {
namespace {

constexpr std::size_t kOutputBuffer = 256 * 1024;
// Rows handed to libjpeg per call; for a turned image, also the bytes read from each stored row
// at a time, so a whole cache line is used.
constexpr int kRowsPerCall = 64;

std::string system_text(int error_number) {
  return std::generic_category().message(error_number);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libjpeg reports fatal errors through a callback that must not return: it jumps back to
// the encoding frame, which holds nothing that needs destroying.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void jump_back(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void ignore_message(j_common_ptr) {}

// Collects output in a large buffer and writes it to the unbuffered file in big pieces.
struct Destination {
  jpeg_destination_mgr base;
  std::FILE* file;
  std::vector<JOCTET> buffer;
  int write_errno = 0;
};

Destination& destination_of(j_compress_ptr cinfo) {
  return *reinterpret_cast<Destination*>(cinfo->dest);
}

bool flush(Destination& d, std::size_t count) {
  if (std::fwrite(d.buffer.data(), 1, count, d.file) == count) return true;
  d.write_errno = errno ? errno : EIO;
  return false;
}

void init_destination(j_compress_ptr cinfo) {
  auto& d = destination_of(cinfo);
  d.base.next_output_byte = d.buffer.data();
  d.base.free_in_buffer = d.buffer.size();
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto& d = destination_of(cinfo);
  if (!flush(d, d.buffer.size())) ERREXIT(cinfo, JERR_FILE_WRITE);
  init_destination(cinfo);
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto& d = destination_of(cinfo);
  if (!flush(d, d.buffer.size() - d.base.free_in_buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void set_parameters(jpeg_compress_struct& c, const RgbImage& image, std::uint8_t quality) {
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, std::clamp<int>(quality, 1, 100), TRUE);
  // From 90 up the colour keeps its full resolution (4:4:4); below, 4:2:0.
  const int luma_factor = quality >= 90 ? 1 : 2;
  c.comp_info[0].h_samp_factor = luma_factor;
  c.comp_info[0].v_samp_factor = luma_factor;
}

// Where output pixel (x, y) of a turned image lies in the stored planes.
struct Source {
  std::size_t x;
  std::size_t y;
};

Source source_of(const RgbImage& image, std::size_t x, std::size_t y) {
  switch (image.quarter_turns) {
    case 1:  // a quarter anticlockwise: output rows are stored columns, right to left
      return {image.height - 1 - y, x};
    case 2:
      return {image.width - 1 - x, image.height - 1 - y};
    case 3:  // three quarters: output rows are stored columns, bottom to top
      return {y, image.width - 1 - x};
    default:
      return {x, y};
  }
}

// Weaves the three colour planes into `count` RGB rows from `first`. A turned image reads
// stored rows across all `count` output rows at once, so each stored row is touched once per
// call and mostly within one cache line.
void weave_rows(const RgbImage& image, JDIMENSION first, JDIMENSION count, JOCTET* strip) {
  const std::size_t row_bytes = std::size_t{image.width} * 3;
  for (JDIMENSION i = 0; i < count; ++i) {
    JOCTET* out = strip + i * row_bytes;
    if (image.quarter_turns == 0 || image.quarter_turns == 2) {
      const auto start = source_of(image, 0, first + i);
      const bool backwards = image.quarter_turns == 2;
      const std::uint8_t* r = image.planes[0] + start.y * image.strides[0];
      const std::uint8_t* g = image.planes[1] + start.y * image.strides[1];
      const std::uint8_t* b = image.planes[2] + start.y * image.strides[2];
      for (std::size_t x = 0; x < image.width; ++x) {
        const std::size_t sx = backwards ? start.x - x : x;
        out[3 * x] = r[sx];
        out[3 * x + 1] = g[sx];
        out[3 * x + 2] = b[sx];
      }
    }
  }
  if (image.quarter_turns == 0 || image.quarter_turns == 2) return;
  for (std::size_t x = 0; x < image.width; ++x) {
    for (JDIMENSION i = 0; i < count; ++i) {
      const auto at = source_of(image, x, first + i);
      JOCTET* out = strip + i * row_bytes + 3 * x;
      out[0] = image.planes[0][at.y * image.strides[0] + at.x];
      out[1] = image.planes[1][at.y * image.strides[1] + at.x];
      out[2] = image.planes[2][at.y * image.strides[2] + at.x];
    }
  }
}

// Points `rows` at the next `count` rows from `first`: straight into an interleaved plane, or
// into `strip` after weaving the colour planes together.
void next_rows(const RgbImage& image, JDIMENSION first, JDIMENSION count, JOCTET* strip,
               JSAMPROW* rows) {
  if (image.interleaved) {
    for (JDIMENSION i = 0; i < count; ++i) {
      // libjpeg takes non-const rows but only reads RGB input.
      rows[i] = const_cast<JSAMPROW>(image.planes[0] + (first + i) * image.strides[0]);
    }
    return;
  }
  weave_rows(image, first, count, strip);
  for (JDIMENSION i = 0; i < count; ++i) rows[i] = strip + i * std::size_t{image.width} * 3;
}

// Runs libjpeg from start to finish. Returns false when libjpeg gave up; its message is then
// in the error manager. Only trivially destructible locals live here (longjmp target).
bool encode(jpeg_compress_struct& c, ErrorManager& errors, Destination& destination,
            const RgbImage& image, JOCTET* strip, const JpegOptions& options) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_compress(&c);
  c.dest = &destination.base;
  set_parameters(c, image, options.quality);
  jpeg_start_compress(&c, TRUE);
  if (!options.app1.empty()) {
    jpeg_write_marker(&c, JPEG_APP0 + 1, options.app1.data(),
                      static_cast<unsigned int>(options.app1.size()));
  }
  if (!options.icc.empty()) {
    jpeg_write_icc_profile(&c, options.icc.data(), static_cast<unsigned int>(options.icc.size()));
  }
  JSAMPROW rows[kRowsPerCall];
  while (c.next_scanline < c.image_height) {
    const auto count = std::min<JDIMENSION>(kRowsPerCall, c.image_height - c.next_scanline);
    next_rows(image, c.next_scanline, count, strip, rows);
    jpeg_write_scanlines(&c, rows, count);
  }
  jpeg_finish_compress(&c);
  return true;
}

std::string encoder_message(jpeg_compress_struct& c, const Destination& destination) {
  if (destination.write_errno != 0) return system_text(destination.write_errno);
  char text[JMSG_LENGTH_MAX] = {};
  c.err->format_message(reinterpret_cast<j_common_ptr>(&c), text);
  return text;
}

}  // namespace

std::expected<void, Error> write_jpeg(const std::filesystem::path& destination,
                                      const RgbImage& image, const JpegOptions& options) {
  File file(open_file(destination, L"wb", "wb"));
  if (!file) {
    return std::unexpected(Error{"criando " + path_text(destination), system_text(errno)});
  }
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  Destination sink{};
  sink.file = file.get();
  sink.buffer.resize(kOutputBuffer);
  sink.base.init_destination = init_destination;
  sink.base.empty_output_buffer = empty_output_buffer;
  sink.base.term_destination = term_destination;

  ErrorManager errors{};
  jpeg_std_error(&errors.base);
  errors.base.error_exit = jump_back;
  errors.base.output_message = ignore_message;

  std::vector<JOCTET> strip;
  if (!image.interleaved) strip.resize(std::size_t{image.width} * 3 * kRowsPerCall);

  jpeg_compress_struct c{};
  c.err = &errors.base;
  const bool encoded = encode(c, errors, sink, image, strip.data(), options);
  std::string message = encoded ? std::string() : encoder_message(c, sink);
  jpeg_destroy_compress(&c);
  if (!encoded) return std::unexpected(Error{std::move(message), {}});

  if (std::fclose(file.release()) != 0) return std::unexpected(Error{system_text(errno), {}});
  return {};
}

}  // namespace heic_convert
