/*
 * Makes the test inputs and yardsticks without stored binaries. write_heic draws a two-colour
 * picture into a libheif image and encodes it with HEVC, adding the fixture's orientation, raw
 * EXIF item and colour profile. tiff and exif_block assemble EXIF bytes in either byte order
 * through put_u16 and put_u32. read_jpeg decodes a JPEG with libjpeg and keeps its APP1 segments,
 * ICC profile and RGB pixels. reference_jpeg decodes a HEIC with libheif and re-encodes it with
 * libjpeg. Each libheif function holds a HeifInit for its whole body, and every libheif failure
 * surfaces through check as a runtime_error.
 */
#include "heic_fixtures.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace heic_test {
namespace {

// Any libheif step that does not return heif_error_Ok aborts the fixture with a runtime_error
// naming the step, followed by libheif's own message.
void check(heif_error error, const char* what) {
  if (error.code != heif_error_Ok) {
    throw std::runtime_error(std::string(what) + ": " + error.message);
  }
}

// Appends the low byte first when little is set and the high byte first otherwise; for example
// 0x0112 becomes 12 01 or 01 12.
void put_u16(Bytes& out, bool little, std::uint16_t value) {
  const std::uint8_t lo = value & 0xFF, hi = value >> 8;
  out.insert(out.end(), little ? std::initializer_list<std::uint8_t>{lo, hi}
                               : std::initializer_list<std::uint8_t>{hi, lo});
}

// Built from two 16-bit halves in the matching order, so 8 becomes 08 00 00 00 little-endian and
// 00 00 00 08 big-endian.
void put_u32(Bytes& out, bool little, std::uint32_t value) {
  if (little) {
    put_u16(out, true, value & 0xFFFF);
    put_u16(out, true, value >> 16);
  } else {
    put_u16(out, false, value >> 16);
    put_u16(out, false, value & 0xFFFF);
  }
}

// libheif stays initialised while the objects of one fixture function live.
struct HeifInit {
  HeifInit() { heif_init(nullptr); }
  ~HeifInit() { heif_deinit(); }
};

}  // namespace

