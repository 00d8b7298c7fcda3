#include "assets/assets.h"

#include <algorithm>

#include "i18n/i18n.h"

namespace tessary {

namespace {

// The path of a request URI: origin form "/a?q" or absolute form "http://host/a?q".
std::string_view uri_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && !target.starts_with('/')) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  return target.empty() ? std::string_view("/") : target;
}

bool is_page(const Asset& asset) {
  return asset.content_type.starts_with("text/html");
}

LocalizedAsset localize(const Asset& asset, std::string_view language) {
  if (is_page(asset)) return {asset.content_type, inject_i18n(asset.content, language)};
  return {asset.content_type, asset.content};
}

}  // namespace

std::string_view AssetResponse::body_view() const {
  return std::visit([](const auto& b) { return std::string_view(b); }, body);
}

std::optional<std::string_view> usable_accept_language(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  bool visible =
      std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  return visible ? value : std::nullopt;
}

std::optional<LocalizedAsset> localized_asset(std::string_view path, std::string_view language) {
  auto asset = lookup_asset(path);
  if (!asset) return std::nullopt;
  return localize(*asset, language);
}

AssetResponse asset_response(std::string_view target,
                             std::optional<std::string_view> accept_language_header,
                             std::span<const BundleEntry> table) {
  auto asset = lookup_in(table, uri_path(target));
  if (!asset) return {};
  // The language is only worked out for pages; other files go out straight from the table.
  auto language = is_page(*asset) ? accept_language(usable_accept_language(accept_language_header))
                                  : std::string();
  auto localized = localize(*asset, language);
  return AssetResponse{
      .status = 200,
      .headers = {{"Content-Type", std::string(localized.content_type)},
                  {"Cache-Control", "no-cache"}},
      .body = std::move(localized.body),
  };
}

}  // namespace tessary
