// The bundle: every web file compiled into the program as a read-only table sorted by path.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tessary {

struct BundleEntry {
  std::string_view path;  // relative to the web folder, "/" separated, no leading "/"
  std::string_view content;
  std::string_view content_type;
};

// The whole table, sorted by path in byte order; it lives as long as the program.
std::span<const BundleEntry> bundle_entries();

struct Asset {
  std::string_view content_type;
  std::string_view content;  // a view of the table: never copied, never freed
};

// The bundle file for a request path (without query): leading "/" dropped, "" meaning
// "index.html", backslashes read as "/", then an exact, case-sensitive match.
std::optional<Asset> lookup_asset(std::string_view path);

// The same rule over any sorted table.
std::optional<Asset> lookup_in(std::span<const BundleEntry> table, std::string_view path);

}  // namespace tessary
