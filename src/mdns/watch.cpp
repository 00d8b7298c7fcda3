#include "mdns/watch.h"

#include "netinfo/netinfo.h"

namespace tessary::mdns {

std::string address_list_text(const Addresses& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    out += to_string(addresses[i]);
  }
  return out + "]";
}

void AddressWatch::start() {
  Addresses current = io_.read_addresses();
  if (current.empty()) {
    io_.log("mDNS: ainda sem IP; anuncio quando a rede subir");
    return;
  }
  if (auto announced = io_.announce(current); !announced) {
    io_.log("mDNS: " + announced.error().text());
    return;  // last stays empty, so the loop tries again in a few seconds
  }
  last_ = std::move(current);
}

void AddressWatch::step() {
  io_.sleep(next_pause());
  Addresses current = io_.read_addresses();
  // A network that went away leaves the old announcement standing: the same address
  // usually comes back, and then there is nothing to say.
  if (current.empty() || current == last_) return;
  io_.log("IP mudou: " + address_list_text(last_) + " -> " + address_list_text(current) +
          " (anunciando de novo)");
  if (auto announced = io_.announce(current); !announced)
    io_.log("mDNS: " + announced.error().text());
  // Even after a failure: the next try waits for the next change rather than repeating.
  last_ = std::move(current);
}

void AddressWatch::run_forever() {
  for (;;) step();
}

}  // namespace tessary::mdns
