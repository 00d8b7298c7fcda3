// The points where start-up hands over to the other subsystems. Each is small on purpose:
// start-up reads as the list of its steps, and each subsystem owns what happens behind its seam.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "certs/certs.h"
#include "config/config.h"
#include "core/error.h"
#include "platform/platform.h"
#include "shell/headless.h"
#include "state/app_state.h"
#include "ui/host.h"

namespace tessary::seams {

// Made before anything else: true when the page windows' runtime is missing and the start
// ends after telling the user.
bool refuse_start_without_page_runtime();

// Install, update, uninstall or hand-over; true when this start was handled and should end.
bool setup_dispatch(const std::vector<std::string>& args);

// The single-instance lock, held for the life of the process; nothing when another copy runs.
std::optional<platform::InstanceLock> take_instance_lock();

// Hands the lines to the running copy; delivery failures are silent.
void forward_to_running_instance(const std::vector<std::string>& lines);

// Autostart entry and file-manager entries, written at every normal start.
void desktop_integration(const Config& config);

// Turns starting with the user's session on or off.
Result<void> set_autostart(bool on);

// Starts announcing the host name on the local network.
Result<void> start_mdns(const std::string& host);

// The PC's interface language tag for the banner.
std::string ui_language();

struct Startup {
  ShellProxy proxy;
  Paths paths;
  Config config;
  CertSet certs;
  std::string app_url;
  std::vector<std::filesystem::path> files;
};

// What the shell needs from the running services.
struct Running {
  std::size_t paired_devices = 0;
  std::shared_ptr<AppState> state;
  HeadlessHooks headless;
  // What the desktop shell reads and changes: the shared state, once it exists.
  ui::ShellHost shell;
};

// Outbox, shared state and the server thread.
Running start_services(Startup startup);

// The desktop shell's loop when a display can be opened, else the display-less one; never
// returns.
[[noreturn]] void run_shell(EventQueue& events, const Running& running);

}  // namespace tessary::seams
