// Writes an interleaved 8-bit RGB image as a JPEG file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "heic_convert/heic_convert.h"

namespace heic_convert {

// Rows of `width` RGB triplets, `stride` bytes apart.
struct RgbPlane {
  const std::uint8_t* data;
  std::size_t stride;
  std::uint32_t width;
  std::uint32_t height;
};

struct JpegOptions {
  std::uint8_t quality;                // as configured, before clamping
  std::span<const std::uint8_t> app1;  // written as one APP1 segment when not empty
  std::span<const std::uint8_t> icc;   // embedded in APP2 segments when not empty
};

// Encodes the plane straight from its rows, without a packed copy.
std::expected<void, Error> write_jpeg(const std::filesystem::path& destination,
                                      const RgbPlane& plane, const JpegOptions& options);

}  // namespace heic_convert
