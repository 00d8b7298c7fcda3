// What the responder says and when it sees a rival, without sockets.
#include "mdns/zone.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessary::mdns {
namespace {

using dns::Message;
using dns::Record;

// Identity used throughout: two addresses in this order, port 8443 and instance "Tessary". Every
// record and answer below derives from it.
Identity pc() {
  return Identity{.host = dns::name_from_text("tessary-desktop-ab12.local."),
                  .instance = "Tessary",
                  .addresses = {{192, 168, 0, 9}, {10, 0, 0, 7}},
                  .port = 8443};
}

// A message with a single question; unicast sets that question's request for a direct reply.
Message query(std::string_view name, std::uint16_t type, bool unicast = false) {
  Message m;
  m.questions.push_back(
      {.name = dns::name_from_text(name), .type = type, .unicast_response = unicast});
  return m;
}

// Returns the first record of the type, or a default Record when there is none, so a missing type
// fails the comparison on its empty data.
Record find(const std::vector<Record>& records, std::uint16_t type) {
  auto it =
      std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.type == type; });
  return it == records.end() ? Record{} : *it;
}

// Types in the order the records appear, so expectations check order as well as content.
std::vector<std::uint16_t> types(const std::vector<Record>& records) {
  std::vector<std::uint16_t> out;
  for (const auto& r : records) out.push_back(r.type);
  return out;
}

TEST(Zone, RecordsNameTheHostItsAddressesAndThePort) {
  auto records = records_of(pc());
  auto instance = dns::name_from_text("Tessary._tessary._tcp.local");
  // One A record per address.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const Record& r) { return r.type == dns::type::kA; }),
            2);
  // find takes the first A record, which holds the Identity's first address, so records keep the
  // given address order.
  EXPECT_EQ(find(records, dns::type::kA).data, dns::a_data({192, 168, 0, 9}));
  EXPECT_EQ(find(records, dns::type::kPtr).data, dns::ptr_data(instance));
  EXPECT_EQ(find(records, dns::type::kSrv).data,
            dns::srv_data(0, 0, 8443, dns::name_from_text("tessary-desktop-ab12.local")));
  EXPECT_EQ(find(records, dns::type::kTxt).data, dns::txt_data({}));
  // Unique records replace what caches hold; the shared PTR must not.
  EXPECT_TRUE(find(records, dns::type::kSrv).cache_flush);
  EXPECT_FALSE(find(records, dns::type::kPtr).cache_flush);
}

TEST(Zone, AnswersWhatIsAskedAndAddsWhatComesNext) {
  using namespace dns::type;
  const std::uint16_t nsec = kNsec;
  struct Case {
    const char* what;
    Message asked;
    std::vector<std::uint16_t> answers;
    std::vector<std::uint16_t> additionals;
  };
  // Answers hold what the question names, and additionals carry what the asker needs next. A
  // browse gets SRV, TXT and both A records; a resolve gets only the A records. The host matches
  // regardless of letter case. An AAAA question is answered with an NSEC record, and the service
  // type enumeration gets its PTR alone.
  const Case cases[] = {
      {"browse", query("_tessary._tcp.local", kPtr), {kPtr}, {kSrv, kTxt, kA, kA}},
      {"resolve", query("Tessary._tessary._tcp.local", kSrv), {kSrv}, {kA, kA}},
      {"any", query("Tessary._tessary._tcp.local", kAny), {kSrv, kTxt}, {kA, kA}},
      {"host, other case", query("TESSARY-Desktop-AB12.local", kA), {kA, kA}, {}},
      {"no IPv6 here", query("tessary-desktop-ab12.local", kAaaa), {nsec}, {}},
      {"service types", query("_services._dns-sd._udp.local", kPtr), {kPtr}, {}},
  };
  for (const auto& c : cases) {
    auto reply = answer(c.asked, pc());
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(types(reply->answers), c.answers) << c.what;
    EXPECT_EQ(types(reply->additionals), c.additionals) << c.what;
  }
  // Names the Identity does not own get no reply at all, not an empty one.
  EXPECT_FALSE(answer(query("other-pc.local", dns::type::kA), pc()));
  EXPECT_FALSE(answer(query("_http._tcp.local", dns::type::kPtr), pc()));
}

TEST(Zone, KnownAnswersAreNotRepeatedUntilHalfTheirLifeIsGone) {
  auto asked = query("_tessary._tcp.local", dns::type::kPtr);
  // Known-answer suppression: the question carries the PTR the asker already holds.
  Record known = find(records_of(pc()), dns::type::kPtr);
  // With exactly half the service TTL left the answer is withheld; with one second less the record
  // is sent again.
  known.ttl = kServiceTtl / 2;
  asked.answers.push_back(known);
  EXPECT_FALSE(answer(asked, pc()));
  asked.answers.back().ttl = kServiceTtl / 2 - 1;
  EXPECT_TRUE(answer(asked, pc()));
}

TEST(Zone, AnswersGoBackDirectlyOnlyWhenEveryQuestionAsksSo) {
  // The reply goes direct only when every question asks for it. One multicast question among them,
  // as in mixed, sends the whole reply to the group.
  EXPECT_TRUE(answer(query("tessary-desktop-ab12.local", dns::type::kA, true), pc())->unicast);
  EXPECT_FALSE(answer(query("tessary-desktop-ab12.local", dns::type::kA), pc())->unicast);
  auto mixed = query("tessary-desktop-ab12.local", dns::type::kA, true);
  mixed.questions.push_back(
      {.name = dns::name_from_text("_tessary._tcp.local"), .type = dns::type::kPtr});
  EXPECT_FALSE(answer(mixed, pc())->unicast);
}

