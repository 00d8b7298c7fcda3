// The seams on Windows until its desktop shell exists: no installer, no Explorer entries, no
// mDNS announcer, and the display-less loop.
#include "app/seams.h"
#include "i18n/i18n.h"
#include "instance/instance.h"
#include "log/log.h"

namespace tessary::seams {

bool setup_dispatch(const std::vector<std::string>&) {
  // Without the setup window an install is not offered: the program runs where it is.
  return false;
}

std::optional<platform::InstanceLock> take_instance_lock() {
  auto places = instance_places();
  if (!places) return std::nullopt;
  return tessary::take_instance_lock(*places);
}

void forward_to_running_instance(const std::vector<std::string>& lines) {
  (void)tessary::forward_to_running_instance(lines);
}

void desktop_integration(const Config&) {}

Result<void> set_autostart(bool) {
  return fail("iniciar com o Windows ainda não disponível");
}

Result<void> start_mdns(const std::string&) {
  return fail("sem anunciante neste sistema");
}

std::string ui_language() {
  return tessary::ui_language();
}

void run_shell(EventQueue& events, const Running& running) {
  log("Sem tela: rodando sem a interface (bandeja e janelas)");
  run_headless(events, running.headless);
}

}  // namespace tessary::seams
