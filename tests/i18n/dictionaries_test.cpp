/*
 * Checks the translation dictionaries bundled as assets: each language file is looked up by its
 * code, parsed as JSON and compared with the English one. The tests require every listed language
 * to have exactly the English key set with non-empty string values. They also require the English
 * keys to split into named groups with fixed counts, translations to keep the English
 * placeholders, plural bars and markup, and chosen texts to read exactly as written. shipped()
 * feeds every test, and shape_of() reduces a text to what a translation must preserve.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assets/bundle.h"
#include "i18n/i18n.h"

namespace tessary {
namespace {

using nlohmann::json;

json shipped(const std::string& code) {
  auto asset = lookup_asset("i18n/" + code + ".json");
  // A missing asset gives a null value, and parsing with exceptions off turns malformed text into
  // a discarded value; neither is an object, so the key-set test reports it instead of throwing.
  if (!asset) return json();
  return json::parse(asset->content, nullptr, false);
}

std::set<std::string> keys_of(const json& dictionary) {
  std::set<std::string> keys;
  for (const auto& [key, value] : dictionary.items()) keys.insert(key);
  return keys;
}

// What a translation must keep from the English text: its placeholders, its plural bar and
// its markup.
struct Shape {
  std::multiset<std::string> placeholders;
  std::ptrdiff_t bars;
  std::vector<std::string> tags;
  bool operator==(const Shape&) const = default;
};

Shape shape_of(const std::string& text) {
  static const std::regex placeholder(R"(\{[A-Za-z0-9_]+\})"), tag(R"(</?[A-Za-z][^>]*>)");
  // Every '|' counts, so "1 file|{n} files" gives bars 1 and placeholders {"{n}"}; a translation
  // with another bar count fails.
  Shape s{.placeholders = {}, .bars = std::count(text.begin(), text.end(), '|'), .tags = {}};
  // Placeholders go in a multiset, so their order may change but not their counts; tags go in a
  // vector, so their order must match.
  for (std::sregex_iterator i(text.begin(), text.end(), placeholder), e; i != e; ++i)
    s.placeholders.insert(i->str());
  for (std::sregex_iterator i(text.begin(), text.end(), tag), e; i != e; ++i)
    s.tags.push_back(i->str());
  return s;
}

const std::vector<std::string> kCodes = {"en", "es", "pt-BR"};

TEST(ShippedDictionaries, HaveTheSameKeysInEveryLanguage) {
  auto english = keys_of(shipped("en"));
  // 168 is the sum of the group counts in the next test (6+6+3+…+54+15).
  EXPECT_EQ(english.size(), 168u);
  for (const auto& code : kCodes) {
    auto dictionary = shipped(code);
    ASSERT_TRUE(dictionary.is_object()) << code;
    EXPECT_EQ(keys_of(dictionary), english) << code;
    for (const auto& [key, value] : dictionary.items())
      EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << code << " " << key;
  }
}

TEST(ShippedDictionaries, KeysFallInTheirGroups) {
  const std::map<std::string, int> expected = {
      {"common", 6}, {"tray", 6},   {"shell", 3},     {"notice", 2},   {"webview2", 1},
      {"setup", 26}, {"pair", 12},  {"device", 2},    {"devices", 15}, {"seen", 6},
      {"choose", 4}, {"accept", 4}, {"progress", 12}, {"app", 54},     {"cert", 15},
  };
  std::map<std::string, int> groups;
  // A group is lowercase letters and digits with no underscore, then one dot and a name, so
  // "tray.quit" counts toward "tray".
  static const std::regex form(R"([a-z0-9]+\.[a-z0-9_]+)");
  for (const auto& key : keys_of(shipped("en"))) {
    EXPECT_TRUE(std::regex_match(key, form)) << key;
    ++groups[key.substr(0, key.find('.'))];
  }
  EXPECT_EQ(groups, expected);
}

TEST(ShippedDictionaries, TranslationsKeepPlaceholdersPluralsAndMarkup) {
  auto english = shipped("en");
  for (const auto& code : {"es", "pt-BR"}) {
    auto translation = shipped(code);
    for (const auto& [key, text] : english.items()) {
      if (!translation.contains(key)) continue;  // reported by the key-set test
      EXPECT_EQ(shape_of(translation[key].get<std::string>()), shape_of(text.get<std::string>()))
          << code << " " << key << ": " << translation[key];
    }
  }
}

TEST(ShippedDictionaries, QuotedTextsReadAsWritten) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"en", "common.files", "1 file|{n} files"},
      {"en", "common.and", " and "},
      {"en", "tray.pair", "Connect a phone (QR code)…"},
      {"en", "tray.quit", "Exit Tessary"},
      {"es", "tray.quit", "Salir de Tessary"},
      {"pt-BR", "tray.quit", "Sair do Tessary"},
      {"es", "shell.sendto", "Teléfono (Tessary)"},
      {"pt-BR", "shell.sendto", "Celular (Tessary)"},
      {"en", "setup.update_from", "From version <b>{old}</b> to <b>{v}</b>."},
      {"en", "cert.s3_b", "Turn on <b>Tessary CA</b>."},
      // The dictionaries keep the Windows texts; Linux reads its own wording over them.
      {"pt-BR", "tray.autostart", "Iniciar com o Windows"},
      {"en", "setup.err_copy", "could not copy Tessary.exe"},
      {"en", "webview2.missing",
       "Tessary requires Microsoft Edge WebView2, which is not installed on this computer.\n\n"
       "Download the WebView2 installer now (free, from Microsoft)?\n\n"
       "After installing it, open Tessary again."},
  };
  // value() returns the empty default for an absent key, so a missing key fails the comparison
  // instead of throwing.
  for (const auto& [code, key, text] : cases) EXPECT_EQ(shipped(code).value(key, ""), text) << key;
}

}  // namespace
}  // namespace tessary
