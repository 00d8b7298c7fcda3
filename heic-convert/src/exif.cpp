/*
 * Finds the TIFF payload inside a HEIF "Exif" block and rewrites IFD0's Orientation entry to 1,
 * reading and writing every multi-byte field in the payload's own byte order through ByteOrder.
 * tiff_payload skips the block's leading big-endian offset and an optional "Exif\0\0" prefix, and
 * returns a copy of the rest only when it starts with a TIFF header; reset_orientation then edits
 * such a copy in place. Each position is checked against the size in 64-bit arithmetic before
 * ByteOrder touches it.
 */
#include "exif.h"

#include <algorithm>
#include <array>

namespace heic_convert {
namespace {

constexpr std::array<std::uint8_t, 6> kExifPrefix{'E', 'x', 'i', 'f', 0, 0};
constexpr std::array<std::uint8_t, 4> kTiffLittle{'I', 'I', 0x2A, 0x00};
constexpr std::array<std::uint8_t, 4> kTiffBig{'M', 'M', 0x00, 0x2A};
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::size_t kEntrySize = 12;

bool starts_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Reads and writes in the payload's byte order; callers check the bounds first.
struct ByteOrder {
  bool little;

  std::uint32_t u16(std::span<const std::uint8_t> d, std::size_t at) const {
    // Example: bytes 0x12 0x34 read as 0x3412 little-endian and as 0x1234 big-endian.
    return little ? d[at] | d[at + 1] << 8 : d[at] << 8 | d[at + 1];
  }
  std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) const {
    return little ? u16(d, at) | u16(d, at + 2) << 16 : u16(d, at) << 16 | u16(d, at + 2);
  }
  void put_u16(std::span<std::uint8_t> d, std::size_t at, std::uint16_t value) const {
    // For the value 1, little-endian stores 0x01 then 0x00, and big-endian stores 0x00 then 0x01.
    d[at + (little ? 0 : 1)] = static_cast<std::uint8_t>(value & 0xFF);
    d[at + (little ? 1 : 0)] = static_cast<std::uint8_t>(value >> 8);
  }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> tiff_payload(std::span<const std::uint8_t> block) {
  if (block.size() < 4) return std::nullopt;
  // 64-bit sum: a 32-bit offset near its maximum must not wrap around.
  const std::uint64_t skip = 4 + std::uint64_t{ByteOrder{false}.u32(block, 0)};
  // An offset at or past the end leaves an empty rest, which then fails the header check.
  auto rest = skip >= block.size() ? block.subspan(block.size()) : block.subspan(skip);
  if (starts_with(rest, kExifPrefix)) rest = rest.subspan(kExifPrefix.size());
  if (!starts_with(rest, kTiffLittle) && !starts_with(rest, kTiffBig)) return std::nullopt;
  return std::vector<std::uint8_t>(rest.begin(), rest.end());
}

void reset_orientation(std::span<std::uint8_t> tiff) {
  // The 4-byte header and the 4-byte IFD0 offset must both be present.
  if (tiff.size() < 8) return;
  // Any first byte other than 'I' is read as big-endian.
  const ByteOrder order{tiff[0] == 'I'};
  const std::uint64_t ifd = order.u32(tiff, 4);
  // IFD0 must hold at least its 2-byte entry count.
  if (ifd + 2 > tiff.size()) return;
  const std::uint32_t count = order.u16(tiff, ifd);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each: with IFD0 at 8, entry 1 starts at 8 + 2 + 12 = 22.
    const std::uint64_t entry = ifd + 2 + i * kEntrySize;
    if (entry + 2 > tiff.size()) return;
    if (order.u16(tiff, entry) != kOrientationTag) continue;
    // The value field sits at entry + 8 and needs two bytes.
    if (entry + 10 > tiff.size()) return;
    order.put_u16(tiff, entry + 8, 1);
    // Only the first Orientation entry is changed; any later one stays as it was.
    return;
  }
}

}  // namespace heic_convert
