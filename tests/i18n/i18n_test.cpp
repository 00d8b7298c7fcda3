/*
 * Tests the language layer: parsing the language list, matching tags, picking a language from an
 * Accept-Language header or from the environment, reading POSIX locale variables, merging
 * dictionaries, and rewriting pages with the dictionary and repaired UTF-8. The cases that touch
 * ui_language() run in child processes, because that choice is made once per process. The fixture
 * restores the locale variables so each case sees only the values it sets.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assets/bundle.h"
#include "platform/platform.h"

namespace tessary {
namespace {

using Tag = std::optional<std::string>;

// The shipped list keeps this order, with pt-BR first and carrying the alias "pt", and falls back
// to "en".
TEST(LanguageList, ShipsPortugueseSpanishEnglishWithEnglishDefault) {
  const auto& list = language_list();
  EXPECT_EQ(list.default_code, "en");
  ASSERT_EQ(list.languages.size(), 3u);
  EXPECT_EQ(list.languages[0].code, "pt-BR");
  EXPECT_EQ(list.languages[0].aliases, std::vector<std::string>{"pt"});
  EXPECT_EQ(list.languages[1].code, "es");
  EXPECT_EQ(list.languages[2].code, "en");
}

// Any text that is not an object with a string default and an array of [code, [aliases]] pairs
// gives no languages and the default "en". One bad entry, such as ["es"] with no alias array,
// rejects the whole list, and its default is dropped with it.
TEST(LanguageList, AnythingButTheRightShapeGivesAnEmptyEnglishList) {
  for (std::string_view text :
       {"", "not json", "[]", R"({"default":"es"})", R"({"default":1,"languages":[]})",
        R"({"default":"es","languages":[["es"]]})", R"({"languages":[["es",[3]]]})",
        R"({"languages":{"es":["es"]}})"}) {
    auto list = parse_language_list(text);
    EXPECT_EQ(list.default_code, "en") << text;
    EXPECT_TRUE(list.languages.empty()) << text;
  }
  // A well-formed list with no "default" still parses its languages and defaults to "en". "fr-CA"
  // then matches "fr" through its primary subtag.
  auto list = parse_language_list(R"({"languages":[["fr",["fr"]]]})");
  EXPECT_EQ(list.default_code, "en");
  EXPECT_EQ(match_language("fr-CA", list), Tag("fr"));
}

TEST(MatchLanguage, ByWholeCodeOrPrimarySubtagIgnoringCase) {
  // Underscores count as hyphens, case is ignored and surrounding whitespace is trimmed. A whole
  // code is tried, then the primary subtag against codes and aliases: "pt-PT" gives "pt", the
  // alias of pt-BR, and "es-419" gives "es". "*", "p" and "english" match nothing.
  const std::vector<std::pair<std::string, Tag>> cases = {
      {"pt", "pt-BR"},     {"pt-PT", "pt-BR"},        {"PT_br", "pt-BR"},
      {"pt-br", "pt-BR"},  {"es-419", "es"},          {"ES", "es"},
      {" es-MX\t", "es"},  {"en-GB", "en"},           {"fr-FR", std::nullopt},
      {"", std::nullopt},  {"  ", std::nullopt},      {"*", std::nullopt},
      {"p", std::nullopt}, {"english", std::nullopt},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(match_language(tag), expected) << tag;
}

TEST(AcceptLanguage, HeaderOrderDecidesAndQualityIsIgnored) {
  // Entries are tried in header order and the first supported one wins. "en;q=0.1, es" gives "en"
  // even though es has the higher quality. Empty entries and "*" are skipped, and a missing or
  // empty header gives "en".
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {std::nullopt, "en"},
      {"", "en"},
      {"pt-PT,pt;q=0.9,en;q=0.8", "pt-BR"},
      {"de-DE,de;q=0.9", "en"},
      {"en;q=0.1, es", "en"},
      {"fr-FR, es-MX;q=0.5", "es"},
      {"*;q=0.5,es", "es"},
      {",,;,es", "es"},
  };
  for (const auto& [header, expected] : cases)
    EXPECT_EQ(accept_language(header), expected) << header.value_or("(none)");
}

TEST(UiLanguage, TessaryLangThenSystemLocaleThenDefault) {
  const auto& list = language_list();
  using Names = std::vector<std::string>;
  // A supported TESSARY_LANG wins over the system names.
  EXPECT_EQ(choose_ui_language("es", Names{"en-US"}, list), "es");
  // An unsupported TESSARY_LANG such as "fr" is passed over, and the system names decide.
  EXPECT_EQ(choose_ui_language("fr", Names{"pt-BR"}, list), "pt-BR");
  // A value that is not valid UTF-8 is ignored whole, not trimmed to "es", so the locale's pt-BR
  // is used.
  EXPECT_EQ(choose_ui_language("es\xff", Names{"pt-BR"}, list), "pt-BR");  // not Unicode
  // System names are tried in order: fr-FR matches nothing, so es-ES gives "es".
  EXPECT_EQ(choose_ui_language(std::nullopt, Names{"fr-FR", "es-ES"}, list), "es");
  EXPECT_EQ(choose_ui_language(std::nullopt, Names{"de-DE"}, list), "en");
  EXPECT_EQ(choose_ui_language(std::nullopt, Names{}, list), "en");
}

#ifndef _WIN32  // Windows reads the language from its settings, not from these variables
// The locale variables, restored after each case so cases do not leak into one another.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // The four variables gettext reads, and all that set() and the restore touch.
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // Saves whatever is set, then clears it, so every case starts with none of the four.
  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  // Clears first, so a variable a case set but the outer environment lacked does not survive, then
  // puts back the saved values.
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Clears all four before applying, so values from the previous case never carry over.
  void set(std::map<std::string, std::string> values) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(LocaleEnvironment, PosixLocaleBecomesLanguageNames) {
  using Names = std::vector<std::string>;
  // LC_ALL beats LC_MESSAGES, which beats LANG, and an empty value counts as unset. The encoding
  // and any @modifier are dropped and "_" becomes "-". C and POSIX give no names. LANGUAGE's colon
  // list goes ahead of the locale's name, but only when the locale is not C.
  const std::vector<std::pair<std::map<std::string, std::string>, Names>> cases = {
      {{}, {}},
      {{{"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "es_ES.UTF-8"}}, {"es-ES"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LC_ALL", "pt_PT"}}, {"pt-PT"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}}, {"en-US"}},  // empty counts as unset
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:es_MX"}}, {"fr", "es-MX", "en-US"}},
      {{{"LANGUAGE", "es"}}, {}},  // gettext ignores LANGUAGE in the C locale
      {{{"LANGUAGE", "es"}, {"LANG", "C"}}, {}},
  };
  for (const auto& [values, expected] : cases) {
    set(values);
    EXPECT_EQ(platform::ui_locale_names(), expected) << ::testing::PrintToString(values);
  }
}

// ui_language() is decided once per process, so each case runs in a fresh one.
class UiLanguageProcess : public LocaleEnvironment {
 protected:
  void SetUp() override {
    LocaleEnvironment::SetUp();
    // The "threadsafe" style re-runs the test binary for each EXPECT_EXIT, so the child decides
    // ui_language() afresh instead of inheriting the parent's decision.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::unsetenv("TESSARY_LANG");
  }
};

TEST_F(UiLanguageProcess, SpanishFromTessaryLangOnAnEnglishSystem) {
  // The child sets its own environment and reports through its exit code: 0 only if both the
  // language and a translated text match. The empty pattern accepts any output.
  EXPECT_EXIT(
      {
        set({{"LANG", "en_US.UTF-8"}});
        ::setenv("TESSARY_LANG", "es", 1);
        bool ok = ui_language() == "es" && ui_text("tray.quit") == "Salir de Tessary";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// "fr" is not shipped, so the pt_BR locale decides.
TEST_F(UiLanguageProcess, UnsupportedTessaryLangLeavesItToTheLocale) {
  EXPECT_EXIT(
      {
        set({{"LANG", "pt_BR.UTF-8"}});
        ::setenv("TESSARY_LANG", "fr", 1);
        bool ok = ui_language() == "pt-BR" && ui_text("tray.quit") == "Sair do Tessary";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// Each language's texts sit over the default's, so keys a language lacks read as English. A
// language with no file equals the default, and a second call returns equal contents.
TEST(Dictionaries, MergedOverTheDefaultAndCached) {
  auto spanish = dictionary_for("es");
  EXPECT_EQ(spanish.at("tray.quit"), "Salir de Tessary");
  EXPECT_EQ(spanish.at("shell.sendto"), "Teléfono (Tessary)");
  EXPECT_EQ(dictionary_for("pt-BR").at("shell.sendto"), "Celular (Tessary)");
  // A language without a file of its own reads as the default.
  EXPECT_EQ(dictionary_for("fr"), dictionary_for("en"));
  EXPECT_EQ(dictionary_for("es"), spanish);
}

// text_in gives nothing for an unknown key in any language. ui_text turns that into the key
// itself, and otherwise reads from ui_language()'s dictionary.
TEST(Dictionaries, TextLookupsFallBackToNothingOrTheKey) {
  EXPECT_EQ(text_in("es", "shell.send"), Tag("Enviar al teléfono"));
  EXPECT_EQ(text_in("fr", "shell.send"), Tag("Send to phone"));
  EXPECT_EQ(text_in("es", "no.such_key"), std::nullopt);
  EXPECT_EQ(ui_text("no.such_key"), "no.such_key");
  EXPECT_EQ(ui_text("tray.quit"), *text_in(ui_language(), "tray.quit"));
}

#ifdef _WIN32
TEST(Dictionaries, TextsNamingWindowsStayAsShippedOnWindows) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"en", "tray.autostart", "Start with Windows"},
      {"es", "tray.autostart", "Iniciar con Windows"},
      {"pt-BR", "tray.autostart", "Iniciar com o Windows"},
      {"en", "setup.err_copy", "could not copy Tessary.exe"},
  };
  for (const auto& [code, key, text] : cases) EXPECT_EQ(text_in(code, key), text) << code << key;
}
#else
// Texts that name Windows have Linux wording here, in all three languages.
TEST(Dictionaries, TextsNamingWindowsReadAsLinuxOnLinux) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"en", "tray.autostart", "Start at login"},
      {"es", "tray.autostart", "Iniciar al iniciar sesión"},
      {"pt-BR", "tray.autostart", "Iniciar ao fazer login"},
      {"en", "shell.description", "Transfer files between your phone and your computer"},
      {"es", "shell.description", "Transfiere archivos entre tu teléfono y tu computadora"},
      {"pt-BR", "shell.description", "Transfira arquivos entre o seu celular e o computador"},
      {"en", "setup.err_copy", "could not copy the tessary program"},
      {"es", "setup.err_copy", "no se pudo copiar el programa tessary"},
      {"pt-BR", "setup.err_copy", "não foi possível copiar o programa tessary"},
  };
  for (const auto& [code, key, text] : cases) EXPECT_EQ(text_in(code, key), text) << code << key;
  // No text a Linux user reads names Windows or its program file.
  for (const char* code : {"en", "es", "pt-BR"}) {
    auto dictionary = dictionary_for(code);
    for (const auto& [key, value] : dictionary.items())
      if (value.is_string() && !key.starts_with("webview2.")) {
        EXPECT_EQ(value.get<std::string>().find("Windows"), std::string::npos) << code << key;
      }
  }
}
#endif

// Only the first `<html lang="pt-BR">` and the first `<head>` are touched. The escaped copies
// inside the body must survive, and the script goes directly after `<head>`.
TEST(InjectI18n, SetsTheLanguageAndInjectsTheDictionaryAfterHead) {
  std::string page =
      "<!doctype html>\n<html lang=\"pt-BR\">\n<head>\n<title>x</title>\n</head>\n"
      "<body><p>&lt;html lang=\"pt-BR\"&gt; <head></p></body>\n</html>\n";
  auto out = inject_i18n(page, "es");

  std::string prefix = "<!doctype html>\n<html lang=\"es\">\n<head><script>window.__I18N=";
  ASSERT_TRUE(out.starts_with(prefix)) << out.substr(0, 120);
  // The search starts after the prefix, so the match is the end of the injected script.
  auto end = out.find("</script>", prefix.size());
  ASSERT_NE(end, std::string::npos);
  auto json_text = out.substr(prefix.size(), end - prefix.size());
  // Only the first markers change; the rest of the page is untouched.
  EXPECT_EQ(out.substr(end + 9), page.substr(page.find("<head>") + 6));

  // Every "</" in the payload is written as "<\/", so no dictionary text can close the script
  // element early. The next check needs some text to hold "</b>".
  EXPECT_EQ(json_text.find("</"), std::string::npos);
  EXPECT_NE(json_text.find("<\\/b>"), std::string::npos) << "markup texts are escaped";
  auto parsed = nlohmann::json::parse(json_text);
  // The payload holds exactly the merged dictionary, the language and a version string.
  EXPECT_EQ(parsed, (nlohmann::json{
                        {"dict", dictionary_for("es")}, {"lang", "es"}, {"version", "0.1.10"}}));
  // Compact, members in byte order: the same text as a plain dump once the escapes go.
  std::string unescaped = json_text;
  // Erasing the character after '<' removes the backslash of each "<\/". What is left must match
  // nlohmann's compact dump byte for byte.
  for (auto at = unescaped.find("<\\/"); at != std::string::npos; at = unescaped.find("<\\/"))
    unescaped.erase(at + 1, 1);
  EXPECT_TRUE(unescaped == parsed.dump());
}

TEST(InjectI18n, PagesWithoutMarkersAreServedAsTheyAre) {
  // With neither marker present, the page comes back unchanged.
  EXPECT_EQ(inject_i18n("<html><body>hi</body></html>", "es"), "<html><body>hi</body></html>");
  // Only the literal lang="pt-BR" is rewritten. A page declaring another language keeps it, but
  // still gets the script after its head.
  auto no_lang = inject_i18n("<html lang=\"en\"><head></head></html>", "es");
  EXPECT_TRUE(no_lang.starts_with("<html lang=\"en\"><head><script>window.__I18N={"));
  // Without a head, the language is still rewritten but nothing is injected.
  EXPECT_EQ(inject_i18n("<html lang=\"pt-BR\"><body>", "en"), "<html lang=\"en\"><body>");
}

TEST(InjectI18n, InvalidUtf8BecomesReplacementCharacters) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence cut short, at the end or in the middle, becomes one replacement. Overlong forms,
  // surrogates and values past U+10FFFF become one replacement per byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},             // cut short at the end
      {"\xE2\x82x", fffd + "x"},  // cut short in the middle: one replacement
      {"\xF0\x9F\x98"
       "x",
       fffd + "x"},
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(to_valid_utf8(in), expected) << ::testing::PrintToString(in);
  }
  // Repair applies to every page, even one with no markers.
  EXPECT_EQ(inject_i18n("x\xFFy", "en"), "x" + fffd + "y");
}

}  // namespace
}  // namespace tessary