void write_heic(const std::filesystem::path& path, const HeicFixture& fixture) {
  // Declared before every libheif object, so it is destroyed after them: locals are destroyed in
  // reverse order, and heif_deinit therefore runs only after the unique_ptrs below have released
  // the context, image, encoder and handle.
  const HeifInit init;
  std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(),
                                                                 heif_context_free);
  // 8-bit colour without alpha goes in interleaved, like a photo; the rest as planes.
  const bool planar = fixture.bit_depth != 8 || fixture.alpha;
  heif_image* raw_image = nullptr;
  check(heif_image_create(fixture.width, fixture.height, heif_colorspace_RGB,
                          planar ? heif_chroma_444 : heif_chroma_interleaved_RGB, &raw_image),
        "image");
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw_image, heif_image_release);
  // The largest sample value at this depth: 255 for 8 bits and 1023 for 10 bits.
  const int top = (1 << fixture.bit_depth) - 1;
  const auto colour = [&](int x, int y, int channel) {
    const bool red = x < fixture.width / 2 && y < fixture.height / 2;
    // The shade is the pixel's offset from the flat colour; for example x=1, y=1 gives (5+3)%16 =
    // 8. Quick pictures use a shade of 0.
    const int shade = fixture.quick ? 0 : (x * 5 + y * 3) % 16;  // a gentle ramp, so rounding shows
    // Green is always low. Channel 0 is high only inside the top-left quarter and channel 2 only
    // outside it, because the comparison with red flips between them. The 0..255 value is then
    // scaled to the depth: 230 at 10 bits gives 230*1023/255 = 922.
    const int value = channel == 1 ? 20 + shade : (channel == 0) == red ? 230 - shade : 20 + shade;
    return value * top / 255;
  };
  if (!planar) {
    check(heif_image_add_plane(image.get(), heif_channel_interleaved, fixture.width, fixture.height,
                               8),
          "plane");
    int stride = 0;
    // Rows are addressed through the returned stride, which can exceed width*3.
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < fixture.height; ++y) {
      for (int x = 0; x < fixture.width; ++x) {
        for (int c = 0; c < 3; ++c) plane[y * stride + x * 3 + c] = colour(x, y, c);
      }
    }
  } else {
    const heif_channel channels[] = {heif_channel_R, heif_channel_G, heif_channel_B,
                                     heif_channel_Alpha};
    // The fourth plane, alpha, is added only when the fixture asks for it, and it is filled with
    // top/2.
    for (int c = 0; c < (fixture.alpha ? 4 : 3); ++c) {
      check(heif_image_add_plane(image.get(), channels[c], fixture.width, fixture.height,
                                 fixture.bit_depth),
            "plane");
      int stride = 0;
      std::uint8_t* plane = heif_image_get_plane(image.get(), channels[c], &stride);
      for (int y = 0; y < fixture.height; ++y) {
        for (int x = 0; x < fixture.width; ++x) {
          const int value = c == 3 ? top / 2 : colour(x, y, c);
          if (fixture.bit_depth == 8) {
            plane[y * stride + x] = static_cast<std::uint8_t>(value);
          } else {
            // Samples wider than 8 bits take two bytes each, which this code writes low byte
            // first, then high.
            plane[y * stride + 2 * x] = static_cast<std::uint8_t>(value & 0xFF);
            plane[y * stride + 2 * x + 1] = static_cast<std::uint8_t>(value >> 8);
          }
        }
      }
    }
  }
  if (!fixture.icc.empty()) {
    // The profile bytes are attached unchanged under the "prof" profile type.
    check(heif_image_set_raw_color_profile(image.get(), "prof", fixture.icc.data(),
                                           fixture.icc.size()),
          "profile");
  }

  heif_encoder* raw_encoder = nullptr;
  check(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw_encoder),
        "encoder");
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(raw_encoder, heif_encoder_release);
  check(heif_encoder_set_lossy_quality(encoder.get(), 90), "quality");
  if (fixture.quick)
    check(heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast"), "preset");
  std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> options(
      heif_encoding_options_alloc(), heif_encoding_options_free);
  // The fixture's orientation goes into the encoding options, so tests can read it back from the
  // file.
  options->image_orientation = fixture.orientation;

  heif_image_handle* raw_handle = nullptr;
  check(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(),
                                  &raw_handle),
        "encode");
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(
      raw_handle, heif_image_handle_release);
  if (fixture.exif_block) {
    // The block is added as a generic item of type "Exif" exactly as given, so deliberately
    // malformed blocks reach the file unaltered.
    check(heif_context_add_generic_metadata(context.get(), handle.get(), fixture.exif_block->data(),
                                            static_cast<int>(fixture.exif_block->size()), "Exif",
                                            nullptr),
          "exif");
  }
  // Written only after the EXIF item is attached, so the file includes it.
  check(heif_context_write_to_file(context.get(), path.string().c_str()), "write");
}

