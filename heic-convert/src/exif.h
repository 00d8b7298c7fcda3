// The EXIF block of a HEIF file, as far as a JPEG needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace heic_convert {

// The TIFF structure inside a HEIF "Exif" metadata block: after its 4-byte big-endian offset
// and an optional "Exif\0\0" prefix, it must start with "II*\0" or "MM\0*". Nothing otherwise.
std::optional<std::vector<std::uint8_t>> tiff_payload(std::span<const std::uint8_t> block);

// Sets the Orientation tag of IFD0 to 1 (upright) in the payload's own byte order. Every read
// stays inside the payload; a payload without the tag, or too short for it, is left alone.
void reset_orientation(std::span<std::uint8_t> tiff);

}  // namespace heic_convert
