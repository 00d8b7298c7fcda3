// The small rules of the transfer routes, kept apart from the handlers so they can be read and
// tested on their own: what the approval window is shown, which uploads are HEIC, how a
// converted file is named, how much room a batch needs, and how a download is labelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/events.h"

namespace tessary::api {

// At most the first 8 kinds; each extension cut to its first 5 ASCII letters and digits;
// kinds left without any are dropped.
std::vector<KindCount> approval_kinds(const std::vector<KindCount>& kinds);

// At most 3 thumbnails, in order, each a JPEG data URL of 24 to 65,536 bytes whose base64
// text has only letters, digits, "+", "/" and "=".
std::vector<Thumb> approval_thumbs(const std::vector<Thumb>& thumbs);

// Whether an upload is a HEIC photo: an "ftyp" box of a HEIF brand in its first bytes, or a
// safe name ending in ".heic" or ".heif" (any case).
bool is_heic_upload(std::span<const std::byte> head, std::string_view safe_name);

// The name a converted photo gets: the extension replaced by "jpg", or ".jpg" appended.
std::string jpeg_name(std::string_view safe_name);

// The free space a batch of `announced` bytes needs on the receiving disk: the bytes and a
// margin of a twentieth of them, at least 64 MiB; the largest number rather than an overflow.
std::uint64_t space_needed(std::uint64_t announced);

// A "Content-Range: bytes first-last/size" of an upload that goes on from `first`.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t size = 0;
};
// Nothing unless first <= last < size, each a plain decimal number.
std::optional<ByteRange> content_range(std::string_view text);

// The MIME type for a file name's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view name);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encoded(std::string_view text);

// "attachment; filename*=UTF-8''" and the name percent-encoded byte by byte.
std::string attachment_disposition(std::string_view name);

// The ids of a "have" list ("a,b,c"), sorted; an empty list or a trailing comma adds none.
std::vector<std::string> sorted_ids(std::string_view list);

}  // namespace tessary::api
