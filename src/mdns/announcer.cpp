#include "mdns/announcer.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/timeval.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "netinfo/netinfo.h"

namespace tessary::mdns {

namespace {

constexpr const char* kServiceType = "_tessary._tcp";
constexpr unsigned kReconnectPauseMs = 5000;

// Holds Avahi's event-thread lock for calls made from any other thread.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

Error avahi_error(int code, std::string context) {
  return Error(avahi_strerror(code)).context(std::move(context));
}

AvahiAddress avahi_ipv4(const platform::Ipv4& a) {
  AvahiAddress out{};
  out.proto = AVAHI_PROTO_INET;
  // Avahi keeps the address in network order, which is the order of the four bytes.
  std::memcpy(&out.data.ipv4.address, a.data(), a.size());
  return out;
}

}  // namespace

Result<std::unique_ptr<Announcer>> Announcer::start(std::string host_fqdn) {
  auto self = std::make_unique<Announcer>(Key{}, std::move(host_fqdn));
  self->poll_ = avahi_threaded_poll_new();
  if (!self->poll_) return fail("criando o laço de eventos do Avahi");
  self->connect();  // the event thread is not running yet: no lock needed
  if (avahi_threaded_poll_start(self->poll_) < 0)
    return fail("iniciando a thread de eventos do Avahi");
  PollLock lock(self->poll_);
  self->started_ = true;
  return self;
}

Announcer::~Announcer() {
  if (!poll_) return;
  avahi_threaded_poll_stop(poll_);
  if (client_) avahi_client_free(client_);  // frees the groups with it
  if (reconnect_) avahi_threaded_poll_get(poll_)->timeout_free(reconnect_);
  avahi_threaded_poll_free(poll_);
}

Result<void> Announcer::announce(const Addresses& addresses) {
  PollLock lock(poll_);
  wanted_ = addresses;
  return publish();
}

std::optional<Error> Announcer::unavailable() {
  PollLock lock(poll_);
  return unavailable_;
}

void Announcer::connect() {
  int error = 0;
  // With NO_FAIL a missing daemon is not an error: the client waits for it to appear on the
  // bus. Only a bus that cannot be reached at all makes this fail.
  AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                         &Announcer::client_callback, this, &error);
  if (!client) {
    unavailable_ = avahi_error(error, "conectando ao avahi-daemon");
    reconnect_later(kReconnectPauseMs);
    return;
  }
  client_ = client;
}

void Announcer::reconnect_later(unsigned milliseconds) {
  timeval when{};
  avahi_elapse_time(&when, milliseconds, 0);
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  if (reconnect_)
    api->timeout_update(reconnect_, &when);
  else
    reconnect_ = api->timeout_new(api, &when, &Announcer::reconnect_callback, this);
}

void Announcer::forget_client() {
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  host_group_ = nullptr;
  service_group_ = nullptr;
}

void Announcer::on_client_state(AvahiClient* client, AvahiClientState state) {
  // Avahi reports the first states from inside avahi_client_new, before it returns.
  client_ = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      unavailable_.reset();
      if (auto published = publish(); !published) log("mDNS: " + published.error().text());
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is (re)establishing its own host name; ours follow once it is running.
      if (host_group_) avahi_entry_group_reset(host_group_);
      if (service_group_) avahi_entry_group_reset(service_group_);
      break;
    case AVAHI_CLIENT_CONNECTING:
      unavailable_ = avahi_error(AVAHI_ERR_NO_DAEMON, "conectando ao avahi-daemon");
      break;
    case AVAHI_CLIENT_FAILURE: {
      // The daemon or the bus went away; this client is finished. A new one waits for the
      // daemon to come back, and the records are published again then.
      Error why = avahi_error(avahi_client_errno(client), "conectando ao avahi-daemon");
      if (started_ && !unavailable_) log("mDNS indisponível: " + why.text());
      unavailable_ = std::move(why);
      reconnect_later(0);  // not here: Avahi is still inside this client's code
      break;
    }
  }
}

