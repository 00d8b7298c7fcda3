// Just enough of the HEIF box structure to learn how the primary image is turned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace heic_convert {

// Quarter turns anticlockwise that the primary image's properties ask for, when a rotation is
// its only geometric transformation (0 when it has none). Nothing when the file holds mirroring
// or cropping, or anything this reading does not follow: the decoder then transforms alone.
std::optional<int> primary_quarter_turns(const std::filesystem::path& file);

// The same, from the body of the file's "meta" box (after its version and flags).
std::optional<int> quarter_turns_in_meta(std::span<const std::uint8_t> meta);

}  // namespace heic_convert
