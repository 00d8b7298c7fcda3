/*
 * Finds the rotation that the primary image of a HEIF file asks for by walking its boxes. It reads
 * top-level boxes up to the first meta, then pitm for the primary item id and iprp, whose ipma
 * maps items to 1-based indexes into the property list in ipco. Parsed boxes are views into the
 * buffer they came from, so the meta bytes must outlive them. A duplicate box, a shape the reading
 * does not follow, or any mirror or crop property gives nothing.
 */
#include "heif_boxes.h"

#include <array>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace heic_convert {
namespace {

// A "meta" box beyond this is not worth reading twice.
constexpr std::uint64_t kMaxMetaSize = 16 * 1024 * 1024;

// Big-endian value of `bytes` bytes (at most 8) starting at `at`; 00 00 01 02 gives 258. Callers
// check the bounds.
std::uint64_t be(std::span<const std::uint8_t> data, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | data[at + i];
  return value;
}

struct Box {
  std::string_view type;
  std::span<const std::uint8_t> body;
};

// Splits `data` into boxes; nothing when a header or size does not fit.
std::optional<std::vector<Box>> boxes(std::span<const std::uint8_t> data) {
  std::vector<Box> out;
  std::size_t at = 0;
  // Each pass takes one box; e.g. size 20 with an 8-byte header gives a 12-byte body and moves
  // `at` by 20.
  while (at < data.size()) {
    if (data.size() - at < 8) return std::nullopt;
    std::uint64_t size = be(data, at, 4);
    std::size_t header = 8;
    // Size 1 means a 64-bit size follows the type, making a 16-byte header; size 0 means the box
    // runs to the end of the span.
    if (size == 1) {
      if (data.size() - at < 16) return std::nullopt;
      size = be(data, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    // A size smaller than its own header, or one reaching past the span, makes the whole split
    // fail.
    if (size < header || size > data.size() - at) return std::nullopt;
    const auto* type = reinterpret_cast<const char*>(data.data() + at + 4);
    out.push_back({std::string_view(type, 4), data.subspan(at + header, size - header)});
    at += size;
  }
  return out;
}

// Null when the type is absent or present more than once, so a duplicate counts as missing.
const Box* find(const std::vector<Box>& list, std::string_view type) {
  const Box* found = nullptr;
  for (const auto& box : list) {
    if (box.type != type) continue;
    if (found) return nullptr;  // twice: not a shape this reading follows
    found = &box;
  }
  return found;
}

std::optional<std::uint32_t> primary_item(const Box& pitm) {
  if (pitm.body.size() < 4) return std::nullopt;
  const auto version = pitm.body[0];
  // Past four bytes of version and flags, version 0 holds a 16-bit item id and version 1 a 32-bit
  // one.
  if (version == 0 && pitm.body.size() >= 6) return be(pitm.body, 4, 2);
  if (version == 1 && pitm.body.size() >= 8) return be(pitm.body, 4, 4);
  return std::nullopt;
}

// Property indexes (1-based into ipco) associated with `item`.
std::optional<std::vector<std::uint32_t>> associations(const Box& ipma, std::uint32_t item) {
  const auto data = ipma.body;
  if (data.size() < 8) return std::nullopt;
  const auto version = data[0];
  // Flag bit 0 makes each property index 16 bits; the top bit of each index is masked off, leaving
  // 15 or 7 bits.
  const bool wide = (data[3] & 1) != 0;
  const std::uint64_t entries = be(data, 4, 4);
  std::size_t at = 8;
  std::optional<std::vector<std::uint32_t>> found;
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::size_t id_bytes = version < 1 ? 2 : 4;
    if (data.size() - at < id_bytes + 1) return std::nullopt;
    const auto id = be(data, at, id_bytes);
    at += id_bytes;
    const auto count = data[at++];
    const std::size_t each = wide ? 2 : 1;
    if (data.size() - at < count * each) return std::nullopt;
    std::vector<std::uint32_t> list;
    for (int i = 0; i < count; ++i, at += each) {
      list.push_back(static_cast<std::uint32_t>(be(data, at, each) & (wide ? 0x7FFF : 0x7F)));
    }
    // A second entry for the item gives nothing; no entry at all yields an empty list, which reads
    // as no rotation.
    if (id == item) {
      if (found) return std::nullopt;
      found = std::move(list);
    }
  }
  if (!found) found.emplace();
  return found;
}

}  // namespace

std::optional<int> quarter_turns_in_meta(std::span<const std::uint8_t> meta) {
  const auto children = boxes(meta);
  if (!children) return std::nullopt;
  const Box* pitm = find(*children, "pitm");
  const Box* iprp = find(*children, "iprp");
  if (!pitm || !iprp) return std::nullopt;
  const auto item = primary_item(*pitm);
  const auto properties = boxes(iprp->body);
  if (!item || !properties) return std::nullopt;
  const Box* ipco = find(*properties, "ipco");
  const Box* ipma = find(*properties, "ipma");
  if (!ipco || !ipma) return std::nullopt;
  const auto list = boxes(ipco->body);
  const auto associated = associations(*ipma, *item);
  if (!list || !associated) return std::nullopt;

  // Mirroring or cropping anywhere in ipco, associated with the item or not, gives nothing.
  for (const auto& property : *list) {
    if (property.type == "imir" || property.type == "clap") return std::nullopt;
  }
  std::optional<int> turns;
  for (const auto index : *associated) {
    if (index == 0) continue;
    if (index > list->size()) return std::nullopt;
    const Box& property = (*list)[index - 1];
    if (property.type != "irot") continue;
    // A second irot, or an empty one, gives nothing; the low two bits of its first byte are the
    // turns, so 0x07 gives 3.
    if (turns || property.body.empty()) return std::nullopt;
    turns = property.body[0] & 0x03;
  }
  return turns.value_or(0);
}

std::optional<int> primary_quarter_turns(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<std::uint8_t, 16> header{};
  // Reads top-level headers and seeks past each body until the first meta; a file that fails to
  // open, or ends first, gives nothing.
  while (in.read(reinterpret_cast<char*>(header.data()), 8)) {
    std::uint64_t size = be(header, 0, 4);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header.data() + 8), 8)) return std::nullopt;
      size = be(header, 8, 8);
      header_size = 16;
    }
    if (size < header_size) return std::nullopt;  // includes "to the end of the file"
    const std::uint64_t body = size - header_size;
    if (std::memcmp(header.data() + 4, "meta", 4) != 0) {
      in.seekg(static_cast<std::streamoff>(body), std::ios::cur);
      continue;
    }
    // The body must hold at least the version and flags and stay within kMaxMetaSize.
    if (body < 4 || body > kMaxMetaSize) return std::nullopt;
    std::vector<std::uint8_t> meta(body);
    if (!in.read(reinterpret_cast<char*>(meta.data()), static_cast<std::streamsize>(body))) {
      return std::nullopt;
    }
    return quarter_turns_in_meta(std::span(meta).subspan(4));  // past version and flags
  }
  return std::nullopt;
}

}  // namespace heic_convert
