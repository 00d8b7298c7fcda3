// HEIC to JPEG conversion: one photo in, one upright JPEG out, keeping its EXIF block (with the
// orientation reset), its colour profile and its modification time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace heic_convert {

// What went wrong: the message a user may see, and the library's or system's text underneath.
struct Error {
  std::string message;
  std::string cause;  // empty when there is nothing underneath

  // "message: cause", or the message alone.
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

// Decodes the primary image of the HEIC file at `source` (rotation and mirroring applied) and
// writes it as a JPEG to `destination`, created or overwritten. `quality` is the configured
// JPEG quality: it is clamped to 1-100 for the encoder, and values of 90 and above keep full
// colour resolution. Blocks for the whole conversion; safe to call from several threads at once.
// A failed call may leave a partial destination behind; the caller removes it.
std::expected<void, Error> convert(const std::filesystem::path& source,
                                   const std::filesystem::path& destination, std::uint8_t quality);

}  // namespace heic_convert
