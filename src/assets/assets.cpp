#include "assets/assets.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/text.h"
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

// The table never changes, so each of its files is hashed once, on its first request.
std::string table_entity_tag(std::string_view bytes) {
  static std::mutex mutex;
  static std::unordered_map<const char*, std::string> tags;
  {
    std::scoped_lock lock(mutex);
    if (auto found = tags.find(bytes.data()); found != tags.end()) return found->second;
  }
  std::string tag = entity_tag(bytes);
  std::scoped_lock lock(mutex);
  return tags.try_emplace(bytes.data(), std::move(tag)).first->second;
}

std::string_view trimmed(std::string_view s) {
  auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

std::string entity_tag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Half of SHA-256 is plenty to tell two versions of one file apart.
  return '"' + to_hex({digest, std::min(length, 16u)}) + '"';
}

bool none_match_hits(std::string_view if_none_match, std::string_view tag) {
  for (std::size_t from = 0; from <= if_none_match.size();) {
    auto comma = std::min(if_none_match.find(',', from), if_none_match.size());
    auto candidate = trimmed(if_none_match.substr(from, comma - from));
    if (candidate == "*") return true;
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    if (!candidate.empty() && candidate == tag) return true;
    from = comma + 1;
  }
  return false;
}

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
                             std::span<const BundleEntry> table,
                             std::optional<std::string_view> if_none_match) {
  auto asset = lookup_in(table, uri_path(target));
  if (!asset) return {};
  // The language is only worked out for pages; other files go out straight from the table.
  auto language = is_page(*asset) ? accept_language(usable_accept_language(accept_language_header))
                                  : std::string();
  auto localized = localize(*asset, language);
  // "no-cache" asks the phone to revalidate every time; the tag lets it do so without
  // downloading the file again. Pages are tagged as served, so each language has its own.
  auto* table_bytes = std::get_if<std::string_view>(&localized.body);
  std::string tag = table_bytes ? table_entity_tag(*table_bytes)
                                : entity_tag(std::get<std::string>(localized.body));
  if (if_none_match && none_match_hits(*if_none_match, tag)) {
    return AssetResponse{
        .status = 304,
        .headers = {{"Cache-Control", "no-cache"}, {"ETag", std::move(tag)}},
        .body = std::string_view(),
    };
  }
  return AssetResponse{
      .status = 200,
      .headers = {{"Content-Type", std::string(localized.content_type)},
                  {"Cache-Control", "no-cache"},
                  {"ETag", std::move(tag)}},
      .body = std::move(localized.body),
  };
}

}  // namespace tessary
