#include "app/seams.h"

#include "i18n/i18n.h"
#include "instance/instance.h"
#include "log/log.h"
#include "mdns/mdns.h"
#include "netinfo/netinfo.h"
#include "setup/setup.h"
#include "ui/shell.h"

namespace tessary::seams {

bool refuse_start_without_page_runtime() {
  return ui::refuse_start_without_page_runtime();
}

bool setup_dispatch(const std::vector<std::string>& args) {
  return setup::setup_dispatch(args);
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

void desktop_integration(const Config& config) {
  // A development build leaves the entries of an installed copy alone.
  if (setup::skip_desktop_integration()) return;
  if (auto autostart = setup::set_autostart(config.autostart); !autostart)
    log("erro no registro (iniciar com o Windows): " + autostart.error().text());
  setup::register_explorer_integration();
}

Result<void> set_autostart(bool on) {
  return setup::set_autostart(on);
}

Result<void> start_mdns(const std::string& host) {
  return tessary::start_mdns(host);
}

std::string ui_language() {
  return tessary::ui_language();
}

void run_shell(EventQueue& events, const Running& running) {
  if (ui::open_display()) ui::run_shell(events, running.shell);
  log("Sem tela: rodando sem a interface (bandeja e janelas)");
  run_headless(events, running.headless);
}

}  // namespace tessary::seams
