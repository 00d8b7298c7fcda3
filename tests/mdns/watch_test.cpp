/*
 * Tests AddressWatch, which reads the PC's addresses in rounds, pauses between rounds and
 * announces again when the list changes, logging each change or refusal. FakeWorld stands in for
 * everything the watch touches through WatchIo: it serves queued readings, records pauses and
 * announcements, answers each announcement from a queue of results, and collects log lines. start
 * does the first reading and announcement without a pause. Each step then pauses and reads once,
 * so the pause lengths show whether the watch held an announcement at that moment.
 * address_list_text's formatting is checked as well.
 */
#include "mdns/watch.h"

#include <gtest/gtest.h>

#include <deque>

namespace tessary::mdns {
namespace {

using std::chrono::seconds;

// Two addresses for the readings; their order within a reading is kept in the logged text.
const platform::Ipv4 kHome = {10, 0, 0, 5};
const platform::Ipv4 kOffice = {192, 168, 1, 20};

// The world as the watch sees it: addresses read one after the other, pauses, announcements
// (each may be refused) and log lines, all recorded.
struct FakeWorld {
  // One entry is consumed per start or step, so each test queues exactly the readings it needs and
  // run stops when none are left.
  std::deque<Addresses> readings;
  std::deque<Result<void>> refusals;  // answers to the next announcements; ok when empty
  std::vector<seconds> pauses;
  // Each announcement's list in call order, refused ones included.
  std::vector<Addresses> announced;
  std::vector<std::string> lines;

  WatchIo io() {
    return WatchIo{
        .read_addresses =
            [this] {
              Addresses next = readings.front();
              readings.pop_front();
              return next;
            },
        .sleep = [this](seconds pause) { pauses.push_back(pause); },
        .announce = [this](const Addresses& a) -> Result<void> {
          announced.push_back(a);
          // With no queued answer the announcement succeeds, so tests queue answers only up to the
          // refusal they need.
          if (refusals.empty()) return {};
          auto answer = refusals.front();
          refusals.pop_front();
          return answer;
        },
        .log = [this](std::string_view line) { lines.emplace_back(line); },
    };
  }

  // Runs start-up, then one loop round per remaining reading.
  void run(AddressWatch& watch) {
    // Four readings mean start plus three steps.
    watch.start();
    while (!readings.empty()) watch.step();
  }
};

TEST(AddressWatch, WithoutNetworkAtStartAnnouncesWithinSecondsOfItComingUp) {
  FakeWorld world;
  world.readings = {{}, {}, {kHome}, {kHome}};
  AddressWatch watch(world.io());
  world.run(watch);

  EXPECT_EQ(world.lines, (std::vector<std::string>{
                             "mDNS: ainda sem IP; anuncio quando a rede subir",
                             "IP mudou: [] -> [10.0.0.5] (anunciando de novo)",
                         }));
  EXPECT_EQ(world.announced, (std::vector<Addresses>{{kHome}}));
  // 5 s while nothing is announced, a minute once it is.
  EXPECT_EQ(world.pauses, (std::vector<seconds>{seconds(5), seconds(5), seconds(60)}));
}

TEST(AddressWatch, AnnouncesOnlyWhenTheAddressesChange) {
  struct Case {
    const char* what;
    Addresses reading;
    std::vector<std::string> lines;
  };
  // One after the other, from an announced [10.0.0.5].
  const std::vector<Case> cases = {
      {"same address again", {kHome}, {}},
      {"Wi-Fi drop: the old announcement stays", {}, {}},
      {"back with the same address", {kHome}, {}},
      {"a new address",
       {kOffice, kHome},
       {"IP mudou: [10.0.0.5] -> [192.168.1.20, 10.0.0.5] (anunciando de novo)"}},
      {"same addresses in another order",
       {kHome, kOffice},
       {"IP mudou: [192.168.1.20, 10.0.0.5] -> [10.0.0.5, 192.168.1.20] (anunciando de novo)"}},
  };
  FakeWorld world;
  world.readings = {{kHome}};
  AddressWatch watch(world.io());
  // start consumes the single reading and announces it without logging anything.
  watch.start();
  ASSERT_TRUE(world.lines.empty());
  ASSERT_EQ(world.announced, (std::vector<Addresses>{{kHome}}));

  for (const Case& c : cases) {
    world.lines.clear();
    world.announced.clear();
    world.readings = {c.reading};
    watch.step();
    EXPECT_EQ(world.lines, c.lines) << c.what;
    // One announcement per logged change, none otherwise.
    EXPECT_EQ(world.announced.size(), c.lines.size()) << c.what;
    if (!world.announced.empty()) {
      EXPECT_EQ(world.announced.front(), c.reading) << c.what;
    }
    // Nothing announced is ever lost from view: the pause stays a minute throughout.
    EXPECT_EQ(world.pauses.back(), seconds(60)) << c.what;
  }
}

TEST(AddressWatch, RefusedAtStartTriesAgainAfterFiveSeconds) {
  FakeWorld world;
  world.readings = {{kHome}, {kHome}, {kHome}};
  // One refusal, then the default success.
  world.refusals = {fail("Invalid host name")};
  AddressWatch watch(world.io());
  world.run(watch);

  EXPECT_EQ(world.lines, (std::vector<std::string>{
                             "mDNS: Invalid host name",
                             "IP mudou: [] -> [10.0.0.5] (anunciando de novo)",
                         }));
  EXPECT_EQ(world.announced.size(), 2u);
  EXPECT_EQ(world.pauses, (std::vector<seconds>{seconds(5), seconds(60)}));
}

TEST(AddressWatch, RefusedInTheLoopWaitsForTheNextChange) {
  FakeWorld world;
  world.readings = {{kHome}, {kOffice}, {kOffice}, {kHome}};
  // The first answer accepts the start-up announcement; the second refuses the first change.
  world.refusals = {Result<void>{}, fail("Local name collision")};
  AddressWatch watch(world.io());
  world.run(watch);

  EXPECT_EQ(world.lines, (std::vector<std::string>{
                             "IP mudou: [10.0.0.5] -> [192.168.1.20] (anunciando de novo)",
                             "mDNS: Local name collision",
                             "IP mudou: [192.168.1.20] -> [10.0.0.5] (anunciando de novo)",
                         }));
  EXPECT_EQ(world.announced, (std::vector<Addresses>{{kHome}, {kOffice}, {kHome}}));
  EXPECT_EQ(world.pauses, (std::vector<seconds>{seconds(60), seconds(60), seconds(60)}));
}

TEST(AddressListText, BracketsAndCommas) {
  // An empty list gives bare brackets; entries keep their given order, unsorted.
  EXPECT_EQ(address_list_text({}), "[]");
  EXPECT_EQ(address_list_text({kOffice, kHome, {172, 20, 1, 5}}),
            "[192.168.1.20, 10.0.0.5, 172.20.1.5]");
}

}  // namespace
}  // namespace tessary::mdns
