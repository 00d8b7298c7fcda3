/*
 * Fills the shell's state-related host functions with lambdas that each hold a shared pointer to
 * the AppState, keeping it alive as long as any copy of the host does. Each one reads or changes
 * the state only under the lock that guards that part: the configuration under config_lock and
 * presence under presence_lock.
 */
#include "app/shell_host.h"

#include "netinfo/netinfo.h"
#include "state/devices.h"

namespace tessary {

ui::ShellHost shell_host_over(std::shared_ptr<AppState> state, ui::ShellHost host) {
  host.config = [state] {
    std::lock_guard guard(state->config_lock);
    // Returns a copy taken under the lock, so the caller never sees a half-applied change.
    return state->config;
  };
  host.update_config = [state](const std::function<bool(Config&)>& change) -> Result<void> {
    std::lock_guard guard(state->config_lock);
    // A change that returns false means nothing to save and counts as success; a true result is
    // saved while the lock is still held.
    if (!change(state->config)) return {};
    return state->save_config_locked();
  };
  host.devices = [state] {
    std::vector<ui::DeviceStatus> list;
    std::uint64_t now = state->now();
    {
      // Presence first, then the configuration: the one order where both are held.
      std::lock_guard presence(state->presence_lock);
      std::lock_guard config(state->config_lock);
      for (const auto& device : state->config.devices) {
        ui::DeviceStatus status{
            .device = device, .online = false, .last_contact = std::nullopt, .queued = 0};
        if (auto it = state->presence.find(device.id); it != state->presence.end()) {
          std::uint64_t last = it->second.last_contact;
          // A clock that went backwards gives age 0, which counts as fresh. Example: now 100 and
          // last 40 give age 60, which is online only if the device is not away and 60 <
          // kOnlineWindow.
          std::uint64_t age = now > last ? now - last : 0;
          status.online = !it->second.away && age < kOnlineWindow;
          status.last_contact = last;
        }
        list.push_back(std::move(status));
      }
    }
    // The outbox's own lock is taken after both are released.
    for (auto& status : list) status.queued = state->outbox->count_pending(status.device.id);
    return list;
  };
  host.forget_presence = [state](const std::string& id) {
    std::lock_guard guard(state->presence_lock);
    state->presence.erase(id);
  };
  host.set_pairing_mode = [state](bool open) {
    if (open)
      state->pairing.window_opened();
    else
      state->pairing.window_closed();
  };
  host.input_dir = [state] { return state->paths.input_dir; };
  host.output_dir = [state] { return state->paths.output_dir; };
  host.pairing_url = [] { return pairing_url(); };
  host.now = [state] { return state->now(); };
  return host;
}

}  // namespace tessary
