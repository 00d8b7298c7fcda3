#include "app/seams.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "instance/instance.h"
#include "log/log.h"
#include "mdns/mdns.h"
#include "netinfo/netinfo.h"
#include "ui/folder_assets.h"
#include "ui/shell.h"

namespace tessary::seams {

bool setup_dispatch(const std::vector<std::string>&) {
  // Installation arrives with the setup module; until then every start runs in place.
  return false;
}

std::optional<platform::InstanceLock> take_instance_lock() {
  // Without a runtime folder the lock cannot be taken: act as a second copy, as the
  // single-instance rule says for a failed lock.
  auto places = instance_places();
  if (!places) return std::nullopt;
  return tessary::take_instance_lock(*places);
}

void forward_to_running_instance(const std::vector<std::string>& lines) {
  (void)tessary::forward_to_running_instance(lines);
}

void desktop_integration(const Config&) {
  // Autostart and file-manager entries arrive with the setup module.
}

Result<void> start_mdns(const std::string& host) {
  return tessary::start_mdns(host);
}

std::string ui_language() {
  // The localisation module replaces this with the POSIX-locale rule.
  return "en";
}

namespace {

// Stand-in for the shared application state: the configuration under its lock. The web
// pages are read from the source tree until the compiled bundle arrives.
struct StandInState {
  std::mutex lock;
  Config config;
  Paths paths;
};

ui::ShellHost stand_in_shell_host(std::shared_ptr<StandInState> state) {
  const std::filesystem::path web = TESSARY_WEB_DIR;
  std::string language = ui_language();
  ui::ShellHost host;
  host.text = [web, language](std::string_view key) {
    return ui::text_from_folder(web, language, key);
  };
  host.config = [state] {
    std::lock_guard guard(state->lock);
    return state->config;
  };
  host.update_config = [state](const std::function<bool(Config&)>& change) -> Result<void> {
    std::lock_guard guard(state->lock);
    if (!change(state->config)) return {};
    return save_config(state->config, state->paths);
  };
  host.devices = [state] {
    std::lock_guard guard(state->lock);
    std::vector<ui::DeviceStatus> list;
    for (const auto& d : state->config.devices)
      list.push_back({.device = d, .online = false, .last_contact = std::nullopt, .queued = 0});
    return list;
  };
  host.forget_presence = [](const std::string&) {};
  host.set_pairing_mode = [](bool) {};
  host.set_autostart = [](bool) -> Result<void> { return {}; };
  host.input_dir = [state] { return state->paths.input_dir; };
  host.output_dir = [state] { return state->paths.output_dir; };
  host.pairing_url = [] { return pairing_url(); };
  host.lookup_asset = [web](std::string_view path) { return ui::asset_from_folder(web, path); };
  host.inject_i18n = [web, language](std::string_view page) {
    return ui::inject_from_folder(web, language, page);
  };
  host.now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  return host;
}

}  // namespace

Running start_services(Startup startup) {
  // The HTTPS service and the outbox arrive with the service work.
  std::size_t paired = startup.config.devices.size();
  auto state = std::make_shared<StandInState>();
  state->config = std::move(startup.config);
  state->paths = std::move(startup.paths);
  return Running{.paired_devices = paired, .headless = {}, .shell = stand_in_shell_host(state)};
}

void run_shell(EventQueue& events, const Running& running) {
  if (ui::open_display()) ui::run_shell(events, running.shell);
  log("Sem tela: rodando sem a interface (bandeja e janelas)");
  run_headless(events, running.headless);
}

}  // namespace tessary::seams
