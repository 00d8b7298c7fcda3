// The program's own mDNS responder on a network of two machines (namespaces joined by a veth
// pair), looked up by Avahi on the other machine the way a phone's or a PC's browser sees it.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace tessary {
namespace {

using namespace testing;

// Host name the responder is expected to be found under; the resolved lines and every service line
// below carry it.
constexpr const char* kHost = "tessary-mdns-teste.local";

// Each test runs one scenario of own_world.sh in its own temporary directory. It then reads what
// the script left there as files: the avahi lookups and browses, the responder's output and the
// program's log.
class ResponderOnTheNetwork : public ::testing::Test {
 protected:
  // Runs one scenario of the network script; skips when this machine cannot host it.
  void run_world(const std::string& scenario) {
    Process world({"bash", (source_dir() / "tests/mdns/own_world.sh").string(), scenario,
                   work_.path().string(), TESSARY_RESPONDER_TOOL, program_path().string()},
                  {});
    // wait blocks until the script ends, so every result file is complete before any of them is
    // read.
    int rc = world.wait();
    // Exit status 77 turns into a skip, with the reason taken from the "skip" file the script
    // writes; any other non-zero status is a fatal failure.
    if (rc == 77) GTEST_SKIP() << read_file(work_ / "skip");
    ASSERT_EQ(rc, 0);
    // The responder's output is kept so it can be printed alongside failing expectations.
    said_ = file("responder.out");
  }

  std::string file(const std::string& name) const { return read_file(work_ / name); }
  // This is a substring search, so a file of many lines matches when any part of it holds the
  // text.
  bool has(const std::string& name, const std::string& part) const {
    return file(name).find(part) != std::string::npos;
  }

  // avahi-browse's parsable line for a resolved service instance: port 8443 and no TXT
  // properties (nothing after the last separator).
  static std::string service_line(const std::string& instance, const std::string& address) {
    // The leading "=" marks a resolved entry. tess0 is the interface avahi saw it on and IPv4 the
    // protocol, so the same service seen on another interface does not match.
    return "=;tess0;IPv4;" + instance + ";_tessary._tcp;local;" + kHost + ";" + address +
           ";8443;\n";
  }

