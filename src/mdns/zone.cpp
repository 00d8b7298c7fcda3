/*
 * Builds the set of mDNS records this PC owns from an Identity and applies it to traffic.
 * records_of produces the full set, and probe, announcement, answer, find_clash and
 * probe_beats_ours each build it afresh on every call, so no state is shared between them. answer
 * matches each question against the set, leaves out what the asker already lists as known, and
 * adds the records the asker will want next. find_clash and probe_beats_ours compare foreign
 * records with ours by name. MulticastPacer keeps its own list of when each record last went out,
 * and alternative_instance gives the next instance name to try after a conflict.
 */
#include "mdns/zone.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace tessary::mdns {

namespace {

using dns::Record;

// Parsed once on first use and kept for the life of the program, instead of on every records_of
// call.
const dns::Name& enumeration_name() {
  static const dns::Name name = dns::name_from_text("_services._dns-sd._udp.local");
  return name;
}

// Every record is class IN; `unique` sets the cache-flush bit, which here marks the records only
// this host may hold (A, SRV, TXT, NSEC) as opposed to the shared PTRs.
Record record(dns::Name name, std::uint16_t type, bool unique, std::uint32_t ttl,
              std::vector<std::uint8_t> data) {
  return Record{.name = std::move(name),
                .type = type,
                .klass = dns::kClassIn,
                .cache_flush = unique,
                .ttl = ttl,
                .data = std::move(data)};
}

// "No AAAA here": the host has only IPv4 addresses, so askers need not wait for one.
Record host_nsec(const Identity& id) {
  // The NSEC data starts with the host name in the same wire form a PTR target takes (its
  // next-name field), and the type bitmap is appended after it.
  auto data = dns::ptr_data(id.host);
  data.insert(data.end(), {0x00, 0x01, 0x40});  // window 0, one byte, bit of type A
  return record(id.host, dns::type::kNsec, true, kHostTtl, std::move(data));
}

// Keeps the reply free of repeats when two questions match the same record, for example a type ANY
// and a type SRV question for the instance.
void add_once(std::vector<Record>& to, const Record& r) {
  if (std::none_of(to.begin(), to.end(), [&](const Record& x) { return x.same_record(r); }))
    to.push_back(r);
}

bool known_to_asker(const dns::Message& query, const Record& r) {
  return std::any_of(query.answers.begin(), query.answers.end(), [&](const Record& known) {
    // Known-answer suppression: the asker's copy counts only while it holds at least half our TTL.
    // For an A record with TTL 120, a known answer with TTL 60 suppresses it, and one with 59 does
    // not.
    return known.same_record(r) && known.ttl >= r.ttl / 2;
  });
}

bool matches(const dns::Question& q, const Record& r) {
  // A question matches when its class is IN or ANY, its type is ANY or the record's type, and
  // dns::same_name accepts the two names.
  return (q.klass == dns::kClassIn || q.klass == dns::type::kAny) &&
         (q.type == dns::type::kAny || q.type == r.type) && dns::same_name(q.name, r.name);
}

std::vector<Record> named(const std::vector<Record>& records, const dns::Name& name) {
  std::vector<Record> out;
  for (const auto& r : records)
    if (r.ttl != 0 && dns::same_name(r.name, name)) out.push_back(r);
  return out;
}

// The order of the tie-break: class, then type, then the data byte for byte.
bool record_order(const Record& a, const Record& b) {
  // std::tie compares member by member; the data vectors compare byte by byte, and a shorter
  // vector that is a prefix of the other sorts first.
  return std::tie(a.klass, a.type, a.data) < std::tie(b.klass, b.type, b.data);
}

}  // namespace

dns::Name service_type() {
  // Built anew at each call, so a caller may move labels out of the returned name, as
  // instance_name does.
  return dns::name_from_text("_tessary._tcp.local");
}

dns::Name Identity::instance_name() const {
  // The instance stays a single label, spaces and " #n" included, ahead of the service type's
  // labels.
  dns::Name name{instance};
  for (auto& label : service_type()) name.push_back(std::move(label));
  return name;
}

