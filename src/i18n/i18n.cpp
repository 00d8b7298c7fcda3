/*
 * Picks languages and texts from bundled JSON: a list of language codes with aliases, and one
 * dictionary per code. Tags from TESSARY_LANG, the system locales or an Accept-Language header are
 * matched against that list, falling back to its default. A language's dictionary is its file
 * merged over the default language's, plus Linux wording outside Windows, and is cached per code
 * behind a mutex. inject_i18n repairs a page to valid UTF-8 and embeds that dictionary in it as a
 * script that sets window.__I18N.
 */
#include "i18n/i18n.h"

#include <map>
#include <mutex>
#include <ranges>

#include "assets/bundle.h"
#include "core/text.h"
#include "netinfo/netinfo.h"
#include "platform/platform.h"

namespace tessary {

namespace {

using nlohmann::json;

// ASCII-only lowering; every byte outside A to Z, UTF-8 included, passes through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A bundle file parsed as JSON, or nothing when it is missing or not JSON.
std::optional<json> bundle_json(std::string_view path) {
  auto asset = lookup_asset(path);
  if (!asset) return std::nullopt;
  auto parsed = json::parse(asset->content, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A missing, unparsable or non-object file yields an empty object, so merging it changes nothing.
json dictionary_file(std::string_view code) {
  auto parsed = bundle_json("i18n/" + std::string(code) + ".json");
  return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

#ifndef _WIN32
// The dictionaries speak of Windows, where the program started; on Linux the few texts that
// name it read as a Linux user expects.
json linux_wording(std::string_view code) {
  // Any code other than pt-BR and es gets the English wording.
  if (code == "pt-BR")
    return {{"tray.autostart", "Iniciar ao fazer login"},
            {"shell.description", "Transfira arquivos entre o seu celular e o computador"},
            {"setup.err_copy", "não foi possível copiar o programa tessary"}};
  if (code == "es")
    return {{"tray.autostart", "Iniciar al iniciar sesión"},
            {"shell.description", "Transfiere archivos entre tu teléfono y tu computadora"},
            {"setup.err_copy", "no se pudo copiar el programa tessary"}};
  return {{"tray.autostart", "Start at login"},
          {"shell.description", "Transfer files between your phone and your computer"},
          {"setup.err_copy", "could not copy the tessary program"}};
}
#endif

}  // namespace

// All or nothing: any malformed part, such as a pair that is not [code, [aliases]] or a non-string
// alias or default, returns an empty list rather than a partial one.
LanguageList parse_language_list(std::string_view json_text) {
  auto root = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return {};
  LanguageList list;
  if (auto d = root.find("default"); d != root.end()) {
    if (!d->is_string()) return {};
    list.default_code = d->get<std::string>();
  }
  auto languages = root.find("languages");
  if (languages == root.end() || !languages->is_array()) return {};
  for (const auto& pair : *languages) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_array())
      return {};
    Language language{.code = pair[0].get<std::string>(), .aliases = {}};
    for (const auto& alias : pair[1]) {
      if (!alias.is_string()) return {};
      language.aliases.push_back(alias.get<std::string>());
    }
    list.languages.push_back(std::move(language));
  }
  return list;
}

// Parsed once on first use; a missing or invalid file leaves the list empty, so every match fails.
const LanguageList& language_list() {
  static const LanguageList list = [] {
    auto asset = lookup_asset("i18n/languages.json");
    return asset ? parse_language_list(asset->content) : LanguageList{};
  }();
  return list;
}

// A tag matches a language whose code equals the whole tag, ignoring ASCII case, or one of whose
// aliases equals the tag's primary subtag; languages are tried in list order. Example: "PT_br"
// becomes "pt_br" with primary "pt"; the code "pt-BR" lowers to "pt-br", which differs, so it
// matches only through an alias "pt".
std::optional<std::string> match_language(std::string_view tag, const LanguageList& list) {
  auto wanted = ascii_lower(trim(tag));
  if (wanted.empty()) return std::nullopt;
  // Without '-' or '_' find_first_of gives npos and the whole tag is the primary subtag.
  auto primary = std::string_view(wanted).substr(0, wanted.find_first_of("-_"));
  for (const auto& language : list.languages) {
    bool by_alias = std::ranges::any_of(
        language.aliases, [&](const std::string& a) { return ascii_lower(a) == primary; });
    if (ascii_lower(language.code) == wanted || by_alias) return language.code;
  }
  return std::nullopt;
}

std::optional<std::string> match_language(std::string_view tag) {
  return match_language(tag, language_list());
}

// TESSARY_LANG wins when it is valid UTF-8 and matches; otherwise the first matching locale name;
// otherwise the list's default.
std::string choose_ui_language(const std::optional<std::string>& tessary_lang,
                               const std::vector<std::string>& locale_names,
                               const LanguageList& list) {
  if (tessary_lang && is_valid_utf8(*tessary_lang)) {
    if (auto code = match_language(*tessary_lang, list)) return *code;
  }
  for (const auto& name : locale_names) {
    if (auto code = match_language(name, list)) return *code;
  }
  return list.default_code;
}

// Fixed for the life of the process: the environment and locale names are read once.
const std::string& ui_language() {
  static const std::string code = choose_ui_language(platform::env("TESSARY_LANG"),
                                                     platform::ui_locale_names(), language_list());
  return code;
}

// Elements are tried in header order with anything after ';' cut off, so q-values are not weighed.
// Example: "fr;q=0.9, es" tries "fr" and then " es", whose space match_language trims.
std::string accept_language(std::optional<std::string_view> header, const LanguageList& list) {
  if (header) {
    for (auto part : std::views::split(*header, ',')) {
      auto element = std::string_view(part.begin(), part.end());
      if (auto code = match_language(element.substr(0, element.find(';')), list)) return *code;
    }
  }
  return list.default_code;
}

std::string accept_language(std::optional<std::string_view> header) {
  return accept_language(header, language_list());
}

// Returned by value. The cache is keyed by the code as given, so "es" and "ES" get separate
// entries. Each update overlays the one before: the default language's texts, then this code's,
// then off Windows the wording for its matched language.
json dictionary_for(std::string_view code) {
  static std::mutex cache_lock;
  static std::map<std::string, json, std::less<>> cache;
  {
    std::lock_guard lock(cache_lock);
    if (auto found = cache.find(code); found != cache.end()) return found->second;
  }
  // Parsed without the lock; two threads building the same language store equal results.
  json merged = dictionary_file(language_list().default_code);
  merged.update(dictionary_file(code));
#ifndef _WIN32
  // A code that matches no language takes the default language's Linux wording.
  merged.update(linux_wording(match_language(code).value_or(language_list().default_code)));
#endif
  std::lock_guard lock(cache_lock);
  cache.insert_or_assign(std::string(code), merged);
  return merged;
}

// Nothing when the key is missing or holds a non-string; each call copies the whole dictionary out
// of dictionary_for.
std::optional<std::string> text_in(std::string_view code, std::string_view key) {
  auto dictionary = dictionary_for(code);
  auto found = dictionary.find(key);
  if (found == dictionary.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Falls back to the key itself, so a missing text still shows something.
std::string ui_text(std::string_view key) {
  return text_in(ui_language(), key).value_or(std::string(key));
}

// Replaces each ill-formed UTF-8 sequence with U+FFFD and keeps well-formed input byte for byte.
std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    unsigned char c = byte(i);
    // Allowed range of the second byte and the sequence length, as the Unicode table of
    // well-formed sequences gives them; later bytes are always 80..BF.
    std::size_t length = 0;
    // The narrowed ranges exclude overlong forms (E0, F0), UTF-16 surrogates (ED) and code points
    // above U+10FFFF (F4); C0, C1, F5 to FF and stray continuation bytes leave length 0.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80)
      length = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      length = 2;
    else if (c == 0xE0)
      length = 3, low = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
      length = 3;
    else if (c == 0xED)
      length = 3, high = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
      length = 3;
    else if (c == 0xF0)
      length = 4, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      length = 4;
    else if (c == 0xF4)
      length = 4, high = 0x8F;
    if (length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // Take the longest well-formed start; a broken sequence becomes one replacement
    // character and reading goes on at the byte that broke it.
    std::size_t taken = 1;
    // Example: E2 82 41 gives length 3; 82 fits and 41 does not, so taken is 2, one replacement is
    // written and reading resumes at 41. A sequence cut off by the end of input also ends as one
    // replacement.
    while (taken < length && i + taken < bytes.size()) {
      unsigned char next = byte(i + taken);
      bool fits = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!fits) break;
      ++taken;
    }
    if (taken == length)
      out.append(bytes.substr(i, length));
    else
      out += replacement;
    i += taken;
  }
  return out;
}

// Returns the page repaired to UTF-8, with its first <html lang="pt-BR"> rewritten to code and the
// script inserted just after the first <head>; a page lacking either keeps that part as it was.
std::string inject_i18n(std::string_view page, std::string_view code) {
  json injected = {{"lang", std::string(code)},
                   {"version", std::string(kVersion)},
                   {"dict", dictionary_for(code)}};
  // Non-ASCII text is kept as is, and invalid UTF-8 inside strings is replaced instead of making
  // dump throw.
  auto text = injected.dump(-1, ' ', false, json::error_handler_t::replace);
  // No text of the dictionary may close the script element.
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    escaped += text[i];
    // '<' can appear in JSON only inside strings, where \/ is a valid escape for '/', so the data
    // the page reads is unchanged.
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') escaped += '\\';
  }
  auto script = "<script>window.__I18N=" + escaped + "</script>";

  auto result = to_valid_utf8(page);
  static constexpr std::string_view marker = R"(<html lang="pt-BR">)";
  if (auto at = result.find(marker); at != std::string::npos) {
    result.replace(at, marker.size(), R"(<html lang=")" + std::string(code) + R"(">)");
  }
  static constexpr std::string_view head = "<head>";
  if (auto at = result.find(head); at != std::string::npos) {
    result.insert(at + head.size(), script);
  }
  return result;
}

}  // namespace tessary
