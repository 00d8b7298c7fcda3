#include "mdns/mdns.h"

#include <memory>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "mdns/announcer.h"
#include "mdns/watch.h"
#include "netinfo/netinfo.h"

namespace tessary {

Result<void> start_mdns(const std::string& host) {
  auto started = mdns::Announcer::start(host + ".");
  if (!started) return std::unexpected(std::move(started.error()));
  // Shared with the watch thread, which lives as long as the process and so keeps it alive.
  std::shared_ptr<mdns::Announcer> announcer = std::move(*started);

  mdns::AddressWatch watch(mdns::WatchIo{
      .read_addresses = [] { return lan_ipv4s(); },
      .sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
      .announce = [announcer](const mdns::Addresses& a) { return announcer->announce(a); },
      .log = [](std::string_view line) { log(line); },
  });
  watch.start();
  try {
    std::thread([watch = std::move(watch)]() mutable {
      platform::set_thread_name("mdns-ip");
      watch.run_forever();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error(e.code().message()).context("iniciando a thread mdns-ip"));
  }

  // Not reachable now: say so, while the announcer goes on waiting for the daemon.
  if (auto why = announcer->unavailable()) return std::unexpected(std::move(*why));
  return {};
}

}  // namespace tessary
