// The program's own mDNS responder alone, for the network tests: announces HOST on the PC's
// private addresses and prints what it logs. SIGHUP reads the addresses again (as the address
// watch does when they change); SIGTERM withdraws everything and exits 0.
//   mdns_responder_tool HOST
#include <csignal>
#include <iostream>

#include "mdns/responder.h"
#include "netinfo/netinfo.h"

using namespace tessary;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mdns_responder_tool HOST\n";
    return 2;
  }
  // Blocked before the responder's thread starts, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto say = [](std::string_view line) { std::cout << line << std::endl; };
  auto started = mdns::Responder::start(std::string(argv[1]) + ".", kHttpsPort, say);
  if (!started) {
    std::cout << "mDNS indisponível: " << started.error().text() << std::endl;
    return 1;
  }
  auto& responder = **started;
  auto announce = [&] {
    auto addresses = lan_ipv4s();
    auto announced = responder.announce(addresses);
    say(announced ? "anunciando " + mdns::address_list_text(addresses)
                  : "mDNS: " + announced.error().text());
  };
  announce();
  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGHUP) break;
    announce();
  }
  responder.goodbye();
  say("saindo");
  return 0;
}