void Announcer::reconnect_callback(AvahiTimeout*, void* self) {
  auto* me = static_cast<Announcer*>(self);
  me->forget_client();
  me->connect();
}

Result<void> Announcer::publish() {
  if (!wanted_ || wanted_->empty() || !client_ ||
      avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING)
    return {};  // published once the daemon is running
  if (auto host = publish_host(); !host) {
    // Without the address records the service would point at nothing (or at another PC).
    if (service_group_) avahi_entry_group_reset(service_group_);
    return host;
  }
  return publish_service();
}

Result<void> Announcer::publish_host() {
  if (host_group_)
    avahi_entry_group_reset(host_group_);
  else if (!(host_group_ = avahi_entry_group_new(client_, &Announcer::group_callback, this)))
    return std::unexpected(client_error("registrando " + host_));
  for (const auto& address : *wanted_) {
    AvahiAddress a = avahi_ipv4(address);
    // No reverse (PTR) record: the address already names the machine's own host name, and a
    // second owner of that record would collide with it.
    if (avahi_entry_group_add_address(host_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                      AVAHI_PUBLISH_NO_REVERSE, host_.c_str(), &a) < 0) {
      Error error = client_error("registrando " + host_ + " em " + to_string(address));
      avahi_entry_group_reset(host_group_);
      return std::unexpected(std::move(error));
    }
  }
  if (avahi_entry_group_commit(host_group_) < 0)
    return std::unexpected(client_error("registrando " + host_));
  return {};
}

Result<void> Announcer::publish_service() {
  if (service_group_)
    avahi_entry_group_reset(service_group_);
  else if (!(service_group_ = avahi_entry_group_new(client_, &Announcer::group_callback, this)))
    return std::unexpected(client_error("registrando o serviço " + service_name_));
  for (;;) {
    int r = avahi_entry_group_add_service_strlst(
        service_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
        service_name_.c_str(), kServiceType, nullptr, host_.c_str(),
        static_cast<std::uint16_t>(kHttpsPort), nullptr);
    if (r == AVAHI_ERR_COLLISION) {
      // Another program on this PC already has the name: take Avahi's next one.
      take_alternative_service_name();
      continue;
    }
    if (r < 0) return std::unexpected(avahi_error(r, "registrando o serviço " + service_name_));
    break;
  }
  if (avahi_entry_group_commit(service_group_) < 0)
    return std::unexpected(client_error("registrando o serviço " + service_name_));
  return {};
}

void Announcer::take_alternative_service_name() {
  char* next = avahi_alternative_service_name(service_name_.c_str());
  std::string previous = std::exchange(service_name_, next);
  avahi_free(next);
  log("mDNS: o nome \"" + previous + "\" já está em uso; anunciando como \"" + service_name_ +
      "\"");
}

void Announcer::on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state) {
  if (group != host_group_ && group != service_group_) return;  // still being created
  bool host = group == host_group_;
  switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION:
      if (host) {
        // The host name is fixed (certificates and links carry it): withdraw rather than
        // point phones at another machine. The next address change tries again.
        log("mDNS: o nome " + host_ + " já está em uso na rede");
        if (service_group_) avahi_entry_group_reset(service_group_);
      } else {
        take_alternative_service_name();
        if (auto service = publish_service(); !service) log("mDNS: " + service.error().text());
      }
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      log("mDNS: " +
          client_error(host ? "registrando " + host_ : "registrando o serviço " + service_name_)
              .text());
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      break;
  }
}

Error Announcer::client_error(std::string context) const {
  return avahi_error(client_ ? avahi_client_errno(client_) : AVAHI_ERR_NO_DAEMON,
                     std::move(context));
}

void Announcer::client_callback(AvahiClient* client, AvahiClientState state, void* self) {
  static_cast<Announcer*>(self)->on_client_state(client, state);
}

void Announcer::group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
  static_cast<Announcer*>(self)->on_group_state(group, state);
}

}  // namespace tessary::mdns
