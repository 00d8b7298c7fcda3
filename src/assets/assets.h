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
  // Only the bundle's own headers: Content-Type, Cache-Control and ETag on success (ETag and
  // Cache-Control alone on 304), none on 404.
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

// A strong validator of exactly these bytes: a quoted hex digest.
std::string entity_tag(std::string_view bytes);

// Whether an If-None-Match value ("*" or a list of tags, weak ones compared by their opaque
// part) names `tag`.
bool none_match_hits(std::string_view if_none_match, std::string_view tag);

// The answer to any request that matched no route: `target` is the request URI (its query
// is ignored), `accept_language_header` the raw header value when the request has one, and
// `if_none_match` the validators the client holds: a matching one gets 304 without a body.
AssetResponse asset_response(std::string_view target,
                             std::optional<std::string_view> accept_language_header,
                             std::span<const BundleEntry> table = bundle_entries(),
                             std::optional<std::string_view> if_none_match = std::nullopt);

}  // namespace tessary
