// Serving the bundle: the protocol-independent answer that the HTTP fallback handler and the
// page host wrap.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "assets/bundle.h"

namespace tessary {

struct AssetResponse {
  int status = 404;
  // Only the bundle's own headers: Content-Type and Cache-Control on success, none on 404.
  std::vector<std::pair<std::string, std::string>> headers;
  // A view into the bundle, or a page rebuilt for the request's language.
  std::variant<std::string_view, std::string> body;

  std::string_view body_view() const;
};

// The Accept-Language value as the bundle reads it: nothing when absent or when it holds any
// byte outside visible ASCII and tab.
std::optional<std::string_view> usable_accept_language(std::optional<std::string_view> value);

// A bundle file ready to send: HTML pages carry the language's dictionary, everything else
// is the table's bytes unchanged.
struct LocalizedAsset {
  std::string_view content_type;
  std::variant<std::string_view, std::string> body;
};
std::optional<LocalizedAsset> localized_asset(std::string_view path, std::string_view language);

// The answer to any request that matched no route: `target` is the request URI (its query
// is ignored), `accept_language_header` the raw header value when the request has one.
AssetResponse asset_response(std::string_view target,
                             std::optional<std::string_view> accept_language_header,
                             std::span<const BundleEntry> table = bundle_entries());

}  // namespace tessary
