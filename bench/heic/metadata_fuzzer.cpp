// libFuzzer target for the rules that read untrusted metadata: any bytes as a HEIF "Exif"
// block, then the orientation reset on whatever payload comes out, and the same bytes as the
// body of a "meta" box read for the primary image's rotation. Sanitizers catch any read or
// write outside the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "exif.h"
#include "heif_boxes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> block(data, size);
  if (auto payload = heic_convert::tiff_payload(block)) {
    // The payload is the block's tail, starting with a TIFF header.
    if (payload->size() < 4 || payload->size() > size ||
        !std::equal(payload->begin(), payload->end(), data + size - payload->size())) {
      __builtin_trap();
    }
    heic_convert::reset_orientation(*payload);
  }
  // The reset alone, on raw bytes that need not start with a TIFF header: at most two bytes
  // change, and they then hold the value 1 in one byte order or the other.
  std::vector<std::uint8_t> raw(block.begin(), block.end());
  heic_convert::reset_orientation(raw);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (raw[i] != data[i]) {
      ++changed;
      if (raw[i] > 1) __builtin_trap();
    }
  }
  if (changed > 2) __builtin_trap();

  const auto turns = heic_convert::quarter_turns_in_meta(block);
  if (turns && (*turns < 0 || *turns > 3)) __builtin_trap();
  return 0;
}