std::vector<Record> records_of(const Identity& id) {
  // The order is one A record per address in the Identity's order, then the service PTR, SRV, TXT
  // and enumeration PTR, so two addresses give six records. With no addresses the other four
  // records are still produced. SRV priority and weight are both 0.
  std::vector<Record> out;
  for (const auto& address : id.addresses)
    out.push_back(record(id.host, dns::type::kA, true, kHostTtl, dns::a_data(address)));
  dns::Name instance = id.instance_name();
  out.push_back(
      record(service_type(), dns::type::kPtr, false, kServiceTtl, dns::ptr_data(instance)));
  out.push_back(
      record(instance, dns::type::kSrv, true, kHostTtl, dns::srv_data(0, 0, id.port, id.host)));
  out.push_back(record(instance, dns::type::kTxt, true, kServiceTtl, dns::txt_data({})));
  out.push_back(record(enumeration_name(), dns::type::kPtr, false, kServiceTtl,
                       dns::ptr_data(service_type())));
  return out;
}

dns::Message probe(const Identity& id) {
  dns::Message m;
  // Asked as ordinary multicast questions: when another responder on this PC shares port
  // 5353, a unicast answer might be handed to its socket instead of ours.
  m.questions.push_back({.name = id.host, .type = dns::type::kAny});
  // Both questions ask for type ANY, so a rival's record of any type under either name shows up as
  // a conflict.
  m.questions.push_back({.name = id.instance_name(), .type = dns::type::kAny});
  for (auto& r : records_of(id))
    if (r.cache_flush) {
      r.cache_flush = false;  // authority records in a probe carry no cache-flush bit
      m.authorities.push_back(std::move(r));
    }
  return m;
}

dns::Message announcement(const std::vector<Record>& records, bool goodbye) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = records;
  // The answers are a copy, so zeroing TTLs for the goodbye leaves the caller's list as it was.
  if (goodbye)
    for (auto& r : m.answers) r.ttl = 0;
  return m;
}

std::optional<Reply> answer(const dns::Message& query, const Identity& id) {
  auto ours = records_of(id);
  Reply reply;
  bool found_any = false;
  bool all_unicast = true;
  for (const auto& q : query.questions) {
    // `found` stays true even when known-answer suppression removed every matching record; such a
    // question still counts as ours, and the empty-answers check below then returns nothing.
    bool found = false;
    for (const auto& r : ours)
      if (matches(q, r)) {
        found = true;
        if (!known_to_asker(query, r)) add_once(reply.answers, r);
      }
    // There is no AAAA record, so a AAAA question for our host name is answered with the NSEC that
    // denies one, and the question counts as ours.
    if (!found && q.type == dns::type::kAaaa && dns::same_name(q.name, id.host) &&
        q.klass == dns::kClassIn) {
      found = true;
      add_once(reply.answers, host_nsec(id));
    }
    if (found) {
      found_any = true;
      // A single answered question without the unicast-response bit makes the whole reply
      // multicast.
      all_unicast = all_unicast && q.unicast_response;
    }
  }
  if (!found_any || reply.answers.empty()) return std::nullopt;
  reply.unicast = all_unicast;

  // What the asker will want next: the instance's SRV and TXT after its PTR, the addresses
  // after the SRV.
  dns::Name instance = id.instance_name();
  auto answered = [&](std::uint16_t type, const dns::Name& name) {
    return std::any_of(reply.answers.begin(), reply.answers.end(), [&](const Record& r) {
      return r.type == type && dns::same_name(r.name, name);
    });
  };
  std::vector<Record> extra;
  // A PTR answer for the service type brings in every instance record (SRV and TXT); that PTR or
  // an SRV answer brings in the A records. A PTR query with one address thus gets PTR as its
  // answer and SRV, TXT and A as additionals.
  if (answered(dns::type::kPtr, service_type()))
    for (const auto& r : ours)
      if (dns::same_name(r.name, instance)) extra.push_back(r);
  if (answered(dns::type::kPtr, service_type()) || answered(dns::type::kSrv, instance))
    for (const auto& r : ours)
      if (r.type == dns::type::kA) extra.push_back(r);
  for (const auto& r : extra) {
    bool in_answers = std::any_of(reply.answers.begin(), reply.answers.end(),
                                  [&](const Record& a) { return a.same_record(r); });
    // Extras already among the answers, or known to the asker, are skipped.
    if (!in_answers && !known_to_asker(query, r)) add_once(reply.additionals, r);
  }
  return reply;
}