bool can_write_heic() {
  // A nonzero answer means libheif found an HEVC encoder; the tests skip when it is zero.
  return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

// Layout: an 8-byte header whose IFD offset is 8, the entry count at byte 8, then two 12-byte
// entries. Make fills bytes 10–21 and Orientation bytes 22–33, with its value at 30–31. The
// next-IFD offset takes bytes 34–37, giving 38 bytes before padding.
Bytes tiff(bool little, std::uint16_t orientation, std::size_t padding) {
  Bytes out = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
  put_u16(out, little, 42);
  put_u32(out, little, 8);  // IFD0 right after the header
  put_u16(out, little, 2);  // entries
  // Make, ASCII, 4 bytes inline.
  put_u16(out, little, 0x010F);
  put_u16(out, little, 2);
  put_u32(out, little, 4);
  out.insert(out.end(), {'T', 'y', '!', 0});
  // Orientation, SHORT, 1 value, padded to 4 bytes.
  put_u16(out, little, 0x0112);
  put_u16(out, little, 3);
  put_u32(out, little, 1);
  put_u16(out, little, orientation);
  put_u16(out, little, 0);
  put_u32(out, little, 0);  // no next IFD
  // Padding comes after the next-IFD offset, so it leaves every offset above unchanged.
  out.resize(out.size() + padding, 0);
  return out;
}

Bytes exif_block(std::uint32_t offset, const Bytes& prefix, const Bytes& payload) {
  Bytes out;
  // The offset is big-endian whatever the payload's own byte order is; an offset of 6 gives 00 00
  // 00 06.
  put_u32(out, false, offset);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Jpeg read_jpeg(const std::filesystem::path& path) {
  // The file is closed by fclose when this pointer goes out of scope.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"),
                                                       std::fclose);
  if (!file) throw std::runtime_error("cannot open " + path.string());
  jpeg_decompress_struct d{};
  jpeg_error_mgr errors{};
  d.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, file.get());
  // The APP1 and APP2 markers must be saved before jpeg_read_header, so that marker_list and
  // jpeg_read_icc_profile can see them.
  jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d, TRUE);

  Jpeg out;
  // Sampling factors are taken from the header, before decompression starts.
  out.luma_h = d.comp_info[0].h_samp_factor;
  out.luma_v = d.comp_info[0].v_samp_factor;
  for (auto* marker = d.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) {
      out.app1.emplace_back(marker->data, marker->data + marker->data_length);
    }
  }
  JOCTET* icc = nullptr;
  unsigned int icc_size = 0;
  // libjpeg allocates the reassembled profile with malloc, so it is copied and then freed here.
  if (jpeg_read_icc_profile(&d, &icc, &icc_size)) {
    out.icc.assign(icc, icc + icc_size);
    std::free(icc);
  }
  // Asks for RGB output whatever colour space is stored; this must be set before
  // jpeg_start_decompress.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = static_cast<int>(d.output_width);
  out.height = static_cast<int>(d.output_height);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (d.output_scanline < d.output_height) {
    // Each scanline lands at its own row, at output_scanline * width * 3.
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(d.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

Bytes reference_jpeg(const std::filesystem::path& heic, int quality, const Bytes& app1,
                     const Bytes& icc) {
  const HeifInit init;
  std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(),
                                                                 heif_context_free);
  check(heif_context_read_from_file(context.get(), heic.string().c_str(), nullptr), "read");
  heif_image_handle* raw_handle = nullptr;
  check(heif_context_get_primary_image_handle(context.get(), &raw_handle), "primary");
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(
      raw_handle, heif_image_handle_release);
  heif_image* raw_image = nullptr;
  check(heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          heif_chroma_interleaved_RGB, nullptr),
        "decode");
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(raw_image, heif_image_release);
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // Rows are copied width*3 bytes at a time because the plane's stride can be longer than a packed
  // row.
  const int width = heif_image_get_primary_width(image.get());
  const int height = heif_image_get_primary_height(image.get());
  Bytes packed;
  for (int y = 0; y < height; ++y) {
    packed.insert(packed.end(), plane + y * stride, plane + y * stride + width * 3);
  }

  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // libjpeg receives the quality clamped to 1–100, but the sampling choice below uses the
  // unclamped value: 85 gives 2×2 luma factors, while 90 and above give 1×1.
  jpeg_set_quality(&c, std::clamp(quality, 1, 100), TRUE);
  const int factor = quality < 90 ? 2 : 1;
  // Set after jpeg_set_defaults, which would otherwise reset the sampling factors.
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = factor;
  jpeg_start_compress(&c, TRUE);
  // Markers go after jpeg_start_compress and before the first scanline; jpeg_write_icc_profile
  // splits the profile across APP2 segments.
  if (!app1.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), app1.size());
  if (!icc.empty()) jpeg_write_icc_profile(&c, icc.data(), icc.size());
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = packed.data() + std::size_t{c.next_scanline} * width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest allocated the output with malloc, so it is copied into the vector and then
  // freed.
  Bytes result(out, out + out_size);
  std::free(out);
  return result;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace heic_test
