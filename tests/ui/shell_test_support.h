// What the GTK shell's tests on a display share: a host over the test's own configuration and
// the source tree's web folder, and waiting for a window to come up.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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

// The main of a test binary on a virtual display. WebKit's files and the tray icons go to a
// home folder of the run's own, never the real user's.
inline int run_display_tests(int argc, char** argv, const std::string& prefix) {
  auto home = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  if (!open_display()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return result;
}

}  // namespace tessary::ui