  // Scratch directory handed to the script; all result files are read relative to it.
  TempDir work_;
  // The responder's output, printed when an expectation fails.
  std::string said_;
};

TEST_F(ResponderOnTheNetwork, IsFoundByNameAndServiceAndLeavesWithAGoodbye) {
  run_world("found-then-gone");
  // GTEST_SKIP and ASSERT_EQ inside run_world only return from the helper, so each test checks
  // both flags itself before reading results.
  if (IsSkipped() || HasFatalFailure()) return;

  // The name and its address are separated by a tab.
  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.5\n") << said_;
  EXPECT_TRUE(has("browsed", service_line("Tessary", "10.0.0.5"))) << file("browsed");
  // On exit the records are withdrawn: the browser drops the service at once, and the
  // name no longer resolves (without the goodbye both would linger for their TTLs).
  EXPECT_EQ(file("responder-exit"), "0\n") << said_;
  // A line starting with "-" is avahi-browse's report that the instance was removed.
  EXPECT_TRUE(has("live", "-;tess0;IPv4;Tessary;_tessary._tcp;local\n")) << file("live");
  // After the exit the host lookup no longer yields this PC's address.
  EXPECT_FALSE(has("resolved-after", "10.0.0.5")) << file("resolved-after");
}

TEST_F(ResponderOnTheNetwork, TakenServiceNameMovesToTheNextAlternative) {
  run_world("name-taken");
  if (IsSkipped() || HasFatalFailure()) return;

  // The collision is reported on the responder's output together with the new instance name.
  EXPECT_NE(said_.find("mDNS: o nome \"Tessary\" já está em uso; anunciando como \"Tessary #2\"\n"),
            std::string::npos)
      << said_;
  // avahi-browse escapes the space and the "#" of "Tessary #2" as decimal codes, so this is that
  // instance at this PC's address.
  EXPECT_TRUE(has("browsed", service_line("Tessary\\032\\0352", "10.0.0.5"))) << file("browsed");
}

TEST_F(ResponderOnTheNetwork, DefendsItsServiceNameAgainstANewcomer) {
  run_world("two-pcs");
  if (IsSkipped() || HasFatalFailure()) return;

  std::string other = file("other.out");
  // The responder that was on the network first never reports its name in use. The newcomer
  // ("other.out") gives way and takes the next alternative.
  EXPECT_EQ(said_.find("em uso"), std::string::npos) << said_;
  EXPECT_NE(other.find("mDNS: o nome \"Tessary\" já está em uso; anunciando como \"Tessary #2\"\n"),
            std::string::npos)
      << other;
  EXPECT_TRUE(has("browsed", service_line("Tessary", "10.0.0.5"))) << file("browsed");
  // Both PCs stay visible: ours under the plain name, the newcomer under the alternative at its
  // own host and address.
  EXPECT_TRUE(has("browsed",
                  "=;tess0;IPv4;Tessary\\032\\0352;_tessary._tcp;local;"
                  "tessary-outro.local;10.0.0.6;8443;\n"))
      << file("browsed");
}

TEST_F(ResponderOnTheNetwork, TakenHostNameIsLeftToItsOwner) {
  run_world("host-taken");
  if (IsSkipped() || HasFatalFailure()) return;

  // A host name clash is only reported; unlike the instance name, no alternative host name
  // follows.
  EXPECT_NE(said_.find("mDNS: o nome tessary-mdns-teste.local. já está em uso na rede\n"),
            std::string::npos)
      << said_;
  // Phones are not pointed at this PC under another machine's name.
  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.9\n");
  // The service is not announced at this PC's address either.
  EXPECT_FALSE(has("browsed", "10.0.0.5")) << file("browsed");
}

TEST_F(ResponderOnTheNetwork, NewAddressReplacesTheOldOne) {
  run_world("address-change");
  if (IsSkipped() || HasFatalFailure()) return;

  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.5\n") << said_;
  EXPECT_EQ(file("resolved-again"), std::string(kHost) + "\t10.0.0.7\n") << said_;
  EXPECT_TRUE(has("browsed", service_line("Tessary", "10.0.0.7"))) << file("browsed");
  EXPECT_FALSE(has("browsed", "10.0.0.5")) << file("browsed");
}

TEST_F(ResponderOnTheNetwork, SharesThePortWithTheSystemResponder) {
  run_world("shared-port");
  if (IsSkipped() || HasFatalFailure()) return;

  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.5\n") << said_;
  EXPECT_TRUE(has("browsed", service_line("Tessary", "10.0.0.5"))) << file("browsed");
  // The system responder, sharing port 5353, still answers for its own name at the same address.
  EXPECT_EQ(file("resolved-system"), "pc-do-sistema.local\t10.0.0.5\n");
}

TEST_F(ResponderOnTheNetwork, OversizedAndMalformedDatagramsAreDroppedAndItAnswersOn) {
  run_world("hostile");
  if (IsSkipped() || HasFatalFailure()) return;

  // Each probe datagram is listed with whether a reply came. Sizes up to 9000 bytes are answered;
  // a byte more, or a malformed message (a compression pointer loop, counts larger than the data),
  // gets no reply. The final plain query shows the responder kept serving.
  EXPECT_EQ(file("hostile"),
            "plain: answered\n"
            "9000 bytes: answered\n"
            "9001 bytes: silent\n"
            "60000 bytes: silent\n"
            "pointer loop: silent\n"
            "counts lie: silent\n"
            "after: answered\n")
      << said_;
}

TEST_F(ResponderOnTheNetwork, IsFoundOnEveryNetworkOfThePc) {
  run_world("two-networks");
  if (IsSkipped() || HasFatalFailure()) return;

  // Both addresses go out in one announcement.
  EXPECT_NE(said_.find("anunciando [192.168.7.5, 10.0.0.5]\n"), std::string::npos) << said_;
  // The browse on each interface must find the instance.
  for (const char* network : {"=;tess0;IPv4;Tessary;", "=;tess2;IPv4;Tessary;"})
    EXPECT_TRUE(has("browsed", network)) << network << "\n" << file("browsed");
}

TEST_F(ResponderOnTheNetwork, ProgramRunsOnWhenThePortCannotBeShared) {
  run_world("port-held");
  if (IsSkipped() || HasFatalFailure()) return;

  std::string log = file("config/Tessary/tessary.log");
  // Failing to open the port is logged, indented, and the "alive" file shows the program kept
  // running.
  EXPECT_NE(log.find("  mDNS indisponível: abrindo a porta 5353 do mDNS: "), std::string::npos)
      << log;
  EXPECT_EQ(file("alive"), "yes\n") << log;
}

TEST_F(ResponderOnTheNetwork, ProgramAnnouncesThroughItsOwnResponderWhenAsked) {
  run_world("program");
  if (IsSkipped() || HasFatalFailure()) return;

  std::string log = file("config/Tessary/tessary.log");
  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.5\n") << log;
  EXPECT_TRUE(has("browsed", service_line("Tessary", "10.0.0.5"))) << file("browsed") << log;
  // The program's thread names, one per line, must include both of these.
  EXPECT_TRUE(has("threads", "mdns\n")) << file("threads");
  EXPECT_TRUE(has("threads", "mdns-ip\n")) << file("threads");
  // With the responder working, the log has no line mentioning mDNS at all, not even a notice.
  EXPECT_EQ(log.find("mDNS"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessary
