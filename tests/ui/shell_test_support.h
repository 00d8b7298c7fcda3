// What the GTK shell's tests on a display share: a host over the test's own configuration and
// the source tree's web folder, and waiting for a window to come up.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "ui/folder_assets.h"
#include "ui/host.h"
#include "ui/shell.h"

namespace tessary::ui {

// `config` must outlive the host. Texts are the keys themselves, phone "a1" is online, and
// the time stands still; tests replace what they need otherwise.
inline ShellHost folder_host(Config& config, const std::filesystem::path& web) {
  ShellHost host;
  host.text = [](std::string_view key) { return std::string(key); };
  host.config = [&config] { return config; };
  host.update_config = [&config](const std::function<bool(Config&)>& change) -> Result<void> {
    change(config);
    return {};
  };
  host.devices = [&config] {
    std::vector<DeviceStatus> list;
    for (const auto& d : config.devices)
      list.push_back(
          {.device = d, .online = d.id == "a1", .last_contact = std::nullopt, .queued = 0});
    return list;
  };
  host.forget_presence = [](const std::string&) {};
  host.set_pairing_mode = [](bool) {};
  host.set_autostart = [](bool) -> Result<void> { return {}; };
  host.input_dir = [] { return std::filesystem::path("/nonexistent/in"); };
  host.output_dir = [] { return std::filesystem::path("/nonexistent/out"); };
  host.pairing_url = [] { return std::string("http://192.168.1.20:8080/"); };
  host.lookup_asset = [web](std::string_view path) { return asset_from_folder(web, path); };
  host.inject_i18n = [web](std::string_view page) { return inject_from_folder(web, "en", page); };
  host.now = [] { return std::uint64_t{1700000000}; };
  return host;
}

// The shell's first window of the kind, if one is open.
inline std::optional<GtkShell::Window> window_of(const GtkShell& shell, PageKind kind) {
  for (const auto& w : shell.windows())
    if (w.kind == kind) return w;
  return std::nullopt;
}

// Runs the shell until a window of the kind is on screen with its page loaded, or `limit`
// has passed; the window as it was last seen.
inline std::optional<GtkShell::Window> wait_for_window(GtkShell& shell, PageKind kind,
                                                       std::chrono::milliseconds limit) {
  std::optional<GtkShell::Window> window;
  shell.run_until(
      [&] {
        window = window_of(shell, kind);
        return window && window->visible && window->loaded;
      },
      limit);
  return window;
}

// Runs the shell for a while: a page's scripts, animations and the answers to them.
inline void run_for(GtkShell& shell, std::chrono::milliseconds time) {
  auto end = std::chrono::steady_clock::now() + time;
  shell.run_until([&] { return std::chrono::steady_clock::now() >= end; },
                  time + std::chrono::seconds(1));
}

}  // namespace tessary::ui
