// Interface texts in the user's language: the language list, the PC's language, a phone
// request's language, the merged dictionaries and their injection into pages.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

struct Language {
  std::string code;                  // "pt-BR"
  std::vector<std::string> aliases;  // primary subtags that also choose it: "pt"
};

struct LanguageList {
  std::string default_code = "en";
  std::vector<Language> languages;  // in matching order
};

// The list as "i18n/languages.json" writes it; empty with default "en" when the text is not
// such an object.
LanguageList parse_language_list(std::string_view json_text);

// The bundle's list, read once.
const LanguageList& language_list();

// The code of the list that a language tag chooses ("pt-PT" -> "pt-BR"), or nothing.
std::optional<std::string> match_language(std::string_view tag, const LanguageList& list);
std::optional<std::string> match_language(std::string_view tag);

// The PC language rule: TESSARY_LANG when it names a language of the list, else the first
// system locale name that does, else the list's default.
std::string choose_ui_language(const std::optional<std::string>& tessary_lang,
                               const std::vector<std::string>& locale_names,
                               const LanguageList& list);

// The PC's interface language, decided once per process.
const std::string& ui_language();

// The language of a phone request from its Accept-Language value (nothing when absent):
// the first element that matches, in header order; quality values are ignored.
std::string accept_language(std::optional<std::string_view> header, const LanguageList& list);
std::string accept_language(std::optional<std::string_view> header);

// The default language's dictionary overlaid with the code's own; cached per code.
nlohmann::json dictionary_for(std::string_view code);

// The text of a key in `ui_language()`; the key itself when missing or not a text.
std::string ui_text(std::string_view key);

// The text of a key in that language, or nothing when missing or not a text.
std::optional<std::string> text_in(std::string_view code, std::string_view key);

// The page with `<html lang="pt-BR">` set to the code and the language's dictionary injected
// as `window.__I18N` right after "<head>".
std::string inject_i18n(std::string_view page, std::string_view code);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tessary
