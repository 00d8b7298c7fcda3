#include "netinfo/netinfo.h"

#include <gtest/gtest.h>

#include <cctype>

#include "test_support.h"

namespace tessary {
namespace {

TEST(HostLabel, FollowsTheComputerName) {
  struct Case {
    std::optional<std::string_view> name;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{
           {"PC-Sala", "pc-sala"},
           {"DESKTOP_7Q", "desktop-7q"},
           {"JOÃO", "jo-o"},
           {std::nullopt, "pc"},
           {"a b", "a-b"},
           {"\xe2\x84\xaa", "k"},  // KELVIN SIGN lower-cases to ASCII
           {"\xc4\xb0X", "i-x"},   // dotted capital I becomes i + combining dot
           {"\xff\xfe", "pc"},     // not UTF-8: as if unset
           {"", ""},
       }) {
    EXPECT_EQ(host_label(c.name), c.label) << (c.name ? *c.name : "(unset)");
  }
}

// COMPUTERNAME is normally unset on Linux: the host name gives the label, so two PCs on one
// network do not both claim tessary-pc.local.
TEST(HostName, FromTheHostNameWhenComputerNameIsUnsetOrNotUtf8) {
  std::string host = testing::read_file("/proc/sys/kernel/hostname");
  host.erase(host.find_last_not_of('\n') + 1);
  std::vector<std::optional<std::string>> unusable = {std::nullopt};
#ifdef _WIN32
  // Windows names the machine as NetBIOS does: capitals, at most 15 characters. (Under Wine
  // /proc is still there to read.) Its variables are text, so none can hold bytes that are
  // not UTF-8.
  host = host.substr(0, 15);
  for (auto& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#else
  unusable.push_back("\xff\xfe");
#endif
  for (const auto& value : unusable) {
    testing::ScopedEnv env("COMPUTERNAME", value);
    EXPECT_EQ(computer_name(), host);
    EXPECT_EQ(host_name(), "tessary-" + host_label(host) + ".local");
    EXPECT_EQ(app_url(), "https://tessary-" + host_label(host) + ".local:8443/");
  }
  testing::ScopedEnv env("COMPUTERNAME", "PC-Sala");
  EXPECT_EQ(host_name(), "tessary-pc-sala.local");
}

TEST(LanAddresses, PrivateOnly192FirstDuplicatesCollapsed) {
  std::vector<Ipv4> reported = {
      {127, 0, 0, 1},  {10, 0, 0, 5},   {8, 8, 8, 8},      {169, 254, 1, 1}, {192, 168, 1, 20},
      {172, 16, 0, 1}, {172, 32, 0, 1}, {192, 168, 1, 20}, {192, 0, 2, 1},   {10, 0, 0, 5}};
  std::vector<Ipv4> want = {{192, 168, 1, 20}, {10, 0, 0, 5}, {172, 16, 0, 1}, {10, 0, 0, 5}};
  // The two 192.168.1.20 become neighbours after the reorder and collapse; the two 10.0.0.5
  // stay apart and both remain.
  EXPECT_EQ(lan_ipv4s_from(reported), want);
}

TEST(PairingUrl, FirstAddressElseHostName) {
  EXPECT_EQ(pairing_url_for({{192, 168, 1, 20}, {10, 0, 0, 5}}, "tessary-x.local"),
            "http://192.168.1.20:8080/");
  EXPECT_EQ(pairing_url_for({}, "tessary-pc-sala.local"), "http://tessary-pc-sala.local:8080/");
}

}  // namespace
}  // namespace tessary
