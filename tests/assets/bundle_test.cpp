#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "assets/content_type.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Bundle, IsSortedByBytesWithUniquePaths) {
  auto table = bundle_entries();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].path, table[i].path) << "at " << table[i].path;
  }
}

TEST(Bundle, HoldsExactlyTheWebFolderByteForByte) {
  const fs::path web = fs::path(TESSARY_SOURCE_DIR) / "web";
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    auto relative = fs::relative(entry.path(), web).generic_string();
    // Hidden files and Node's module marker stay out of the bundle.
    if (entry.is_regular_file() && relative.find("/.") == std::string::npos &&
        !relative.starts_with('.') && entry.path().filename() != "package.json")
      on_disk.insert(relative);
  }
  std::set<std::string> embedded;
  for (const auto& entry : bundle_entries()) {
    embedded.insert(std::string(entry.path));
    EXPECT_EQ(entry.content, read_file(web / entry.path)) << entry.path;
    EXPECT_EQ(entry.content_type, content_type_for(entry.path)) << entry.path;
  }
  EXPECT_EQ(embedded, on_disk);
}

// Where a bundle file refers to another one, with the content type the browser needs for that
// use ("" when any will do).
struct Reference {
  std::string path;  // as lookup_asset takes it
  std::string_view type;
};

// The folder part of a bundle path, "" at the root.
std::string folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash + 1));
}

// A script module's import of "./x.js" or "../x.js", resolved against the importing file.
std::string resolve_import(std::string_view from, std::string_view target) {
  std::string folder = folder_of(from);
  while (true) {
    if (target.starts_with("./")) {
      target.remove_prefix(2);
    } else if (target.starts_with("../")) {
      target.remove_prefix(3);
      folder = folder_of(std::string_view(folder).substr(0, folder.size() - 1));
    } else {
      return "/" + folder + std::string(target);
    }
  }
}

