// Writes an interleaved 8-bit RGB image as a JPEG file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "heic_convert/heic_convert.h"

namespace heic_convert {

// An 8-bit RGB image as libheif hands it over: one interleaved plane of RGB triplets, or one
// plane per colour. Colour planes may still have to be turned by quarter turns anticlockwise.
struct RgbImage {
  std::uint32_t width;  // as written to the JPEG, after turning
  std::uint32_t height;
  bool interleaved;
  std::array<const std::uint8_t*, 3> planes;  // only the first when interleaved
  std::array<std::size_t, 3> strides;         // bytes from one row to the next
  int quarter_turns = 0;                      // 0 to 3; colour planes only
};

struct JpegOptions {
  std::uint8_t quality;                // as configured, before clamping
  std::span<const std::uint8_t> app1;  // written as one APP1 segment when not empty
  std::span<const std::uint8_t> icc;   // embedded in APP2 segments when not empty
};

// Encodes straight from the image's rows, a few at a time, without a packed copy.
std::expected<void, Error> write_jpeg(const std::filesystem::path& destination,
                                      const RgbImage& image, const JpegOptions& options);

}  // namespace heic_convert
