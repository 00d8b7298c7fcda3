// The desktop entries of a normal start and of the installer.
#include <system_error>

#include "i18n/i18n.h"
#include "log/log.h"
#include "platform/platform.h"
#include "setup/files.h"
#include "setup/setup.h"
#include "ui/icon_file.h"

namespace tessary::setup {

namespace {

// Falls back to the key itself when the language's dictionary has no text for it, so an entry
// still gets a name.
std::string text_for(std::string_view language, std::string_view key) {
  return text_in(language, key).value_or(std::string(key));
}

// Every error is dropped, a path that is not there included, for leftovers not worth reporting.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

Result<void> set_autostart_at(const Places& places, const std::optional<fs::path>& executable,
                              bool enabled) {
  // Enabling hands the entry text to write_entry with mode 0644; disabling removes the file.
  if (enabled)
    return write_entry(places.autostart_entry,
                       autostart_entry_text(executable.value_or(fs::path())), 0644);
  std::error_code error;
  fs::remove(places.autostart_entry, error);  // a missing entry is not an error
  // fs::remove with an error_code returns false without setting it for a missing file, so only
  // real failures such as permissions reach here, with the path as context.
  if (error)
    return std::unexpected(
        Error(error.message()).context("removendo " + places.autostart_entry.string()));
  return {};
}

Result<void> set_autostart(bool enabled) {
  auto places = user_places();
  if (!places) return fail("pasta de configuração desconhecida");
  return set_autostart_at(*places, platform::executable_path(), enabled);
}

std::vector<fs::path> sendto_shortcut_paths(const Places& places) {
  std::vector<fs::path> paths;
  // Every known language is walked so that entries left under an earlier interface language are
  // found. A language without the key is skipped. Only neighbours are compared, so an equal name
  // further back is listed twice; callers remove with remove_quietly, where a second removal just
  // fails silently.
  for (const auto& language : language_list().languages) {
    auto name = text_in(language.code, "shell.sendto");
    if (!name) continue;
    fs::path path = places.scripts_dir / *name;
    if (paths.empty() || paths.back() != path) paths.push_back(std::move(path));
  }
  // This is added last whatever the dictionaries hold, so the old name is cleaned up too.
  paths.push_back(places.scripts_dir / "iPhone (Tessary)");
  return paths;
}

void register_explorer_integration_at(const Places& places, const fs::path& executable,
                                      std::string_view language) {
  fs::path sendto = places.scripts_dir / text_for(language, "shell.sendto");
  // The entry of the chosen language is spared and every other candidate removed, so after a
  // language switch only one "Send To" entry is left.
  for (const auto& old : sendto_shortcut_paths(places))
    if (old != sendto) remove_quietly(old);
  // Written with executable mode 0755. A failure is only logged, and the context-menu entries are
  // still tried.
  if (auto written = write_entry(sendto, nautilus_script_text(executable), 0755); !written)
    log("erro criando o atalho do Enviar para: " + written.error().text());

  std::string label = text_for(language, "shell.send");
  auto menus = write_entry(places.dolphin_menu, dolphin_menu_text(executable, label), 0755);
  // The Nemo action is written only after the Dolphin menu succeeds; one log line reports
  // whichever failed first.
  if (menus) menus = write_entry(places.nemo_action, nemo_action_text(executable, label), 0644);
  if (!menus) log("erro registrando o botão direito: " + menus.error().text());
}

void register_explorer_integration() {
  auto executable = platform::executable_path();
  // Without an executable path nothing is written and nothing is logged.
  if (!executable) return;
  auto places = user_places();
  if (!places) {
    log("erro criando o atalho do Enviar para: pasta de dados desconhecida");
    return;
  }
  register_explorer_integration_at(*places, *executable, ui_language());
}

void remove_explorer_integration_at(const Places& places) {
  for (const auto& path : sendto_shortcut_paths(places)) remove_quietly(path);
  remove_quietly(places.desktop_entry);
  // One icon per size in kIconSizes, the same files create_start_menu_shortcut_at writes.
  for (int size : kIconSizes) remove_quietly(icon_file(places, size));
  remove_quietly(places.dolphin_menu);
  remove_quietly(places.nemo_action);
}

void remove_explorer_integration() {
  if (auto places = user_places()) remove_explorer_integration_at(*places);
}

Result<void> create_start_menu_shortcut_at(const Places& places, const fs::path& executable,
                                           std::string_view language) {
  // Icons go in before the entry that refers to them. The first folder or PNG failure returns, so
  // no application entry is written.
  for (int size : kIconSizes) {
    fs::path file = icon_file(places, size);
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
      return std::unexpected(
          Error(error.message()).context("criando " + file.parent_path().string()));
    if (!ui::write_icon_png(file, size)) return fail("gravando " + file.string());
  }
  // Only the executable and the two texts are filled in; version, location and size stay empty
  // here.
  AppEntry entry{.executable = executable,
                 .description = text_for(language, "shell.description"),
                 .uninstall_name = text_for(language, "setup.window_uninstall"),
                 .version = std::nullopt,
                 .install_location = std::nullopt,
                 .size_kib = std::nullopt};
  return write_entry(places.desktop_entry, app_entry_text(entry), 0644);
}

Result<void> create_start_menu_shortcut(const fs::path& executable) {
  auto places = user_places();
  if (!places) return fail("pasta de dados desconhecida");
  return create_start_menu_shortcut_at(*places, executable, ui_language());
}

}  // namespace tessary::setup
