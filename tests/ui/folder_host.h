// A shell host for the GTK shell's tests: the test's own configuration, pages and dictionary
// from a web folder of the source tree, and system actions that do nothing.
#pragma once

#include <filesystem>

#include "ui/folder_assets.h"
#include "ui/host.h"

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

}  // namespace tessary::ui
