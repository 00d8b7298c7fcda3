// The real program in a private network with its own system bus and avahi-daemon, looked up
// with avahi-resolve and avahi-browse the way other machines on the network see it.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace tessary {
namespace {

using namespace testing;

constexpr const char* kHost = "tessary-mdns-teste.local";

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ProgramOnTheNetwork : public ::testing::Test {
 protected:
  // Runs one scenario of the network script; skips when this machine cannot host it.
  void run_world(const std::string& scenario) {
    Process world({"bash", (source_dir() / "tests/mdns/avahi_world.sh").string(), scenario,
                   work_.path().string(), program_path().string()},
                  {});
    int rc = world.wait();
    if (rc == 77) GTEST_SKIP() << read_file(work_ / "skip");
    ASSERT_EQ(rc, 0);
    interface_ = read_file(work_ / "interface");
    if (!interface_.empty() && interface_.back() == '\n') interface_.pop_back();
    log_ = read_file(work_ / "config/Tessary/tessary.log");
  }

  std::string file(const std::string& name) const { return read_file(work_ / name); }

  // avahi-browse's parsable line for a resolved service instance.
  std::string service_line(const std::string& instance) const {
    return "=;" + interface_ + ";IPv4;" + instance + ";_tessary._tcp;local;" + kHost +
           ";10.0.0.5;8443;\n";
  }

  TempDir work_;
  std::string interface_;
  std::string log_;
};

TEST_F(ProgramOnTheNetwork, HostNameAndServicePointAtTheAddress) {
  run_world("daemon-first");
  if (IsSkipped() || HasFatalFailure()) return;

  EXPECT_EQ(file("alive"), "yes\n") << log_;
  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.5\n") << log_;
  // Port 8443 and no TXT properties (nothing after the last separator).
  EXPECT_NE(file("browsed").find(service_line("Tessary")), std::string::npos)
      << file("browsed") << log_;
  EXPECT_NE(file("threads").find("mdns-ip\n"), std::string::npos) << file("threads");
  EXPECT_EQ(log_.find("mDNS indisponível"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("mDNS: "), std::string::npos) << log_;
}

TEST_F(ProgramOnTheNetwork, WithoutTheDaemonRunsOnAndAnnouncesOnceItIsThere) {
  run_world("late-daemon");
  if (IsSkipped() || HasFatalFailure()) return;

  EXPECT_EQ(file("alive-without-daemon"), "yes\n") << log_;
  EXPECT_NE(log_.find("  mDNS indisponível: "), std::string::npos) << log_;
  EXPECT_NE(log_.find("  App        : https://tessary-mdns-teste.local:8443/\n"), std::string::npos)
      << log_;
  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.5\n") << log_;
  // The daemon left (said once more in the log) and came back: announced again.
  EXPECT_EQ(count(log_, "  mDNS indisponível: "), 2) << log_;
  EXPECT_EQ(file("resolved-again"), std::string(kHost) + "\t10.0.0.5\n") << log_;
  EXPECT_NE(file("browsed").find(service_line("Tessary")), std::string::npos)
      << file("browsed") << log_;
  EXPECT_EQ(file("alive"), "yes\n") << log_;
}

TEST_F(ProgramOnTheNetwork, TakenServiceNameMovesToAvahisAlternative) {
  run_world("name-taken");
  if (IsSkipped() || HasFatalFailure()) return;

  EXPECT_NE(
      log_.find("  mDNS: o nome \"Tessary\" já está em uso; anunciando como \"Tessary #2\"\n"),
      std::string::npos)
      << log_;
  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.5\n") << log_;
  EXPECT_NE(file("browsed").find(service_line("Tessary\\032\\0352")), std::string::npos)
      << file("browsed") << log_;
  EXPECT_EQ(file("alive"), "yes\n") << log_;
}

TEST_F(ProgramOnTheNetwork, WithoutAddressAtStartAnnouncesWhenTheNetworkComesUp) {
  run_world("network-late");
  if (IsSkipped() || HasFatalFailure()) return;

  EXPECT_NE(log_.find("  mDNS: ainda sem IP; anuncio quando a rede subir\n"), std::string::npos)
      << log_;
  EXPECT_NE(log_.find("  IP mudou: [] -> [10.0.0.5] (anunciando de novo)\n"), std::string::npos)
      << log_;
  EXPECT_EQ(file("resolved"), std::string(kHost) + "\t10.0.0.5\n") << log_;
  EXPECT_NE(file("browsed").find(service_line("Tessary")), std::string::npos)
      << file("browsed") << log_;
}

}  // namespace
}  // namespace tessary