TEST(Zone, RivalsAreTheOnesWithOtherDataForOurNames) {
  Identity id = pc();
  auto ours = records_of(id);
  // Wraps one record in a response message, as another responder would send it.
  auto response = [](Record r) { return announcement({std::move(r)}); };
  Record other_address = find(ours, dns::type::kA);
  other_address.data = dns::a_data({192, 168, 0, 50});
  Record other_port = find(ours, dns::type::kSrv);
  other_port.data = dns::srv_data(0, 0, 9, id.host);
  // Sixteen bytes, the size of an IPv6 address.
  Record their_ipv6{.name = id.host,
                    .type = dns::type::kAaaa,
                    .ttl = 120,
                    .data = std::vector<std::uint8_t>(16, 1)};
  // The same record with TTL 0, the mDNS form for withdrawing a record.
  Record goodbye = other_address;
  goodbye.ttl = 0;
  struct Case {
    const char* what;
    Message seen;
    Clash probing, announced;
  };
  // Looped-back copies of our own records and goodbyes never clash. Host clashes come from records
  // for the host name, and instance clashes from the SRV.
  const Case cases[] = {
      {"our own records, looped back", announcement(ours), Clash::none, Clash::none},
      {"our name at another address", response(other_address), Clash::host, Clash::host},
      {"our instance on another port", response(other_port), Clash::instance, Clash::instance},
      // While probing, any record for the name means someone has it; afterwards only the
      // same type with other data contradicts ours.
      {"another type for our host", response(their_ipv6), Clash::host, Clash::none},
      {"a goodbye", response(goodbye), Clash::none, Clash::none},
  };
  for (const auto& c : cases) {
    // The third argument says whether we are still probing.
    EXPECT_EQ(find_clash(c.seen, id, true), c.probing) << c.what;
    EXPECT_EQ(find_clash(c.seen, id, false), c.announced) << c.what;
  }
}

TEST(Zone, SimultaneousProbesGoToTheLaterRecords) {
  Identity id = pc();
  // A rival identical to ours except for one address, so only that address's A record differs.
  auto rival = [&](platform::Ipv4 address) {
    Identity them = id;
    them.addresses = {address};
    return probe(them);
  };
  // Ours sort as 10.0.0.7, 192.168.0.9: compared first against their only address.
  EXPECT_TRUE(probe_beats_ours(rival({10, 0, 0, 8}), id));
  EXPECT_FALSE(probe_beats_ours(rival({10, 0, 0, 6}), id));
  // Same first record: the one with more records wins.
  EXPECT_FALSE(probe_beats_ours(rival({10, 0, 0, 7}), id));
  // Our own probe, looped back, is no rival.
  EXPECT_FALSE(probe_beats_ours(probe(id), id));
}

TEST(Zone, RecordsGoToTheGroupAtMostOnceASecond) {
  using namespace std::chrono_literals;
  auto records = records_of(pc());
  // Times are passed in explicitly, so the test never waits.
  auto t0 = MulticastPacer::Clock::now();
  MulticastPacer pacer;
  pacer.sent(records, t0);  // announced
  // A flood of queries right after: nothing goes out again within the second.
  for (auto at : {0ms, 10ms, 999ms}) EXPECT_TRUE(pacer.admit(records, t0 + at, false).empty());
  // Exactly one second after the announcement everything may go, and this counts as a send: 100 ms
  // later nothing does.
  EXPECT_EQ(pacer.admit(records, t0 + 1s, false).size(), records.size());
  EXPECT_TRUE(pacer.admit(records, t0 + 1100ms, false).empty());
  // A rival's probe is answered sooner, but still not for every packet.
  EXPECT_TRUE(pacer.admit(records, t0 + 1200ms, true).empty());
  EXPECT_EQ(pacer.admit(records, t0 + 1250ms, true).size(), records.size());
  // Each record keeps its own time.
  std::vector<Record> one = {records.front()};
  // The first record, last sent at 1250 ms, is due again at 2250 ms; sending it alone moves only
  // its own time.
  EXPECT_EQ(pacer.admit(one, t0 + 2250ms, false).size(), 1u);
  // At 2300 ms the others, last sent at 1250 ms, may go. The first, sent 50 ms before, is held
  // back, leaving one fewer.
  EXPECT_EQ(pacer.admit(records, t0 + 2300ms, false).size(), records.size() - 1);
}

TEST(Zone, AlternativeNamesCountUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tessary", "Tessary #2"},     {"Tessary #2", "Tessary #3"},    {"Tessary #9", "Tessary #10"},
      {"Tessary #", "Tessary # #2"}, {"Tessary #x", "Tessary #x #2"},
  };
  // A trailing " #" followed by digits counts up; any other ending, including " #" with no digits,
  // gets " #2" appended.
  for (const auto& [from, to] : cases) EXPECT_EQ(alternative_instance(from), to) << from;
}

}  // namespace
}  // namespace tessary::mdns
