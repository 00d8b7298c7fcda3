// What this PC answers for on the network and how it recognises a rival: our records, the
// answers to a query, probes, announcements, and the conflict rules. No sockets here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mdns/dns.h"
#include "platform/platform.h"

namespace tessary::mdns {

inline constexpr std::uint32_t kHostTtl = 120;      // address and SRV records
inline constexpr std::uint32_t kServiceTtl = 4500;  // PTR and TXT records

// The names and data that are announced.
struct Identity {
  dns::Name host;        // "tessary-pc.local."
  std::string instance;  // "Tessary", or its alternative after a conflict
  std::vector<platform::Ipv4> addresses;
  std::uint16_t port = 0;

  dns::Name instance_name() const;  // instance + "._tessary._tcp.local."
};

dns::Name service_type();  // "_tessary._tcp.local."

// Every record of the identity: A for each address, PTR, SRV, TXT (empty property list) and
// the service-type enumeration PTR.
std::vector<dns::Record> records_of(const Identity& id);

// A probe for the host name and the instance name, with our proposed records as authority.
dns::Message probe(const Identity& id);
// An unsolicited response with every record; TTL 0 (the goodbye) when `goodbye` is set.
dns::Message announcement(const std::vector<dns::Record>& records, bool goodbye = false);

struct Reply {
  std::vector<dns::Record> answers;
  std::vector<dns::Record> additionals;
  bool unicast = false;  // every question that found an answer asked for a unicast one
};
// What to answer to a query; nothing when none of its questions is ours or everything asked
// for is already known to the asker (known-answer suppression).
std::optional<Reply> answer(const dns::Message& query, const Identity& id);

enum class Clash { none, host, instance };
// Whether a response shows another device holding one of our unique names: while probing,
// any record for the name that is not ours; once announced, a record of the same name and
// type with other data. Goodbyes (TTL 0) and our own records looped back are no clash.
Clash find_clash(const dns::Message& response, const Identity& id, bool probing);

// Simultaneous probing: whether another device's probe for one of our names wins the
// tie-break (its records compare later than ours), so that we must probe again.
bool probe_beats_ours(const dns::Message& query, const Identity& id);

// How often a record may go to the whole group: once a second, or every quarter second when
// defending a name against a probe. Queries, however many, cannot make us flood the network.
class MulticastPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // The records that may be multicast now; those are noted as sent.
  std::vector<dns::Record> admit(const std::vector<dns::Record>& wanted, Clock::time_point now,
                                 bool defending);
  // Notes records sent without asking (announcements).
  void sent(const std::vector<dns::Record>& records, Clock::time_point now);

 private:
  std::vector<std::pair<dns::Record, Clock::time_point>> last_;
};

// "Tessary" → "Tessary #2" → "Tessary #3" (the form Avahi and Bonjour use).
std::string alternative_instance(const std::string& instance);

}  // namespace tessary::mdns
