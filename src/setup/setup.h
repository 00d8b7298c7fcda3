// The program as its own installer: the decision taken at start, installing, updating and
// uninstalling, and the desktop entries it keeps (autostart, the file managers' "send"
// entries, the application entry).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "setup/entries.h"

namespace tessary::setup {

// --- Desktop entries -------------------------------------------------------------------

// Writes (`enabled`) or removes the autostart entry that starts the program with --login.
// Removing an entry that is not there succeeds.
Result<void> set_autostart(bool enabled);
Result<void> set_autostart_at(const Places& places, const std::optional<fs::path>& executable,
                              bool enabled);

// The "Send To" entries of every language whose dictionary names one, consecutive duplicates
// removed, then the old "iPhone (Tessary)" name.
std::vector<fs::path> sendto_shortcut_paths(const Places& places);

// Writes the "Send To" entry in the interface language (deleting those of the other
// languages) and the context-menu entries, all running this executable with --send. Logs its
// own failures.
void register_explorer_integration();
void register_explorer_integration_at(const Places& places, const fs::path& executable,
                                      std::string_view language);

// Removes every "Send To" entry, the application entry and its icons and the context-menu
// entries; failures are ignored.
void remove_explorer_integration();
void remove_explorer_integration_at(const Places& places);

// The application entry (and its icons) starting `executable`.
Result<void> create_start_menu_shortcut(const fs::path& executable);
Result<void> create_start_menu_shortcut_at(const Places& places, const fs::path& executable,
                                           std::string_view language);

// --- Versions and the installed copy --------------------------------------------------

// Pieces split at ".", each trimmed and read as an unsigned 32-bit number (0 when it is not
// one); a list that is a prefix of the other is the smaller.
std::vector<std::uint32_t> version_pieces(std::string_view version);
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// An executable inside a CMake build tree: a folder above it holds CMakeCache.txt.
bool is_development_build(const fs::path& executable);

bool installed_copy_exists(const Places& places);
bool installed_copy_exists();
// The running executable's folder is the installation folder.
bool running_installed_copy(const Places& places, const std::optional<fs::path>& executable);
bool running_installed_copy();
// The version the application entry records, or nothing.
std::optional<std::string> installed_version(const Places& places);
std::optional<std::string> installed_version();

// Whether the integration of a normal start is skipped: a development build while an
// installed copy exists.
bool skip_desktop_integration();

// --- Operations ----------------------------------------------------------------------

enum class SetupMode { Install, Update, Uninstall };
std::string_view mode_name(SetupMode mode);

// What to do with a start: nothing (run normally), or a setup window, or hand over.
struct Dispatch {
  enum class Action { RunNormally, Window, HandOver } action = Action::RunNormally;
  SetupMode mode = SetupMode::Install;
  std::string old_version;  // update mode
};
struct DispatchFacts {
  std::vector<std::string> args;
  bool development_build = false;
  bool running_installed = false;
  std::optional<std::string> installed_version;
  bool installed_exists = false;
};
Dispatch decide_dispatch(const DispatchFacts& facts);

// Decides and does it; true when the start was handled and the process should end.
bool setup_dispatch(const std::vector<std::string>& args);

// Asks the running copy to quit, then kills the installed executable's other processes.
void stop_running_instance(const Places& places);

// Copies this executable into the installation folder, writes the application entry and
// starts the installed copy (with --pair on a fresh install).
Result<void> install_or_update(const Places& places, const fs::path& executable);
Result<void> install_or_update();

// Removes the program, its entries, the output folder and outbox.json, and with `wipe` the
// data folder. Received files are never touched.
Result<void> uninstall(const Places& places, bool wipe);
Result<void> uninstall(bool wipe);

// After an uninstall run from the installed copy: removes the installation folder.
void schedule_self_delete();

// The setup window with its own loop; returns when it closes. False when no display can be
// opened (no window was shown).
bool open_setup_window(SetupMode mode, const std::string& old_version = "");

}  // namespace tessary::setup
