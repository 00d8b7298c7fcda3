/*
 * Serves page files and translation text from a folder on disk. asset_from_folder normalises the
 * requested path and refuses anything that climbs above the folder. The two i18n helpers read
 * "<folder>/i18n/<language>.json" afresh on every call, with no caching.
 */
#include "ui/folder_assets.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tessary::ui {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Chosen only by the case-sensitive extension; anything unlisted, ".HTML" included, is served as
// application/octet-stream.
std::string content_type_of(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"}};
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

std::optional<Asset> asset_from_folder(const std::filesystem::path& folder, std::string_view path) {
  // relative_path drops any leading root, and lexical normalisation folds "a/../../x" into "../x",
  // so a first component of ".." means the path leaves the folder.
  std::filesystem::path relative = std::filesystem::path(path).relative_path().lexically_normal();
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  auto file = folder / relative;
  if (!std::filesystem::is_regular_file(file)) return std::nullopt;
  auto body = read_file(file);
  if (!body) return std::nullopt;
  return Asset{content_type_of(file), std::move(*body)};
}

std::string inject_from_folder(const std::filesystem::path& folder, const std::string& language,
                               std::string_view page) {
  std::string text(page);
  auto dict = read_file(folder / "i18n" / (language + ".json"));
  auto head = text.find("<head>");
  // Without a dictionary file or a <head> tag, the page is returned unchanged.
  if (!dict || head == std::string::npos) return text;
  std::string script = "<script>window.__I18N={\"dict\":" + *dict + ",\"lang\":\"" + language +
                       "\",\"version\":\"0.1.10\"}</script>";
  // 6 is the length of "<head>", so the script lands right after the tag and runs before the rest
  // of the page.
  text.insert(head + 6, script);
  return text;
}

std::string text_from_folder(const std::filesystem::path& folder, const std::string& language,
                             std::string_view key) {
  auto text = read_file(folder / "i18n" / (language + ".json"));
  if (!text) return std::string(key);
  // With exceptions turned off, bad JSON gives a discarded value that fails is_object, so the key
  // is returned.
  auto dict = nlohmann::json::parse(*text, nullptr, false);
  if (!dict.is_object()) return std::string(key);
  auto it = dict.find(std::string(key));
  return it != dict.end() && it->is_string() ? it->get<std::string>() : std::string(key);
}

}  // namespace tessary::ui
