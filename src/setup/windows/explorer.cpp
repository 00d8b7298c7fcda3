// Explorer's entries (Send To, the context-menu verb, the Start Menu shortcut) and the Run
// value that starts the program at logon.
#include <windows.h>

#include <system_error>

#include "i18n/i18n.h"
#include "log/log.h"
#include "platform/platform.h"
#include "setup/setup.h"
#include "setup/windows/registry.h"
#include "setup/windows/shortcut.h"
#include "setup/windows/windows_setup.h"

namespace tessary::setup {

namespace {

using registry::Key;

// Falls back to the key itself when the dictionary lacks it.
std::string text_for(std::string_view language, std::string_view key) {
  return text_in(language, key).value_or(std::string(key));
}

// The quotes keep a path with spaces as one argument in the registry command lines.
std::string quoted(const fs::path& path) {
  return "\"" + platform::utf8_of(path) + "\"";
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

fs::path link_named(const fs::path& folder, std::string_view name) {
  // ".lnk" is appended while still UTF-8, and only then converted, so non-ASCII names from the
  // dictionaries survive.
  return folder / platform::path_from_utf8(std::string(name) + ".lnk");
}

// Values are written in order and the first failure is returned, so a failure leaves the command
// subkey unwritten.
Result<void> write_verb(const fs::path& executable, std::string_view label) {
  auto key = Key::create(std::wstring(kVerbKey));
  if (!key) return std::unexpected(key.error());
  // The empty name sets the key's default value. The Icon ",0" picks the executable's first icon.
  for (auto [name, value] : {std::pair<const wchar_t*, std::string>{L"", std::string(label)},
                             {L"MUIVerb", std::string(label)},
                             {L"Icon", platform::utf8_of(executable) + ",0"},
                             {L"MultiSelectModel", "Player"}})
    if (auto set = key->set_string(name, value); !set) return set;
  auto command = Key::create(std::wstring(kVerbKey) + L"\\command");
  if (!command) return std::unexpected(command.error());
  // "%1" receives the selected file's path; both paths are quoted.
  return command->set_string(L"", quoted(executable) + " --send \"%1\"");
}

}  // namespace

std::optional<fs::path> WindowsPlaces::installed_exe() const {
  // Gives nothing when the data folder is unknown, and the same holds for the two paths under
  // roaming below.
  if (!install_dir) return std::nullopt;
  return *install_dir / "Tessary.exe";
}

std::optional<fs::path> WindowsPlaces::sendto_dir() const {
  if (!roaming) return std::nullopt;
  return *roaming / "Microsoft" / "Windows" / "SendTo";
}

std::optional<fs::path> WindowsPlaces::start_menu_shortcut() const {
  if (!roaming) return std::nullopt;
  return *roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Tessary.lnk";
}

WindowsPlaces windows_places() {
  WindowsPlaces places;
  // install_dir stays empty when data_home is unknown; roaming comes straight from config_home.
  if (auto local = platform::data_home()) places.install_dir = *local / "Programs" / "Tessary";
  places.roaming = platform::config_home();
  return places;
}

Result<void> set_autostart_for(const std::optional<fs::path>& executable, bool enabled) {
  auto key = Key::open(std::wstring(kRunKey), registry::Access::set_value);
  if (!key) {
    // Without the Run key there is no value to remove.
    if (!enabled && !registry::key_exists(std::wstring(kRunKey))) return {};
    return std::unexpected(key.error());
  }
  if (!enabled) return key->delete_value(L"Tessary");
  // The value is named "Tessary" and adds --login to the quoted executable.
  return key->set_string(L"Tessary", executable ? quoted(*executable) + " --login" : "");
}

Result<void> set_autostart(bool enabled) {
  return set_autostart_for(platform::executable_path(), enabled);
}

std::vector<fs::path> sendto_shortcut_paths(const WindowsPlaces& places) {
  std::vector<fs::path> paths;
  auto folder = places.sendto_dir();
  // An unknown SendTo folder gives an empty list, so nothing is removed.
  if (!folder) return paths;
  for (const auto& language : language_list().languages) {
    auto name = text_in(language.code, "shell.sendto");
    if (!name) continue;
    fs::path path = link_named(*folder, *name);
    if (paths.empty() || paths.back() != path) paths.push_back(std::move(path));
  }
  // The old name always comes last.
  paths.push_back(link_named(*folder, "iPhone (Tessary)"));
  return paths;
}

void register_explorer_integration_at(const WindowsPlaces& places, const fs::path& executable,
                                      std::string_view language) {
  std::string label = text_for(language, "shell.send");
  if (auto folder = places.sendto_dir()) {
    // The shortcut for the chosen language is spared while the others go. It runs the executable
    // with "--send" and carries the label.
    fs::path sendto = link_named(*folder, text_for(language, "shell.sendto"));
    for (const auto& old : sendto_shortcut_paths(places))
      if (old != sendto) remove_quietly(old);
    if (auto made = create_shortcut(sendto, executable, "--send", label); !made)
      log("erro criando o atalho do Enviar para: " + made.error().text());
  } else {
    log("erro criando o atalho do Enviar para: AppData");
  }
  // The context-menu verb is written even when the SendTo part failed.
  if (auto verb = write_verb(executable, label); !verb)
    log("erro registrando o botão direito: " + verb.error().text());
}

void register_explorer_integration() {
  auto executable = platform::executable_path();
  if (!executable) return;
  register_explorer_integration_at(windows_places(), *executable, ui_language());
}

void remove_explorer_integration_at(const WindowsPlaces& places) {
  for (const auto& path : sendto_shortcut_paths(places)) remove_quietly(path);
  // The result of delete_tree is discarded, just as file errors are.
  if (auto start_menu = places.start_menu_shortcut()) remove_quietly(*start_menu);
  (void)registry::delete_tree(std::wstring(kVerbKey));
}

void remove_explorer_integration() {
  remove_explorer_integration_at(windows_places());
}

Result<void> create_start_menu_shortcut_at(const WindowsPlaces& places, const fs::path& executable,
                                           std::string_view language) {
  auto link = places.start_menu_shortcut();
  // Fails with "AppData" when roaming is unknown. The shortcut passes no arguments.
  if (!link) return fail("AppData");
  return create_shortcut(*link, executable, "", text_for(language, "shell.description"));
}

Result<void> create_start_menu_shortcut(const fs::path& executable) {
  return create_start_menu_shortcut_at(windows_places(), executable, ui_language());
}

}  // namespace tessary::setup
