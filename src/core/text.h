// Small text helpers shared by several modules.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessary {

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::span<const unsigned char> bytes);

// `byte_count` random bytes from the system's cryptographic source, as lower-case hex
// (8 bytes give the 16-digit ids, 32 bytes the 64-digit device tokens).
std::string random_hex(std::size_t byte_count);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Decodes the code point of valid UTF-8 text at `i` and moves `i` past it.
char32_t decode_utf8(std::string_view text, std::size_t& i);

// Whitespace trimmed at both ends (Unicode White_Space in the ASCII and Latin-1 ranges
// plus the common Unicode spaces).
std::string_view trim(std::string_view text);

}  // namespace tessary
