#include "assets/bundle.h"

#include <algorithm>
#include <string>

namespace tessary {

std::optional<Asset> lookup_in(std::span<const BundleEntry> table, std::string_view path) {
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  // Backslashes are turned after the slashes are dropped, so "\app.js" keeps a leading "/"
  // and stays outside the table.
  std::string name = path.empty() ? std::string("index.html") : std::string(path);
  std::ranges::replace(name, '\\', '/');

  auto found = std::ranges::lower_bound(table, std::string_view(name), {}, &BundleEntry::path);
  if (found == table.end() || found->path != name) return std::nullopt;
  auto type = name.ends_with(".webmanifest") ? std::string_view("application/manifest+json")
                                             : found->content_type;
  return Asset{.content_type = type, .content = found->content};
}

std::optional<Asset> lookup_asset(std::string_view path) {
  return lookup_in(bundle_entries(), path);
}

}  // namespace tessary
