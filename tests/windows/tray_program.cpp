// The Win32 shell with plain values behind it: the tray as the program builds it, for the
// test that clicks it on a virtual desktop. "quit" from its menu ends it with code 0.
#include <windows.h>

#include "i18n/i18n.h"
#include "shell/headless.h"
#include "ui/shell.h"

int main() {
  using namespace tessary;
  ui::ShellHost host;
  host.text = [](std::string_view key) { return ui_text(key); };
  host.config = [] {
    Config config;
    config.pc_name = "Sala";
    config.autostart = true;
    return config;
  };
  host.update_config = [](const std::function<bool(Config&)>&) -> Result<void> { return {}; };
  host.devices = [] { return std::vector<ui::DeviceStatus>{}; };
  host.forget_presence = [](const std::string&) {};
  host.set_pairing_mode = [](bool) {};
  host.set_autostart = [](bool) -> Result<void> { return {}; };
  host.input_dir = [] { return std::filesystem::path("C:\\"); };
  host.output_dir = [] { return std::filesystem::path("C:\\"); };
  host.pairing_url = [] { return std::string("http://192.168.0.2:8080/"); };
  host.lookup_asset = [](std::string_view) { return std::nullopt; };
  host.inject_i18n = [](std::string_view page) { return std::string(page); };
  host.now = [] { return std::uint64_t{0}; };
  EventQueue events;
  ui::run_shell(events, std::move(host));
}
