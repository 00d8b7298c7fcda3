// Builds small HEIC files with libheif's encoder and reads JPEG files back with libjpeg, so the
// tests carry no binary fixtures.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace heic_test {

using Bytes = std::vector<std::uint8_t>;

struct HeicFixture {
  int width = 64;
  int height = 48;
  // Stored as irot/imir boxes; the decoder turns the pixels accordingly.
  heif_orientation orientation = heif_orientation_normal;
  std::optional<Bytes> exif_block;  // the raw "Exif" item, written as given
  Bytes icc;                        // raw colour profile, none when empty
  int bit_depth = 8;                // 8 or 10
  bool alpha = false;               // a half-transparent alpha plane
  bool quick = false;               // plain colours and the fastest preset, for big pictures
};

// Whether this libheif has an HEVC encoder to make the photos with (the Windows build carries
// the decoder only).
bool can_write_heic();
inline constexpr const char* kNoEncoder = "this libheif has no HEVC encoder to make test photos";

// A landscape image whose top-left quarter is red and the rest blue.
void write_heic(const std::filesystem::path& path, const HeicFixture& fixture);

// A TIFF structure whose IFD0 holds a Make entry and Orientation, with `padding` zero bytes at
// the end. Orientation's value sits at byte 8 + 2 + 12 + 8 = 30.
Bytes tiff(bool little_endian, std::uint16_t orientation, std::size_t padding = 0);
constexpr std::size_t kOrientationValueAt = 30;

// An "Exif" item: big-endian offset, then `prefix`, then `payload`.
Bytes exif_block(std::uint32_t offset, const Bytes& prefix, const Bytes& payload);

struct Jpeg {
  int width = 0;
  int height = 0;
  int luma_h = 0;  // sampling factors of the first component
  int luma_v = 0;
  std::vector<Bytes> app1;  // every APP1 segment's data
  Bytes icc;                // reassembled from the APP2 segments
  Bytes rgb;                // decoded pixels, 3 bytes each
};

Jpeg read_jpeg(const std::filesystem::path& path);

Bytes read_file(const std::filesystem::path& path);

// The plain way, as a yardstick: libheif's interleaved 8-bit RGB copied into a packed buffer
// and encoded by libjpeg with the quality rules and the given APP1 data and colour profile.
Bytes reference_jpeg(const std::filesystem::path& heic, int quality, const Bytes& app1,
                     const Bytes& icc);

}  // namespace heic_test
