/*
 * Hex encoding, random hex ids, UTF-8 checking and decoding, and Unicode-aware trimming.
 * random_hex fills a buffer from the platform's random source and formats it through to_hex.
 * decode_utf8 does no checks of its own, so callers run is_valid_utf8 over the text first. trim
 * strips from the front with space_at and from the back with space_before_end.
 */
#include "core/text.h"

#include <vector>

#include "platform/platform.h"

namespace tessary {

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  platform::random_bytes(bytes);
  return to_hex(bytes);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // fails here before any byte past the end is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to cp 0, which is below min_for[1] = 0x80, so this overlong form is
    // rejected.
    if (cp < min_for[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // No range checks: "é" (C3 A9) gives extra 1, cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
  char32_t cp = extra == 0 ? c : c & (0x3f >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

namespace {
// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
      starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
    return 3;
  // E2 80 80 through E2 80 8A cover U+2000 to U+200A.
  if (s.size() >= 3 && starts("\xe2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}
// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t space_before_end(std::string_view s) {
  // A suffix counts only if it is exactly one whole space character, so a stray continuation byte
  // at the end is never taken as one.
  for (std::size_t n : {1u, 2u, 3u}) {
    if (s.size() >= n && space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}
}  // namespace

std::string_view trim(std::string_view text) {
  while (auto n = space_at(text)) text.remove_prefix(n);
  while (auto n = space_before_end(text)) text.remove_suffix(n);
  return text;
}

}  // namespace tessary
