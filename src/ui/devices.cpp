/*
 * Parses a tab-separated command from the devices window and applies it to the configuration
 * through the host's update_config, then logs the error if the save fails. Parsing only slices
 * views into the input text, so the parsed command is valid only while that text lives.
 */
#include "ui/devices.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/text.h"
#include "log/log.h"
#include "ui/pages.h"

namespace tessary::ui {

namespace {

struct DeviceCommand {
  std::string_view word, id;
  std::optional<std::string_view> value;
};

// Splits on the first two tabs into word, id and the rest as the value, tabs included.
// "rename\tab12\tMy phone" gives word "rename", id "ab12" and value "My phone"; "remove" with no
// tab leaves the id empty and no value.
DeviceCommand parse(std::string_view text) {
  DeviceCommand command;
  auto tab = text.find('\t');
  command.word = text.substr(0, tab);
  if (tab == std::string_view::npos) return command;
  std::string_view rest = text.substr(tab + 1);
  auto second = rest.find('\t');
  command.id = rest.substr(0, second);
  if (second != std::string_view::npos) command.value = rest.substr(second + 1);
  return command;
}

Device* first_with_id(Config& config, std::string_view id) {
  auto it = std::ranges::find(config.devices, id, &Device::id);
  return it == config.devices.end() ? nullptr : &*it;
}

}  // namespace

void apply_device_command(std::string_view text, const ShellHost& host) {
  DeviceCommand command = parse(text);
  // All three accepted words have six letters, so the length test turns most other input away
  // before the string comparisons.
  if (command.word.size() != 6) return;
  if (command.word != "rename" && command.word != "always" && command.word != "remove") return;

  auto saved = host.update_config([&](Config& config) {
    Device* device = first_with_id(config, command.id);
    if (command.word == "rename") {
      // A missing, empty or blank name leaves the device unchanged.
      std::string name = first_chars(trim(command.value.value_or("")), 40);
      if (device && !name.empty()) {
        log("Aparelho renomeado: " + device->name + " -> " + name);
        device->name = name;
      }
    } else if (command.word == "always") {
      // Any value other than exactly "1", including a missing one, turns always-accept off.
      if (device) device->always_accept = command.value == "1";
    } else {
      if (device) log("Desconectado pelo PC: " + device->name);
      // Removes every record with the id, not just the first one found.
      std::erase_if(config.devices, [&](const Device& d) { return d.id == command.id; });
    }
    return true;  // saved also when nothing changed
  });
  if (!saved) log("erro salvando aparelhos: " + saved.error().text());
  // Presence is dropped for a removal even when the save failed.
  if (command.word == "remove") host.forget_presence(std::string(command.id));
}

}  // namespace tessary::ui
