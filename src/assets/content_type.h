// The content type of a bundle file, fixed by its extension. Shared by the build step that
// embeds the web files and by the program, so both agree.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tessary {

constexpr std::string_view content_type_for(std::string_view path) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 10> by_extension{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [extension, type] : by_extension) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace tessary
