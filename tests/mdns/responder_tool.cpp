// The program's own mDNS responder alone, for the network tests: announces HOST on the PC's
// private addresses and prints what it logs. A line "again" on the input reads the addresses
// anew (as the address watch does when they change); the end of the input withdraws
// everything and exits 0. Plain standard I/O, so the same test can drive the Windows build.
//   mdns_responder_tool HOST
#include <iostream>
#include <string>

#include "mdns/responder.h"
#include "netinfo/netinfo.h"

using namespace tessary;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mdns_responder_tool HOST\n";
    return 2;
  }
  auto say = [](std::string_view line) { std::cout << line << std::endl; };
  auto started = mdns::Responder::start(std::string(argv[1]) + ".", kHttpsPort, say);
  if (!started) {
    say("mDNS indisponível: " + started.error().text());
    return 1;
  }
  auto& responder = **started;
  auto announce = [&] {
    auto addresses = lan_ipv4s();
    std::string list;
    for (const auto& a : addresses) list += (list.empty() ? "" : ", ") + to_string(a);
    auto announced = responder.announce(addresses);
    say(announced ? "anunciando [" + list + "]" : "mDNS: " + announced.error().text());
  };
  announce();
  for (std::string line; std::getline(std::cin, line);)
    if (line == "again") announce();
  responder.goodbye();
  say("saindo");
  return 0;
}