// What a page loads (scripts, style sheets, icons, the manifest, the font), what a style sheet
// and the manifest load, and what a script module imports, statically or on demand.
std::vector<Reference> references_of(const BundleEntry& entry) {
  struct Rule {
    std::string_view extension;
    std::regex pattern;
    std::string_view type;
    bool relative;
  };
  static const std::vector<Rule> rules = {
      {".html", std::regex(R"re(<script[^>]*\ssrc="(/[^"]*)")re"), "text/javascript", false},
      {".html", std::regex(R"re(<link[^>]*rel="stylesheet"[^>]*href="(/[^"]*)")re"), "text/css",
       false},
      {".html", std::regex(R"re(<link[^>]*href="(/[^"]*)")re"), "", false},
      {".css", std::regex(R"re(url\("?(/[^")]*)"?\))re"), "", false},
      {".webmanifest", std::regex(R"re("src":\s*"(/[^"]*)")re"), "", false},
      {".js", std::regex(R"re(\bfrom\s*'(\.{1,2}/[^']*)')re"), "text/javascript", true},
      {".js", std::regex(R"re(\bimport\(\s*'(\.{1,2}/[^']*)'\s*\))re"), "text/javascript", true},
  };
  std::vector<Reference> found;
  const std::string content(entry.content);
  for (const auto& rule : rules) {
    if (!entry.path.ends_with(rule.extension)) continue;
    for (std::sregex_iterator it(content.begin(), content.end(), rule.pattern), end; it != end;
         ++it) {
      auto target = (*it)[1].str();
      found.push_back({rule.relative ? resolve_import(entry.path, target) : target, rule.type});
    }
  }
  return found;
}

TEST(Bundle, EveryFileAPageLoadsIsServedWithTheTypeItNeeds) {
  // Answered by routes of the program, not by the bundle.
  const std::set<std::string> routes = {"/ca.crt", "/qr.svg"};
  std::set<std::string> reached;
  for (const auto& entry : bundle_entries()) {
    for (const auto& ref : references_of(entry)) {
      if (routes.contains(ref.path)) continue;
      auto asset = lookup_asset(ref.path);
      ASSERT_TRUE(asset.has_value()) << entry.path << " refers to " << ref.path;
      if (!ref.type.empty()) {
        // A module script of another type is refused by the browser.
        EXPECT_EQ(asset->content_type, ref.type) << entry.path << " loads " << ref.path;
      }
      reached.insert(ref.path);
    }
  }
  // The rules above do find what the phone app loads, its modules and the demonstration's.
  for (auto path : {"/app.js", "/app.css", "/i18n.js", "/icon-512.png",
                    "/fonts/InterVariable.woff2", "/app/api.js", "/app/demo.js"}) {
    EXPECT_TRUE(reached.contains(path)) << path;
  }
}

TEST(Bundle, ContentTypesFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.css", "text/css"},
      {"sw.js", "text/javascript"},
      {"fonts/Inter-LICENSE.txt", "text/plain"},
      {"fonts/InterVariable.woff2", "font/woff2"},
      {"i18n/pt-BR.json", "application/json"},
      {"icon-180.png", "image/png"},
      {"win/pair.html", "text/html"},
      {"manifest.webmanifest", "application/manifest+json"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// A small table standing in for the real one, so the rules can be shown on pages that other
// work owns.
constexpr std::string_view kPage =
    "<!doctype html>\n<html lang=\"pt-BR\">\n<head>\n<title>t</title></head><body></body></html>\n";
const BundleEntry kTable[] = {
    {"app.js", "console.log(1)", "text/javascript"},
    {"index.html", kPage, "text/html"},
    // The stored type is wrong on purpose: the manifest's type does not depend on it.
    {"manifest.webmanifest", "{}", "application/octet-stream"},
    {"win/pair.html", kPage, "text/html"},
};

TEST(LookupAsset, NormalisesOnlyLeadingSlashesAndBackslashes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", "index.html"},
      {"//", "index.html"},
      {"", "index.html"},
      {"//app.js", "app.js"},
      {"app.js", "app.js"},
      {"/win\\pair.html", "win/pair.html"},
      {"\\app.js", std::nullopt},  // keeps a leading "/" after the backslash turns
      {"/win%2Fpair.html", std::nullopt},
      {"/Index.html", std::nullopt},
      {"/../app.js", std::nullopt},
      {"/win/", std::nullopt},
      {"/app.js/", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    auto found = lookup_in(kTable, path);
    ASSERT_EQ(found.has_value(), expected.has_value()) << "path " << path;
    if (!expected) continue;
    auto entry = std::ranges::find(kTable, *expected, &BundleEntry::path);
    EXPECT_EQ(found->content.data(), entry->content.data()) << "served from the table itself";
  }
}

TEST(LookupAsset, ManifestAlwaysHasItsOwnType) {
  EXPECT_EQ(lookup_in(kTable, "/manifest.webmanifest")->content_type, "application/manifest+json");
  EXPECT_EQ(lookup_in(kTable, "/")->content_type, "text/html");
}

TEST(AssetResponse, ServesFilesUnchangedWithNoCache) {
  for (std::string_view target : {"/app.js", "/app.js?v=2", "//app.js"}) {
    auto response = asset_response(target, std::nullopt, kTable);
    EXPECT_EQ(response.status, 200) << target;
    using Headers = decltype(response.headers);
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/javascript"},
                                         {"Cache-Control", "no-cache"},
                                         {"ETag", entity_tag(kTable[0].content)}}));
    EXPECT_EQ(response.body_view().data(), kTable[0].content.data()) << "not copied";
  }
}

TEST(AssetResponse, UnknownPathIsAnEmpty404) {
  for (std::string_view target : {"/ca.crt", "\\app.js", "/nothing?x=/app.js"}) {
    auto response = asset_response(target, "es", kTable);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body_view().empty());
  }
}

TEST(AssetResponse, PagesCarryTheRequestLanguage) {
  struct Case {
    std::string target;
    std::optional<std::string> header;
    std::string lang;
  };
  const std::vector<Case> cases = {
      {"/index.html?x=1", "es-MX,es;q=0.9", "es"},
      {"/", "pt-PT,pt;q=0.9,en;q=0.8", "pt-BR"},
      {"/win/pair.html", "de-DE,de;q=0.9", "en"},
      {"/", std::nullopt, "en"},
      {"/", "\tes", "es"},             // tab is allowed
      {"/", "es-ES,\xc3\xa9s", "en"},  // a byte outside visible ASCII voids the header
      {"/", std::string("es\0", 3), "en"},
  };
  for (const auto& c : cases) {
    auto response = asset_response(c.target, c.header, kTable);
    ASSERT_EQ(response.status, 200) << c.target;
    auto body = response.body_view();
    auto expected_start =
        "<!doctype html>\n<html lang=\"" + c.lang + "\">\n<head><script>window.__I18N={\"dict\":{";
    EXPECT_TRUE(body.starts_with(expected_start)) << body.substr(0, 120);
    EXPECT_NE(body.find("\"lang\":\"" + c.lang + "\",\"version\":\"0.1.10\"}</script>"),
              std::string_view::npos);
    EXPECT_EQ(response.headers.at(0).second, "text/html");
  }
}

std::string etag_of(const AssetResponse& response) {
  for (const auto& [name, value] : response.headers)
    if (name == "ETag") return value;
  return {};
}

TEST(AssetResponse, EveryFileHasAStrongTagThatFollowsItsBytes) {
  auto script = etag_of(asset_response("/app.js", std::nullopt, kTable));
  EXPECT_TRUE(script.size() > 2 && script.front() == '"' && script.back() == '"') << script;
  EXPECT_EQ(etag_of(asset_response("/app.js?v=2", "es", kTable)), script) << "stable";
  EXPECT_NE(etag_of(asset_response("/manifest.webmanifest", std::nullopt, kTable)), script);
  // A page is tagged as served: each language is its own version.
  auto english = etag_of(asset_response("/", "en", kTable));
  EXPECT_EQ(etag_of(asset_response("/index.html", "en-GB", kTable)), english);
  EXPECT_NE(etag_of(asset_response("/", "es", kTable)), english);
  EXPECT_FALSE(english.empty());
}

TEST(AssetResponse, AHeldTagIsAnswered304WithoutABody) {
  auto tag = etag_of(asset_response("/app.js", std::nullopt, kTable));
  auto page_tag = etag_of(asset_response("/", "es", kTable));
  struct Case {
    std::string target;
    std::optional<std::string> language;
    std::string if_none_match;
    int status;
  };
  const std::vector<Case> cases = {
      {"/app.js", std::nullopt, tag, 304},
      {"/app.js", std::nullopt, "\"x\", " + tag + " ,\"y\"", 304},
      {"/app.js", std::nullopt, "W/" + tag, 304},  // If-None-Match compares weakly
      {"/app.js", std::nullopt, "*", 304},
      {"/app.js", std::nullopt, "\"0123\"", 200},
      {"/app.js", std::nullopt, "", 200},
      {"/app.js", std::nullopt, tag.substr(1, tag.size() - 2), 200},  // unquoted is not a tag
      {"/manifest.webmanifest", std::nullopt, tag, 200},
      {"/", "es", page_tag, 304},
      {"/", "en", page_tag, 200},  // the phone's language changed: the new page comes
  };
  for (const auto& c : cases) {
    auto response = asset_response(c.target, c.language, kTable, c.if_none_match);
    EXPECT_EQ(response.status, c.status) << c.target << " " << c.if_none_match;
    if (response.status != 304) continue;
    EXPECT_TRUE(response.body_view().empty());
    using Headers = decltype(response.headers);
    auto expected = etag_of(asset_response(c.target, c.language, kTable));
    EXPECT_EQ(response.headers, (Headers{{"Cache-Control", "no-cache"}, {"ETag", expected}}));
  }
  EXPECT_EQ(asset_response("/ca.crt", std::nullopt, kTable, "*").status, 404);
}

TEST(AssetResponse, RealBundleServesTheDictionaries) {
  auto response = asset_response("/i18n/languages.json", std::nullopt);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.at(0).second, "application/json");
  EXPECT_EQ(response.body_view(), lookup_asset("i18n/languages.json")->content);
}

}  // namespace
}  // namespace tessary
