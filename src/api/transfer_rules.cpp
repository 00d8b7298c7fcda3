/*
 * Holds the small, stateless checks and formatting rules of the transfer routes. It parses
 * Content-Range headers and trims what the approval window shows. It also recognises HEIC uploads
 * and names their converted copies, maps extensions to MIME types, percent-encodes download names,
 * splits id lists and sizes the free space a batch needs. No function keeps state or depends on
 * another's call, so each can be used and tested alone.
 */
#include "api/transfer_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <ranges>
#include <utility>

namespace tessary::api {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return lowered;
}

// The extension after the last dot, if the name has one.
std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// A decimal number without sign, spaces or overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects a sign or a leading space, and the end check rejects trailing text: "12a"
  // fails, while "007" gives 7. Empty text is refused outright.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteRange> content_range(std::string_view text) {
  constexpr std::string_view unit = "bytes ";
  if (!text.starts_with(unit)) return std::nullopt;
  text.remove_prefix(unit.size());
  auto dash = text.find('-');
  auto slash = text.find('/');
  // The first dash and the first slash are used. For "bytes 100-199/500" the pieces are "100",
  // "199" and "500"; a slash before the dash fails.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = decimal(text.substr(0, dash));
  auto last = decimal(text.substr(dash + 1, slash - dash - 1));
  auto size = decimal(text.substr(slash + 1));
  // "bytes 0-9/10" passes. "bytes 0-10/10" fails, since last must be below size, and "bytes
  // 5-4/10" fails, since first passes last.
  if (!first || !last || !size || *first > *last || *last >= *size) return std::nullopt;
  return ByteRange{*first, *last, *size};
}

std::vector<KindCount> approval_kinds(const std::vector<KindCount>& kinds) {
  std::vector<KindCount> shown;
  // The eight are taken before filtering, so a kind dropped for having no usable characters still
  // uses one of the eight places.
  for (const auto& kind : kinds | std::views::take(8)) {
    std::string ext;
    for (char c : kind.ext)
      if (is_ascii_alnum(c) && ext.size() < 5) ext += c;
    if (!ext.empty()) shown.push_back({std::move(ext), kind.count});
  }
  return shown;
}

std::vector<Thumb> approval_thumbs(const std::vector<Thumb>& thumbs) {
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  auto usable = [&](const std::string& src) {
    // The prefix is 23 characters long, so a length of at least 24 means at least one base64
    // character follows it.
    if (src.size() < 24 || src.size() > 65536 || !src.starts_with(prefix)) return false;
    return std::ranges::all_of(std::string_view(src).substr(prefix.size()), [](char c) {
      return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=';
    });
  };
  std::vector<Thumb> shown;
  for (const auto& thumb : thumbs) {
    // Only kept thumbnails count toward the three: an unusable one is skipped without using a
    // place.
    if (shown.size() == 3) break;
    if (usable(thumb.src)) shown.push_back(thumb);
  }
  return shown;
}

bool is_heic_upload(std::span<const std::byte> head, std::string_view safe_name) {
  // Twelve bytes cover the box size (0–3), "ftyp" (4–7) and the brand (8–11). Shorter input is
  // judged by its name alone.
  if (head.size() >= 12) {
    auto text = [&](std::size_t at) {
      return std::string_view(reinterpret_cast<const char*>(head.data()) + at, 4);
    };
    constexpr std::array<std::string_view, 5> brands{"mif1", "heic", "heix", "heim", "heis"};
    if (text(4) == "ftyp" && std::ranges::find(brands, text(8)) != brands.end()) return true;
  }
  // The endings are ASCII and no other character lower-cases to one of their letters, so
  // lower-casing ASCII alone decides as full Unicode lower-casing would.
  std::string lowered = ascii_lowered(safe_name);
  return lowered.ends_with(".heic") || lowered.ends_with(".heif");
}

std::string jpeg_name(std::string_view safe_name) {
  auto dot = safe_name.rfind('.');
  // Only the last extension is replaced: "a.b.heic" becomes "a.b.jpg", "photo" becomes
  // "photo.jpg", and ".heic" becomes ".jpg".
  if (dot == std::string_view::npos) return std::string(safe_name) + ".jpg";
  return std::string(safe_name.substr(0, dot)) + ".jpg";
}

std::string_view mime_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 48> types{{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"dng", "image/x-adobe-dng"},
      {"mov", "video/quicktime"},
      {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},
      {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"3gp", "video/3gpp"},
      {"mpg", "video/mpeg"},
      {"mpeg", "video/mpeg"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"rtf", "application/rtf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"7z", "application/x-7z-compressed"},
      {"epub", "application/epub+zip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
  }};
  // Lower-cased so that "PHOTO.JPG" matches "jpg". A name without a dot gives an empty extension,
  // which matches nothing; "x.tar.gz" is looked up as "gz".
  std::string ext = ascii_lowered(extension_of(name));
  for (const auto& [known, type] : types)
    if (known == ext) return type;
  return "application/octet-stream";
}

std::string percent_encoded(std::string_view text) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string value;
  for (char c : text) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      value += c;
    } else {
      // Made unsigned so that bytes from 0x80 up shift as 0–255: a space gives "%20" and the byte
      // 0xC3 gives "%C3".
      auto byte = static_cast<unsigned char>(c);
      value += '%';
      value += hex[byte >> 4];
      value += hex[byte & 0xf];
    }
  }
  return value;
}

std::string attachment_disposition(std::string_view name) {
  return "attachment; filename*=UTF-8''" + percent_encoded(name);
}

std::vector<std::string> sorted_ids(std::string_view list) {
  // Only a trailing comma's empty piece is dropped ("a,b," is "a" and "b").
  std::vector<std::string> ids;
  // Pieces in the middle stay even when empty: "a,,b" gives "", "a" and "b". An empty list gives
  // none. Sorting compares bytes.
  while (!list.empty()) {
    auto comma = list.find(',');
    ids.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::ranges::sort(ids);
  return ids;
}

std::uint64_t space_needed(std::uint64_t announced) {
  // The margin covers what the announcement leaves out (converted photos that come out
  // larger, file-system overhead), and the floor keeps a nearly full disk usable for the
  // log, the configuration and everything else on the computer.
  constexpr std::uint64_t kLeastMargin = 64ull << 20;
  // Below 1280 MiB the 64 MiB floor wins: 100 MiB announced needs 164 MiB. 2 GiB announced gives a
  // margin of about 102 MiB.
  std::uint64_t margin = std::max(announced / 20, kLeastMargin);
  std::uint64_t needed = 0;
  // The builtin reports whether the sum wrapped; an announcement near 2^64 then needs the largest
  // value, which no disk has free.
  if (__builtin_add_overflow(announced, margin, &needed))
    return std::numeric_limits<std::uint64_t>::max();
  return needed;
}

}  // namespace tessary::api
