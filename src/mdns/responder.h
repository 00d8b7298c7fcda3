// The program's own mDNS responder, for systems without a responder it can register with:
// one UDP socket on port 5353 (shared with a system responder, if any), the multicast group
// joined on each of the PC's private addresses, and one thread running its Asio loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/platform.h"

namespace tessary::mdns {

class Responder {
 public:
  using Log = std::function<void(std::string_view)>;

  // Binds the socket and starts the thread; nothing is announced until announce().
  static Result<std::unique_ptr<Responder>> start(std::string host_fqdn, std::uint16_t port,
                                                  Log log);
  class Impl;
  class Key {
    friend class Responder;
    Key() = default;
  };
  Responder(Key, std::unique_ptr<Impl> impl);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Joins the group on these addresses and claims the names anew: probes, then announces.
  // Addresses that went away are withdrawn. An error when the group could be joined on none.
  Result<void> announce(const std::vector<platform::Ipv4>& addresses);

  // Withdraws everything announced (records with TTL 0), for a clean exit. Returns once the
  // packets are sent.
  void goodbye();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::mdns
