// Where the program puts itself on a Linux desktop, and the text of each entry it writes:
// the application's desktop entry, the autostart entry, the Nautilus script and the Dolphin
// and Nemo menu entries. Everything here is plain text and paths, so it is tested as such.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::setup {

namespace fs = std::filesystem;

struct Places {
  fs::path app_dir;          // $XDG_DATA_HOME/Tessary/app: the installation folder
  fs::path installed_exe;    // app_dir/tessary
  fs::path bin_link;         // ~/.local/bin/tessary, a link to installed_exe
  fs::path desktop_entry;    // $XDG_DATA_HOME/applications/tessary.desktop: the registration
  fs::path icons;            // $XDG_DATA_HOME/icons/hicolor
  fs::path autostart_entry;  // $XDG_CONFIG_HOME/autostart/tessary.desktop
  fs::path scripts_dir;      // $XDG_DATA_HOME/nautilus/scripts: the "Send To" entries
  fs::path dolphin_menu;     // $XDG_DATA_HOME/kio/servicemenus/tessary-send.desktop
  fs::path nemo_action;      // $XDG_DATA_HOME/nemo/actions/tessary-send.nemo_action
  // Where the web views of earlier versions kept their storage and cache.
  fs::path web_data;   // $XDG_DATA_HOME/tessary
  fs::path web_cache;  // $XDG_CACHE_HOME/tessary
};

// `cache_home` defaults to ~/.cache.
Places places_under(const fs::path& home, const fs::path& data_home, const fs::path& config_home,
                    const std::optional<fs::path>& cache_home = std::nullopt);
// The places of this user; nothing when the home or data folders cannot be determined.
std::optional<Places> user_places();

// The icon sizes written into the hicolor theme, and the file of one size.
inline constexpr int kIconSizes[] = {32, 48, 64, 128, 256};
fs::path icon_file(const Places& places, int size);

// One argument of a desktop entry's Exec key, always in double quotes with `"`, `` ` ``,
// `$` and `\` escaped and `%` doubled, as the Desktop Entry Specification asks.
std::string exec_argument(std::string_view argument);
// A value of a key file: backslashes, line breaks, tabs and a leading space escaped.
std::string keyfile_value(std::string_view value);
// One word for a POSIX shell: in single quotes, an inner quote as '\''.
std::string shell_word(std::string_view word);

// The application entry; with a version it is also the registration of an installed copy.
struct AppEntry {
  fs::path executable;
  std::string description;     // shell.description
  std::string uninstall_name;  // setup.window_uninstall, the "uninstall" action's name
  std::optional<std::string> version;
  std::optional<fs::path> install_location;
  std::optional<std::uintmax_t> size_kib;
};
std::string app_entry_text(const AppEntry& entry);

// The version an application entry records, or nothing.
std::optional<std::string> entry_version(std::string_view entry_text);

std::string autostart_entry_text(const fs::path& executable);
// The Nautilus script: the selection, made absolute, after --send.
std::string nautilus_script_text(const fs::path& executable);
std::string dolphin_menu_text(const fs::path& executable, std::string_view label);
std::string nemo_action_text(const fs::path& executable, std::string_view label);

}  // namespace tessary::setup
