#include "app/seams.h"

#include "i18n/i18n.h"
#include "instance/instance.h"
#include "log/log.h"
#include "mdns/mdns.h"
#include "netinfo/netinfo.h"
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
  return tessary::ui_language();
}

void run_shell(EventQueue& events, const Running& running) {
  if (ui::open_display()) ui::run_shell(events, running.shell);
  log("Sem tela: rodando sem a interface (bandeja e janelas)");
  run_headless(events, running.headless);
}

}  // namespace tessary::seams
