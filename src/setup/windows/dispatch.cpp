// The setup decision taken at start on Windows, and what each outcome does.
#include "i18n/i18n.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "setup/setup.h"
#include "setup/windows/windows_setup.h"

namespace tessary::setup {

bool setup_dispatch(const std::vector<std::string>& args) {
  auto places = windows_places();
  auto executable = platform::executable_path();
  DispatchFacts facts{
      .args = args,
      .development_build = executable && is_development_build(*executable),
      .running_installed = running_installed_copy(places, executable),
      .installed_version = installed_version(),
      .installed_exists = installed_copy_exists(places),
  };
  Dispatch decision = decide_dispatch(facts);
  switch (decision.action) {
    case Dispatch::Action::RunNormally:
      return false;
    case Dispatch::Action::HandOver:
      if (another_instance_running())
        (void)forward_to_running_instance({"show"});
      else if (auto installed = places.installed_exe())
        (void)platform::start_detached(*installed, {});
      return true;
    case Dispatch::Action::Window:
      // Without the page windows' runtime there is no window to ask in; an uninstall asked
      // for by Windows' list of apps still runs, keeping the settings.
      if (open_setup_window(decision.mode, decision.old_version)) return true;
      if (decision.mode != SetupMode::Uninstall) return false;
      if (uninstall(false)) schedule_self_delete();
      return true;
  }
  return false;
}

}  // namespace tessary::setup