Clash find_clash(const dns::Message& response, const Identity& id, bool probing) {
  auto ours = records_of(id);
  dns::Name instance = id.instance_name();
  // All three sections are scanned in order, and the first record that conflicts decides the
  // result.
  for (const auto* section : {&response.answers, &response.authorities, &response.additionals})
    for (const auto& r : *section) {
      if (r.ttl == 0) continue;
      Clash which = dns::same_name(r.name, id.host)    ? Clash::host
                    : dns::same_name(r.name, instance) ? Clash::instance
                                                       : Clash::none;
      if (which == Clash::none) continue;
      // A record identical to one of ours, such as our own announcement looped back, is no
      // conflict.
      if (std::any_of(ours.begin(), ours.end(), [&](const Record& o) { return o.same_record(r); }))
        continue;
      bool same_type = std::any_of(ours.begin(), ours.end(), [&](const Record& o) {
        return o.type == r.type && o.klass == r.klass && dns::same_name(o.name, r.name);
      });
      // While probing, any foreign record under our name conflicts; once announced, only one whose
      // type and class we also hold under that name. An A record for our host with another address
      // conflicts; a record of a type we never publish does not.
      if (probing || same_type) return which;
    }
  return Clash::none;
}

bool probe_beats_ours(const dns::Message& query, const Identity& id) {
  // Only a query that carries authority records is a probe, so responses and plain queries never
  // win.
  if (query.is_response() || query.authorities.empty()) return false;
  auto ours_all = records_of(id);
  for (const auto& name : {id.host, id.instance_name()}) {
    auto theirs = named(query.authorities, name);
    if (theirs.empty()) continue;
    std::vector<Record> ours;
    for (const auto& r : named(ours_all, name))
      if (r.cache_flush) ours.push_back(r);
    std::sort(theirs.begin(), theirs.end(), record_order);
    std::sort(ours.begin(), ours.end(), record_order);
    std::size_t common = std::min(theirs.size(), ours.size());
    bool decided = false;
    // The sorted lists are compared pair by pair and the first difference decides: theirs later
    // means they win, ours later means we keep this name and the next name is checked. When every
    // common pair is equal, the longer list wins; equal lists are no win for them.
    for (std::size_t i = 0; i < common && !decided; ++i) {
      if (record_order(ours[i], theirs[i])) return true;  // theirs is later: they win
      if (record_order(theirs[i], ours[i])) decided = true;
    }
    if (!decided && theirs.size() > ours.size()) return true;
  }
  return false;
}

std::vector<Record> MulticastPacer::admit(const std::vector<Record>& wanted, Clock::time_point now,
                                          bool defending) {
  using namespace std::chrono_literals;
  // Example: a record admitted at time t and wanted again at t+0.6s is held back normally, but
  // goes out when defending, since 0.6s exceeds 250ms.
  auto gap = defending ? Clock::duration(250ms) : Clock::duration(1s);
  std::vector<Record> out;
  for (const auto& r : wanted) {
    auto last = std::find_if(last_.begin(), last_.end(),
                             [&](const auto& entry) { return entry.first.same_record(r); });
    // A record never sent before always passes.
    if (last != last_.end() && now - last->second < gap) continue;
    out.push_back(r);
  }
  // Admitted records are stamped at once, so the next call measures its gap from now.
  sent(out, now);
  return out;
}

void MulticastPacer::sent(const std::vector<Record>& records, Clock::time_point now) {
  // Records are identified by same_record; a record already listed only has its time moved
  // forward.
  for (const auto& r : records) {
    auto last = std::find_if(last_.begin(), last_.end(),
                             [&](const auto& entry) { return entry.first.same_record(r); });
    if (last != last_.end())
      last->second = now;
    else
      last_.emplace_back(r, now);
  }
}

std::string alternative_instance(const std::string& instance) {
  auto hash = instance.rfind(" #");
  // Only a " #" suffix made entirely of a number of 2 or more is raised: "Tessary #3" gives
  // "Tessary #4". Anything else gets " #2" appended, so "Tessary #1" gives "Tessary #1 #2", and
  // "Tessary #" gives "Tessary # #2". rfind uses the last " #". A number from_chars cannot fit
  // into unsigned fails with an error and takes the appending path as well.
  if (hash != std::string::npos && hash + 2 < instance.size()) {
    unsigned n = 0;
    const char* first = instance.data() + hash + 2;
    const char* last = instance.data() + instance.size();
    auto [end, error] = std::from_chars(first, last, n);
    if (error == std::errc() && end == last && n >= 2)
      return instance.substr(0, hash) + " #" + std::to_string(n + 1);
  }
  return instance + " #2";
}

}  // namespace tessary::mdns
