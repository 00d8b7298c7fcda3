// What the desktop shell needs from the rest of the program, as one small set of functions.
// The running program fills them over the shared application state; tests fill them with
// plain values. Every function is called on the shell's (main) thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace tessary::ui {

// One paired phone as the device list shows it, gathered under the presence lock and then
// the configuration lock.
struct DeviceStatus {
  Device device;
  bool online = false;
  std::optional<std::uint64_t> last_contact;  // from the presence table, when it has an entry
  std::uint64_t queued = 0;                   // files waiting in the outbox for it
};

struct Asset {
  std::string content_type;
  std::string body;
};

struct ShellHost {
  // Interface text of a dictionary key in the PC's language (the key itself when missing).
  std::function<std::string(std::string_view key)> text;
  // A copy of the configuration, taken under its lock.
  std::function<Config()> config;
  // Runs `change` on the configuration under its lock; when it returns true the
  // configuration is saved before the lock is released and the save's result is returned.
  std::function<Result<void>(const std::function<bool(Config&)>& change)> update_config;
  // The paired phones in configuration order with their presence and outbox counts.
  std::function<std::vector<DeviceStatus>()> devices;
  // Drops the phone's entry from the presence table.
  std::function<void(const std::string& id)> forget_presence;
  // Pairing is accepted only while this is open (the pairing window is on screen).
  std::function<void(bool open)> set_pairing_mode;
  // Creates or deletes the start-at-login entry.
  std::function<Result<void>(bool on)> set_autostart;
  std::function<std::filesystem::path()> input_dir;
  std::function<std::filesystem::path()> output_dir;
  // The plain-HTTP address the QR code carries, computed afresh.
  std::function<std::string()> pairing_url;
  // A bundle file by its path ("/win/pair.html"), and the dictionary injection for pages.
  std::function<std::optional<Asset>(std::string_view path)> lookup_asset;
  std::function<std::string(std::string_view page)> inject_i18n;
  // Seconds since 1970 (tests fix it).
  std::function<std::uint64_t()> now;
  // Just before the process ends: withdraws what the program announced on the network.
  std::function<void()> before_quit;
};

}  // namespace tessary::ui
