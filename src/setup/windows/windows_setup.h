// The installer's and Explorer's places on Windows, and the operations on given places, so
// that tests under Wine can run them on a throwaway profile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tessary::setup {

namespace fs = std::filesystem;

inline constexpr std::wstring_view kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessary";
inline constexpr std::wstring_view kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view kVerbKey = L"Software\\Classes\\*\\shell\\Tessary.Enviar";

struct WindowsPlaces {
  std::optional<fs::path> install_dir;  // LocalAppData\Programs\Tessary
  std::optional<fs::path> roaming;      // RoamingAppData: Send To and the Start Menu

  std::optional<fs::path> installed_exe() const;
  std::optional<fs::path> sendto_dir() const;
  std::optional<fs::path> start_menu_shortcut() const;
};

// From the user's known folders.
WindowsPlaces windows_places();

// The Run value: `"{executable}" --login`, or an empty text without one.
Result<void> set_autostart_for(const std::optional<fs::path>& executable, bool enabled);

std::vector<fs::path> sendto_shortcut_paths(const WindowsPlaces& places);
void register_explorer_integration_at(const WindowsPlaces& places, const fs::path& executable,
                                      std::string_view language);
void remove_explorer_integration_at(const WindowsPlaces& places);
Result<void> create_start_menu_shortcut_at(const WindowsPlaces& places, const fs::path& executable,
                                           std::string_view language);

bool installed_copy_exists(const WindowsPlaces& places);
bool running_installed_copy(const WindowsPlaces& places, const std::optional<fs::path>& executable);

// Asks the running copy to quit and, after about 6 s, kills every other tessary.exe.
void stop_running_instance();

// The loader of the page windows' runtime, kept beside the executable.
inline constexpr std::wstring_view kWebViewLoader = L"WebView2Loader.dll";

Result<void> install_or_update_at(const WindowsPlaces& places, const fs::path& executable);
Result<void> uninstall_at(const WindowsPlaces& places, const std::optional<fs::path>& executable,
                          bool wipe);

// The hidden command that removes `folder` once this process has ended: cmd's raw arguments.
std::wstring self_delete_command(const fs::path& folder);

}  // namespace tessary::setup
