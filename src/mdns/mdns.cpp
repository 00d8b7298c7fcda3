#include "mdns/mdns.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "mdns/responder.h"
#include "mdns/watch.h"
#include "netinfo/netinfo.h"
#ifndef _WIN32
#include "mdns/announcer.h"
#endif

namespace tessary {

namespace {

using Announce = std::function<Result<void>(const mdns::Addresses&)>;

std::mutex own_lock;
std::shared_ptr<mdns::Responder> own_responder;  // kept for the goodbye on quit

bool use_own_responder() {
#ifdef _WIN32
  return true;
#else
  const char* choice = std::getenv("TESSARY_MDNS");
  return choice && std::string_view(choice) == "own";
#endif
}

// The first announcement, then the thread that follows the addresses.
Result<void> watch_addresses(Announce announce) {
  mdns::AddressWatch watch(mdns::WatchIo{
      .read_addresses = [] { return lan_ipv4s(); },
      .sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
      .announce = std::move(announce),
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
  return {};
}

Result<void> start_own_responder(const std::string& host) {
  auto started = mdns::Responder::start(host + ".", static_cast<std::uint16_t>(kHttpsPort),
                                        [](std::string_view line) { log(line); });
  if (!started) return std::unexpected(std::move(started.error()));
  // Shared with the watch thread, which lives as long as the process and so keeps it alive.
  std::shared_ptr<mdns::Responder> responder = std::move(*started);
  {
    std::lock_guard guard(own_lock);
    own_responder = responder;
  }
  return watch_addresses([responder](const mdns::Addresses& a) { return responder->announce(a); });
}

#ifndef _WIN32
Result<void> start_avahi(const std::string& host) {
  auto started = mdns::Announcer::start(host + ".");
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<mdns::Announcer> announcer = std::move(*started);
  auto watching =
      watch_addresses([announcer](const mdns::Addresses& a) { return announcer->announce(a); });
  if (!watching) return watching;
  // Not reachable now: say so, while the announcer goes on waiting for the daemon.
  if (auto why = announcer->unavailable()) return std::unexpected(std::move(*why));
  return {};
}
#endif

}  // namespace

Result<void> start_mdns(const std::string& host) {
  if (use_own_responder()) return start_own_responder(host);
#ifdef _WIN32
  return fail("sem responder de mDNS");  // not reached: Windows always has its own
#else
  return start_avahi(host);
#endif
}

void mdns_goodbye() {
  std::shared_ptr<mdns::Responder> responder;
  {
    std::lock_guard guard(own_lock);
    responder = own_responder;
  }
  if (responder) responder->goodbye();
}

}  // namespace tessary
