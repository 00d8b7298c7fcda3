// The Avahi side of the announcement: one client on Avahi's own event thread, two entry
// groups (the host's address records, and the service that points at them).
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "mdns/watch.h"

namespace tessary::mdns {

class Announcer {
 public:
  // Starts Avahi's event thread and connects to the daemon, or starts waiting for it.
  static Result<std::unique_ptr<Announcer>> start(std::string host_fqdn);

  class Key {
    friend class Announcer;
    Key() = default;
  };
  Announcer(Key, std::string host_fqdn) : host_(std::move(host_fqdn)) {}
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Publishes the records for these addresses now, or as soon as the daemon can be reached.
  // An error is a registration the daemon refused.
  Result<void> announce(const Addresses& addresses);

  // Why the daemon cannot be reached right now; nothing when it can.
  std::optional<Error> unavailable();

 private:
  // Everything below runs on Avahi's thread or with its lock held.
  void connect();
  void reconnect_later(unsigned milliseconds);
  void forget_client();
  void on_client_state(AvahiClient* client, AvahiClientState state);
  void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state);
  Result<void> publish();
  Result<void> publish_host();
  Result<void> publish_service();
  void take_alternative_service_name();
  Error client_error(std::string context) const;

  static void client_callback(AvahiClient* client, AvahiClientState state, void* self);
  static void group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
  static void reconnect_callback(AvahiTimeout* timeout, void* self);

  std::string host_;
  std::string service_name_ = "Tessary";
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* host_group_ = nullptr;
  AvahiEntryGroup* service_group_ = nullptr;
  AvahiTimeout* reconnect_ = nullptr;
  std::optional<Addresses> wanted_;
  std::optional<Error> unavailable_;
  bool started_ = false;  // once start() is done, losing the daemon is logged here
};

}  // namespace tessary::mdns
